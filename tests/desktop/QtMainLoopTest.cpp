/*
 * Exercises the platform main loop and its modal alert on the Qt backend. Worker threads hand jobs
 * to the main thread with post, runAndWait and postAfter, and the main thread's run() carries them
 * out until terminate(code) makes run() return that code. An alert blocks in a loop of its own
 * that still runs posted jobs, and terminate ends it with no answer. The parameterized alert cases
 * find the open QMessageBox from a QTimer that fires inside that loop, act on it, and check the
 * answer.
 */
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "tests/desktop/DesktopFixture.h"

namespace gantrel {
namespace {

using Clock = std::chrono::steady_clock;
using test::DesktopTest;

TEST_F(DesktopTest, WorkersHandJobsToTheMainThreadInOrder) {
    std::vector<int> order;
    bool allOnMain = true;
    bool waitedJobRan = false;
    Clock::duration delayed{};
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            platform::mainLoop().post([&, i] {
                // Any job that runs off the main thread turns this false, and it stays false.
                allOnMain = allOnMain && platform::mainLoop().isMainThread();
                order.push_back(i);
            });
        EXPECT_TRUE(platform::mainLoop().runAndWait(
            [&] { waitedJobRan = order.size() == 50 && platform::mainLoop().isMainThread(); }));
        // The time is taken before postAfter, so the measured delay covers the whole wait.
        const auto asked = Clock::now();
        platform::mainLoop().postAfter(std::chrono::milliseconds(40), [&, asked] {
            delayed = Clock::now() - asked;
            platform::mainLoop().terminate(7);
        });
    });
    std::thread([] { EXPECT_FALSE(platform::mainLoop().isMainThread()); }).join();
    // Returns the 7 passed to terminate by the delayed job; until then this thread runs every job.
    EXPECT_EQ(platform::mainLoop().run(), 7);
    worker.join();
    ASSERT_EQ(order.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
    EXPECT_TRUE(allOnMain);
    EXPECT_TRUE(waitedJobRan) << "runAndWait returns only after its job ran, after earlier jobs";
    // Only a lower bound is checked, since a loaded machine can run the job late but never early.
    EXPECT_GE(delayed, std::chrono::milliseconds(40));
}

TEST_F(DesktopTest, AnEndedLoopReleasesWaitersWithoutRunningTheirJobs) {
    // Ended before run() starts, so run() returns 3 without waiting.
    platform::mainLoop().terminate(3);
    EXPECT_EQ(platform::mainLoop().run(), 3) << "ended before it ran: returns at once";
    std::atomic<bool> ran{false};
    // On an ended loop, runAndWait returns false instead of blocking the worker forever, and the
    // job never runs; ran is atomic because it would be written on another thread.
    std::thread worker([&] { EXPECT_FALSE(platform::mainLoop().runAndWait([&] { ran = true; })); });
    worker.join();
    EXPECT_FALSE(ran);
}

TEST_F(DesktopTest, TerminateFromAWorkerEndsTheLoopAlsoInsideAnAlert) {
    std::thread worker;
    // Starts at 99, so a nullopt afterwards shows that the alert really returned and wrote it.
    std::optional<size_t> answer = 99;
    platform::mainLoop().post([&] {
        worker = std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            platform::mainLoop().terminate(5);
        });
        // Blocks the main thread in the alert's own loop. The worker's terminate(5) ends both that
        // loop and run().
        answer = platform::ui().runModalAlert({"Quit?", "", {"Yes", "No"}});
    });
    EXPECT_EQ(platform::mainLoop().run(), 5);
    worker.join();
    EXPECT_EQ(answer, std::nullopt) << "an alert ended without a button gives no answer";
}

// What workers hand over reaches the main thread whole and in order also while it is
// busy with events of its own, as a test's loop keeps it; under the thread sanitizer,
// nothing a worker wrote is read before the loop's own lock hands it over.
TEST_F(DesktopTest, AWorkersJobsReachABusyMainThreadWhole) {
    std::vector<std::string> seen;
    std::thread worker([&] {
        for (int i = 0; i < 50; ++i)
            platform::mainLoop().post(
                [&seen, text = "job " + std::to_string(i)] { seen.push_back(text); });
    });
    // seen is filled only by jobs on the main thread and read by the predicate on the same thread;
    // 60 seconds bounds a slow, sanitized run.
    const bool ran = waitFor([&] { return seen.size() == 50; }, std::chrono::seconds(60));
    worker.join();
    ASSERT_TRUE(ran);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(seen[i], "job " + std::to_string(i));
}

// An open question does not hold up what workers hand over: the alert's own loop runs
// it, in order. Under the thread sanitizer this is a worker posting into Qt's queue
// while the main thread posts the alert's own events.
TEST_F(DesktopTest, AWorkersJobsRunWhileAnAlertIsOpen) {
    std::vector<std::string> seen;
    std::optional<size_t> answer;
    std::thread worker;
    // Ends the test's loop should the alert never close.
    platform::mainLoop().postAfter(std::chrono::seconds(60),
                                   [] { platform::mainLoop().terminate(1); });
    platform::mainLoop().post([&] {
        // Started from the main thread's job, so the worker's posts can only run once that job is
        // inside runModalAlert, that is, in the alert's loop.
        worker = std::thread([&] {
            for (int i = 0; i < 20; ++i)
                platform::mainLoop().post(
                    [&seen, text = "job " + std::to_string(i)] { seen.push_back(text); });
            // Posted after the 20 jobs, so it runs last and clicks the first button, giving answer
            // 0.
            platform::mainLoop().post([] {
                if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
                    box->buttons().front()->click();
            });
        });
        answer = platform::ui().runModalAlert({"Wait", "", {"Done"}});
        // Runs only after the alert has closed, ending the test's own run() with 0.
        platform::mainLoop().terminate(0);
    });
    EXPECT_EQ(platform::mainLoop().run(), 0) << "the alert was closed by the worker's last job";
    worker.join();
    EXPECT_EQ(answer, 0u);
    ASSERT_EQ(seen.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(seen[i], "job " + std::to_string(i));
}

// How the person ends the alert, and the answer that gives.
struct AlertCase {
    // Becomes the test's name and what gtest prints for the case.
    const char* name;
    std::vector<std::string> buttons;
    // Done to the open box once, from the poll timer.
    std::function<void(QMessageBox*)> act;
    // nullopt when the alert ends without a button.
    std::optional<size_t> expected;
};

// Makes gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const AlertCase& c, std::ostream* out) {
    *out << c.name;
}

class Alert : public DesktopTest, public testing::WithParamInterface<AlertCase> {};

TEST_P(Alert, AnswerIsTheButtonPressedOrNone) {
    const AlertCase& c = GetParam();
    bool seen = false;
    QString text, informativeText;
    QStringList shownButtons;
    QTimer poll;
    // The timer fires inside the alert's modal loop, because runModalAlert blocks this thread;
    // seen makes it act only once, on the first visible box.
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || seen) return;
        seen = true;
        text = box->text();
        informativeText = box->informativeText();
        // Left to right as the person sees them.
        QList<QAbstractButton*> buttons = box->buttons();
        // buttons() need not be in display order, so they are sorted by their x position within
        // the box.
        std::sort(buttons.begin(), buttons.end(), [box](auto* a, auto* b) {
            return a->mapTo(box, QPoint()).x() < b->mapTo(box, QPoint()).x();
        });
        for (QAbstractButton* button : buttons) shownButtons << button->text();
        c.act(box);
    });
    poll.start(10);
    const auto answer = platform::ui().runModalAlert(
        {"Warning", "Something to decide.", c.buttons, platform::AlertSpec::Style::Warning});
    poll.stop();
    ASSERT_TRUE(seen);
    EXPECT_EQ(text, "Warning");
    EXPECT_EQ(informativeText, "Something to decide.");
    QStringList given;
    for (const auto& title : c.buttons) given << QString::fromStdString(title);
    EXPECT_EQ(shownButtons, given);
    EXPECT_EQ(answer, c.expected);
}

// Returns null when no button carries the title.
QAbstractButton* buttonTitled(QMessageBox* box, const char* title) {
    for (QAbstractButton* button : box->buttons())
        if (button->text() == title) return button;
    return nullptr;
}

// Enter presses the default button, which is the first one (answer 0). Escape, or closing the
// window, picks no button and gives nullopt.
const AlertCase kAlertCases[] = {
    {"SecondButton",
     {"Trust", "Cancel"},
     [](QMessageBox* box) { QTest::mouseClick(buttonTitled(box, "Cancel"), Qt::LeftButton); },
     1},
    {"DefaultButtonByEnter",
     {"Trust", "Cancel"},
     [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Return); },
     0},
    {"EscapeWithOneButton",
     {"Ok"},
     [](QMessageBox* box) { QTest::keyClick(box, Qt::Key_Escape); },
     std::nullopt},
    {"ClosedByTheWindow", {"Ok"}, [](QMessageBox* box) { box->close(); }, std::nullopt},
};

// Names each instance after its case, such as
// Desktop/Alert.AnswerIsTheButtonPressedOrNone/SecondButton.
INSTANTIATE_TEST_SUITE_P(Desktop, Alert, testing::ValuesIn(kAlertCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace gantrel
