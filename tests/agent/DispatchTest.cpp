/*
 * Tests how the agent turns a URL-scheme request into a task. It covers decoding the URL payload,
 * choosing a task class from the action number, the version check that must report proceed before
 * the action pass, rejecting unparsable or too deeply nested requests, concurrent handling, and
 * version-weight arithmetic. DispatchTest installs the real task table, replaces the upgrade
 * action with a task that always proceeds, and maps chosen actions to RecordingTask, which appends
 * the action it receives to the shared Seen record under its mutex. TearDown installs the real
 * table again so later tests see the normal mapping.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "agent/AppDelegate.h"
#include "agent/ApplicationURLController.h"
#include "agent/UpgradeTask.h"
#include "app/ActionTable.h"
#include "tests/support/LogCapture.h"

using namespace gantrel;
using std::nullopt;
using std::optional;
using std::string;

namespace {

// Builds a request URL in the layers the intake undoes: JSON, then base64, then percent-encoding,
// behind the agent's scheme.
string urlFor(const string& json) {
    return string(AppDelegate::kUrlScheme) + urlEncode(base64Encode(json));
}

// Records which action number it was given, and how its request looked.
struct Seen {
    // Guards actions, since in some tests tasks run on threads other than the test's own.
    std::mutex mutex;
    std::vector<int64_t> actions;
};

class RecordingTask : public Task {
  public:
    RecordingTask(RequestDictionary request, Seen& seen) : Task(std::move(request)), seen_(seen) {}
    // Records the action under the lock and reports success, which the dispatch tests read back as
    // the controller's status.
    void handleURLSchemeRequest(int64_t action) override {
        const std::scoped_lock guard(seen_.mutex);
        seen_.actions.push_back(action);
        setTaskStatus(TaskStatusSucceeded);
    }

  private:
    // Refers to the fixture's record, which outlives the controllers and tasks a test creates.
    Seen& seen_;
};

// The version check always says proceed, so the action pass runs.
class ProceedTask : public Task {
  public:
    using Task::Task;
    void handleURLSchemeRequest(int64_t) override { setTaskStatus(TaskStatusProceed); }
};

class DispatchTest : public ::testing::Test {
  protected:
    // registerTaskClasses installs the real table first. The upgrade action is then overridden, so
    // the version check always proceeds without real version handling.
    void SetUp() override {
        registerTaskClasses();
        ApplicationURLController::registerTaskClass(
            {ApplicationURLController::kUpgradeAction}, [](RequestDictionary request) {
                return std::make_shared<ProceedTask>(std::move(request));
            });
    }
    void TearDown() override { registerTaskClasses(); }

    // Maps each listed action to a RecordingTask that shares seen_. The factory captures this, so
    // TearDown reinstalls the real table to drop it.
    void record(std::initializer_list<int64_t> actions) {
        ApplicationURLController::registerTaskClass(actions, [this](RequestDictionary request) {
            return std::make_shared<RecordingTask>(std::move(request), seen_);
        });
    }

    Seen seen_;
    test::LogCapture log_;
};

}  // namespace

// Each case pairs a URL with its decoded payload, or with nullopt when decoding must fail. A bad
// percent escape or a character outside base64 fails, an empty payload decodes to empty text, and
// text without the scheme is decoded whole. Non-ASCII bytes in the JSON survive the round trip.
TEST(UrlIntake, PayloadIsPercentThenBase64Decoded) {
    const string json = "{\"action\":40,\"host\":\"vpn.example\",\"user\":\"Ren\xC3\xA9\"}";
    struct Case {
        string url;
        optional<string> decoded;
    };
    const Case cases[] = {
        {urlFor(json), json},
        {"halvorngantrel://", ""},
        {"halvorngantrel://%zz", nullopt},
        {"halvorngantrel://not*base64", nullopt},
        // The scheme counts only at the start; elsewhere the whole URL is the payload.
        {"x" + urlFor(json), nullopt},
        {base64Encode("{}"), "{}"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppDelegate::decodeUrlSchemePayload(c.url), c.decoded) << c.url;
}

// Every listed number has a task factory, while zero, negatives and neighbours of registered
// numbers have none. Action 1000 builds an UpgradeTask even from an empty request object.
TEST(ActionTable, EveryRowCreatesItsTaskAndOtherNumbersNone) {
    registerTaskClasses();
    for (const int64_t action : {22, 24, 25, 26, 28, 31, 33, 40, 50, 60, 70, 110, 1000})
        EXPECT_TRUE(ApplicationURLController::taskClassForAction(action)) << action;
    for (const int64_t action : {0, 1, 23, 41, 100, 999, 1001, -40})
        EXPECT_FALSE(ApplicationURLController::taskClassForAction(action)) << action;
    const auto upgrade =
        ApplicationURLController::taskClassForAction(1000)(std::make_shared<Json>(Json::object()));
    EXPECT_TRUE(std::dynamic_pointer_cast<UpgradeTask>(upgrade));
}

// Numeric and string actions select the same task. A string's leading blank, plus sign and
// trailing text are ignored, and a fraction is cut to its integer part, so 50.7 runs action 50.
// The call with true yields the fixture's proceed status, and the call with false runs the
// selected task.
TEST_F(DispatchTest, ActionSelectsTheTaskAndIsPassedToIt) {
    record({40, 50, 110});
    const struct {
        string json;
        int64_t action;
    } cases[] = {
        {R"({"action":40})", 40},
        {R"({"action":"50"})", 50},
        {R"({"action":" +110 and more"})", 110},
        {R"({"action":50.7})", 50},
    };
    for (const auto& c : cases) {
        seen_.actions.clear();
        ApplicationURLController controller(c.json);
        controller.handleURLSchemeRequestCheckVersion(true);
        ASSERT_EQ(controller.taskStatus(), TaskStatusProceed);
        controller.handleURLSchemeRequestCheckVersion(false);
        EXPECT_EQ(controller.taskStatus(), TaskStatusSucceeded) << c.json;
        EXPECT_EQ(seen_.actions, std::vector<int64_t>{c.action}) << c.json;
    }
}

// A missing, unregistered, non-numeric, array or null action ends in a plain Task, checked by
// exact dynamic type, with status None and no recorded action.
TEST_F(DispatchTest, UnknownOrMissingActionGetsAPlainTaskWithStatusNone) {
    record({40});
    for (const string json : {R"({"host":"h"})", R"({"action":41})", R"({"action":"forty"})",
                              R"({"action":[40]})", R"({"action":null})"}) {
        ApplicationURLController controller(json);
        controller.handleURLSchemeRequestCheckVersion(false);
        ASSERT_TRUE(controller.task()) << json;
        EXPECT_EQ(typeid(*controller.task()), typeid(Task)) << json;
        EXPECT_EQ(controller.taskStatus(), TaskStatusNone);
    }
    EXPECT_TRUE(seen_.actions.empty());
}

// An absent request, empty text, a top-level array and truncated JSON each log the parse-error
// line exactly once. The delegate holds no counted handler afterwards.
TEST_F(DispatchTest, UnparsableRequestIsLoggedOnceAndRunsNothing) {
    record({40});
    AppDelegate delegate;
    for (const optional<string>& text :
         {optional<string>(), optional<string>(""), optional<string>("[{\"action\":40}]"),
          optional<string>("{\"action\":40")}) {
        delegate.handleUrlSchemeRequest(text);
    }
    EXPECT_TRUE(seen_.actions.empty());
    size_t count = 0;
    const string text = log_.text();
    // Searching again one past each hit counts every occurrence without matching the same one
    // twice.
    for (size_t at = 0;
         (at = text.find("\tThe URL Scheme request cannot be parsed.\n", at)) != string::npos; ++at)
        ++count;
    EXPECT_EQ(count, 4u);
    EXPECT_EQ(delegate.urlRequestHandlerCount(), 0u);
}

// The limit is inclusive: 64 levels run the action once, while 65 levels log the parse error and
// run nothing.
TEST_F(DispatchTest, RequestNestedDeeperThanSixtyFourLevelsIsUnparsable) {
    record({40});
    // n levels: the request object holding arrays nested n - 1 deep; brackets inside
    // strings do not count.
    const auto nested = [](size_t levels, const string& inner) {
        // There are levels - 1 brackets on each side, and the outer object makes up the last
        // level, so nested(64, "1") holds 63 opening brackets.
        return R"({"action":40,"x":)" + string(levels - 1, '[') + inner + string(levels - 1, ']') +
               "}";
    };
    struct Case {
        string json;
        bool runs;
    };
    const Case cases[] = {
        {nested(64, "1"), true},
        {nested(64, R"("[[[[{{{{\"[[")"), true},
        {nested(65, "1"), false},
        // What once took a gigabyte to hand to the upgrade helper.
        {nested(13000, ""), false},
    };
    for (const auto& c : cases) {
        seen_.actions.clear();
        // A fresh capture and delegate for each case keep each case's log and counts apart.
        test::LogCapture log;
        AppDelegate delegate;
        delegate.handleUrlSchemeRequest(c.json);
        EXPECT_EQ(seen_.actions.size(), c.runs ? 1u : 0u) << c.json.substr(0, 40);
        EXPECT_EQ(log.contains("\tThe URL Scheme request cannot be parsed.\n"), !c.runs)
            << c.json.substr(0, 40);
    }
}

// Two requests for action 77 block inside their tasks until released. Seeing both started proves
// they run at the same time, and the delegate counts two live handlers until both return, then
// zero.
TEST_F(DispatchTest, RequestsRunAtOnceAndAreCounted) {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool release = false;
    // The factory captures the test's locals by reference, so both threads must be joined before
    // the test returns.
    ApplicationURLController::registerTaskClass({77}, [&](RequestDictionary request) {
        struct Blocking : Task {
            using Task::Task;
            std::function<void()> body;
            void handleURLSchemeRequest(int64_t) override { body(); }
        };
        auto task = std::make_shared<Blocking>(std::move(request));
        task->body = [&] {
            std::unique_lock lock(mutex);
            ++started;
            changed.notify_all();
            // Each task reports its start, then waits for release under the same mutex the test
            // holds while checking the count.
            changed.wait(lock, [&] { return release; });
        };
        return task;
    });
    AppDelegate delegate;
    std::thread first([&] { delegate.handleUrlSchemeRequest(R"({"action":77})"); });
    std::thread second([&] { delegate.handleUrlSchemeRequest(R"({"action":77})"); });
    {
        std::unique_lock lock(mutex);
        // The bounded wait makes a dispatcher that runs the requests one after another fail after
        // ten seconds instead of hanging.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return started == 2; }));
        EXPECT_EQ(delegate.urlRequestHandlerCount(), 2u);
        release = true;
        changed.notify_all();
    }
    first.join();
    second.join();
    EXPECT_EQ(delegate.urlRequestHandlerCount(), 0u);
}

// Weight is major * 65536 + minor * 256 + patch in 64-bit arithmetic, with each part clamped to
// the 32-bit signed range. So 1.2.3 gives 65536 + 512 + 3 = 66051, 1.0.256 and 1.1.0 tie at 65792,
// and 99999999999 clamps to 2147483647. A non-numeric part counts as zero, leading blanks and
// signs are accepted, and anything but three parts gives none.
TEST(VersionCheck, WeightsOfVersions) {
    struct Case {
        string version;
        optional<int64_t> weight;
    };
    constexpr int64_t kMax = 2147483647;
    const Case cases[] = {
        {"1.2.3", 65536 + 2 * 256 + 3},
        // No part wraps the sum: a major version of 32768 or more stays newer.
        {"32768.0.0", int64_t{32768} * 65536},
        {"2147483647.2147483647.2147483647", kMax * 65536 + kMax * 256 + kMax},
        {"99999999999.0.0", kMax * 65536},
        {"-99999999999.0.0", (-kMax - 1) * 65536},
        {"1.0.256", 65536 + 256},
        {"1.1.0", 65536 + 256},
        {"2.0.x", 2 * 65536},
        {" 3. +4.-1", 3 * 65536 + 4 * 256 - 1},
        {"1.2", nullopt},
        {"1.2.3.4", nullopt},
        {"", nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UpgradeTask::versionWeight(c.version), c.weight) << c.version;
    EXPECT_GT(UpgradeTask::versionWeight("32768.0.0"), UpgradeTask::versionWeight("1.0.0"));
    // The app's own version is the short version and the bundle number joined by a dot.
    EXPECT_EQ(UpgradeTask::appVersion(),
              string(GANTREL_VERSION_SHORT) + "." + GANTREL_VERSION_BUNDLE);
}

// An empty request, or one without a usable host, fails silently before the helper version
// matters, and a non-numeric port fails with a logged line. With a host, a missing or empty helper
// version fails with a logged line, while an older, equal, malformed or newer one proceeds.
TEST(VersionCheck, StatusDecidesWhetherTheActionRuns) {
    const auto own = UpgradeTask::appVersion();
    // Integer division by 65536 recovers the major part while minor * 256 + patch stays below
    // 65536. For example, own 3.4.5 weighs 197637, which divides to 3, giving 4.0.0.
    const auto newer = std::to_string(*UpgradeTask::versionWeight(own) / 65536 + 1) + ".0.0";
    struct Case {
        Json request;
        uint64_t status;
        const char* logLine;
    };
    const Case cases[] = {
        {Json::object(), TaskStatusFailed, nullptr},
        {{{"helperversion", "1.0.0"}}, TaskStatusFailed, nullptr},
        {{{"host", ""}, {"helperversion", "1.0.0"}}, TaskStatusFailed, nullptr},
        {{{"host", "vpn.example"}, {"port", "https"}, {"helperversion", "9.0.0"}},
         TaskStatusFailed,
         "not a port number"},
        {{{"host", "vpn.example"}, {"port", 8443}, {"helperversion", "0.0.1"}},
         TaskStatusProceed,
         nullptr},
        {{{"host", "vpn.example"}}, TaskStatusFailed, "No helper version."},
        {{{"host", "vpn.example"}, {"helperversion", ""}}, TaskStatusFailed, "No helper version."},
        {{{"host", "vpn.example"}, {"helperversion", own}}, TaskStatusProceed, nullptr},
        {{{"host", "vpn.example"}, {"helperversion", "0.0.1"}}, TaskStatusProceed, nullptr},
        {{{"host", "vpn.example"}, {"helperversion", "9.9"}}, TaskStatusProceed, nullptr},
        // A newer version with nobody to ask: no upgrade.
        {{{"host", "vpn.example"}, {"helperversion", newer}}, TaskStatusProceed, nullptr},
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        UpgradeTask task(std::make_shared<Json>(c.request));
        task.handleURLSchemeRequest(ApplicationURLController::kUpgradeAction);
        EXPECT_EQ(task.taskStatus(), c.status) << c.request.dump();
        // With no expected line the log must stay entirely empty, so these paths write nothing at
        // all.
        if (c.logLine)
            EXPECT_NE(log.text().find(c.logLine), string::npos) << c.request.dump();
        else
            EXPECT_EQ(log.text(), "") << c.request.dump();
    }
}
