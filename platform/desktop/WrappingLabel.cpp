#include "platform/desktop/WrappingLabel.h"

#include <QAbstractTextDocumentLayout>
#include <QFontDatabase>
#include <QMimeData>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <memory>

namespace gantrel::platform {

namespace {

// The document laid out at that width (-1: unwrapped) with that wrapping.
std::unique_ptr<QTextDocument> laidOutCopy(const QTextDocument& shown, qreal width,
                                           QTextOption::WrapMode mode) {
    std::unique_ptr<QTextDocument> document(shown.clone());
    QTextOption option = document->defaultTextOption();
    option.setWrapMode(mode);
    document->setDefaultTextOption(option);
    document->setTextWidth(width);
    document->documentLayout()->documentSize();  // lays out every block now, not on demand
    return document;
}

// The widest line of a laid-out document, from its left edge.
int widestLine(const QTextDocument& document) {
    qreal widest = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        for (int i = 0; layout && i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            widest = std::max(widest, layout->position().x() + line.x() + line.naturalTextWidth());
        }
    }
    return static_cast<int>(std::ceil(widest));
}

}  // namespace

WrappingLabel::WrappingLabel(QWidget* parent) : QTextEdit(parent) {
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setAcceptRichText(false);
    setUndoRedoEnabled(false);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setLineWrapMode(QTextEdit::WidgetWidth);
    document()->setDocumentMargin(0);
    // It grows with its text; the area around it scrolls.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // A label's colours: its text on the window's background, which shows through.
    viewport()->setAutoFillBackground(false);
    QPalette colours = palette();
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        colours.setBrush(group, QPalette::Base, colours.brush(group, QPalette::Window));
        colours.setBrush(group, QPalette::Text, colours.brush(group, QPalette::WindowText));
    }
    setPalette(colours);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(document(), &QTextDocument::contentsChanged, this, &WrappingLabel::forgetSizes);
}

void WrappingLabel::setText(const QString& text) {
    setPlainText(text);
    updateGeometry();
}

QString WrappingLabel::text() const {
    return toPlainText();
}

void WrappingLabel::setFixedPitchLines(const std::function<bool(const QString&)>& fixed) {
    // The family alone, so that the lines keep the label's size; the hint picks another
    // fixed-width font should the family be missing.
    QTextCharFormat format;
    format.setFontFamilies({QFontDatabase::systemFont(QFontDatabase::FixedFont).family()});
    format.setFontStyleHint(QFont::TypeWriter);
    for (QTextBlock block = document()->begin(); block.isValid(); block = block.next()) {
        if (!fixed(block.text())) continue;
        QTextCursor cursor(block);
        cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(format);
    }
    updateGeometry();
}

void WrappingLabel::setMarginsAroundText(const QMargins& margins) {
    setViewportMargins(margins);
    updateGeometry();
}

int WrappingLabel::horizontalMargins() const {
    const QMargins margins = viewportMargins();
    return margins.left() + margins.right() + 2 * frameWidth();
}

int WrappingLabel::verticalMargins() const {
    const QMargins margins = viewportMargins();
    return margins.top() + margins.bottom() + 2 * frameWidth();
}

int WrappingLabel::unwrappedWidth() const {
    if (!unwrappedTextWidth_)
        unwrappedTextWidth_ = widestLine(*laidOutCopy(*document(), -1, QTextOption::NoWrap));
    return *unwrappedTextWidth_ + horizontalMargins();
}

int WrappingLabel::widestWordWidth() const {
    if (!widestWordTextWidth_)
        widestWordTextWidth_ = widestLine(*laidOutCopy(*document(), 1, QTextOption::WordWrap));
    return *widestWordTextWidth_ + horizontalMargins();
}

int WrappingLabel::heightForWidth(int width) const {
    const int textWidth = std::max(1, width - horizontalMargins());
    auto known = textHeights_.find(textWidth);
    if (known == textHeights_.end()) {
        const auto laid =
            laidOutCopy(*document(), textWidth, QTextOption::WrapAtWordBoundaryOrAnywhere);
        const qreal height = laid->documentLayout()->documentSize().height();
        known = textHeights_.emplace(textWidth, static_cast<int>(std::ceil(height))).first;
    }
    return known->second + verticalMargins();
}

QSize WrappingLabel::sizeHint() const {
    const int width = unwrappedWidth();
    return {width, heightForWidth(width)};
}

// Any width will do, down to one letter a line: the height follows the width.
QSize WrappingLabel::minimumSizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    return {metrics.maxWidth() + horizontalMargins(), metrics.height() + verticalMargins()};
}

// What a person copies is the text they see, without the fonts it is set in: a paste
// into a mail or a form gives the same characters.
QMimeData* WrappingLabel::createMimeDataFromSelection() const {
    QString text = textCursor().selectedText();
    text.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    text.replace(QChar::LineSeparator, QLatin1Char('\n'));
    auto* data = new QMimeData;
    data->setText(text);
    return data;
}

void WrappingLabel::changeEvent(QEvent* event) {
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange) forgetSizes();
}

void WrappingLabel::forgetSizes() {
    unwrappedTextWidth_.reset();
    widestWordTextWidth_.reset();
    textHeights_.clear();
}

// The area around it scrolls; Ctrl with the wheel would zoom the text out of its box.
void WrappingLabel::wheelEvent(QWheelEvent* event) {
    QAbstractScrollArea::wheelEvent(event);
}

}  // namespace gantrel::platform
