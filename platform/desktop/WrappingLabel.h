#pragma once

#include <QLabel>
#include <QTextDocument>
#include <QTextOption>
#include <memory>

namespace gantrel::platform {

// A label whose words wrap at blanks and, when one alone is wider than the label, anywhere
// in it: a host name, URL or path is shown whole on as many lines as it takes, never cut
// at the right edge. QLabel breaks only at blanks and hyphens, so the end of a long name
// (the part that says whose it is) fell outside the box. The text stays as given: nothing
// is inserted into what a person reads or copies.
class WrappingLabel final : public QLabel {
  public:
    explicit WrappingLabel(QWidget* parent = nullptr);

    // The text laid out at the label's present width, as it is painted.
    std::unique_ptr<QTextDocument> laidOut() const;
    // The width the text takes on one line per paragraph, and the widest stretch of it
    // between two blanks; both with the label's margins.
    int unwrappedWidth() const;
    int widestWordWidth() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    // The text in the label's font and alignment, laid out at that width (-1: unwrapped).
    std::unique_ptr<QTextDocument> document(qreal width, QTextOption::WrapMode mode) const;
    int horizontalMargins() const;
};

}  // namespace gantrel::platform
