/*
 * Tests of how Task reads a request's common keys, takes state copied from another task, ends a
 * credential prompt when the main loop ends, and turns appliance codes into sentences. Most tests
 * build a Task over a shared Json request and run parseCommonParameters inside WorkerHarness::run.
 * They then check the accessors and the harness's "alert" journal. A host is accepted only after
 * confirmInSettings has kept the user's answer for it. The prompt test puts in a view factory
 * whose prompt never answers, so only the main loop's end can free the waiting worker.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/ApplianceTrust.h"
#include "agent/Task.h"
#include "platform/Timing.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/LogCapture.h"

namespace gantrel {
namespace {

using std::nullopt;
using std::optional;
using std::string;

// The kept answer that the appliance host may be used, as a user who confirmed it has.
void confirmInSettings(const string& host) {
    // Call this before parseCommonParameters so that the host counts as confirmed; the
    // unconfirmed-host test leaves it out on purpose.
    test::keepApplianceSettings(host, true);
}

TEST(TaskRequestKeys, CommonKeysAsTextsAndNumbers) {
    test::WorkerHarness user;
    confirmInSettings("vpn.example");
    // Each case pairs a request with the expected result and, for accepted requests, the port and
    // token read back. For example, a port of "", null or absent gives "443"; "8443" and 8443 both
    // give "8443"; "0", "65536", "-1" and ports with blanks or CR LF are refused.
    struct Case {
        Json request;
        bool result;
        optional<string> port;
        optional<string> csrf;
    };
    // Action 24 needs no session, so nothing here reaches the network.
    const Case cases[] = {
        {{{"action", 24}, {"host", "vpn.example"}}, true, "443", nullopt},
        {{{"action", 24}, {"host", "vpn.example"}, {"port", ""}}, true, "443", nullopt},
        {{{"action", 24}, {"host", "vpn.example"}, {"port", nullptr}}, true, "443", nullopt},
        {{{"action", 24}, {"host", "vpn.example"}, {"port", "8443"}}, true, "8443", nullopt},
        {{{"action", "25"}, {"host", "vpn.example"}, {"port", 8443}}, true, "8443", nullopt},
        {{{"action", 26}, {"host", "vpn.example"}, {"csrftoken", "tok"}}, true, "443", "tok"},
        {{{"action", 24}, {"host", "vpn.example"}, {"csrftoken", 5}}, true, "443", nullopt},
        {{{"action", 24}, {"host", "vpn.example"}, {"port", "65536"}}, false, nullopt, nullopt},
        {{{"action", 24}, {"host", "vpn.example"}, {"port", "0"}}, false, nullopt, nullopt},
        {{{"action", 24}, {"host", "vpn.example"}, {"port", "44 3"}}, false, nullopt, nullopt},
        {{{"action", 24}, {"host", "vpn.example"}, {"port", "443\r\n"}}, false, nullopt, nullopt},
        {{{"action", 24}, {"host", "vpn.example"}, {"port", -1}}, false, nullopt, nullopt},
        {{{"action", 24}, {"host", ""}}, false, nullopt, nullopt},
        {{{"action", 24}, {"host", 17}}, false, nullopt, nullopt},
        {{{"action", 24}}, false, nullopt, nullopt},
        {Json::object(), false, nullopt, nullopt},
    };
    for (const Case& c : cases) {
        Task task(std::make_shared<Json>(c.request));
        // Starts as the opposite of the expected value, so a run that never assigns `result` fails
        // the check.
        bool result = !c.result;
        user.run([&] { result = task.parseCommonParameters(); });
        EXPECT_EQ(result, c.result) << c.request.dump();
        // For a refused request, only the return value is checked.
        if (c.result) {
            EXPECT_EQ(task.server(), "vpn.example");
            EXPECT_EQ(task.port(), c.port) << c.request.dump();
            EXPECT_EQ(task.csrfToken(), c.csrf) << c.request.dump();
        }
    }
    // No case raises an alert: the host is confirmed, and malformed requests fail without asking
    // anything.
    EXPECT_TRUE(user.journal("alert").empty());
}

TEST(TaskRequestKeys, UnconfirmedHostStopsTheTaskWithAReason) {
    test::WorkerHarness user;  // nobody answers: the safe answer
    test::LogCapture log;
    Task task(std::make_shared<Json>(Json{{"action", 24}, {"host", "evil.example"}}));
    bool result = true;
    user.run([&] { result = task.parseCommonParameters(); });
    EXPECT_FALSE(result);
    EXPECT_FALSE(task.proxyInfo());
    // Exactly one alert is raised, for the unconfirmed host.
    EXPECT_EQ(user.journal("alert").size(), 1u);
    EXPECT_NE(log.text().find("The appliance evil.example is not confirmed by the user"),
              string::npos);

    // A host holding CR LF is refused before any question. The journal stays at one alert, and the
    // injected text never reaches the log.
    Task injected(std::make_shared<Json>(Json{{"action", 24}, {"host", "a\r\nX-Evil: 1"}}));
    user.run([&] { result = injected.parseCommonParameters(); });
    EXPECT_FALSE(result);
    EXPECT_EQ(user.journal("alert").size(), 1u) << "such a host is refused without a question";
    EXPECT_EQ(log.text().find("X-Evil"), string::npos);
}

TEST(TaskRequestKeys, CopiedTaskTakesTheFieldsAndReadsNothing) {
    Task source(std::make_shared<Json>(Json{{"host", "a.example"}}));
    source.setServer("a.example");
    source.setPort("8443");
    source.setCsrfToken("c");
    source.setSessionIDBase64("s");
    source.setTaskUserAgent("agent");
    source.setProxyInfo(ProxyInfo::proxyInfo());
    source.setTaskStatus(TaskStatusRunning);

    Task copy(std::make_shared<Json>(Json{{"host", "other.example"}}));
    // A null source leaves the task marked as not copied.
    copy.copyTaskStatus(nullptr);
    EXPECT_FALSE(copy.taskStatusCopied());
    copy.copyTaskStatus(&source);
    EXPECT_TRUE(copy.taskStatusCopied());
    EXPECT_EQ(copy.proxyInfo(), source.proxyInfo()) << "the same record, not a copy";
    EXPECT_EQ(copy.taskStatus(), TaskStatusRunning);
    // Once copied, parsing takes the fields from the source and ignores this request's
    // "other.example". It also resets the status from Running to None.
    EXPECT_TRUE(copy.parseCommonParameters());  // no backend: it must ask nothing
    EXPECT_EQ(copy.taskStatus(), TaskStatusNone);
    EXPECT_EQ(copy.server(), "a.example");
    EXPECT_EQ(copy.port(), "8443");
    EXPECT_EQ(copy.csrfToken(), "c");
    EXPECT_EQ(copy.sessionIDBase64(), "s");
    EXPECT_EQ(copy.taskUserAgent(), "agent");

    // Copied fields do not save a request without a host: parsing still fails.
    Task empty(std::make_shared<Json>(Json::object()));
    empty.copyTaskStatus(&source);
    EXPECT_FALSE(empty.parseCommonParameters());
}

// A prompt that a person has left on the screen: it never answers by itself.
class UnansweredPrompt final : public platform::CredentialPromptView {
  public:
    explicit UnansweredPrompt(std::atomic<bool>& shown) : shown_(shown) {}
    // Only the cancel job is kept; pressCancel runs it to free a worker left waiting on this
    // prompt.
    void setActions(platform::Job, platform::Job cancel) override { cancel_ = std::move(cancel); }
    void setTitle(const string&) override {}
    void setDomainFieldVisible(bool) override {}
    string username() const override { return {}; }
    string password() const override { return {}; }
    string domain() const override { return {}; }
    // The atomic flag lets the quit thread see that the prompt is up before it ends the main loop.
    void show() override { shown_ = true; }
    void close() override {}
    void pressCancel() const {
        if (cancel_) cancel_();
    }

  private:
    std::atomic<bool>& shown_;
    platform::Job cancel_;
};

class UnansweredPrompts final : public platform::ViewFactory {
  public:
    std::shared_ptr<platform::CredentialPromptView> makeCredentialPrompt() override {
        // Keeps the last prompt made, so the test can press its cancel if the worker never
        // returns.
        prompt = std::make_shared<UnansweredPrompt>(shown);
        return prompt;
    }
    std::shared_ptr<platform::ProxySettingsView> makeProxySettings() override { return nullptr; }
    std::atomic<bool> shown{false};
    std::shared_ptr<UnansweredPrompt> prompt;
};

TEST(TaskPrompts, MainLoopThatEndsWhileThePromptIsUpCountsAsCancel) {
    using namespace std::chrono_literals;
    test::WorkerHarness user;
    platform::timing::set(platform::timing::Wait::PromptPoll, 5ms);
    // After reset hands the factory to the backend, the raw pointer is only read, for `shown` and
    // `prompt`.
    auto* views = new UnansweredPrompts;
    platform::backend().views.reset(views);
    Task task(std::make_shared<Json>(Json{{"host", "vpn.example"}}));
    Json credential = {{"kept", true}};
    std::atomic<bool> returned{false};
    bool answered = true;
    // credentialProcess runs on its own thread because the main thread has to run the main loop.
    std::thread worker([&] {
        answered = task.credentialProcess(credential);
        returned = true;
    });
    // The agent quits while the prompt is up.
    std::thread quit([views] {
        while (!views->shown) std::this_thread::sleep_for(1ms);
        platform::mainLoop().terminate();
    });
    // Blocks until the quit thread terminates the loop.
    platform::mainLoop().run();
    quit.join();
    // Gives the worker up to 5 s to return after the loop has ended.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!returned && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(returned) << "the worker still waits for a prompt nobody can answer";
    // Without this cancel, join would hang whenever the worker failed to return by itself.
    if (!returned) views->prompt->pressCancel();  // lets the worker go
    worker.join();
    EXPECT_FALSE(answered);
    // A prompt ended without an answer leaves the credential as it was.
    EXPECT_EQ(credential, (Json{{"kept", true}}));
    platform::timing::set(platform::timing::Wait::PromptPoll, 500ms);
}

TEST(TaskMessages, ApplianceCodesBecomeSentences) {
    EXPECT_EQ(Task::getErrorMessageByServerMessage("OP_POLICY_DENY"),
              "You are not authorized to access this server using this SSL VPN service.");
    EXPECT_EQ(Task::getErrorMessageByServerMessage("OP_NAME_RESOLUTION_FAIL"),
              "Name resolution failed for this service. Please make sure that DNS is configured "
              "on the appliance, or contact your administrator.");
    // The code lookup is case-sensitive: a lowercase code, or any unknown text, comes back
    // unchanged, and nullopt stays nullopt.
    EXPECT_EQ(Task::getErrorMessageByServerMessage("op_policy_deny"), "op_policy_deny");
    EXPECT_EQ(Task::getErrorMessageByServerMessage("Something else"), "Something else");
    EXPECT_EQ(Task::getErrorMessageByServerMessage(nullopt), nullopt);
}

}  // namespace
}  // namespace gantrel
