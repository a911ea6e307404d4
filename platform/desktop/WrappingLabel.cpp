#include "platform/desktop/WrappingLabel.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QFontDatabase>
#include <QMimeData>
#include <QScrollArea>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>
#include <memory>

namespace gantrel::platform {

namespace {

// The document laid out at that width (-1: unwrapped) with that wrapping, for the same
// device as the shown one, so that its fonts measure the same.
std::unique_ptr<QTextDocument> laidOutCopy(const QTextDocument& shown, qreal width,
                                           QTextOption::WrapMode mode) {
    std::unique_ptr<QTextDocument> document(shown.clone());
    document->documentLayout()->setPaintDevice(shown.documentLayout()->paintDevice());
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

// Where a line may break inside a paragraph, other than at its end. Qt breaks a line
// that holds a word wider than itself by first seeking the word's end and then breaking
// anywhere, so that each line of a very long word costs the rest of the word: a text
// with no such place breaks anywhere, which gives the same lines at a cost that grows
// with the text alone.
bool breaksInsideAParagraph(const QTextDocument& document) {
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
        const qsizetype first = finder.toNextBoundary();
        if (first > 0 && first < text.size()) return true;
    }
    return false;
}

// The height of a laid-out document in whole pixels: a part of a pixel still needs one.
int wholeHeight(const QTextDocument& document) {
    return static_cast<int>(std::ceil(document.documentLayout()->documentSize().height()));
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
    viewport()->setAutoFillBackground(false);
    takeLabelColours();
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
    connect(document(), &QTextDocument::contentsChanged, this, &WrappingLabel::forgetSizes);
    connect(this, &QTextEdit::cursorPositionChanged, this, &WrappingLabel::showCaret);
}

void WrappingLabel::setText(const QString& text) {
    setPlainText(text);
    wrapMode_ = breaksInsideAParagraph(*document()) ? QTextOption::WrapAtWordBoundaryOrAnywhere
                                                    : QTextOption::WrapAnywhere;
    setWordWrapMode(wrapMode_);
    forgetSizes();
    updateGeometry();
}

// A label's colours: its text on the window's background, which shows through; taken
// again from the window's whenever they change (a switch to a dark theme).
void WrappingLabel::takeLabelColours() {
    const QWidget* window = parentWidget();
    QPalette colours = window ? window->palette() : QApplication::palette(this);
    for (const auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        colours.setBrush(group, QPalette::Base, colours.brush(group, QPalette::Window));
        colours.setBrush(group, QPalette::Text, colours.brush(group, QPalette::WindowText));
    }
    if (colours == palette() && testAttribute(Qt::WA_SetPalette)) return;
    setPalette(colours);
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

// One layout gives the width and, at that width, the height.
int WrappingLabel::unwrappedWidth() const {
    if (!unwrappedTextWidth_) {
        const auto laid = laidOutCopy(*document(), -1, QTextOption::NoWrap);
        unwrappedTextWidth_ = widestLine(*laid);
        textHeights_.emplace(std::max(1, *unwrappedTextWidth_), wholeHeight(*laid));
    }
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
    if (known == textHeights_.end())
        known =
            textHeights_
                .emplace(textWidth, wholeHeight(*laidOutCopy(*document(), textWidth, wrapMode_)))
                .first;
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
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange)
        takeLabelColours();
}

void WrappingLabel::forgetSizes() {
    unwrappedTextWidth_.reset();
    widestWordTextWidth_.reset();
    textHeights_.clear();
}

// The area around it scrolls, not the label: a caret moved or a selection made with the
// keyboard past the part in view brings the area's view to it.
void WrappingLabel::showCaret() {
    // Only a caret a person moves: a new text's caret leaves the view where it is.
    if (!hasFocus()) return;
    for (QWidget* up = parentWidget(); up; up = up->parentWidget()) {
        auto* area = qobject_cast<QScrollArea*>(up);
        if (!area || !area->widget() || !area->widget()->isAncestorOf(this)) continue;
        const QRect caret = cursorRect();
        const QPoint centre = viewport()->mapTo(area->widget(), caret.center());
        area->ensureVisible(centre.x(), centre.y(), 0, caret.height() / 2 + 1);
        return;
    }
}

// The area around it scrolls; Ctrl with the wheel would zoom the text out of its box.
void WrappingLabel::wheelEvent(QWheelEvent* event) {
    QAbstractScrollArea::wheelEvent(event);
}

}  // namespace gantrel::platform
