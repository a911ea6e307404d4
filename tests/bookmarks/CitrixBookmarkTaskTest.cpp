#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bookmarks/CitrixBookmarkTask.h"
#include "platform/Timing.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"
#include "tests/support/SavedWaits.h"
#include "transport/TcpLocal.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using platform::timing::Wait;
using std::string;
using test::eventually;

const string kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";
// What the route module answers for the download address.
const string kApplianceDownloadURL =
    "https://downloads.example.com/citrix/linux?from=portal&lang=en";

// This process's resident memory and its peak since the last reset, in bytes, from
// /proc/self/status ("VmRSS", "VmHWM"); 0 when it cannot be read.
size_t residentBytes(const string& field) {
    const string status = test::readFile("/proc/self/status");
    const size_t at = status.find("\n" + field + ":");
    return at == string::npos ? 0 : std::stoul(status.substr(at + field.size() + 2)) * 1024;
}

// Starts a new peak of resident memory (the kernel's clear_refs "5").
bool resetResidentPeak() {
    FILE* file = std::fopen("/proc/self/clear_refs", "w");
    if (!file) return false;
    const bool written = std::fputs("5", file) >= 0;
    return std::fclose(file) == 0 && written;
}

std::string replaceAll(string text, const string& from, const string& to) {
    for (size_t at = text.find(from); at != string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// A user with the Citrix client installed (or not), the fake appliance confirmed and
// its certificate pinned, and the waits of the tunnel shrunk.
class CitrixBookmark : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::timing::set(Wait::PromptPoll, 10ms);
        platform::timing::set(Wait::BookmarkListenerWait, 20ms);
        platform::timing::set(Wait::BookmarkIdleEnd, 300ms);
        platform::timing::set(Wait::BookmarkFirstConnection, 200ms);
        platform::timing::setMicros(Wait::RelayPumpWait, 20000us);
        platform::timing::set(Wait::TunnelOpenPause, 50ms);
        platform::timing::set(Wait::TunnelEndPoll, 10ms);
        test::keepApplianceSettings("127.0.0.1", true, appliance_.fingerprint());
    }

    Json request(const Json& extra = Json::object()) const {
        Json r = {{"action", 70},
                  {"host", "127.0.0.1"},
                  {"port", appliance_.portText()},
                  {"extendid", "ext"},
                  {"ICAString", "lf"}};
        r.update(extra);
        return r;
    }
    std::shared_ptr<CitrixBookmarkTask> task(const Json& r) {
        auto made = std::make_shared<CitrixBookmarkTask>(std::make_shared<Json>(r));
        made->setIcaFileFolder(files_.path());
        return made;
    }
    uint64_t run(const std::shared_ptr<CitrixBookmarkTask>& task) {
        user_.run([&] { task->handleURLSchemeRequest(70); });
        return task->taskStatus();
    }
    void installClient() {
        test::writeFile(user_.home() / "data/applications/wfica.desktop",
                        "[Desktop Entry]\nType=Application\nName=Citrix\nExec=/bin/true %f\n");
    }
    // A task connected to the appliance as parseCommonParameters leaves it, with two
    // listening listeners.
    std::shared_ptr<CitrixBookmarkTask> connectedTask(const string& token) {
        auto made = task(request({{"ICAString", token}}));
        made->setServer("127.0.0.1");
        made->setPort(appliance_.portText());
        made->setSessionIDBase64(base64Encode("session-ext"));
        made->setIcaToken(token);
        for (int i = 0; i < 2; ++i) {
            auto listener = TcpLocal::tcpLocal();
            EXPECT_TRUE(listener->startListen(
                "127.0.0.1", static_cast<uint16_t>(test::freeLoopbackPort()), 100));
            (i == 0 ? made->setLocalProxyForAddress(listener)
                    : made->setLocalProxyForCGPAddress(listener));
        }
        return made;
    }
    static string endpointOf(const std::shared_ptr<TcpLocal>& listener) {
        return *listener->endpoint()->hostname() + ":" + *listener->endpoint()->port();
    }

    test::SavedWaits waits_;  // first made, last gone
    test::FakeAppliance appliance_;
    test::WorkerHarness user_;
    test::TempDir files_;
    test::TempDir system_;
    test::ScopedEnv dataDirs_{"XDG_DATA_DIRS", system_.path()};
};

// The ICA file as the appliance serves it, byte for byte, and the file the task writes:
// "<A>" and "<C>" stand for the two listeners; the targets recorded for the tunnels.
TEST_F(CitrixBookmark, RewritesTheAddressLinesOfIcaFilesToTheListeners) {
    struct Case {
        const char* what;
        string body;
        string written;
        std::optional<string> host, port, cgpHost, cgpPort;
    };
    const std::vector<Case> cases = {
        {"line feeds", "[WFClient]\nAddress=10.1.2.3:1494\nCGPAddress=*:2598\nX=1\n",
         "[WFClient]\nAddress=<A>\nCGPAddress=<C>\nX=1\n\n", "10.1.2.3", "1494", "10.1.2.3",
         "2598"},
        {"CR LF: copied lines keep their bytes, ports lose the carriage return",
         "[WFClient]\r\nAddress=10.1.2.3:1494\r\nCGPAddress=*:2598\r\n",
         "[WFClient]\r\nAddress=<A>\nCGPAddress=<C>\n\n", "10.1.2.3", "1494", "10.1.2.3", "2598"},
        {"no CGPAddress line and no last line feed", "Address=10.1.2.3:1494\nX=1",
         "Address=<A>\nX=1\n", "10.1.2.3", "1494", std::nullopt, std::nullopt},
        {"\"*\" before the Address line", "CGPAddress=*:2598\nAddress=10.1.2.3:1494\n",
         "CGPAddress=<C>\nAddress=<A>\n\n", "10.1.2.3", "1494", "10.1.2.3", "2598"},
        {"two Address lines: the last one is the target",
         "Address=10.0.0.1:1494\nAddress=10.0.0.2:1495\n", "Address=<A>\nAddress=<A>\n\n",
         "10.0.0.2", "1495", std::nullopt, std::nullopt},
        {"IPv6, no port, more colons: left out",
         "Address=[fe80::1]:1494\nAddress=10.1.2.3\nCGPAddress=a:b:c\nX=1\n", "X=1\n\n",
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"a key in another case or after a blank is copied",
         "address=10.1.2.3:1494\n Address=10.1.2.3:1494\n",
         "address=10.1.2.3:1494\n Address=10.1.2.3:1494\n\n", std::nullopt, std::nullopt,
         std::nullopt, std::nullopt},
        {"an empty body is one empty line", "", "\n", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        appliance_.setRoutes({{{"method", "GET"},
                               {"path", "/cgi-bin/citrixICA?val=tok"},
                               {"reply", {{"bodyBase64", base64Encode(c.body)}}}}});
        auto made = connectedTask("tok");
        const auto lines = made->queryICAFileContent();
        ASSERT_TRUE(lines);
        const auto path = made->generateICAFile(*lines);
        ASSERT_TRUE(path);
        EXPECT_EQ(*path, files_ / "tok-SecurcICA.ica");
        const string expected =
            replaceAll(replaceAll(c.written, "<A>", endpointOf(made->localProxyForAddress())),
                       "<C>", endpointOf(made->localProxyForCGPAddress()));
        EXPECT_EQ(test::readFile(*path), expected);
        EXPECT_EQ(made->termServerForAddress(), c.host);
        EXPECT_EQ(made->termServerPortForAddress(), c.port);
        EXPECT_EQ(made->termServerForCGPAddress(), c.cgpHost);
        EXPECT_EQ(made->termServerPortForCGPAddress(), c.cgpPort);
    }
    // Each fetch carried the session cookie alone.
    for (const auto& seen : appliance_.requests())
        EXPECT_NE(seen["head"].get<string>().find(
                      "\r\nCookie: swap=" + base64Encode("session-ext") + ";\r\n"),
                  string::npos)
            << seen["head"];
}

// A large ICA file of empty lines (the shape that costs most per byte when each line is
// copied): the written file is right, and the reply is split and rewritten in less than
// four times its size.
TEST_F(CitrixBookmark, ALargeIcaFileOfEmptyLinesIsRewrittenInBoundedMemory) {
    constexpr size_t kEmptyLines = 3 << 20;
    const string body = "Address=10.1.2.3:1494\r\n" + string(kEmptyLines, '\n');
    appliance_.setRoutes(
        {{{"method", "GET"}, {"path", "/cgi-bin/citrixICA?val=big"}, {"reply", {{"body", body}}}}});
    auto made = connectedTask("big");
    ASSERT_TRUE(resetResidentPeak());
    const size_t before = residentBytes("VmRSS");
    std::optional<string> path;
    {
        const auto lines = made->queryICAFileContent();
        ASSERT_TRUE(lines);
        path = made->generateICAFile(*lines);
    }
    const size_t highest = residentBytes("VmHWM");
    const size_t peak = highest > before ? highest - before : 0;
    ASSERT_TRUE(path);
    const string expected = "Address=" + endpointOf(made->localProxyForAddress()) + "\n" +
                            string(kEmptyLines + 1, '\n');
    const string written = test::readFile(*path);
    EXPECT_EQ(written.size(), expected.size());
    EXPECT_TRUE(written == expected);
    EXPECT_EQ(made->termServerPortForAddress(), "1494");
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // A sanitizer's allocator keeps freed memory a while; the bound is the plain build's.
    EXPECT_LT(peak, 4 * body.size()) << "peak " << peak << " bytes for a reply of " << body.size();
#endif
    std::printf("[ measure  ] ICA reply of %zu bytes: peak %zu bytes above the start (%.2f x)\n",
                body.size(), peak, static_cast<double>(peak) / static_cast<double>(body.size()));
}

// A file that cannot be made is no path, with the system's reason in the log.
TEST_F(CitrixBookmark, AnIcaFileThatCannotBeWrittenGivesNoPath) {
    auto made = connectedTask("tok");
    made->setIcaFileFolder(files_ / "missing");
    test::LogCapture log;
    EXPECT_FALSE(made->generateICAFile({"[WFClient]", "Address=10.1.2.3:1494"}));
    log.restore();
    EXPECT_TRUE(log.contains("Generate ica file failed: " + files_ / "missing/tok-SecurcICA.ica" +
                             ": No such file or directory"));
}

// The portal's token stays one query value on the wire and one file name in the folder.
TEST_F(CitrixBookmark, TheTokenIsEncodedInThePathAndTheFileName) {
    appliance_.setRoutes({{{"method", "GET"},
                           {"path", "/cgi-bin/citrixICA?val=..%2Fx%20y%26z"},
                           {"reply", {{"body", "Address=10.1.2.3:1494\n"}}}}});
    auto made = connectedTask("../x y&z");
    const auto lines = made->queryICAFileContent();
    ASSERT_TRUE(lines) << appliance_.output();
    const auto path = made->generateICAFile(*lines);
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, files_ / "..%2Fx%20y%26z-SecurcICA.ica");
    EXPECT_TRUE(test::readFile(*path).starts_with("Address=127.0.0.1:"));
}

// Failed fetches give no lines: another status, a body cut short, bytes that are not
// UTF-8.
TEST_F(CitrixBookmark, AFailedFetchGivesNoLines) {
    for (const Json& reply :
         {Json{{"status", 500}, {"body", "Address=10.1.2.3:1494\n"}},
          Json{{"body", "Address=10.1.2.3:1494\nX=1\n"}, {"closeAfter", -3}},
          Json{{"bodyBase64", base64Encode("Address=10.1.2.3:1494\n\xff\xfe\n")}}}) {
        SCOPED_TRACE(reply.dump());
        appliance_.setRoutes(
            {{{"method", "GET"}, {"path", "/cgi-bin/citrixICA?val=tok"}, {"reply", reply}}});
        EXPECT_FALSE(connectedTask("tok")->queryICAFileContent());
    }
}

// The tunnel request names the real server of the listener's line, with the session in
// clear; a target that no sound line set is refused with the reason in the log.
TEST_F(CitrixBookmark, TunnelRequestsNameTheListenersServersOrAreRefused) {
    auto made = connectedTask("tok");
    made->setTermServerForAddress("10.1.2.3");
    made->setTermServerPortForAddress("1494");
    made->setTermServerForCGPAddress("10.1.2.4");
    made->setTermServerPortForCGPAddress("2598");
    const string tail =
        " HTTP/1.0\r\nProxy-Authorization: session-ext\r\nX-SSLVPN-PROTOCOL: 2.0\r\n"
        "X-SSLVPN-SERVICE: CITRIX\r\nUser-Agent: Halvorn Secure Citrix Client\r\n\r\n";
    EXPECT_EQ(made->tunnelNotifyString(made->localProxyForAddress()),
              "CONNECT 10.1.2.3:1494" + tail);
    EXPECT_EQ(made->tunnelNotifyString(made->localProxyForCGPAddress()),
              "CONNECT 10.1.2.4:2598" + tail);

    test::LogCapture log;
    // "*" with no Address line taken names no server.
    auto starOnly = connectedTask("star");
    ASSERT_TRUE(starOnly->generateICAFile({"CGPAddress=*:2598"}));
    EXPECT_FALSE(starOnly->tunnelNotifyString(starOnly->localProxyForCGPAddress()));
    made->setTermServerPortForAddress("1494\r");
    EXPECT_FALSE(made->tunnelNotifyString(made->localProxyForAddress()));
    made->setTermServerPortForAddress("1494");
    made->setSessionIDBase64(base64Encode("session\r\nX-Injected: 1"));
    EXPECT_FALSE(made->tunnelNotifyString(made->localProxyForAddress()));
    // A "swap" value from the appliance that is not Base64 names no session.
    made->setSessionIDBase64("not Base64!");
    EXPECT_FALSE(made->tunnelNotifyString(made->localProxyForAddress()));
    log.restore();
    EXPECT_TRUE(log.contains("The tunnel target's host is empty or holds blanks"));
    EXPECT_TRUE(log.contains("The tunnel target's port is not a number"));
    EXPECT_TRUE(log.contains("The session identifier cannot be sent"));
    EXPECT_TRUE(log.contains("The session identifier cannot be decoded"));
    // An empty session is named as it is.
    made->setSessionIDBase64("");
    EXPECT_EQ(made->tunnelNotifyString(made->localProxyForAddress()),
              replaceAll("CONNECT 10.1.2.3:1494" + tail, "session-ext", ""));
}

TEST_F(CitrixBookmark, AMissingTokenEndsFailedBeforeAnyRequest) {
    installClient();
    for (const Json& token : {Json(nullptr), Json(""), Json(42)}) {
        test::LogCapture log;
        Json r = request();
        if (token.is_null())
            r.erase("ICAString");
        else
            r["ICAString"] = token;
        EXPECT_EQ(run(task(r)), TaskStatusFailed);
        log.restore();
        EXPECT_TRUE(log.contains("Cannot find ICA string")) << token;
    }
    EXPECT_TRUE(appliance_.requests().empty());
}

// Without the client: status 3, the alert, then the download page (the appliance's, or
// the default one when the appliance names none or no https page), then the log line.
TEST_F(CitrixBookmark, AMissingClientShowsTheAlertAndOpensTheDownloadPage) {
    struct Case {
        std::optional<Json> reply;  // the download-address answer; none: the module's
        string opened;
    };
    const std::vector<Case> cases = {
        {std::nullopt, urlEncode(kApplianceDownloadURL)},
        {Json{{"status", 404}}, string(CitrixBookmarkTask::kDefaultDownloadURL)},
        {Json{{"body", R"({"url": "file:///etc/passwd"})"}},
         string(CitrixBookmarkTask::kDefaultDownloadURL)},
        {Json{{"body", "not json"}}, string(CitrixBookmarkTask::kDefaultDownloadURL)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.opened);
        appliance_.setRoutes(Json::array());
        if (c.reply)
            appliance_.setRoutes({{{"method", "GET"},
                                   {"path", "/cgi-bin/citrixICA?queryCitrixDownloadURL=true"},
                                   {"reply", *c.reply}}});
        user_.setAnswers(Json::object());
        test::LogCapture log;
        EXPECT_EQ(run(task(request())), TaskStatusFailed);
        log.restore();
        EXPECT_TRUE(log.contains("Cannot find Citrix Receiver Application."));
        const auto alerts = user_.journal("alert");
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_EQ(alerts[0]["messageText"],
                  "Cannot find Citrix Receiver, please download the App and run the bookmark "
                  "again.");
        const auto opened = user_.journal("open-url");
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0]["url"], c.opened);
        EXPECT_TRUE(user_.journal("open-file").empty());
    }
}

TEST_F(CitrixBookmark, AnApplianceThatServesNoIcaFileEndsFailed) {
    installClient();
    for (const string token : {"fail", "unknown"}) {
        test::LogCapture log;
        EXPECT_EQ(run(task(request({{"ICAString", token}}))), TaskStatusFailed);
        log.restore();
        EXPECT_TRUE(log.contains("Cannot get the ica file content")) << token;
    }
    EXPECT_TRUE(user_.journal("open-file").empty());
}

// The whole bookmark: the file opened, the client on the Address listener only. Its
// session outlives the first-connection limit many times over, the unused listener never
// cuts it, and the request ends (succeeded) only an idle time after the session ended.
TEST_F(CitrixBookmark, ASessionOnOneOfTheTwoListenersIsNeverCutByTheOther) {
    installClient();
    appliance_.setRoutes(
        {{{"method", "GET"},
          {"path", "/cgi-bin/citrixICA?val=desk"},
          {"reply", {{"body", "Address=10.1.2.3:1494\r\nCGPAddress=*:2598\r\n"}}}}});
    platform::timing::set(Wait::BookmarkFirstConnection, 500ms);
    auto made = task(request({{"ICAString", "desk"}}));
    std::atomic<bool> ended = false;
    std::thread client([&] {
        std::vector<nlohmann::json> opened;
        ASSERT_TRUE(eventually([&] { return !(opened = user_.journal("open-file")).empty(); }));
        const string ica = test::readFile(opened[0]["path"]);
        const size_t at = ica.find("Address=127.0.0.1:");
        ASSERT_NE(at, string::npos) << ica;
        test::LoopbackClient session(std::stoi(ica.substr(at + 18)));
        ASSERT_TRUE(session.connected());
        EXPECT_EQ(session.receive(kEstablished.size()), kEstablished);
        for (int i = 0; i < 15; ++i) {  // 15 x 100 ms: three first-connection limits
            const string data = "frame " + std::to_string(i);
            EXPECT_TRUE(session.send(data));
            EXPECT_EQ(session.receive(data.size()), data);
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_FALSE(ended.load());
        EXPECT_FALSE(made->nativeAppActionStop());
    });
    user_.run([&] {
        made->handleURLSchemeRequest(70);
        ended = true;
    });
    client.join();
    EXPECT_EQ(made->taskStatus(), TaskStatusSucceeded);
    EXPECT_EQ(made->nativeAppMessageExchangeHandlerCount(), 0);

    const auto opened = user_.journal("open-file");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0]["path"], files_ / "desk-SecurcICA.ica");
    const auto seen = appliance_.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back()["method"], "CONNECT");
    EXPECT_EQ(seen.back()["head"],
              "CONNECT 10.1.2.3:1494 HTTP/1.0\r\nProxy-Authorization: session-ext\r\n"
              "X-SSLVPN-PROTOCOL: 2.0\r\nX-SSLVPN-SERVICE: CITRIX\r\n"
              "User-Agent: Halvorn Secure Citrix Client\r\n\r\n");
}

}  // namespace
}  // namespace gantrel
