// The idle watcher and the "Exit" choice decide when the agent ends.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "agent/AppDelegate.h"
#include "agent/ApplicationURLController.h"
#include "app/ActionTable.h"
#include "platform/Platform.h"
#include "platform/Timing.h"
#include "platform/UrlHandoff.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SavedWaits.h"
#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

using namespace gantrel;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace timing = gantrel::platform::timing;

namespace {

constexpr int64_t kHeldAction = 4711;
constexpr int kTestEnded = 7;  // the exit code of a loop the test itself ended

// A request whose task runs until the test lets it go.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    int running = 0;
    int ended = 0;  // tasks gone, their request about to end
    uint64_t status = TaskStatusSucceeded;
    void release() {
        {
            const std::scoped_lock guard(mutex);
            open = true;
        }
        changed.notify_all();
    }
};

class HeldTask : public Task {
  public:
    HeldTask(RequestDictionary request, Gate& gate) : Task(std::move(request)), gate_(gate) {}
    ~HeldTask() override {
        const std::scoped_lock guard(gate_.mutex);
        ++gate_.ended;
        gate_.changed.notify_all();
    }
    void handleURLSchemeRequest(int64_t) override {
        std::unique_lock lock(gate_.mutex);
        ++gate_.running;
        gate_.changed.notify_all();
        gate_.changed.wait(lock, [this] { return gate_.open; });
        setTaskStatus(gate_.status);
    }

  private:
    Gate& gate_;
};

class ProceedTask : public Task {
  public:
    using Task::Task;
    void handleURLSchemeRequest(int64_t) override { setTaskStatus(TaskStatusProceed); }
};

class IdleWatcher : public testing::Test {
  protected:
    void SetUp() override {
        timing::set(timing::Wait::IdlePoll, 20ms);
        timing::set(timing::Wait::IdleTerminateDelay, 20ms);
        ApplicationURLController::registerTaskClass(
            {ApplicationURLController::kUpgradeAction}, [](RequestDictionary request) {
                return std::make_shared<ProceedTask>(std::move(request));
            });
        ApplicationURLController::registerTaskClass(
            {kHeldAction}, [this](RequestDictionary request) {
                return std::make_shared<HeldTask>(std::move(request), gate_);
            });
    }
    void TearDown() override {
        gate_.release();
        // A request still running ends before the delegate goes.
        const auto end = Clock::now() + 5s;
        while (delegate_.urlRequestHandlerCount() > 0 && Clock::now() < end)
            std::this_thread::sleep_for(5ms);
        registerTaskClasses();
    }

    static std::string heldURL() {
        const std::string json = R"({"action":4711,"host":"vpn.example","helperversion":"1.0.0"})";
        return std::string(AppDelegate::kUrlScheme) + urlEncode(base64Encode(json));
    }
    // A request that runs until the gate opens, started as a get-URL event would.
    void startHeldRequest(AppDelegate& delegate) {
        delegate.setApplicationLaunched(true);
        delegate.openUrlScheme(heldURL());
        std::unique_lock lock(gate_.mutex);
        ASSERT_TRUE(gate_.changed.wait_for(lock, 60s, [this] { return gate_.running > 0; }));
    }
    // Runs the main loop until something ends it; the test ends it after `limit` (by
    // default only so that a test whose loop nothing ends fails instead of hanging).
    int runLoop(std::chrono::milliseconds limit = 60s) {
        platform::mainLoop().postAfter(limit, [] { platform::mainLoop().terminate(kTestEnded); });
        return platform::mainLoop().run();
    }

    test::SavedWaits waits_;  // first made, last gone
    test::WorkerHarness harness_;
    Gate gate_;
    AppDelegate delegate_;
};

}  // namespace

TEST_F(IdleWatcher, EndsTheAgentSoonAfterTheLastRequest) {
    startHeldRequest(delegate_);
    delegate_.startIdleWatcher();
    Clock::time_point released;
    platform::mainLoop().postAfter(300ms, [&] {
        EXPECT_EQ(delegate_.urlRequestHandlerCount(), 1u);
        released = Clock::now();
        gate_.release();
    });
    ASSERT_EQ(runLoop(), 0) << "the watcher ended the loop";
    // Within a few of its polls; the margin is for a sanitizer build on a busy machine.
    EXPECT_LT(Clock::now() - released, 20s);
    EXPECT_EQ(delegate_.urlRequestHandlerCount(), 0u);
}

TEST_F(IdleWatcher, AUrlAnsweredOkRunsToItsEndThoughTheAgentWasAboutToEnd) {
    test::TempDir dir;
    delegate_.registerUrlEvents(platform::UrlHandoff::claim(dir / "run"));
    delegate_.setApplicationLaunched(true);
    const auto sender = platform::UrlHandoff::claim(dir / "run");
    ASSERT_TRUE(sender && !sender->isReceiver());
    // Nothing runs, so the agent is about to end. The main thread is busy while the URL
    // is handed over and the watcher looks: a wide window between the "ok" and the
    // request's start on the main thread.
    bool handedOver = false;
    platform::mainLoop().post([&] {
        handedOver = sender->handOff(heldURL());
        delegate_.startIdleWatcher();
        std::this_thread::sleep_for(200ms);
    });
    Clock::time_point released;
    platform::mainLoop().postAfter(600ms, [&] {
        released = Clock::now();
        gate_.release();
    });
    ASSERT_EQ(runLoop(), 0);
    ASSERT_TRUE(handedOver);
    EXPECT_EQ(gate_.running, 1);
    EXPECT_GT(released.time_since_epoch().count(), 0) << "ended only after the request";
    EXPECT_EQ(delegate_.urlRequestHandlerCount(), 0u);
}

TEST_F(IdleWatcher, ARequestThatOutlivesTheDelegateNeverReachesIntoIt) {
    auto delegate = std::make_unique<AppDelegate>();
    startHeldRequest(*delegate);
    delegate.reset();
    // The request ends after the delegate went, starting an upgrade: its last steps
    // mark the upgrade and lower the count (under AddressSanitizer a write into the
    // gone delegate is caught).
    gate_.status = TaskStatusUpgrading;
    gate_.release();
    std::unique_lock lock(gate_.mutex);
    ASSERT_TRUE(gate_.changed.wait_for(lock, 60s, [this] { return gate_.ended > 0; }));
    lock.unlock();
    std::this_thread::sleep_for(100ms);
}

TEST_F(IdleWatcher, KeepsAnAgentTheUserStarted) {
    delegate_.setLaunchedByUser(true);
    delegate_.startIdleWatcher();
    EXPECT_EQ(runLoop(500ms), kTestEnded);
}

TEST_F(IdleWatcher, EndsAtOnceWhenAnUpgradeIsPendingWhateverElseRuns) {
    delegate_.setLaunchedByUser(true);
    startHeldRequest(delegate_);
    delegate_.startIdleWatcher();
    platform::mainLoop().postAfter(100ms, [&] { delegate_.setNeedUpgrade(true); });
    const auto start = Clock::now();
    test::LogCapture log;
    ASSERT_EQ(runLoop(), 0);
    EXPECT_LT(Clock::now() - start, 20s) << "not after the request";
    EXPECT_EQ(delegate_.urlRequestHandlerCount(), 1u) << "the request still ran";
    EXPECT_TRUE(log.contains("The agent ends for its upgrade; 1 request(s) in progress end"))
        << log.text();
}

TEST_F(IdleWatcher, ExitWithoutRequestsEndsAtOnce) {
    delegate_.setLaunchedByUser(true);
    delegate_.startIdleWatcher();
    platform::mainLoop().post([&] { delegate_.exitApplication(); });
    EXPECT_EQ(runLoop(), 0);
}

TEST_F(IdleWatcher, ExitDuringARequestRemovesTheItemAndEndsAfterTheRequest) {
    delegate_.setLaunchedByUser(true);
    startHeldRequest(delegate_);
    delegate_.startIdleWatcher();
    delegate_.addStatusBarItem();
    ASSERT_TRUE(delegate_.statusItem());
    // The headless item chooses "Exit" by itself on the loop's next turn.
    Clock::time_point released;
    platform::mainLoop().postAfter(300ms, [&] {
        EXPECT_FALSE(delegate_.statusItem()) << "the item went with Exit";
        EXPECT_FALSE(delegate_.launchedByUser());
        released = Clock::now();
        gate_.release();
    });
    ASSERT_EQ(runLoop(), 0);
    EXPECT_GT(released.time_since_epoch().count(), 0) << "ended only after the request";
    EXPECT_EQ(harness_.journal("status-item").size(), 2u) << "shown, then removed";
}

TEST_F(IdleWatcher, FirstActivationIsAStartByHandUnlessAURLStartedTheAgent) {
    delegate_.setLaunchedByURL(true);
    delegate_.applicationWillBecomeActive();
    EXPECT_FALSE(delegate_.launchedByUser());
    EXPECT_FALSE(delegate_.statusItem());

    delegate_.setLaunchedByURL(false);
    delegate_.applicationWillBecomeActive();
    EXPECT_TRUE(delegate_.launchedByUser());
    ASSERT_TRUE(delegate_.statusItem());
    const auto shown = harness_.journal("status-item");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0]["menu"], nlohmann::json({"Proxy Settings", "Open Log", "About", "Exit"}));
    EXPECT_NE(shown[0]["image"].get<std::string>().find("StatusIcon"), std::string::npos);
    EXPECT_EQ(harness_.journal("window").size(), 1u) << "the proxy settings window";

    // A second item replaces the first: one in the status bar.
    delegate_.addStatusBarItem();
    const auto records = harness_.journal("status-item");
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[1]["shown"], false);
    EXPECT_EQ(records[2]["shown"], true);
}

TEST(LaunchService, TakesTheArgumentOrAnEarlierEventOrShowsTheWindow) {
    const std::string unparsable = "halvorngantrel://bm90IGpzb24=";  // "not json"
    struct Case {
        std::vector<std::string> arguments;
        bool eventBeforeLaunch;
        bool handled;        // the request ran
        bool launchedByURL;  // the mark afterwards
        size_t windows;      // proxy settings windows shown
    };
    const Case cases[] = {
        {{"orvane-gantrel", unparsable}, false, true, false, 0},
        {{"orvane-gantrel", unparsable}, true, true, true, 0},  // the argument wins
        {{"orvane-gantrel"}, true, true, false, 0},             // the event's URL
        {{"orvane-gantrel"}, false, false, false, 1},           // by hand
        {{"orvane-gantrel", "--x", unparsable}, false, false, false, 1},
        {{"orvane-gantrel", "HALVORNGANTREL://x"}, false, false, false, 1},
    };
    for (const auto& c : cases) {
        test::WorkerHarness harness;
        test::LogCapture log;
        AppDelegate delegate;
        delegate.setArguments(c.arguments);
        if (c.eventBeforeLaunch) delegate.openUrlScheme(unparsable);
        EXPECT_FALSE(delegate.urlRequestHandlerCount()) << "an early event only stores its URL";
        delegate.setApplicationLaunched(true);
        delegate.launchService();
        const auto end = Clock::now() + 5s;
        while (c.handled && !log.contains("cannot be parsed") && Clock::now() < end)
            std::this_thread::sleep_for(5ms);
        while (delegate.urlRequestHandlerCount() > 0 && Clock::now() < end)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(log.contains("cannot be parsed"), c.handled) << c.arguments.size();
        EXPECT_EQ(delegate.launchedByURL(), c.launchedByURL) << c.arguments.size();
        EXPECT_EQ(harness.journal("window").size(), c.windows) << c.arguments.size();
    }
}
