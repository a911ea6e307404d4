#include "platform/desktop/WrappingLabel.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QTextBlock>
#include <QTextLayout>
#include <algorithm>
#include <cmath>

namespace gantrel::platform {

namespace {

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

WrappingLabel::WrappingLabel(QWidget* parent) : QLabel(parent) {
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

std::unique_ptr<QTextDocument> WrappingLabel::document(qreal width,
                                                       QTextOption::WrapMode mode) const {
    auto document = std::make_unique<QTextDocument>();
    document->setDefaultFont(font());
    document->setDocumentMargin(0);
    QTextOption option(alignment() & Qt::AlignHorizontal_Mask);
    option.setWrapMode(mode);
    document->setDefaultTextOption(option);
    const bool rich = textFormat() == Qt::RichText ||
                      (textFormat() == Qt::AutoText && Qt::mightBeRichText(text()));
    if (rich)
        document->setHtml(text());
    else
        document->setPlainText(text());
    document->setTextWidth(width);
    document->documentLayout()->documentSize();  // lays out every block now, not on demand
    return document;
}

int WrappingLabel::horizontalMargins() const {
    const QMargins margins = contentsMargins();
    return margins.left() + margins.right() + 2 * (frameWidth() + margin());
}

std::unique_ptr<QTextDocument> WrappingLabel::laidOut() const {
    return document(std::max(1, contentsRect().width() - 2 * margin()),
                    QTextOption::WrapAtWordBoundaryOrAnywhere);
}

int WrappingLabel::unwrappedWidth() const {
    return widestLine(*document(-1, QTextOption::NoWrap)) + horizontalMargins();
}

int WrappingLabel::widestWordWidth() const {
    return widestLine(*document(1, QTextOption::WordWrap)) + horizontalMargins();
}

int WrappingLabel::heightForWidth(int width) const {
    const QMargins margins = contentsMargins();
    const int vertical = margins.top() + margins.bottom() + 2 * (frameWidth() + margin());
    const auto laid = document(std::max(1, width - horizontalMargins()),
                               QTextOption::WrapAtWordBoundaryOrAnywhere);
    return static_cast<int>(std::ceil(laid->documentLayout()->documentSize().height())) + vertical;
}

QSize WrappingLabel::sizeHint() const {
    const int width = unwrappedWidth();
    return {width, heightForWidth(width)};
}

// Any width will do, down to one letter a line: the height follows the width.
QSize WrappingLabel::minimumSizeHint() const {
    const QFontMetrics metrics = fontMetrics();
    const QMargins margins = contentsMargins();
    return {metrics.maxWidth() + horizontalMargins(),
            metrics.height() + margins.top() + margins.bottom() + 2 * (frameWidth() + margin())};
}

void WrappingLabel::paintEvent(QPaintEvent* event) {
    QFrame::paintEvent(event);
    const QRect area =
        contentsRect().marginsRemoved(QMargins(margin(), margin(), margin(), margin()));
    const auto laid = laidOut();
    QPainter painter(this);
    painter.translate(area.topLeft());
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    context.palette.setColor(QPalette::Text, palette().color(foregroundRole()));
    context.clip = QRectF(0, 0, area.width(), area.height());
    painter.setClipRect(context.clip);
    laid->documentLayout()->draw(&painter, context);
}

}  // namespace gantrel::platform
