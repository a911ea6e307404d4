#include "platform/desktop/AlertBox.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/desktop/WrappingLabel.h"

namespace gantrel::platform {

namespace {

// A certificate fingerprint's line as the trust questions set it: "AB:CD:..." alone.
bool isFingerprintLine(const QString& line) {
    static const QRegularExpression pattern(QStringLiteral("^[0-9A-F]{2}(:[0-9A-F]{2})+$"));
    return pattern.match(line).hasMatch();
}

}  // namespace

// The texts of an alert, one above the other, as wide as they read well and no wider
// than the screen allows, as tall as they are up to part of the screen's height (then
// they scroll).
class AlertTextArea final : public QScrollArea {
  public:
    explicit AlertTextArea(QWidget* parent) : QScrollArea(parent) {
        setObjectName(QStringLiteral("alertTextArea"));
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWidgetResizable(true);
        auto* texts = new QWidget;
        auto* layout = new QVBoxLayout(texts);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        text_ = new WrappingLabel(texts);
        text_->setObjectName(QStringLiteral("alertText"));
        informative_ = new WrappingLabel(texts);
        informative_->setObjectName(QStringLiteral("alertInformativeText"));
        // The space Qt's message box puts around its informative text.
        informative_->setMarginsAroundText(QMargins(0, 7, 0, 7));
        layout->addWidget(text_);
        layout->addWidget(informative_);
        setWidget(texts);
        // The box's own background shows through, as behind a label.
        texts->setAutoFillBackground(false);
        viewport()->setAutoFillBackground(false);
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    void setTexts(const QString& text, const QString& informative) {
        text_->setText(text);
        informative_->setText(informative);
        // In a proportional font letters are wider than digits.
        informative_->setFixedPitchLines(isFingerprintLine);
        informative_->setVisible(!informative.isEmpty());
        updateGeometry();
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        return needsBar(width) ? heightCap() : widget()->heightForWidth(width);
    }
    // As wide as the texts read well, and wider by the scroll bar when they need one, so
    // that beside it they keep the width they were laid out for.
    QSize sizeHint() const override {
        const int width = preferredWidth();
        const int areaWidth = width + (needsBar(width) ? barWidth() : 0);
        return {areaWidth, heightForWidth(areaWidth)};
    }
    // The message box takes its width from its layout's minimum.
    QSize minimumSizeHint() const override { return sizeHint(); }

  protected:
    // The scroll bar is decided by the same rule as the size: Qt would keep one once
    // shown whenever the text is taller at the width the bar leaves, though it fits at
    // the whole width.
    bool event(QEvent* event) override {
        if (event->type() == QEvent::Resize) {
            const QSize size = static_cast<QResizeEvent*>(event)->size();
            const bool bar =
                needsBar(size.width()) || widget()->heightForWidth(size.width()) > size.height();
            setVerticalScrollBarPolicy(bar ? Qt::ScrollBarAlwaysOn : Qt::ScrollBarAlwaysOff);
        }
        return QScrollArea::event(event);
    }

  private:
    QRect screenArea() const {
        const QScreen* shown = screen();
        return shown ? shown->availableGeometry() : QRect(0, 0, 800, 600);
    }
    // As tall as the screen leaves beside the rest of the box (its margins, the buttons and
    // the space above them, the frame and title bar the window gets), so that a text that
    // fits the screen shows whole; never less than two thirds of the screen.
    int heightCap() const {
        const int screenHeight = screenArea().height();
        int rest = 0;
        if (const QWidget* box = parentWidget()) {
            if (const QLayout* layout = box->layout()) {
                const QMargins margins = layout->contentsMargins();
                const auto* grid = qobject_cast<const QGridLayout*>(layout);
                const int spacing = grid ? grid->verticalSpacing() : layout->spacing();
                rest += margins.top() + margins.bottom() + 2 * std::max(spacing, 0);
            }
            if (const auto* buttons = box->findChild<QDialogButtonBox*>())
                rest += buttons->sizeHint().height();
            const QStyle* style = box->style();
            const int frame = box->isVisible() ? box->frameGeometry().height() - box->height() : 0;
            rest += std::max(frame, style->pixelMetric(QStyle::PM_TitleBarHeight) +
                                        2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth));
        }
        return std::max(screenHeight * 2 / 3, screenHeight - rest);
    }
    int barWidth() const { return verticalScrollBar()->sizeHint().width(); }

    // Whether the texts need the scroll bar in an area that wide. Up to the preferred
    // width and the bar's, the texts are laid out at the preferred width (kept from the
    // size's reckoning) rather than once more at every width the box tries on its way.
    bool needsBar(int width) const {
        const int preferred = preferredWidth();
        if (width <= preferred + barWidth() && widget()->heightForWidth(preferred) > heightCap())
            return true;
        return widget()->heightForWidth(width) > heightCap();
    }

    // A text as wide as it is up to a comfortable measure, wider for a word that would
    // not fit in it, up to three quarters of the screen (then the word wraps anywhere).
    int preferredWidth() const {
        const QRect screen = screenArea();
        const int comfortable = std::min(screen.width() / 2, 500);
        const int widest = std::min(screen.width() * 3 / 4, 1000);
        int width = 0;
        for (const WrappingLabel* label : {text_, informative_}) {
            if (label->text().isEmpty()) continue;
            width = std::max(width, std::max(std::min(label->unwrappedWidth(), comfortable),
                                             label->widestWordWidth()));
        }
        return std::min(width, widest);
    }

    WrappingLabel* text_;
    WrappingLabel* informative_;
};

AlertBox::AlertBox() : area_(new AlertTextArea(this)) {}

void AlertBox::setTexts(const QString& text, const QString& informative) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setInformativeText(informative);
    if (auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"),
                                         Qt::FindDirectChildrenOnly))
        label->setTextFormat(Qt::PlainText);
    area_->setTexts(text, informative);
}

void AlertBox::placeTexts() {
    auto* grid = qobject_cast<QGridLayout*>(layout());
    auto* label = findChild<QLabel*>(QStringLiteral("qt_msgbox_label"), Qt::FindDirectChildrenOnly);
    if (!grid || !label || !area_) return;
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"})
        if (auto* own = findChild<QLabel*>(QLatin1String(name), Qt::FindDirectChildrenOnly))
            own->hide();
    if (grid->indexOf(area_) >= 0) return;
    const int index = grid->indexOf(label);
    if (index < 0) return;
    int row = 0, column = 0, rows = 0, columns = 0;
    grid->getItemPosition(index, &row, &column, &rows, &columns);
    grid->addWidget(area_, row, column, 2, 1);
    area_->show();
}

void AlertBox::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape) {
        QDialog::reject();
        return;
    }
    QMessageBox::keyPressEvent(event);
}

void AlertBox::closeEvent(QCloseEvent* event) {
    QDialog::closeEvent(event);
}

void AlertBox::showEvent(QShowEvent* event) {
    placeTexts();
    QMessageBox::showEvent(event);
}

void AlertBox::changeEvent(QEvent* event) {
    QMessageBox::changeEvent(event);
    if (event->type() == QEvent::StyleChange) placeTexts();
}

}  // namespace gantrel::platform
