#include "platform/desktop/DesktopBackend.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "log/AgentLog.h"
#include "platform/Resources.h"
#include "platform/desktop/AlertBox.h"
#include "platform/desktop/DesktopViews.h"
#include "platform/desktop/DesktopWorkspace.h"
#include "platform/desktop/QtMainLoop.h"

namespace gantrel::platform {

namespace {

class QtUserInterface final : public UserInterface {
  public:
    std::optional<size_t> runModalAlert(const AlertSpec& alert) override {
        AlertBox box;
        box.setWindowTitle(QStringLiteral("Orvane Gantrel"));
        const QString text = QString::fromStdString(alert.messageText);
        const QString informative = QString::fromStdString(alert.informativeText);
        box.setTexts(text, informative);
        switch (alert.style) {
            case AlertSpec::Style::Warning:
                box.setIcon(QMessageBox::Warning);
                break;
            case AlertSpec::Style::Informational:
                box.setIcon(QMessageBox::Information);
                break;
            case AlertSpec::Style::Critical:
                box.setIcon(QMessageBox::Critical);
                break;
        }
        std::optional<size_t> chosen;
        std::vector<QPushButton*> buttons;
        for (size_t i = 0; i < alert.buttons.size(); ++i) {
            // One role for all keeps them in the order given.
            QPushButton* button =
                box.addButton(QString::fromStdString(alert.buttons[i]), QMessageBox::ActionRole);
            QObject::connect(button, &QPushButton::clicked, &box, [&chosen, i] { chosen = i; });
            buttons.push_back(button);
        }
        if (!buttons.empty()) box.setDefaultButton(buttons.front());
        box.exec();
        return chosen;
    }

    void showAboutPanel(const std::string& name, const std::string& version) override {
        const QString title = QStringLiteral("About %1").arg(QString::fromStdString(name));
        QMessageBox box;
        box.setObjectName(QStringLiteral("AboutPanel"));
        box.setWindowTitle(title);
        box.setText(QStringLiteral("<b>%1</b><br>%2")
                        .arg(QString::fromStdString(name).toHtmlEscaped(),
                             QString::fromStdString(version).toHtmlEscaped()));
        const QIcon icon = QApplication::windowIcon();
        if (!icon.isNull()) box.setIconPixmap(icon.pixmap(icon.actualSize(QSize(64, 64))));
        box.addButton(QMessageBox::Ok);
        // A box sized for its two short lines is narrower than its title, which the
        // window manager then cuts ("Abo… ntrel"): it is kept as wide as the title in a
        // larger bold title-bar font, beside the title bar's icon and buttons.
        QFont titleFont = box.font();
        titleFont.setBold(true);
        const int titleWidth = QFontMetrics(titleFont).horizontalAdvance(title);
        if (auto* grid = qobject_cast<QGridLayout*>(box.layout()))
            grid->addItem(new QSpacerItem(titleWidth * 5 / 4 + kTitleBarControls, 0),
                          grid->rowCount(), 0, 1, grid->columnCount());
        box.exec();
    }

  private:
    static constexpr int kTitleBarControls = 160;  // window icon, close, minimise, maximise
};

// Kept for the whole process: Qt wants one application object, and its argument
// count and vector must outlive it.
QApplication* application(int argc, char** argv) {
    static int count = 0;
    static std::vector<std::string> texts;
    static std::vector<char*> vector;
    static QApplication* instance = nullptr;
    if (instance) return instance;
    for (int i = 0; i < argc; ++i) texts.emplace_back(argv[i]);
    if (texts.empty()) texts.emplace_back(resources::kExecutableName);
    for (auto& text : texts) vector.push_back(text.data());
    vector.push_back(nullptr);
    count = static_cast<int>(texts.size());
    instance = new QApplication(count, vector.data());
    // No display name: Qt would append it to every window's title, and each title is
    // to read exactly as given ("Proxy Authentication", "Need Credential").
    QApplication::setApplicationName(resources::kExecutableName);
    // Every window's title bar, and the About panel, show the agent's own image.
    const std::string icon = resources::pathForResource("StatusIcon", "png");
    if (!icon.empty()) QApplication::setWindowIcon(QIcon(QString::fromStdString(icon)));
    // The agent has no main window: closing a window never ends it.
    QApplication::setQuitOnLastWindowClosed(false);
    return instance;
}

bool displayAvailable() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace

std::unique_ptr<Backend> makeDesktopBackend(int argc, char** argv) {
    if (!QApplication::instance() && !displayAvailable()) return nullptr;
    auto backend = std::make_unique<Backend>();
    backend->name = "desktop";
    backend->loop = std::make_unique<QtMainLoop>(application(argc, argv));
    backend->ui = std::make_unique<QtUserInterface>();
    backend->workspace = std::make_unique<DesktopWorkspace>();
    backend->views = std::make_unique<QtViewFactory>();
    return backend;
}

}  // namespace gantrel::platform
