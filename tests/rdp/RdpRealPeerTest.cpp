// A real RDP session through the agent: the built agent opens an RDP bookmark whose
// server is FreeRDP's shadow server on an Xvfb display of the test's own; the .rdp file
// the agent wrote is opened the way a desktop opens it (xdg-open, with the MIME type and
// client entry that scripts/register-rdp-client installs), which starts xfreerdp; xfreerdp
// connects to the agent's listener, and its bytes go through the agent's tunnel and the
// fake appliance's relaying tunnel end to the server, far enough to authenticate (NLA).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/rdp/RdpRun.h"
#include "tests/support/Programs.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::string;

// The NT hash (MD4 of the UTF-16LE text) of the test account's password "Secret1!".
constexpr const char* kUser = "tester";
constexpr const char* kPassword = "Secret1!";
constexpr const char* kPasswordNtHash = "2b0fd3faca9a8acd5fdfff6ecae2c207";

TEST(RdpRealPeer, XfreerdpAuthenticatesAtARealServerThroughTheAgentsTunnel) {
    std::map<string, string> tools;
    for (const char* tool : {"Xvfb", "xfreerdp", "freerdp-shadow-cli", "xdg-open", "xdg-mime",
                             "update-mime-database", "mimetype"}) {
        tools[tool] = test::programPath(tool);
        if (tools[tool].empty()) GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    }
    test::TempDir run;
    std::filesystem::create_directories(run / "home");

    // A display of our own: Xvfb picks a free number and writes it to its output.
    test::Process xvfb(tools["Xvfb"],
                       {"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"});
    string display;
    ASSERT_TRUE(test::eventually(
        [&] {
            const string out = xvfb.standardOutput();
            if (out.find('\n') == string::npos) return false;
            display = ":" + out.substr(0, out.find('\n'));
            return true;
        },
        120s))
        << xvfb.standardError();

    // The RDP server: FreeRDP's shadow server with NLA against a SAM file of one account.
    test::writeFile(run / "sam", string(kUser) + "::AAD3B435B51404EEAAD3B435B51404EE:" +
                                     kPasswordNtHash + ":::\n");
    const int serverPort = test::freeLoopbackPort();
    test::Process server(tools["freerdp-shadow-cli"],
                         {"/port:" + std::to_string(serverPort), "/bind-address:127.0.0.1",
                          "/sec:nla", "/sam-file:" + (run / "sam"), "+auth"},
                         {{"DISPLAY", display}, {"HOME", run / "home"}});
    ASSERT_TRUE(
        test::eventually([&] { return test::LoopbackClient(serverPort).connected(); }, 120s))
        << server.standardError() << "Xvfb on " << display << ":\n"
        << xvfb.standardError();

    test::FakeAppliance appliance;
    // xfreerdp reads every byte from the listener as RDP: the relay sends no answer line.
    test::writeFile(appliance.directory() + "/tunnel.json", json{{"established", false}}.dump());
    appliance.route("POST", "/cgi-bin/tscbookmark",
                    {{"body", json{{"bookmarkname", "Real Peer"},
                                   {"termServer", "127.0.0.1"},
                                   {"termServerPort", std::to_string(serverPort)},
                                   {"width", 800},
                                   {"height", 600},
                                   {"colorDepth", 24}}
                                  .dump()}});
    test::RdpUser user(appliance);
    const std::map<string, std::optional<string>> userEnvironment{
        {"HOME", user.home().path()},
        {"XDG_DATA_HOME", user.home() / "data"},
        {"XDG_CONFIG_HOME", user.home() / "config"},
        {"XDG_DATA_DIRS", user.home() / "system"},
        {"DISPLAY", display}};

    // The user registers the .rdp type and the client entries, as after installing.
    test::Process registering(test::testsSourceDir() + "/../scripts/register-rdp-client", {},
                              userEnvironment);
    ASSERT_EQ(registering.wait(60s), 0) << registering.standardError();

    // The client comes only after the test's xdg-mime and xdg-open, each slow on a busy
    // machine: the tunnel waits longer for it than the other tests' shrunk wait.
    auto agent = user.start(
        user.request("real"),
        {{"ORVANE_GANTREL_TIMING",
          "BookmarkListenerWait=50,BookmarkIdleEnd=400,BookmarkFirstConnection=30000,"
          "TunnelOpenPause=100,TunnelEndPoll=50,FarmDiscoveryPoll=50,FarmDiscoveryLimit=3000"}});
    const auto path = user.openedFile(30s);
    ASSERT_TRUE(path) << user.log() << appliance.output();
    test::Process filetype(tools["xdg-mime"], {"query", "filetype", *path}, userEnvironment);
    ASSERT_EQ(filetype.wait(30s), 0);
    EXPECT_EQ(filetype.standardOutput(), "application/x-rdp\n");

    // The user's side of the login: xfreerdp as the desktop entry starts it, with the
    // account given the way a user types it in, and only as far as authentication.
    std::filesystem::create_directories(run / "bin");
    test::writeFile(run / "bin/xfreerdp", "#!/bin/sh\n\"" + tools["xfreerdp"] +
                                              "\" \"$@\" /u:" + kUser + " '/p:" + kPassword +
                                              "' /cert:ignore +auth-only\necho $? > \"" +
                                              (run / "xfreerdp-status") + "\"\n");
    ::chmod((run / "bin/xfreerdp").c_str(), 0755);
    auto openEnvironment = userEnvironment;
    openEnvironment["PATH"] = (run / "bin") + ":" + std::getenv("PATH");
    test::Process opening(tools["xdg-open"], {*path}, openEnvironment);
    ASSERT_TRUE(opening.wait(60s))
        << opening.standardOutput() << opening.standardError() << server.standardError()
        << user.log() << test::readFile(appliance.directory() + "/requests.jsonl");
    ASSERT_TRUE(std::filesystem::exists(run / "xfreerdp-status"))
        << "xdg-open did not start xfreerdp: " << opening.standardError();
    EXPECT_EQ(test::readFile(run / "xfreerdp-status"), "0\n")
        << opening.standardOutput() << opening.standardError() << server.standardError();

    ASSERT_EQ(agent->wait(60s), 0) << user.log();
    const auto seen = appliance.requests();
    std::vector<json> tunnels;
    std::optional<json> relay;
    for (const json& record : seen) {
        if (record.value("method", "") == "CONNECT") tunnels.push_back(record);
        if (record.value("tunnel", "") == "relay") relay = record;
    }
    ASSERT_FALSE(tunnels.empty());
    EXPECT_EQ(tunnels[0]["path"], "127.0.0.1:" + std::to_string(serverPort));
    EXPECT_NE(tunnels[0]["head"].get<string>().find("Proxy-Authorization: session-rdp\r\n"),
              string::npos);
    ASSERT_TRUE(relay) << appliance.output();
    EXPECT_GT((*relay)["toTarget"].get<int64_t>(), 0);
    EXPECT_GT((*relay)["fromTarget"].get<int64_t>(), 0);
}

}  // namespace
}  // namespace gantrel
