// How the box of an alert fits its text (Qt's offscreen platform): a text that fits the
// screen shows whole with no scroll bar, at fractional scales too; a taller one scrolls
// beside a bar that leaves it the width it was laid out for; the caret moved past the part
// in view brings the view to it; and the texts take a new palette while the box is open.
#include <QAbstractScrollArea>
#include <QFontMetrics>
#include <QMessageBox>
#include <QProcess>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QTimer>
#include <fstream>
#include <functional>

#include "agent/ApplianceTrust.h"
#include "platform/desktop/WrappingLabel.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

using test::DesktopTest;

// An alert asked on the main thread: its box's own loop runs the test's timer.
bool onTheMainThread(const std::function<void()>& ask) {
    ask();
    return true;
}

// Runs `ask` (on a worker, or on this thread), and `look` on each box it shows (then
// closed) on this thread.
int forEachBox(const std::function<bool(const std::function<void()>&)>& run,
               const std::function<void()>& ask, const std::function<void(QMessageBox*)>& look) {
    int seen = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // A box closed is hidden; the next one may take its place in memory.
        if (!box || !box->isVisible()) return;
        ++seen;
        look(box);
        box->close();
    });
    poll.start(10);
    EXPECT_TRUE(run(ask));
    poll.stop();
    return seen;
}

QScrollBar* barOf(QMessageBox* box) {
    auto* area = box->findChild<QScrollArea*>(QStringLiteral("alertTextArea"));
    return area ? area->verticalScrollBar() : nullptr;
}

int linesOf(const QTextDocument* document) {
    int lines = 0;
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next())
        lines += block.layout()->lineCount();
    return lines;
}

std::string tallText() {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + ": short text\n";
    return text + "the end";
}

// The questions a person meets, each short enough for the screen, and a text taller than
// it: the former show no scroll bar, the latter keeps each of its lines on one line beside
// the bar, its last line reached by scrolling.
TEST_F(DesktopTest, QuestionsThatFitShowNoScrollBarAndATallTextKeepsItsLinesBesideTheBar) {
    const std::string longHost = "vpn.portal.example." + std::string(40, 'a') + "." +
                                 std::string(50, 'b') + ".other-owner.net";
    const int fitting = forEachBox(
        runOnWorker,
        [&] {
            ApplianceTrust::confirmHost("vpn.example.net");
            ApplianceTrust::confirmHost(longHost);
            ApplianceTrust::trustCertificate("vpn.example.net", std::string(64, '1'));
            ApplianceTrust::trustCertificate(longHost, std::string(64, 'a'));
        },
        [](QMessageBox* box) {
            SCOPED_TRACE(box->text().toStdString());
            QScrollBar* bar = barOf(box);
            ASSERT_TRUE(bar);
            EXPECT_FALSE(bar->isVisible()) << "a scroll bar for a text that fits";
            EXPECT_EQ(bar->maximum(), 0);
            for (auto* label : box->findChildren<platform::WrappingLabel*>()) {
                if (!label->isVisibleTo(box)) continue;
                EXPECT_GE(label->height(), label->heightForWidth(label->width()))
                    << "the label is shorter than its text";
            }
        });
    EXPECT_EQ(fitting, 4);

    const int tall = forEachBox(
        onTheMainThread,
        [] {
            platform::ui().runModalAlert({"Many lines", tallText(), {"OK"}});
        },
        [](QMessageBox* box) {
            QScrollBar* bar = barOf(box);
            ASSERT_TRUE(bar);
            EXPECT_TRUE(bar->isVisible());
            EXPECT_LE(box->height(), box->screen()->availableGeometry().height());
            auto* label =
                box->findChild<platform::WrappingLabel*>(QStringLiteral("alertInformativeText"));
            ASSERT_TRUE(label);
            const QTextDocument* shown = label->document();
            EXPECT_EQ(linesOf(shown), shown->blockCount()) << "lines broken again beside the bar";
            // The end is reached by scrolling, and whole.
            bar->setValue(bar->maximum());
            const QRect last = label->cursorRect(QTextCursor(shown->lastBlock()));
            const QPoint bottom = label->viewport()->mapTo(
                box->findChild<QScrollArea*>()->viewport(), last.bottomLeft());
            EXPECT_LE(bottom.y(), box->findChild<QScrollArea*>()->viewport()->height());
        });
    EXPECT_EQ(tall, 1);
}

// A text taller than two thirds of the screen that still fits it, with the box's buttons
// and frame: it shows whole, with no scroll bar, and the box stays within the screen.
TEST_F(DesktopTest, ATextThatFitsTheScreenShowsWholeThoughItTakesMostOfIt) {
    const QScreen* screen = QApplication::primaryScreen();
    ASSERT_TRUE(screen);
    const int height = screen->availableGeometry().height();
    // Text about halfway between two thirds of the screen and the screen less a box's
    // buttons, margins and title bar (well under 120 pixels).
    const int target = (height * 2 / 3 + height - 120) / 2;
    const int lines = target / QFontMetrics(QApplication::font()).lineSpacing();
    ASSERT_GT(lines, 10) << "a screen too small for this test";
    std::string text;
    for (int i = 0; i < lines; ++i) text += "line " + std::to_string(i) + "\n";
    const int seen = forEachBox(
        onTheMainThread,
        [&] {
            platform::ui().runModalAlert({"Lines", text + "end", {"OK"}});
        },
        [&](QMessageBox* box) {
            QScrollBar* bar = barOf(box);
            ASSERT_TRUE(bar);
            auto* label =
                box->findChild<platform::WrappingLabel*>(QStringLiteral("alertInformativeText"));
            ASSERT_TRUE(label);
            EXPECT_GT(label->height(), height * 2 / 3) << "the text is not that tall";
            EXPECT_FALSE(bar->isVisible()) << "a scroll bar for a text that fits the screen";
            EXPECT_GE(label->height(), label->heightForWidth(label->width()));
            EXPECT_LE(box->height(), height);
        });
    EXPECT_EQ(seen, 1);
}

// Qt reads its scale once, as the application starts: the tests above run again in a
// process of its own at each fractional scale most high-density laptop screens use, on a
// small screen and a large one.
TEST(AlertFit, QuestionsFitAtFractionalScales) {
    test::TempDir folder;
    struct Screen {
        int width, height;
    };
    for (const Screen screen : {Screen{1366, 768}, Screen{3840, 2160}}) {
        const std::string config = folder / ("screen-" + std::to_string(screen.width) + ".json");
        std::ofstream(config) << R"({"screens":[{"name":"s","x":0,"y":0,"width":)" << screen.width
                              << R"(,"height":)" << screen.height << "}]}";
        for (const auto& [name, value] :
             {std::pair{"QT_SCALE_FACTOR", "1.5"}, std::pair{"QT_SCALE_FACTOR", "1.75"},
              std::pair{"QT_FONT_DPI", "144"}}) {
            SCOPED_TRACE(std::string(name) + "=" + value + " on " + std::to_string(screen.width) +
                         "x" + std::to_string(screen.height));
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(name, value);
            environment.insert("QT_QPA_PLATFORM",
                               QString::fromStdString("offscreen:configfile=" + config));
            child.setProcessEnvironment(environment);
            child.setProcessChannelMode(QProcess::MergedChannels);
            child.start("/proc/self/exe",
                        {"--gtest_filter=DesktopTest."
                         "QuestionsThatFitShowNoScrollBarAndATallTextKeepsItsLinesBesideTheBar:"
                         "DesktopTest.ATextThatFitsTheScreenShowsWholeThoughItTakesMostOfIt"});
            const bool ended = child.waitForFinished(120000);
            if (!ended) {
                child.kill();
                child.waitForFinished(5000);
            }
            const QByteArray said = child.readAll();
            EXPECT_TRUE(ended && child.exitStatus() == QProcess::NormalExit &&
                        child.exitCode() == 0)
                << said.toStdString();
            EXPECT_TRUE(said.contains("[  PASSED  ] 2 tests")) << said.toStdString();
        }
    }
}

// A tall text's caret moved with the keyboard past the part in view, and a selection made
// back to the top, each bring the area's view along.
TEST_F(DesktopTest, TheCaretMovedPastTheViewScrollsTheAreaToIt) {
    const int seen = forEachBox(
        onTheMainThread,
        [] {
            platform::ui().runModalAlert({"Many lines", tallText(), {"OK"}});
        },
        [](QMessageBox* box) {
            auto* area = box->findChild<QScrollArea*>(QStringLiteral("alertTextArea"));
            auto* label =
                box->findChild<platform::WrappingLabel*>(QStringLiteral("alertInformativeText"));
            ASSERT_TRUE(area && label);
            QScrollBar* bar = area->verticalScrollBar();
            ASSERT_GT(bar->maximum(), 0);
            EXPECT_EQ(bar->value(), 0);
            // Keys reach a window once it is active, as the window manager makes a new one.
            box->activateWindow();
            ASSERT_TRUE(QTest::qWaitForWindowActive(box));
            label->setFocus(Qt::TabFocusReason);
            ASSERT_TRUE(label->hasFocus());
            const auto caretInView = [&] {
                const QRect caret = label->cursorRect();
                const QPoint top = label->viewport()->mapTo(area->viewport(), caret.topLeft());
                return top.y() >= 0 && top.y() + caret.height() <= area->viewport()->height();
            };
            QTest::keyClick(label, Qt::Key_End, Qt::ControlModifier);
            EXPECT_EQ(label->textCursor().position(), label->document()->characterCount() - 1);
            const int atTheEnd = bar->value();
            EXPECT_GT(atTheEnd, 0);
            EXPECT_TRUE(caretInView()) << "the caret below the view";
            QTest::keyClick(label, Qt::Key_Home, Qt::ControlModifier | Qt::ShiftModifier);
            EXPECT_FALSE(label->textCursor().selectedText().isEmpty());
            EXPECT_LT(bar->value(), atTheEnd);
            EXPECT_TRUE(caretInView()) << "the caret above the view";
        });
    EXPECT_EQ(seen, 1);
}

// A switch to a dark theme while a question is open: its texts turn light with the
// window, as its buttons do.
TEST_F(DesktopTest, TheTextsTakeANewPaletteWhileTheBoxIsOpen) {
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::Base, QColor(0x10, 0x10, 0x10));
    dark.setColor(QPalette::Text, QColor(0xdd, 0xdd, 0xdd));
    const int seen = forEachBox(
        runOnWorker, [] { ApplianceTrust::confirmHost("vpn.example.net"); },
        [&](QMessageBox* box) {
            QApplication::setPalette(dark);
            QApplication::processEvents();
            const auto labels = box->findChildren<platform::WrappingLabel*>();
            ASSERT_FALSE(labels.isEmpty());
            for (auto* label : labels) {
                SCOPED_TRACE(label->objectName().toStdString());
                EXPECT_EQ(label->palette().color(QPalette::Text), dark.color(QPalette::WindowText))
                    << "the text stays in the old colour";
                EXPECT_EQ(label->palette().color(QPalette::Base), dark.color(QPalette::Window));
            }
        });
    QApplication::setPalette(before);
    EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace gantrel
