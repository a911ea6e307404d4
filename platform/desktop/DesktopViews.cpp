/*
 * Builds the Qt dialogs behind the credential prompt and the proxy settings window, and wraps them
 * in the view classes that a controller drives. Each dialog keeps its controller's callbacks and
 * calls them from its buttons, its entries and reject(), so Escape, the window's close button and
 * Cancel all take the same path. The view classes pass setters on to their dialog and read its
 * entries back as std::string. Dialogs are owned through DialogDeleter, which deletes at once on
 * the dialog's own thread and otherwise leaves the deletion to that thread's event loop.
 */
#include "platform/desktop/DesktopViews.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QPushButton>
#include <QThread>
#include <QVBoxLayout>

#include "platform/desktop/DesktopStatusItem.h"

namespace gantrel::platform {

namespace {

QString qText(const std::string& text) {
    return QString::fromStdString(text);
}

// Parented to the dialog, which then owns and deletes it; a secret entry masks what is typed.
QLineEdit* lineEdit(QWidget* parent, const char* name, bool secret = false) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    edit->setMinimumWidth(260);
    if (secret) edit->setEchoMode(QLineEdit::Password);
    return edit;
}

// Takes pointers to the dialog's own Job members, not copies, so the jobs must live as long as the
// buttons; both are members of the parent dialog here.
QDialogButtonBox* okCancelButtons(QWidget* parent, const Job* ok, const Job* cancel) {
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, parent);
    buttons->setObjectName("buttons");
    QPushButton* okButton = buttons->button(QDialogButtonBox::Ok);
    QPushButton* cancelButton = buttons->button(QDialogButtonBox::Cancel);
    okButton->setObjectName("ok");
    okButton->setDefault(true);
    cancelButton->setObjectName("cancel");
    // The actions are looked up at the press: they are set after the dialog is made.
    QObject::connect(okButton, &QPushButton::clicked, parent, [ok] {
        // An empty job makes the press do nothing.
        if (*ok) (*ok)();
    });
    QObject::connect(cancelButton, &QPushButton::clicked, parent, [cancel] {
        if (*cancel) (*cancel)();
    });
    return buttons;
}

}  // namespace

// --- credential prompt ---

CredentialPromptDialog::CredentialPromptDialog() {
    setObjectName("ProxyAuthenticationWindow");
    auto* form = new QFormLayout;
    username_ = lineEdit(this, "username");
    password_ = lineEdit(this, "password", true);
    domain_ = lineEdit(this, "domain");
    domainLabel_ = new QLabel(tr("Domain:"), this);
    domainLabel_->setObjectName("domainLabel");
    form->addRow(tr("User name:"), username_);
    form->addRow(tr("Password:"), password_);
    form->addRow(domainLabel_, domain_);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    // The addresses of ok_ and cancel_ are handed over while both are still empty; setActions
    // fills them later.
    layout->addWidget(okCancelButtons(this, &ok_, &cancel_));
    // With a fixed size the window follows its layout's size hint, so hiding the domain row
    // shrinks the window.
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

// Replaces both jobs; the buttons read them at the press, so this may come at any time after
// construction.
void CredentialPromptDialog::setActions(Job ok, Job cancel) {
    ok_ = std::move(ok);
    cancel_ = std::move(cancel);
}

// Label and entry together, so the form leaves no lone label behind.
void CredentialPromptDialog::setDomainFieldVisible(bool visible) {
    domainLabel_->setVisible(visible);
    domain_->setVisible(visible);
}

// QDialog::reject is not called, so nothing hides the dialog here; with no cancel job set, Escape
// does nothing and the dialog stays.
void CredentialPromptDialog::reject() {
    if (cancel_) cancel_();
}

// --- proxy settings ---

ProxySettingsDialog::ProxySettingsDialog() {
    using Choice = ProxySettingsView::Choice;
    using Field = ProxySettingsView::Field;
    setObjectName("ProxyWindow");
    setWindowTitle(tr("Proxy Settings"));

    // Auto-exclusive is off, so Qt never unchecks the other choices itself; only setChoice, called
    // by the controller, changes them.
    auto choice = [this](Choice which, const QString& title, const char* name) {
        auto* button = new QRadioButton(title, this);
        button->setObjectName(name);
        button->setAutoExclusive(false);
        choices_[which] = button;
        connect(button, &QRadioButton::clicked, this, [this, button, which](bool checked) {
            if (!checked) {  // a click on the chosen one keeps it chosen
                button->setChecked(true);
                return;
            }
            // Always reports true: a click that would uncheck has already been undone above.
            if (actions_.choiceChanged) actions_.choiceChanged(which, true);
        });
        return button;
    };
    // textEdited is sent only for the user's own edits, never for setText, so the controller's own
    // writes are not reported back to it.
    auto entry = [this](Field which, const char* name, bool secret = false) {
        QLineEdit* edit = lineEdit(this, name, secret);
        fields_[which] = edit;
        connect(edit, &QLineEdit::textEdited, this, [this, which](const QString& text) {
            if (actions_.textChanged) actions_.textChanged(which, text.toStdString());
        });
        return edit;
    };

    // One grid, so that the entries of the manual proxy and the script line up.
    auto* grid = new QGridLayout;
    // The narrow first column indents each entry under its choice, whose row spans all three
    // columns.
    grid->setColumnMinimumWidth(0, 16);
    int row = 0;
    // row is captured by reference, so every helper takes the next free row in turn.
    auto choiceRow = [&](QRadioButton* button) { grid->addWidget(button, row++, 0, 1, 3); };
    auto entryRow = [&](Choice owner, const QString& label, QLineEdit* edit) {
        auto* title = new QLabel(label, this);
        title->setBuddy(edit);
        grid->addWidget(title, row, 1);
        grid->addWidget(edit, row++, 2);
        // Records the label and the entry under their choice, for enableChosenEntries.
        ownedWidgets_[owner].insert(ownedWidgets_[owner].end(), {title, edit});
    };
    choiceRow(choice(Choice::Direct, tr("Direct connection (no proxy)"), "useDirect"));
    choiceRow(choice(Choice::System, tr("Use the system proxy settings"), "useSystem"));
    choiceRow(choice(Choice::Manual, tr("Manual HTTPS proxy:"), "useManual"));
    entryRow(Choice::Manual, tr("Proxy host:"), entry(Field::Hostname, "hostname"));
    entryRow(Choice::Manual, tr("Port:"), entry(Field::Port, "port"));
    entryRow(Choice::Manual, tr("User name:"), entry(Field::Username, "username"));
    entryRow(Choice::Manual, tr("Password:"), entry(Field::Password, "password", true));
    entryRow(Choice::Manual, tr("No proxy for:"), entry(Field::Bypasses, "bypasses"));
    auto* hint = new QLabel(tr("Host names separated by \", \", e.g. intranet.example.com, "
                               "*.example.org"),
                            this);
    hint->setWordWrap(true);
    QFont small = hint->font();
    // Nine tenths of the dialog's size, e.g. 10 pt becomes 9 pt.
    small.setPointSizeF(small.pointSizeF() * 0.9);
    hint->setFont(small);
    grid->addWidget(hint, row++, 2);
    ownedWidgets_[Choice::Manual].push_back(hint);
    choiceRow(choice(Choice::PacURL, tr("Automatic proxy configuration script:"), "usePacURL"));
    entryRow(Choice::PacURL, tr("Script URL:"), entry(Field::PacURL, "pacURL"));
    // No choice is checked yet, so every owned entry, label and the hint start disabled.
    enableChosenEntries();

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(grid);
    layout->addSpacing(8);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    buttons->setObjectName("buttons");
    buttons->button(QDialogButtonBox::Ok)->setObjectName("ok");
    buttons->button(QDialogButtonBox::Ok)->setDefault(true);
    buttons->button(QDialogButtonBox::Cancel)->setObjectName("cancel");
    // The actions are read at the press, so setActions may come after construction.
    connect(buttons->button(QDialogButtonBox::Ok), &QPushButton::clicked, this, [this] {
        if (actions_.ok) actions_.ok();
    });
    connect(buttons->button(QDialogButtonBox::Cancel), &QPushButton::clicked, this, [this] {
        if (actions_.cancel) actions_.cancel();
    });
    layout->addWidget(buttons);
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void ProxySettingsDialog::setActions(ProxySettingsView::Actions actions) {
    actions_ = std::move(actions);
}

void ProxySettingsDialog::setChoice(ProxySettingsView::Choice choice, bool on) {
    // at() throws for a choice that was never built. setChecked sends no clicked signal, so
    // choiceChanged is not called back.
    choices_.at(choice)->setChecked(on);
    enableChosenEntries();
}

// The entries of a choice can be edited only while it is chosen: the values of the
// others stay in the file but do not apply.
void ProxySettingsDialog::enableChosenEntries() {
    // E.g. with Manual checked, its five entries, their labels and the hint are enabled, while the
    // script URL and its label are disabled.
    for (const auto& [owner, widgets] : ownedWidgets_) {
        const bool chosen = choices_.at(owner)->isChecked();
        for (QWidget* widget : widgets) widget->setEnabled(chosen);
    }
}

void ProxySettingsDialog::setText(ProxySettingsView::Field field, const std::string& text) {
    // A text set this way sends no textEdited, so no textChanged follows.
    fields_.at(field)->setText(qText(text));
}

// Unlike the credential prompt, this dialog hides itself when no cancel action is set.
void ProxySettingsDialog::reject() {
    if (actions_.cancel)
        actions_.cancel();
    else
        hide();
}

// --- views ---

void DialogDeleter::operator()(QDialog* dialog) const {
    // A null dialog is ignored.
    if (!dialog) return;
    // On another thread the deletion is posted to the dialog's own thread and runs on that loop's
    // next turn.
    if (QThread::currentThread() == dialog->thread())
        delete dialog;
    else
        dialog->deleteLater();
}

// The dialog has no parent: the unique_ptr alone owns it.
QtCredentialPromptView::QtCredentialPromptView() : dialog_(new CredentialPromptDialog) {}

void QtCredentialPromptView::setTitle(const std::string& title) {
    dialog_->setWindowTitle(qText(title));
}

std::string QtCredentialPromptView::username() const {
    return dialog_->usernameField()->text().toStdString();
}
std::string QtCredentialPromptView::password() const {
    return dialog_->passwordField()->text().toStdString();
}
std::string QtCredentialPromptView::domain() const {
    return dialog_->domainField()->text().toStdString();
}

void QtCredentialPromptView::show() {
    dialog_->show();
    dialog_->raise();
}

QtProxySettingsView::QtProxySettingsView() : dialog_(new ProxySettingsDialog) {}

void QtProxySettingsView::show() {
    dialog_->show();
    dialog_->raise();
    // Unlike the credential prompt, this also takes keyboard focus.
    dialog_->activateWindow();
}

std::shared_ptr<StatusItemView> QtViewFactory::makeStatusItem() {
    return std::make_shared<QtStatusItemView>();
}

}  // namespace gantrel::platform
