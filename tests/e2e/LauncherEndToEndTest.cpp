#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tests/e2e/AgentRun.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

using namespace gantrel;
using namespace std::chrono_literals;

// The browser hands the agent a remote-support request for an appliance the user has
// not used before; the client is not installed. The user allows the appliance, the
// agent looks up the session, downloads and unpacks the client and starts it.
TEST(LauncherEndToEnd, RemoteSupportClientIsDownloadedAndStartedForAConfirmedAppliance) {
    test::FakeAppliance appliance;
    test::TempDir home;

    // The client as the appliance serves it: a folder with its program.
    test::TempDir package;
    test::writeFile(package / "SecureTandrel/SecureTandrel", "#!/bin/sh\nexit 0\n");
    ::chmod((package / "SecureTandrel/SecureTandrel").c_str(), 0755);
    test::Process tar("/usr/bin/tar",
                      {"-czf", package / "KQCMac.tgz", "-C", package.path(), "SecureTandrel"});
    ASSERT_EQ(tar.wait(30s), 0) << tar.standardError();
    appliance.route("GET", "/KQCMac.tgz",
                    {{"bodyBase64", base64Encode(test::readFile(package / "KQCMac.tgz"))}});

    test::writeFile(
        home / "answers.json",
        nlohmann::json{{"alerts", {{"Connect to the appliance 127.0.0.1?", "Allow"}}}}.dump());
    const nlohmann::json request = {{"action", 28},
                                    {"host", "127.0.0.1"},
                                    {"port", appliance.portText()},
                                    {"helperversion", "0.0.1"},
                                    {"extendid", "portal-extend-id"},
                                    {"technicianid", 7}};
    test::Process agent(
        GANTREL_AGENT_BINARY, {test::agentURL(request)},
        test::agentEnvironment(home, {{"XDG_DATA_DIRS", home / "system"},
                                      {"SSL_CERT_FILE", appliance.caFile()},
                                      {"ORVANE_GANTREL_ANSWERS", home / "answers.json"}}));
    ASSERT_EQ(agent.wait(30s), 0) << agent.standardError();
    const std::string log = test::readFile(home / "state/OrvaneGantrel.log");

    // The appliance saw the session lookup, then the download carrying that session.
    const auto seen = appliance.requests();
    ASSERT_EQ(seen.size(), 2u) << log << appliance.output();
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], "/cgi-bin/extendauthentication");
    EXPECT_EQ(seen[0]["body"], "action=query&extendid=portal-extend-id");
    EXPECT_EQ(seen[1]["method"], "GET");
    EXPECT_EQ(seen[1]["path"], "/KQCMac.tgz");
    const std::string session = base64Encode("session-portal-extend-id");
    EXPECT_NE(seen[1]["head"].get<std::string>().find("swap=" + session), std::string::npos);

    // The user was asked once, and the unpacked client was started in its mode.
    const std::string journalPath = home / "journal.jsonl";
    const auto alerts = test::journalRecords(journalPath, "alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["answer"], "Allow");
    const auto launches = test::journalRecords(journalPath, "launch");
    ASSERT_EQ(launches.size(), 1u) << log;
    EXPECT_EQ(launches[0]["path"], home / "Downloads/SecureTandrel/SecureTandrel");
    EXPECT_EQ(launches[0]["arguments"],
              nlohmann::json({"-6", "-127.0.0.1", "-" + appliance.portText(), "-7"}));

    // Neither the portal's identifier nor the session reached the log.
    EXPECT_EQ(log.find("portal-extend-id"), std::string::npos) << log;
    EXPECT_EQ(log.find(session), std::string::npos) << log;
}

// On the desktop an installed client is really started. Whatever it writes, on either
// output and also after the agent has ended, stays out of the agent's log.
TEST(LauncherEndToEnd, AStartedClientsOutputsStayOutOfTheAgentsLog) {
    test::TempDir home;
    const std::string client = home / "bin/SecureTandrel";
    const std::string started = home / "client-started";
    test::writeFile(client,
                    "#!/bin/sh\necho client-output; echo client-error >&2\n"
                    "printf '%s\\n' \"$@\" > '" +
                        started + ".part'; mv '" + started + ".part' '" + started +
                        "'\n"
                        "sleep 0.5; echo client-late-error >&2; : > '" +
                        started + ".late'\n");
    ::chmod(client.c_str(), 0755);
    test::writeFile(
        home / "system/applications/halvorn-securetandrel.desktop",
        "[Desktop Entry]\nType=Application\nName=SecureTandrel\nExec=" + client + " %u\n");
    test::writeFile(home / "config/orvane-gantrel/appliances.json",
                    nlohmann::json{{"appliances", {{"127.0.0.1", {{"confirmed", true}}}}}}.dump());
    const nlohmann::json request = {
        {"action", 24},   {"host", "127.0.0.1"},    {"helperversion", "0.0.1"},
        {"ticket", "t1"}, {"portalname", "portal"}, {"username", "user"}};
    test::Process agent(GANTREL_AGENT_BINARY, {test::agentURL(request)},
                        test::agentEnvironment(home, {{"XDG_DATA_DIRS", home / "system"},
                                                      {"ORVANE_GANTREL_PLATFORM", "desktop"},
                                                      {"QT_QPA_PLATFORM", "offscreen"}}));
    ASSERT_EQ(agent.wait(30s), 0) << agent.standardError();
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(started); }, 30s))
        << test::readFile(home / "state/OrvaneGantrel.log");
    EXPECT_EQ(test::readLines(started),
              (std::vector<std::string>{"-2", "-127.0.0.1", "-443", "-t1", "-portal", "-user"}));
    // The client's late line is out once it says so.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(started + ".late"); }, 30s));

    const std::string log = test::readFile(home / "state/OrvaneGantrel.log");
    EXPECT_NE(log.find("Orvane Gantrel Log"), std::string::npos) << log;
    EXPECT_EQ(log.find("client-"), std::string::npos) << log;
    EXPECT_EQ(agent.standardError().find("client-"), std::string::npos)
        << "nor into the standard error the agent was started with";
}

// Two requests for one client, the second handed to the agent while the first is between
// the listing and the unpacking of its download: the second waits its turn, and downloads
// only once the first has installed what it listed. Its own download, a bomb, is then
// refused and changes nothing.
TEST(LauncherEndToEnd, TwoRequestsForOneClientTakeTurns) {
    test::FakeAppliance appliance;
    test::TempDir home;
    test::TempDir package;
    const std::string program = "#!/bin/sh\necho first\n";
    test::writeFile(package / "first/SecureTandrel/SecureTandrel", program);
    ::chmod((package / "first/SecureTandrel/SecureTandrel").c_str(), 0755);
    test::Process first("/usr/bin/tar",
                        {"-czf", package / "first.tgz", "-C", package / "first", "SecureTandrel"});
    ASSERT_EQ(first.wait(30s), 0) << first.standardError();
    // A few kilobytes that list 3 GiB (a sparse file, stored as its holes).
    test::writeFile(package / "bomb/SecureTandrel/SecureTandrel", "#!/bin/sh\necho bomb\n");
    ::chmod((package / "bomb/SecureTandrel/SecureTandrel").c_str(), 0755);
    test::writeFile(package / "bomb/SecureTandrel/zeros", "");
    std::filesystem::resize_file(package / "bomb/SecureTandrel/zeros", uint64_t{3} << 30);
    test::Process bomb("/usr/bin/tar", {"--sparse", "--format=posix", "-czf", package / "bomb.tgz",
                                        "-C", package / "bomb", "SecureTandrel"});
    ASSERT_EQ(bomb.wait(30s), 0) << bomb.standardError();
    appliance.addRoute({{"method", "GET"},
                        {"path", "/KQCMac.tgz"},
                        {"replies",
                         {{{"bodyBase64", base64Encode(test::readFile(package / "first.tgz"))}},
                          {{"bodyBase64", base64Encode(test::readFile(package / "bomb.tgz"))}}}}});
    const auto downloads = [&] { return appliance.requests("path", "/KQCMac.tgz").size(); };

    test::writeFile(
        home / "answers.json",
        nlohmann::json{{"alerts", {{"Connect to the appliance 127.0.0.1?", "Allow"}}}}.dump());
    const auto request = [&](int technician) {
        return test::agentURL({{"action", 28},
                               {"host", "127.0.0.1"},
                               {"port", appliance.portText()},
                               {"helperversion", "0.0.1"},
                               {"extendid", "portal-extend-id"},
                               {"technicianid", technician}});
    };
    const std::map<std::string, std::optional<std::string>> shared{
        {"XDG_RUNTIME_DIR", home / "run"},
        {"XDG_DATA_DIRS", home / "system"},
        {"SSL_CERT_FILE", appliance.caFile()},
        {"ORVANE_GANTREL_ANSWERS", home / "answers.json"}};
    // The first request's listing waits, once it has listed its download, until the test
    // lets it go on.
    auto stopping = shared;
    stopping["LD_PRELOAD"] = GANTREL_TEST_STOP_POINTS;
    stopping["GANTREL_TEST_STOP"] = "pause-after-listing";
    stopping["GANTREL_TEST_RESUME"] = home / "resume";
    stopping["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    test::Process agent(GANTREL_AGENT_BINARY, {request(7)}, test::agentEnvironment(home, stopping));
    const std::string logPath = home / "state/OrvaneGantrel.log";
    const auto log = [&] {
        return std::filesystem::exists(logPath) ? test::readFile(logPath) : std::string();
    };
    ASSERT_TRUE(
        test::eventually([&] { return std::filesystem::exists(home / "resume.waiting"); }, 120s))
        << log();

    test::Process second(GANTREL_AGENT_BINARY, {request(8)}, test::agentEnvironment(home, shared));
    EXPECT_EQ(second.wait(120s), 0) << second.standardError();
    const std::string client = home / "Downloads/SecureTandrel";
    EXPECT_TRUE(test::eventually(
        [&] {
            return log().find("Another request installs " + client +
                              ": this one waits its turn.") != std::string::npos;
        },
        60s))
        << log();
    EXPECT_EQ(downloads(), 1u);
    test::writeFile(home / "resume", "");

    // That it ends at all: a sanitizer on a busy machine may take minutes.
    ASSERT_EQ(agent.wait(300s), 0) << log();
    const std::string text = log();
    EXPECT_EQ(downloads(), 2u);
    EXPECT_EQ(test::readFile(client + "/SecureTandrel"), program) << text;
    EXPECT_NE(text.find("The archive " + home / "Downloads/KQMac.tgz" +
                        " was not unpacked: it holds members of 3221225472 bytes in all"),
              std::string::npos)
        << text;
    const auto launches = test::journalRecords(home / "journal.jsonl", "launch");
    ASSERT_EQ(launches.size(), 1u) << text;
    EXPECT_EQ(launches[0]["path"], client + "/SecureTandrel");
    EXPECT_EQ(launches[0]["arguments"],
              nlohmann::json({"-6", "-127.0.0.1", "-" + appliance.portText(), "-7"}));
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(home / "Downloads"))
        names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"KQMac.tgz", "SecureTandrel"}));
}
