// Action 40 end to end: the built agent, the headless backend and the fake appliance.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bookmarks/BookmarkTask.h"
#include "bookmarks/RdpMessage.h"
#include "tests/rdp/RdpRun.h"
#include "transport/Helper.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::string;

// The reply the relay sends before the relayed bytes, 39 bytes long. talkThroughTheTunnel expects
// it ahead of the echo, so its size decides how many bytes to read.
const string kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

// The exact CONNECT head the agent must send for a "host:port" target, including the gantrel code
// "code-7" that RdpUser::request passes in. Heads are compared byte for byte, so any change in
// header order or spelling fails these tests.
string tunnelRequest(const string& target) {
    return "CONNECT " + target +
           " HTTP/1.0\r\nProxy-Authorization: session-rdp\r\nX-SSLVPN-PROTOCOL: 2.0\r\n"
           "X-SSLVPN-SERVICE: RDP5-ACTIVEX\r\nGantrel-Code: code-7\r\n"
           "User-Agent: Halvorn Secure RDP ActiveX Client\r\n\r\n";
}

// rfind(pathPrefix, 0) == 0 is a starts-with test, so the default empty prefix matches every path.
// A record without "method" or "path" counts as an empty string through value().
std::vector<json> recordsOf(const test::FakeAppliance& appliance, const string& method,
                            const string& pathPrefix = "") {
    std::vector<json> found;
    for (const json& record : appliance.requests())
        if (record.value("method", "") == method &&
            record.value("path", "").rfind(pathPrefix, 0) == 0)
            found.push_back(record);
    return found;
}

// The client connects to the listener the file names and talks through the tunnel; the
// fake appliance echoes what it relays for a server that is not on loopback.
void talkThroughTheTunnel(const string& rdpFile) {
    // rdpFilePort returns 0 when the file has no local address line; connecting to it then fails
    // the next assertion.
    test::LoopbackClient client(test::rdpFilePort(rdpFile));
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send("rdp-bytes"));
    // Reads exactly 39 + 9 = 48 bytes: the established line, then the 9 echoed bytes of
    // "rdp-bytes".
    EXPECT_EQ(client.receive(kEstablished.size() + 9), kEstablished + "rdp-bytes");
}

TEST(RdpBookmarkEndToEnd, APlainBookmarkOpensTheFileAndTunnelsToItsServer) {
    test::FakeAppliance appliance;
    test::RdpUser user(appliance);
    // A numeric bookmark id; the returned process is waited on only after the client has talked
    // through the tunnel.
    auto agent = user.start(user.request(12));
    // Polls the journal for the first open-file record for up to 30 s; no value means the agent
    // never handed a file to a client.
    const auto path = user.openedFile(30s);
    ASSERT_TRUE(path) << user.log() << appliance.output();
    EXPECT_EQ(*path, "/tmp/Desk%2012-SecurcRDP.rdp");
    talkThroughTheTunnel(*path);
    // Exit status 0 comes only once the tunnel has ended, after the client closed its connection
    // at the end of talkThroughTheTunnel.
    ASSERT_EQ(agent->wait(30s), 0) << user.log();

    // A plain bookmark needs a single settings query. The request's csrftoken "csrf_token=ab+c" is
    // appended as it stands, '+' included.
    const auto settings = recordsOf(appliance, "POST", "/cgi-bin/tscbookmark");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0]["body"], "method=native&bmId=12&csrf_token=ab+c");
    // The cookie value is compared as given, not decoded.
    EXPECT_NE(settings[0]["head"].get<string>().find("Cookie: swap=c2Vzc2lvbi1yZHA="),
              string::npos);
    const auto tunnels = recordsOf(appliance, "CONNECT");
    ASSERT_EQ(tunnels.size(), 1u);
    // The tunnel target is the server and port from the settings reply.
    EXPECT_EQ(tunnels[0]["head"], tunnelRequest("10.0.0.5:3389"));
    EXPECT_TRUE(recordsOf(appliance, "GET", "/wsproxy").empty());  // not a farm
    // find landing at 10, the length of "domain:s:\n", means the file opens with an empty domain
    // line, then the address of the local listener rather than the server.
    EXPECT_EQ(test::readFile(*path).find("full address:s:127.0.0.1:"),
              string("domain:s:\n").size());
}

TEST(RdpBookmarkEndToEnd, AFarmTunnelsToTheServerTheDiscoveryNamed) {
    test::FakeAppliance appliance;
    // farm.json scripts one discovery answer whose serveraddr must replace the bookmark's server
    // as the tunnel target.
    test::writeFile(
        appliance.directory() + "/farm.json",
        json{{"answers", {{{"reply", {{"flag", 0x2001}, {"serveraddr", "10.20.30.40"}}}}}}}.dump());
    test::RdpUser user(appliance);
    // The answers file makes the prompt titled "Need Credential" return these fields; they then
    // appear in the discovery request.
    user.answers()["prompts"]["Need Credential"] = {
        {"username", "bob"}, {"password", "pw"}, {"domain", "CORP"}};
    auto agent = user.start(user.request("farm"));
    const auto path = user.openedFile(30s);
    ASSERT_TRUE(path) << user.log() << appliance.output();
    talkThroughTheTunnel(*path);
    ASSERT_EQ(agent->wait(30s), 0) << user.log();

    const auto tunnels = recordsOf(appliance, "CONNECT");
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0]["head"], tunnelRequest("10.20.30.40:3389"));

    // The client's websocket frames: a masked text frame (opcode 1) with the request, then a close
    // frame (opcode 8) with no payload.
    const std::vector<json> frames = appliance.requests("ws", "frame");
    ASSERT_EQ(frames.size(), 2u) << user.log();
    EXPECT_EQ(frames[0]["opcode"], 1);
    EXPECT_TRUE(frames[0]["masked"]);
    const string name = BookmarkTask::computerName();
    // The payload is logged in base64; parsing it as JSON makes the comparison independent of key
    // order.
    const json request = json::parse(*base64Decode(frames[0]["payloadBase64"].get<string>()));
    // hardware_id depends on this machine's computer name, so the expected value is computed with
    // the same helpers instead of being fixed.
    EXPECT_EQ(request, (json{{"flag", 0x0813},
                             {"serveraddr", "farm.example.test"},
                             {"username", "bob"},
                             {"password", "pw"},
                             {"domain", "CORP"},
                             {"clienthostname", name},
                             {"hardware_id", base64Encode(RdpMessage::hardwareIdentifier(name))},
                             {"loadbalanceinfo", "tsv://MS Terminal Services Plugin.1.Farm1"}}));
    EXPECT_EQ(frames[1]["opcode"], 8);
    EXPECT_EQ(frames[1]["length"], 0);
    const auto discovery = recordsOf(appliance, "GET", "/wsproxy");
    ASSERT_EQ(discovery.size(), 1u);
    EXPECT_EQ(discovery[0]["path"], "/wsproxy?bmID=-3389");
    EXPECT_NE(user.log().find("Detect RDS address: 10.20.30.40"), string::npos);
    // The password must not appear quoted in the log.
    EXPECT_EQ(user.log().find("\"pw\""), string::npos);
}

// A farm whose discovery does not answer: the bounded wait ends it, and the configured
// server is used.
TEST(RdpBookmarkEndToEnd, ASilentFarmFallsBackToTheConfiguredServer) {
    test::FakeAppliance appliance;
    // "silent" makes the discovery never answer, so only FarmDiscoveryLimit (3000 ms in RdpUser's
    // timing) ends the wait.
    test::writeFile(appliance.directory() + "/farm.json",
                    json{{"answers", {{{"silent", true}}}}}.dump());
    test::RdpUser user(appliance);
    user.answers()["prompts"]["Need Credential"] = {{"username", "bob"}, {"password", "pw"}};
    auto agent = user.start(user.request("farm"));
    const auto path = user.openedFile(30s);
    ASSERT_TRUE(path) << user.log();
    talkThroughTheTunnel(*path);
    ASSERT_EQ(agent->wait(30s), 0) << user.log();
    const auto tunnels = recordsOf(appliance, "CONNECT");
    ASSERT_EQ(tunnels.size(), 1u);
    // With no answer, the tunnel goes to the configured farm name on port 3389.
    EXPECT_EQ(tunnels[0]["head"], tunnelRequest("farm.example.test:3389"));
    EXPECT_NE(user.log().find("The farm discovery did not end in time"), string::npos);
}

TEST(RdpBookmarkEndToEnd, CredentialsAskedForGoInTheNextQueryEncoded) {
    test::FakeAppliance appliance;
    test::RdpUser user(appliance);
    // The password holds '&', a space, '%' and '+' to exercise the form encoding of the retried
    // query.
    user.answers()["prompts"]["Need Credential"] = {{"username", "alice"},
                                                    {"password", "p&ss w%rd+1"}};
    auto agent = user.start(user.request("needcred"));
    // Nobody connects: the tunnel ends after its first-connection wait.
    ASSERT_EQ(agent->wait(30s), 0) << user.log();
    const auto settings = recordsOf(appliance, "POST", "/cgi-bin/tscbookmark");
    // The first reply asks for credentials; the second query carries them.
    ASSERT_EQ(settings.size(), 2u);
    EXPECT_EQ(settings[0]["body"], "method=native&bmId=needcred&csrf_token=ab+c");
    // '&' becomes %26, the space %20 and '%' %25, while '+' is left as it is.
    EXPECT_EQ(settings[1]["body"],
              "method=native&bmId=needcred&csrf_token=ab+c&tmpUsername=alice"
              "&tmpPassword=p%26ss%20w%25rd+1");
    const auto prompts = user.journal("prompt");
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0]["title"], "Need Credential");
    // The retry still ends with the file opened, once.
    EXPECT_EQ(user.journal("open-file").size(), 1u);
    EXPECT_NE(user.log().find("No connection came to the bookmark tunnel"), string::npos);
    // No part of the password may reach the log.
    EXPECT_EQ(user.log().find("p&ss"), string::npos);
}

// Requests that end before a tunnel: each with its log line and what the user sees.
TEST(RdpBookmarkEndToEnd, RequestsThatEndWithoutATunnel) {
    // Each case pairs a bookmark id with the log line and the single alert message (or none) it
    // must produce.
    struct Case {
        const char* what;
        json bookmark;
        json settingsReply;  // a route of the test's own, or null
        string logLine;
        string alert;  // "" when none
    };
    const Case cases[] = {
        {"an error text", "error", nullptr, "Cannot get RDP configuration.",
         "You are not authorized to access this server using this SSL VPN service."},
        {"a reply that is not JSON", "notjson", nullptr, "Server Response Content: ", ""},
        {"Cancel at the credential prompt", "needcred", nullptr, "User cancel credential input.",
         ""},
        {"no bookmark id", "", nullptr, "Cannot find the bookmark ID", ""},
        {"a port that is no port",
         "bad",
         {{"body",
           json{{"bookmarkname", "bad"}, {"termServer", "10.0.0.5"}, {"termServerPort", "99999"}}
               .dump()}},
         "The tunnel target's port is not a number from 1 to 65535",
         ""},
        {"a server with a blank",
         "bad",
         {{"body",
           json{{"bookmarkname", "bad"}, {"termServer", "10.0.0.5 x"}, {"termServerPort", "3389"}}
               .dump()}},
         "The tunnel target's host is empty or holds blanks",
         ""},
    };
    // Each case gets a fresh appliance and user, so routes, journals and logs never carry over;
    // SCOPED_TRACE labels any failure with the case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::FakeAppliance appliance;
        if (!c.settingsReply.is_null())
            appliance.route("POST", "/cgi-bin/tscbookmark", c.settingsReply);
        test::RdpUser user(appliance);
        auto agent = user.start(user.request(c.bookmark));
        // Every case still exits 0; failures show only in the log and alerts.
        ASSERT_EQ(agent->wait(30s), 0) << user.log();
        const string log = user.log();
        EXPECT_NE(log.find(c.logLine), string::npos) << log;
        std::vector<string> alerts;  // besides the question whether to use the appliance
        for (const json& alert : user.journal("alert")) {
            const string text =
                alert["messageText"].get<string>() + "|" + alert["informativeText"].get<string>();
            // The appliance question is matched in either text part; every other alert is kept by
            // its message text.
            if (text.find("Connect to the appliance") == string::npos)
                alerts.push_back(alert["messageText"]);
        }
        // Comparing whole vectors checks that the expected alert appears and that no other alert
        // does.
        EXPECT_EQ(alerts, c.alert.empty() ? std::vector<string>{} : std::vector<string>{c.alert});
        EXPECT_TRUE(user.journal("open-file").empty());
        // None of these requests may reach a CONNECT.
        EXPECT_TRUE(recordsOf(appliance, "CONNECT").empty());
        EXPECT_EQ(log.find("c2VjcmV0"), string::npos) << log;  // the reply's secret
    }
}

TEST(RdpBookmarkEndToEnd, WithoutAClientTheUserIsToldWhereToGetOne) {
    test::FakeAppliance appliance;
    // false leaves out the client's desktop entry, so the agent finds no RDP client.
    test::RdpUser user(appliance, false);
    auto agent = user.start(user.request("plain"));
    ASSERT_EQ(agent->wait(30s), 0) << user.log();
    const auto alerts = user.journal("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["messageText"],
              "Cannot find Microsoft Remote Desktop, please download the App and run the "
              "bookmark again.");
    const auto pages = user.journal("open-url");
    // Both pages are opened, in this order.
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]["url"], "https://remmina.org/how-to-install-remmina/");
    EXPECT_EQ(pages[1]["url"], "https://www.freerdp.com/");
    EXPECT_NE(user.log().find("Cannot find Microsoft Remote Desktop Application."), string::npos);
    // The client check comes before any contact with the appliance, so no request is logged.
    EXPECT_TRUE(appliance.requests().empty());
}

TEST(RdpBookmarkEndToEnd, EveryListenerPortTakenEndsTheRequest) {
    test::FakeAppliance appliance;
    test::RdpUser user(appliance);  // holds the machine's listener ports for the test
    std::vector<int> taken;
    // Occupies all 100 ports the agent may bind, from 8877 to 8976.
    for (int port = 8877; port < 8877 + 100; ++port) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;  // a port an earlier run left in TIME_WAIT is taken too
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed bind means another process holds the port; its descriptor is kept anyway so the
        // closing loop treats every port alike.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
            ::listen(fd, 1);  // else someone else holds it: taken all the same
        taken.push_back(fd);
    }
    auto agent = user.start(user.request("plain"));
    const auto status = agent->wait(30s);
    // The ports are closed before asserting, because a failed ASSERT returns at once and would
    // leave them held.
    for (const int fd : taken) ::close(fd);
    ASSERT_EQ(status, 0) << user.log();
    // Running out of ports is reported in the log, and no file is opened.
    EXPECT_NE(user.log().find("Creating local ssl proxy server failed."), string::npos);
    EXPECT_TRUE(user.journal("open-file").empty());
}

}  // namespace
}  // namespace gantrel
