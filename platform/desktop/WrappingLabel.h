#pragma once

#include <QTextEdit>
#include <functional>
#include <map>
#include <optional>

class QMimeData;

namespace gantrel::platform {

// A text shown as a label shows it (no frame, the window's background, as tall as its
// text at its width, no scroll bar of its own) whose words wrap at blanks and, when one
// alone is wider than the line, anywhere in it: a host name, URL or path is shown whole
// on as many lines as it takes, never cut at the right edge (QLabel breaks only at blanks
// and hyphens). Unlike a label that lays out its text itself, it can be selected with the
// mouse and the keyboard and copied (Ctrl+C, the context menu's Copy) as plain text, so a
// person can compare a fingerprint or report a host. The text is always plain and stays
// as given: nothing is inserted into what a person reads or copies.
class WrappingLabel final : public QTextEdit {
  public:
    explicit WrappingLabel(QWidget* parent = nullptr);

    void setText(const QString& text);
    QString text() const;
    // Sets the lines for which `fixed` holds in the system's fixed-width font, at the
    // label's size.
    void setFixedPitchLines(const std::function<bool(const QString&)>& fixed);
    // Space kept free around the text, inside the label.
    void setMarginsAroundText(const QMargins& margins);

    // The width the text takes on one line per paragraph, and the widest stretch of it
    // between two blanks; both with the label's margins.
    int unwrappedWidth() const;
    int widestWordWidth() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    QMimeData* createMimeDataFromSelection() const override;
    void wheelEvent(QWheelEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    int horizontalMargins() const;
    int verticalMargins() const;
    void forgetSizes();
    void takeLabelColours();
    void showCaret();

    // Anywhere for a text with no place to break a line but anywhere.
    QTextOption::WrapMode wrapMode_ = QTextOption::WrapAtWordBoundaryOrAnywhere;

    // Laying out a long text takes a while and layouts ask for the same sizes many times
    // over: the text's sizes are kept until its text, its formats or its font change.
    mutable std::optional<int> unwrappedTextWidth_;
    mutable std::optional<int> widestWordTextWidth_;
    mutable std::map<int, int> textHeights_;  // by the width of the text
};

}  // namespace gantrel::platform
