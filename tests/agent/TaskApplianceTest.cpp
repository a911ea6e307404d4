/*
 * Tests the task base class against a local fake appliance over TLS. The user is a headless
 * WorkerHarness: the test sets its answers to alerts and prompts in advance, and the harness keeps
 * a journal of what it showed. Tasks run on the harness's worker through onWorker, and the fake
 * appliance records every request it received. The test can therefore check the trust questions,
 * the session lookup form and cookies, download framing, and proxy credential prompts. Trust,
 * proxy settings and remembered credentials persist between tasks of one test. The later steps of
 * a test depend on that.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/ApplianceTrust.h"
#include "agent/Archive.h"
#include "agent/Task.h"
#include "platform/Folders.h"
#include "platform/Timing.h"
#include "proxy/ProxyConfig.h"
#include "proxy/ProxyCred.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/HttpProxy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProxyRecord.h"
#include "tests/support/SavedWaits.h"
#include "transport/Https.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
using std::string;
using namespace std::chrono_literals;

// The answers are keyed by these texts, and journaled alerts are compared with them, so they must
// match the shown message exactly.
const string kHostQuestion = "Connect to the appliance 127.0.0.1?";
const string kCertificateQuestion = "The certificate of the appliance 127.0.0.1 is not trusted.";

// The task base against the fake appliance, as a user of the agent whose answers the
// test gives; prompts are polled quickly.
class TaskAgainstAppliance : public ::testing::Test {
  protected:
    // A short poll interval lets the headless answers arrive quickly. SavedWaits restores the old
    // value.
    void SetUp() override { platform::timing::set(platform::timing::Wait::PromptPoll, 10ms); }

    void answering(const nlohmann::json& answers) { user_->setAnswers(answers); }
    // What a user who has used this appliance before has kept.
    void trustAppliance() {
        // Stores the host as confirmed with the appliance's certificate pinned, so neither
        // question is asked.
        test::keepApplianceSettings("127.0.0.1", true, appliance_.fingerprint());
    }
    // A manual proxy in the user's proxy settings, with the credentials given (absent:
    // the settings hold none).
    void useProxy(const test::HttpProxy& proxy, const std::optional<string>& credentials) {
        // A nullopt argument leaves the username and password keys out. An empty string writes
        // them with empty values, which makes the task take remembered credentials instead.
        nlohmann::json manual = {{"hostname", proxy.host()}, {"port", proxy.portText()}};
        if (credentials) manual.update({{"username", *credentials}, {"password", *credentials}});
        test::writeFile(platform::folders::configHome() + "/orvane-gantrel/proxy.json",
                        nlohmann::json{{"type", "manual"}, {"manual", manual}}.dump());
    }
    std::unique_ptr<Task> task(Json extra = Json::object()) {
        // Action, host and port are the defaults. update() lets extra add keys or replace these,
        // for example the action.
        Json request = {{"action", 40}, {"host", "127.0.0.1"}, {"port", appliance_.portText()}};
        request.update(extra);
        return std::make_unique<Task>(std::make_shared<Json>(request));
    }
    // A task whose connection fields are set as parseCommonParameters would set them.
    std::unique_ptr<Task> connectedTask() {
        // Setting server and port directly skips the session lookup, so initializeHttps and
        // downloads can be called on their own.
        auto t = task();
        t->setServer("127.0.0.1");
        t->setPort(appliance_.portText());
        return t;
    }
    template <class Work>
    auto onWorker(Work work) {
        // The result is default-constructed and assigned on the worker. Because it is read after
        // run returns, run must have finished the work by then.
        decltype(work()) result{};
        user_->run([&] { result = work(); });
        return result;
    }
    std::vector<nlohmann::json> journal(const string& kind) const { return user_->journal(kind); }

    // As the first member, it is built first and destroyed last, so changed waits are restored
    // only after everything else is gone.
    test::SavedWaits waits_;  // first made, last gone
    test::FakeAppliance appliance_;
    // Held through a pointer so a test can replace the user with a fresh one partway through.
    std::unique_ptr<test::WorkerHarness> user_ = std::make_unique<test::WorkerHarness>();
};

// ---------------------------------------------------------------------------------------
// Session lookup.

TEST_F(TaskAgainstAppliance, SessionLookupSendsTheFormAndThePortalCookieByteForByte) {
    // With the appliance already trusted, no alert is shown, which the journal check below relies
    // on.
    trustAppliance();
    // The value holds "+", "/", "=", "&", a blank and two UTF-8 bytes, to exercise every escaping
    // rule of the form body.
    const string extendID = "ab+c/=&d \xC3\xA9";
    auto t = task({{"extendid", extendID}, {"csrftoken", "tok"}});
    ASSERT_TRUE(onWorker([&] { return t->parseCommonParameters(); })) << appliance_.output();
    // The test expects "session-" followed by extendid, base64-encoded, back from the fake
    // appliance.
    EXPECT_EQ(t->sessionIDBase64(), base64Encode("session-" + extendID));
    EXPECT_TRUE(journal("alert").empty());
    // A direct connection worked without credentials: none are remembered.
    EXPECT_FALSE(ProxyCred::proxyCred()->username());
    EXPECT_FALSE(ProxyCred::proxyCred()->password());

    const auto seen = appliance_.requests();
    ASSERT_EQ(seen.size(), 1u);
    // "+", "/" and "=" go out as they are; "&", the blank and other bytes escaped.
    const string body = "action=query&extendid=ab+c/=%26d%20%C3%A9";
    EXPECT_EQ(seen[0]["body"], body);
    // The whole head is compared, so header order, the exact User-Agent and the portal cookie are
    // all fixed.
    EXPECT_EQ(seen[0]["head"],
              "POST /cgi-bin/extendauthentication HTTP/1.1\r\n"
              "User-Agent: Orvane Gantrel\r\n"
              "Host: 127.0.0.1\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: " +
                  std::to_string(body.size()) +
                  "\r\n"
                  "Cache-Control: no-cache\r\n"
                  "Cookie: XJPortal_127.0.0.1==false;\r\n"
                  "\r\n");
}

TEST_F(TaskAgainstAppliance, FailedSessionLookupSaysWhy) {
    trustAppliance();
    struct Case {
        nlohmann::json reply;
        const char* why;
    };
    // The reply shapes are non-HTTP text, an error status, a body without the session cookie, and
    // an empty raw reply. Each gets its own reason after the common prefix.
    const Case cases[] = {
        {{{"raw", "garbage\r\n\r\n"}}, "failed: the reply is not HTTP."},
        {{{"status", 403}}, "failed: the appliance answered 403."},
        {{{"body", "no cookie"}}, "failed: the answer holds no session cookie."},
        {{{"raw", ""}}, "failed: no reply (connection error"},
    };
    for (const auto& c : cases) {
        // setRoutes replaces any earlier route, so each case sees only its own reply.
        appliance_.setRoutes(
            {{{"method", "POST"}, {"path", "/cgi-bin/extendauthentication"}, {"reply", c.reply}}});
        test::LogCapture log;
        EXPECT_FALSE(onWorker([&] { return task({{"extendid", "e"}})->parseCommonParameters(); }));
        EXPECT_TRUE(log.contains("The session lookup at 127.0.0.1 " + string(c.why)))
            << c.reply.dump() << "\n"
            << log.text();
        EXPECT_TRUE(log.contains("Query the session failed."));
    }
}

// Three lookups reach the appliance: the plain one, the expired one and the one without a cookie.
// The launch actions below add none.
TEST_F(TaskAgainstAppliance, SessionLookupFailuresAndActionsThatNeedNoSession) {
    trustAppliance();
    test::LogCapture log;
    // No "extendid": the lookup is sent all the same, with an empty value; the user agent
    // of the task replaces the default.
    auto plain = connectedTask();
    plain->setTaskUserAgent("EPC Agent");
    // A missing extendid still sends the form, with an empty value, so the answer is "session-"
    // with nothing after it.
    EXPECT_EQ(onWorker([&] { return plain->querySessionIDByExtendID(std::nullopt); }),
              base64Encode("session-"));
    // Refused by the appliance: no session, and the task cannot go on.
    auto expired = task({{"extendid", "expired"}});
    // The fake appliance refuses this extendid. The failure is logged without the extendid itself.
    EXPECT_FALSE(onWorker([&] { return expired->parseCommonParameters(); }));
    EXPECT_NE(log.text().find("Query the session failed."), string::npos);
    EXPECT_EQ(log.text().find("expired"), string::npos) << "no extendid in the log";
    // A reply without the cookie.
    appliance_.route("POST", "/cgi-bin/extendauthentication", {{"body", "no cookie"}});
    EXPECT_FALSE(onWorker([&] { return connectedTask()->querySessionIDByExtendID("x"); }));

    const auto seen = appliance_.requests();
    // Only the three lookups above are recorded.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0]["body"], "action=query&extendid=");
    EXPECT_NE(seen[0]["head"].get<string>().find("\r\nUser-Agent: EPC Agent\r\n"), string::npos);

    // Each of these actions parses successfully with no session, even though an extendid is given.
    for (const int action : {24, 25, 26}) {
        auto launch = task({{"action", action}, {"extendid", "abc"}});
        EXPECT_TRUE(onWorker([&] { return launch->parseCommonParameters(); }));
        EXPECT_FALSE(launch->sessionIDBase64());
    }
    EXPECT_EQ(appliance_.requests().size(), 3u) << "actions 24 to 26 send no lookup";
}

// ---------------------------------------------------------------------------------------
// Appliance trust in the request flow.

TEST_F(TaskAgainstAppliance, UnknownHostAndSelfSignedCertificateAreAskedOnceThenKept) {
    // Expects two alerts in order, host first and then certificate. The certificate alert shows
    // the fingerprint block, and a Trust answer pins exactly that fingerprint.
    nlohmann::json answers;
    answers["alerts"][kHostQuestion] = "Allow";
    answers["alerts"][kCertificateQuestion] = "Trust";
    answering(answers);
    auto first = task({{"extendid", "one"}});
    ASSERT_TRUE(onWorker([&] { return first->parseCommonParameters(); })) << appliance_.output();
    const auto alerts = journal("alert");
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0]["messageText"], kHostQuestion);
    EXPECT_EQ(alerts[1]["messageText"], kCertificateQuestion);
    EXPECT_NE(alerts[1]["informativeText"].get<string>().find(
                  ApplianceTrust::fingerprintBlock(appliance_.fingerprint())),
              string::npos);
    EXPECT_EQ(ApplianceTrust::pinnedCertificates("127.0.0.1"),
              std::vector<string>{appliance_.fingerprint()});

    // The kept answers serve the next request without a question (the answers file has
    // none left to give: a question now would be answered No).
    answering(nlohmann::json::object());
    // With an empty set of answers, any question would be answered No, so success here means the
    // kept trust was used.
    auto second = task({{"extendid", "two"}});
    EXPECT_TRUE(onWorker([&] { return second->parseCommonParameters(); }));
    EXPECT_TRUE(journal("alert").empty());
    // One lookup for each task, and no other request.
    EXPECT_EQ(appliance_.requests().size(), 2u);
}

TEST_F(TaskAgainstAppliance, DeclinedHostOrCertificateSendsNothing) {
    nlohmann::json answers;
    answers["alerts"][kHostQuestion] = "Don't Allow";
    answering(answers);
    test::LogCapture log;
    auto declined = task({{"extendid", "one"}});
    // A declined host stops the task before the proxy is looked up or any connection is made.
    EXPECT_FALSE(onWorker([&] { return declined->parseCommonParameters(); }));
    EXPECT_FALSE(declined->proxyInfo()) << "not even the proxy was looked up";
    EXPECT_NE(log.text().find("The appliance 127.0.0.1 is not confirmed by the user"),
              string::npos);

    // A confirmed host whose certificate the user does not trust.
    answers["alerts"][kHostQuestion] = "Allow";
    // The host is confirmed this time, so only the certificate is refused.
    answers["alerts"][kCertificateQuestion] = "Don't Trust";
    answering(answers);
    auto untrusted = task({{"extendid", "one"}});
    EXPECT_FALSE(onWorker([&] { return untrusted->parseCommonParameters(); }));
    EXPECT_NE(log.text().find("The certificate of the appliance 127.0.0.1 is not trusted"),
              string::npos);
    // Don't Trust pins nothing.
    EXPECT_TRUE(ApplianceTrust::pinnedCertificates("127.0.0.1").empty());

    // A pin of another certificate is no pin of this one.
    test::writeFile(ApplianceTrust::settingsPath(),
                    nlohmann::json{{"appliances",
                                    {{"127.0.0.1",
                                      {{"confirmed", true}, {"certificates", {string(64, 'b')}}}}}}}
                        .dump());
    // The only pin is a different 64-character fingerprint, so the question comes back: one alert.
    // With no answers left it is answered No, and initializeHttps returns null.
    answering(nlohmann::json::object());
    EXPECT_FALSE(onWorker([&] { return connectedTask()->initializeHttps() != nullptr; }));
    EXPECT_EQ(journal("alert").size(), 1u);

    // No request reached the appliance in any of the three steps.
    EXPECT_TRUE(appliance_.requests().empty());
}

// The log while the user looks at the certificate question holds no failure: the
// connection has not failed yet. Only a No makes it one.
TEST_F(TaskAgainstAppliance, NoFailureIsLoggedWhileTheCertificateQuestionIsOpen) {
    // Each answer gets a fresh user whose settings confirm the host but pin no certificate, so
    // only the certificate question comes up.
    for (const string answer : {"Trust", "Don't Trust"}) {
        SCOPED_TRACE(answer);
        // The old harness is destroyed before the new one is made, so only one exists at a time.
        user_.reset();  // a new user, who has trusted no certificate
        user_ = std::make_unique<test::WorkerHarness>();
        test::keepApplianceSettings("127.0.0.1", true);
        answering({{"alerts", {{kCertificateQuestion, answer}}}});
        test::LogCapture log;
        // Looks at the log when the question is shown, then lets the headless user answer.
        struct Watching : platform::UserInterface {
            std::unique_ptr<platform::UserInterface> user;
            std::function<void()> seen;
            // Takes a snapshot of the log just before the question is answered, then passes the
            // alert on to the harness's own interface.
            std::optional<size_t> runModalAlert(const platform::AlertSpec& alert) override {
                seen();
                return user->runModalAlert(alert);
            }
        };
        auto watching = std::make_unique<Watching>();
        string asked;
        watching->seen = [&] { asked = log.text(); };
        // The watcher takes over the backend's current interface and installs itself in its place,
        // so every alert passes through it.
        watching->user = std::move(platform::backend().ui);
        platform::backend().ui = std::move(watching);

        const bool connected =
            onWorker([&] { return connectedTask()->initializeHttps() != nullptr; });
        EXPECT_EQ(connected, answer == "Trust");
        EXPECT_NE(asked.find("The certificate of the appliance 127.0.0.1 does not verify"),
                  string::npos)
            << asked;
        EXPECT_NE(asked.find("awaiting the user's answer"), string::npos) << asked;
        EXPECT_EQ(asked.find("failed"), string::npos) << asked;
        EXPECT_EQ(asked.find("is not trusted"), string::npos) << asked;
        // A No adds exactly one connect failure line; a Trust adds none.
        EXPECT_EQ(log.count("Https||Connect failed, (err-48)"), connected ? 0u : 1u) << log.text();
    }
}

// ---------------------------------------------------------------------------------------
// Downloads.

TEST_F(TaskAgainstAppliance, DownloadWritesTheWholeBodyWithTheSessionCookie) {
    trustAppliance();
    test::TempDir folder;
    const string file = folder / "KQCMac.tgz";
    test::writeFile(file, "older copy");
    auto t = connectedTask();
    // A set session id adds a "swap" cookie in front of the portal cookie. The empty id set below
    // drops it.
    t->setSessionIDBase64("c2Vzc2lvbg==");
    ASSERT_TRUE(onWorker([&] { return t->downloadApplicationByCgiPath("/KQCMac.tgz", file); }));
    // Chunked, too.
    const string chunked = folder / "ZRMac.tgz";
    ASSERT_TRUE(onWorker(
        [&] { return t->downloadApplicationByCgiPath("/ZRMac.tgz?framing=chunked", chunked); }));
    // Both downloads, plain and chunked, unpack to an archive holding an executable bin/run.
    for (const string& archive : {file, chunked}) {
        test::TempDir unpacked;
        ASSERT_TRUE(Archive::unTarFromPath(archive, unpacked.path(), 1)) << archive;
        EXPECT_EQ(::access((unpacked / "bin/run").c_str(), X_OK), 0);
    }

    t->setSessionIDBase64("");
    appliance_.route("GET", "/empty", {{"body", ""}});
    // An empty body still replaces the older copy, leaving an empty file.
    ASSERT_TRUE(onWorker([&] { return t->downloadApplicationByCgiPath("/empty", file); }));
    EXPECT_EQ(test::readFile(file), "");

    const auto seen = appliance_.requests();
    ASSERT_EQ(seen.size(), 3u);
    // Returns the Cookie header line of a recorded head without its line break, or "" if there is
    // none. The +2 skips the CRLF that precedes "Cookie:".
    auto cookieLine = [](const nlohmann::json& request) {
        const string head = request["head"];
        const size_t start = head.find("\r\nCookie: ");
        return start == string::npos
                   ? string()
                   : head.substr(start + 2, head.find("\r\n", start + 2) - start - 2);
    };
    EXPECT_EQ(cookieLine(seen[0]), "Cookie: swap=c2Vzc2lvbg==; XJPortal_127.0.0.1==false;");
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], "/KQCMac.tgz");
    EXPECT_EQ(cookieLine(seen[2]), "Cookie: XJPortal_127.0.0.1==false;");
}

TEST_F(TaskAgainstAppliance, DownloadThatIsNotWholeLeavesTheFileAsItWas) {
    trustAppliance();
    const string body(5000, 'x');
    struct Case {
        const char* what;
        nlohmann::json reply;
    };
    // The failures are a 404, a body cut short by the server, a chunked body missing its last
    // chunk, and an unframed body dropped without a TLS close. None of them counts as a whole
    // download.
    const Case cases[] = {
        {"status 404", {{"status", 404}, {"reason", "Not Found"}, {"body", "missing"}}},
        {"cut short", {{"body", body}, {"closeAfter", -100}}},
        {"chunked without its last chunk",
         {{"raw", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"}}},
        {"no length, dropped without the TLS close",
         {{"headers", {{"Content-Type", "application/octet-stream"}}},
          {"body", body},
          {"framing", "close"},
          {"closeMode", "abort"}}},
    };
    test::TempDir folder;
    const string file = folder / "package.tgz";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        appliance_.setRoutes({{{"method", "GET"}, {"path", "/package.tgz"}, {"reply", c.reply}}});
        // Rewritten every turn, so each case checks on its own that the old content survives.
        test::writeFile(file, "older copy");
        auto t = connectedTask();
        EXPECT_FALSE(
            onWorker([&] { return t->downloadApplicationByCgiPath("/package.tgz", file); }));
        EXPECT_EQ(test::readFile(file), "older copy");
        size_t entries = 0;
        // Counts every entry in the folder. Only the target file may be there.
        for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
        EXPECT_EQ(entries, 1u) << "no temporary file is left beside it";
    }
    // A whole body without a length, ended in order: written.
    appliance_.setRoutes({{{"method", "GET"},
                           {"path", "/package.tgz"},
                           {"reply",
                            {{"headers", {{"Content-Type", "application/octet-stream"}}},
                             {"body", body},
                             {"framing", "close"}}}}});
    // With no length, an orderly TLS close is the only end marker, so the same body that failed
    // above is accepted here.
    auto t = connectedTask();
    EXPECT_TRUE(onWorker([&] { return t->downloadApplicationByCgiPath("/package.tgz", file); }));
    EXPECT_EQ(test::readFile(file), body);
    // A folder that is not there: the write fails.
    EXPECT_FALSE(onWorker(
        [&] { return t->downloadApplicationByCgiPath("/package.tgz", folder / "no/such/file"); }));
}

// ---------------------------------------------------------------------------------------
// The proxy's credential prompt, through a real proxy.

TEST_F(TaskAgainstAppliance, ProxyAsksAndThePromptedCredentialsAreUsedAndRemembered) {
    // The proxy requires alice and secret, and the only answer to the proxy prompt gives exactly
    // those.
    test::HttpProxy proxy({.username = "alice", .password = "secret"});
    nlohmann::json answers;
    answers["prompts"]["Proxy Authentication"] = {{"username", "alice"}, {"password", "secret"}};
    answering(answers);
    trustAppliance();
    // No credentials in the settings: the CONNECT carries none and the proxy answers 407.
    useProxy(proxy, std::nullopt);
    auto t = task({{"extendid", "one"}});
    ASSERT_TRUE(onWorker([&] { return t->parseCommonParameters(); })) << proxy.log();
    EXPECT_EQ(journal("prompt").size(), 1u);
    EXPECT_EQ(t->proxyInfo()->username(), "alice");
    // Remembered credentials are stored per proxy host and port.
    const auto remembered =
        ProxyCred::proxyCred()->credentialsForProxy("127.0.0.1", proxy.portText());
    ASSERT_TRUE(remembered);
    EXPECT_EQ(remembered->password, "secret");
    EXPECT_EQ(appliance_.requests().size(), 1u);
    // Two CONNECTs: the first, without credentials, gets 407; the second carries the prompted
    // credentials.
    EXPECT_EQ(proxy.connectTargets().size(), 2u);

    // Empty credentials in the settings take the remembered ones of this proxy: no question.
    answering(nlohmann::json::object());
    // Empty credentials in the settings make the task use the remembered ones for this proxy.
    useProxy(proxy, "");
    auto next = task({{"extendid", "two"}});
    EXPECT_TRUE(onWorker([&] { return next->parseCommonParameters(); }));
    EXPECT_EQ(next->proxyInfo()->password(), "secret");
    EXPECT_TRUE(journal("prompt").empty());
    EXPECT_EQ(appliance_.requests().size(), 2u);
}

// With no answers set, the prompt is answered Cancel. Only the first CONNECT, without credentials,
// reaches the proxy.
TEST_F(TaskAgainstAppliance, CancelledProxyPromptGivesNoConnection) {
    test::HttpProxy proxy({.username = "alice", .password = "secret"});
    trustAppliance();
    useProxy(proxy, std::nullopt);
    auto cancelled = task({{"extendid", "one"}});
    EXPECT_FALSE(onWorker([&] { return cancelled->parseCommonParameters(); }));
    const auto prompts = journal("prompt");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["answer"], "Cancel");
    EXPECT_EQ(proxy.connectTargets().size(), 1u);
    EXPECT_TRUE(appliance_.requests().empty());
}

// Four answers are given, but the prompt is shown only three times. The result is four CONNECTs:
// one without credentials and one for each prompt. The fourth answer is never used.
TEST_F(TaskAgainstAppliance, ProxyThatRefusesEveryAnswerGetsThreePrompts) {
    // A proxy that answers every CONNECT with 407.
    test::FakeAppliance proxy(test::FakeAppliance::Options{.tls = false});
    proxy.setRoutes({{{"method", "CONNECT"},
                      {"prefix", ""},
                      {"reply", {{"status", 407}, {"reason", "Proxy Authentication Required"}}}}});
    nlohmann::json answers;
    answers["prompts"]["Proxy Authentication"] = {{{"username", "a"}, {"password", "1"}},
                                                  {{"username", "b"}, {"password", "2"}},
                                                  {{"username", "c"}, {"password", "3"}},
                                                  {{"username", "d"}, {"password", "4"}}};
    answering(answers);
    trustAppliance();
    auto refused = connectedTask();
    refused->setProxyInfo(test::proxyRecord(proxy.host(), proxy.portText()));
    EXPECT_FALSE(onWorker([&] { return refused->initializeHttps() != nullptr; }));
    EXPECT_EQ(journal("prompt").size(), 3u);
    const auto connects = proxy.requests();
    ASSERT_EQ(connects.size(), 4u);
    // The last CONNECT carries the third answer as Basic credentials, the base64 of "c:3".
    EXPECT_EQ(connects[3]["head"].get<string>().find("Proxy-Authorization: Basic " +
                                                     base64Encode("c:3")) != string::npos,
              true);
    EXPECT_TRUE(appliance_.requests().empty());
}

// ---------------------------------------------------------------------------------------
// The credential prompt with a domain.

TEST_F(TaskAgainstAppliance, CredentialPromptFillsExactlyThreeTexts) {
    // The second answer is an empty object, which fills all three texts with empty strings.
    nlohmann::json answers;
    answers["prompts"]["Need Credential"] = {
        {{"username", "ren"}, {"password", "pw"}, {"domain", "CORP"}}, nlohmann::json::object()};
    answering(answers);
    auto t = task();
    // The earlier key is gone afterwards: the dictionary holds exactly username, password and
    // domain.
    Json credential = {{"earlier", "dropped"}};
    EXPECT_TRUE(onWorker([&] { return t->credentialProcess(credential); }));
    EXPECT_EQ(credential, (Json{{"username", "ren"}, {"password", "pw"}, {"domain", "CORP"}}));
    EXPECT_TRUE(onWorker([&] { return t->credentialProcess(credential); }));
    EXPECT_EQ(credential, (Json{{"username", ""}, {"password", ""}, {"domain", ""}}));
    // The answers have run out: Cancel, and the dictionary stays as it was.
    EXPECT_FALSE(onWorker([&] { return t->credentialProcess(credential); }));
    EXPECT_EQ(credential, (Json{{"username", ""}, {"password", ""}, {"domain", ""}}));
    const auto prompts = journal("prompt");
    ASSERT_EQ(prompts.size(), 3u);
    // The prompt was shown with a domain field.
    EXPECT_EQ(prompts[0]["hasDomainField"], true);
}

}  // namespace
}  // namespace gantrel
