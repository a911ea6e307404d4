/*
 * Tests the headless platform. These cover the main loop's ordering of posted, delayed and
 * worker-submitted jobs, and how a worker is released once the loop has ended. They also check
 * that alerts are answered from the shared answers and written to the journal together with
 * launches, and that the backend is picked from environment variables.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/Journal.h"
#include "platform/headless/HeadlessBackend.h"
#include "tests/support/TestSupport.h"

using namespace gantrel;
using namespace gantrel::platform;
using namespace std::chrono_literals;

TEST(HeadlessMainLoop, RunsPostedAndDelayedJobsInOrderOnTheMainThread) {
    HeadlessMainLoop loop;
    std::vector<std::string> order;
    std::atomic<bool> allOnMain = true;
    // The loop ends once both the last delayed job and the worker's job have run (both on
    // the main thread, so a plain count will do): when the worker gets its job in is up
    // to the system, not to the loop.
    int toGo = 2;
    // Both counted jobs run on the main thread, so the plain int needs no lock. The value 7 given
    // to terminate is what run returns.
    const auto oneLess = [&] {
        if (--toGo == 0) loop.terminate(7);
    };
    const auto start = std::chrono::steady_clock::now();
    loop.postAfter(60ms, [&] {
        order.push_back("late");
        oneLess();
    });
    // "soon" is not counted, so the loop may only end after the 60ms job.
    loop.postAfter(20ms, [&] { order.push_back("soon"); });
    loop.post([&] {
        order.push_back("now");
        allOnMain = allOnMain && loop.isMainThread();
    });
    std::thread worker([&] {
        // A worker waits until the main thread has run its job.
        const bool ran = loop.runAndWait([&] {
            order.push_back("from worker");
            allOnMain = allOnMain && loop.isMainThread();
            oneLess();
        });
        EXPECT_TRUE(ran);
    });
    EXPECT_EQ(loop.run(), 7);
    worker.join();
    // The loop cannot end before the longest delay has passed.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
    // The worker's job may come anywhere after the first posted one; the rest is ordered.
    ASSERT_EQ(order.size(), 4u) << ::testing::PrintToString(order);
    EXPECT_EQ(order[0], "now");
    const auto at = [&](const std::string& job) {
        // A job that is missing gives index 4, the size of the list, so the check at 551 only
        // proves the worker's job ran.
        return std::find(order.begin(), order.end(), job) - order.begin();
    };
    EXPECT_LT(at("soon"), at("late")) << ::testing::PrintToString(order);
    EXPECT_LT(at("from worker"), 4) << ::testing::PrintToString(order);
    EXPECT_TRUE(allOnMain);
}

TEST(HeadlessMainLoop, WorkerWaitingOnAnEndedLoopIsReleased) {
    HeadlessMainLoop loop;
    std::atomic<int> result = -1;
    // The loop ends on its first job, before the worker wakes 20ms later.
    loop.post([&] { loop.terminate(); });
    std::thread worker([&] {
        std::this_thread::sleep_for(20ms);
        // A job submitted after the loop has ended is not run, and the call returns false instead
        // of blocking forever.
        result = loop.runAndWait([] { FAIL() << "ran after the loop ended"; }) ? 1 : 0;
    });
    loop.run();
    worker.join();
    EXPECT_EQ(result, 0);
}

TEST(HeadlessBackend, AlertsAreAnsweredFromTheAnswersFileAndJournaled) {
    test::TempDir dir;
    Journal::setPath(dir / "journal.jsonl");
    // An answer is looked up by the alert's first or second text. A list is consumed one entry per
    // alert: here index 1 first, then the button titled "Trust" (index 0), and after that no
    // answer.
    HeadlessAnswers::shared().set(
        {{"alerts",
          {{"Alert", "YES"}, {"Trust this server?", nlohmann::json::array({1, "Trust"})}}}});
    HeadlessUserInterface ui;
    const AlertSpec upgrade{"Alert", "New version", {"YES", "NO"}};
    const AlertSpec trust{"Certificate", "Trust this server?", {"Trust", "Cancel"}};
    const AlertSpec unknown{"Something else", "", {"OK", "Cancel"}};
    EXPECT_EQ(ui.runModalAlert(upgrade), 0u);
    EXPECT_EQ(ui.runModalAlert(trust), 1u);            // by index
    EXPECT_EQ(ui.runModalAlert(trust), 0u);            // by title, next in the list
    EXPECT_EQ(ui.runModalAlert(trust), std::nullopt);  // the list has run out
    EXPECT_EQ(ui.runModalAlert(unknown), std::nullopt);

    HeadlessWorkspace workspace;
    workspace.launchApplication("/opt/tool", {"a", "b c"}, {{"PACKAGE_PATH", "/tmp/p"}});
    // Clears the journal path and the shared answers so later tests start without them.
    Journal::setPath("");
    HeadlessAnswers::shared().set(nlohmann::json::object());

    const auto lines = test::readLines(dir / "journal.jsonl");
    // Five alerts plus one launch. The fifth alert, which matched nothing, is journaled with a
    // null answer.
    ASSERT_EQ(lines.size(), 6u);
    const auto first = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(first["kind"], "alert");
    EXPECT_EQ(first["messageText"], "Alert");
    EXPECT_EQ(first["answer"], "YES");
    EXPECT_TRUE(nlohmann::json::parse(lines[4])["answer"].is_null());
    const auto launch = nlohmann::json::parse(lines[5]);
    EXPECT_EQ(launch["kind"], "launch");
    EXPECT_EQ(launch["arguments"], nlohmann::json::array({"a", "b c"}));
    EXPECT_EQ(launch["environment"]["PACKAGE_PATH"], "/tmp/p");
}

TEST(HeadlessBackend, IsChosenWithoutADisplay) {
    struct Case {
        std::optional<std::string> chosen, display, wayland;
        std::string expected;
    };
    // ORVANE_GANTREL_PLATFORM wins whenever it is set. Otherwise either DISPLAY or WAYLAND_DISPLAY
    // selects desktop, and neither selects headless. A nullopt stands for the variable being
    // absent.
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, "headless"},
        {std::nullopt, ":0", std::nullopt, "desktop"},
        {std::nullopt, std::nullopt, "wayland-0", "desktop"},
        {"headless", ":0", std::nullopt, "headless"},
        {"desktop", std::nullopt, std::nullopt, "desktop"},
    };
    for (const auto& c : cases) {
        test::ScopedEnv chosen("ORVANE_GANTREL_PLATFORM", c.chosen);
        test::ScopedEnv display("DISPLAY", c.display);
        test::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(selectedBackendName(), c.expected);
    }
}
