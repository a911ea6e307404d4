// The alerts of the desktop backend (Qt's offscreen platform) show their whole text: a
// word wider than the box (a host name, a URL) wraps within it, and a short one stays on
// its line.
#include <QAbstractButton>
#include <QMessageBox>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <functional>

#include "agent/ApplianceTrust.h"
#include "platform/desktop/WrappingLabel.h"
#include "tests/desktop/DesktopFixture.h"

namespace gantrel {
namespace {

using test::DesktopTest;

// The visible label of the box that shows this text.
platform::WrappingLabel* labelShowing(QMessageBox* box, const QString& text) {
    for (auto* label : box->findChildren<platform::WrappingLabel*>())
        if (label->isVisibleTo(box) && label->text() == text) return label;
    return nullptr;
}

// Every line the label lays the text out in: together they hold each character of the
// text in order, each fits in the label's width, and the label (or the area it scrolls
// in) holds them all within the box, and the box within the screen.
void expectShownWhole(QMessageBox* box, const QString& text) {
    SCOPED_TRACE(text.toStdString());
    const QRect screen = box->screen()->availableGeometry();
    EXPECT_LE(box->width(), screen.width());
    EXPECT_LE(box->height(), screen.height());
    platform::WrappingLabel* label = labelShowing(box, text);
    ASSERT_TRUE(label) << "no visible label that wraps long words shows the text";
    EXPECT_LE(label->minimumSizeHint().width(), label->width())
        << "the label needs more width than the box gives it: the end is cut off";
    EXPECT_LE(label->mapTo(box, QPoint(label->width(), 0)).x(), box->width());

    // The text as the label lays it out at its width and paints it.
    const QTextDocument* laid = label->document();
    const QRect shownArea = label->viewport()->geometry();
    QStringList lines;
    qreal bottom = 0;
    for (QTextBlock block = laid->begin(); block.isValid(); block = block.next()) {
        const QTextLayout* layout = block.layout();
        QString joined;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const QString shown = block.text().mid(line.textStart(), line.textLength());
            lines << shown;
            joined += shown;
            EXPECT_LE(layout->position().x() + line.x() + line.naturalTextWidth(),
                      shownArea.width() + 0.5)
                << "a line wider than the label: " << shown.toStdString();
            bottom = layout->position().y() + line.y() + line.height();
        }
        EXPECT_EQ(joined.toStdString(), block.text().toStdString());
    }
    EXPECT_EQ(laid->toPlainText().toStdString(), text.toStdString())
        << "the label shows the alert's own words";
    EXPECT_LE(bottom, shownArea.height() + 0.5) << "lines below the label's end";
    EXPECT_LE(shownArea.right(), label->width());

    // Below the area's visible part only what scrolling reaches.
    auto* area = box->findChild<QScrollArea*>();
    ASSERT_TRUE(area);
    QWidget* texts = area->widget();
    EXPECT_LE(label->mapTo(texts, QPoint(0, label->height())).y(), texts->height());
    EXPECT_GE(area->verticalScrollBar()->maximum(), texts->height() - area->viewport()->height());
    EXPECT_LE(texts->width(), area->viewport()->width());
    if (texts->heightForWidth(area->width()) <= area->height()) {
        EXPECT_EQ(area->verticalScrollBar()->maximum(), 0) << "a scroll bar for a text that fits";
    }
    if (testing::Test::HasFailure()) {
        for (const QString& line : lines) ADD_FAILURE() << "shown line: " << line.toStdString();
    }
}

// The number of lines the label of this text lays it out in.
int lineCount(QMessageBox* box, const QString& text) {
    auto* label = labelShowing(box, text);
    if (!label) return -1;
    const QTextDocument* laid = label->document();
    int count = 0;
    for (QTextBlock block = laid->begin(); block.isValid(); block = block.next())
        count += block.layout()->lineCount();
    return count;
}

struct WholeTextCase {
    const char* name;
    std::function<void()> ask;  // on the main thread; the box is answered by the test
    bool oneLineMessage;        // a message short enough for one line stays on one
};

void PrintTo(const WholeTextCase& c, std::ostream* out) {
    *out << c.name;
}

class AlertText : public DesktopTest, public testing::WithParamInterface<WholeTextCase> {};

TEST_P(AlertText, EveryWordIsShownWholeWithinTheBox) {
    const WholeTextCase& c = GetParam();
    bool seen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || seen) return;
        seen = true;
        expectShownWhole(box, box->text());
        if (!box->informativeText().isEmpty()) {
            expectShownWhole(box, box->informativeText());
        }
        if (c.oneLineMessage) {
            EXPECT_EQ(lineCount(box, box->text()), 1);
        }
        box->close();
    });
    poll.start(10);
    c.ask();
    poll.stop();
    EXPECT_TRUE(seen);
}

std::string repeated(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

void alert(const std::string& message, const std::string& informative) {
    platform::ui().runModalAlert({message, informative, {"OK"}});
}

const WholeTextCase kWholeTextCases[] = {
    // The end of the name says whose it is; a break at its hyphen must not hide "other-".
    {"LongHostWithAHyphen",
     [] {
         ApplianceTrust::confirmHost("vpn.portal.example." + repeated("a7", 30) + "." +
                                     repeated("k3", 30) + ".other-owner.net");
     },
     false},
    {"LongHostWithoutAHyphen",
     [] {
         ApplianceTrust::confirmHost("vpn.portal.example." + repeated("q", 60) + "." +
                                     repeated("z9", 30) + ".owner.net");
     },
     false},
    {"ShortHostWithAHyphen", [] { ApplianceTrust::confirmHost("vpn.other-owner.net"); }, true},
    {"LongUrlAndPath",
     [] {
         alert("Download failed", "https://portal.example.net/" + repeated("segment/", 30) +
                                      "file.tar.gz?" + repeated("k=v&", 40) +
                                      " could not be saved to /home/user/" +
                                      repeated("Folder_", 40) + "/end.txt.");
     },
     false},
    // Taller than the screen: the rest is reached by scrolling.
    {"TallerThanTheScreen",
     [] {
         std::string informative;
         for (int i = 0; i < 120; ++i)
             informative += "line " + std::to_string(i) + " " + repeated("w", 150) + "\n";
         alert("Many lines", informative + "the end");
     },
     true},
};

INSTANTIATE_TEST_SUITE_P(Desktop, AlertText, testing::ValuesIn(kWholeTextCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gantrel
