// The credential prompt and the proxy settings window on the headless backend, used
// the way a request worker uses them.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/Journal.h"
#include "platform/Platform.h"
#include "platform/headless/HeadlessBackend.h"
#include "proxy/AuthenticationWindowController.h"
#include "proxy/ProxyWindowController.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

using test::TempDir;

// Holds what the prompt's handler received. The starting values make a handler that never runs
// fail the checks: result stays -1, and finishedWhileHandling stays true where the tests expect
// false.
struct Answer {
    int32_t result = -1;
    std::optional<std::string> username, password, domain;
    bool finishedWhileHandling = true;
};

// Gives each test a fresh headless backend and a journal file in its own temporary folder.
class HeadlessPrompt : public testing::Test {
  protected:
    // The loop in ProxyPromptTakesItsOwnTitleAndCancelsWhenAnswersRunOut calls this again to
    // install a fresh backend. It points the journal at the same file, so the journal keeps adding
    // lines across those asks.
    void SetUp() override {
        platform::install(platform::makeHeadlessBackend());
        platform::Journal::setPath(journal_);
    }
    void TearDown() override {
        platform::Journal::setPath("");
        // HeadlessAnswers::shared() outlives the fixture, so a queue left here would feed the next
        // test's prompts.
        platform::HeadlessAnswers::shared().set(nlohmann::json::object());
        platform::install(nullptr);
    }

    // A worker has the prompt made and shown on the main thread without waiting, polls
    // `finished` until the prompt exists and is answered, then has it closed on the
    // main thread and waits for that; the main thread runs the loop meanwhile.
    Answer ask(bool withDomain) {
        Answer answer;
        // The prompt is made on the main thread by a posted task, while this worker polls for it.
        // `lock` guards `prompt`, because the two threads read and write it.
        std::thread worker([&] {
            std::mutex lock;
            std::shared_ptr<AuthenticationWindowController> prompt;
            platform::mainLoop().post([&] {
                auto made =
                    AuthenticationWindowController::authenticationWindowController(withDomain);
                AuthenticationWindowController* self = made.get();
                made->showAuthenticationWindowWithHandler(
                    [&answer, self](int32_t result, const auto& username, const auto& password,
                                    const auto& domain) {
                        // `answer` is written through a reference on the main thread. finished()
                        // is read here so the test can see whether finished turns true before or
                        // after the handler runs.
                        answer = {result, username, password, domain, self->finished()};
                    });
                // The prompt is published only after show has been called, so the worker never
                // polls a prompt that has not been shown.
                const std::scoped_lock guard(lock);
                prompt = std::move(made);
            });
            // There is no timeout: a prompt that never finishes hangs the test here.
            for (;;) {
                {
                    const std::scoped_lock guard(lock);
                    if (prompt && prompt->finished()) break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // terminate(0) ends run() below, which lets worker.join() return.
            EXPECT_TRUE(platform::mainLoop().runAndWait([&] { prompt->close(); }));
            platform::mainLoop().terminate(0);
        });
        // The main thread serves the posted tasks until the worker terminates the loop. The join
        // then ensures `answer` is fully written before it is returned.
        platform::mainLoop().run();
        worker.join();
        return answer;
    }

    // Each journal line is parsed as JSON, so a line that is not JSON throws.
    std::vector<nlohmann::json> journal() const {
        std::vector<nlohmann::json> lines;
        for (const auto& line : test::readLines(journal_))
            lines.push_back(nlohmann::json::parse(line));
        return lines;
    }

    TempDir folder_;
    // This relies on folder_ being declared above, so that it is constructed first.
    std::string journal_ = folder_ / "journal.jsonl";
};

// Answers are keyed by the prompt's title. The last check searches the whole file for part of the
// password, not just the parsed fields.
TEST_F(HeadlessPrompt, AnswersFromTheFileAndJournalsWithoutThePassword) {
    platform::HeadlessAnswers::shared().set(
        {{"prompts",
          {{"Need Credential",
            {{"username", "alice"}, {"password", "s3cret-word"}, {"domain", "CORP"}}}}}});
    const Answer answer = ask(true);
    EXPECT_EQ(answer.result, AuthenticationResultOK);
    EXPECT_EQ(answer.username, "alice");
    EXPECT_EQ(answer.password, "s3cret-word");
    EXPECT_EQ(answer.domain, "CORP");
    EXPECT_FALSE(answer.finishedWhileHandling) << "the handler runs before finished turns true";

    const auto lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "prompt");
    EXPECT_EQ(lines[0]["title"], "Need Credential");
    EXPECT_EQ(lines[0]["answer"], "OK");
    EXPECT_EQ(lines[0]["username"], "alice");
    EXPECT_EQ(test::readFile(journal_).find("s3cret"), std::string::npos);
}

// The "Proxy Authentication" queue holds two answers: an object with only a username, then the
// string "Cancel". A third ask finds nothing left.
TEST_F(HeadlessPrompt, ProxyPromptTakesItsOwnTitleAndCancelsWhenAnswersRunOut) {
    platform::HeadlessAnswers::shared().set(
        {{"prompts", {{"Proxy Authentication", {{{"username", "u"}}, "Cancel"}}}}});
    const Answer first = ask(false);
    EXPECT_EQ(first.result, AuthenticationResultOK);
    EXPECT_EQ(first.username, "u");
    EXPECT_EQ(first.password, "") << "a missing member is an empty entry, not an absent text";
    EXPECT_EQ(first.domain, "");

    for (int i = 0; i < 2; ++i) {  // a non-object answer, then none left
        // HeadlessAnswers is not reset by SetUp, so the queue carries on: this loop's first ask
        // takes "Cancel" and its second finds the queue empty.
        SetUp();
        const Answer later = ask(false);
        EXPECT_EQ(later.result, AuthenticationResultCancel);
        EXPECT_EQ(later.username, std::nullopt);
        EXPECT_EQ(later.password, std::nullopt);
        EXPECT_EQ(later.domain, std::nullopt);
    }
    const auto lines = journal();
    // One line per ask; lines[2] is the ask made after the queue ran out.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["title"], "Proxy Authentication");
    EXPECT_EQ(lines[0]["hasDomainField"], false);
    EXPECT_EQ(lines[2]["answer"], "Cancel");
}

// With no views, the handler runs inside show itself, so the result is set without running the
// main loop.
TEST_F(HeadlessPrompt, WithoutAnyWindowThePromptCancelsAtOnce) {
    auto backend = platform::makeHeadlessBackend();
    backend->views.reset();
    platform::install(std::move(backend));
    auto prompt = AuthenticationWindowController::authenticationWindowController();
    int32_t result = -1;
    prompt->showAuthenticationWindowWithHandler(
        [&](int32_t r, const auto&, const auto&, const auto&) { result = r; });
    EXPECT_EQ(result, AuthenticationResultCancel);
    EXPECT_TRUE(prompt->finished());
}

TEST_F(HeadlessPrompt, SettingsWindowJournalsTheChoiceItShows) {
    TempDir config;
    // The controller finds proxy.json under this XDG_CONFIG_HOME. The journal line is expected to
    // hold only the choice, not the manual password.
    test::ScopedEnv home("XDG_CONFIG_HOME", config.path());
    test::writeFile(config / "orvane-gantrel/proxy.json",
                    R"({"type":"manual","manual":{"hostname":"h","password":"pw-123"}})");
    auto controller = ProxyWindowController::proxyWindowController();
    controller->display();
    EXPECT_TRUE(controller->useManual());
    EXPECT_FALSE(controller->useDirect() || controller->useSystem() || controller->usePacURL());
    const auto lines = journal();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["kind"], "window");
    EXPECT_EQ(lines[0]["name"], "ProxyWindow");
    EXPECT_EQ(lines[0]["choice"], "manual");
}

}  // namespace
}  // namespace gantrel
