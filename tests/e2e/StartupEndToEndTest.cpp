// The built agent's start-up: started by hand, and a second start handing its URL over.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/e2e/AgentRun.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;
using Environment = std::map<std::string, std::optional<std::string>>;

namespace {

// One user of the agent: a home, a private runtime folder and the journal.
class Startup : public testing::Test {
  protected:
    // The runtime folder is made owner-only before any agent starts, since the agent's socket
    // lives under it.
    Startup() {
        std::filesystem::create_directories(home_ / "runtime");
        ::chmod((home_ / "runtime").c_str(), 0700);
    }

    // Every folder, the journal and the answers file point into the temporary home, and DISPLAY
    // maps to std::nullopt, so no run sees the caller's display.
    Environment environment(const std::string& platform) const {
        return {{"HOME", home_.path()},
                {"XDG_STATE_HOME", home_ / "state"},
                {"XDG_DATA_HOME", home_ / "data"},
                {"XDG_CONFIG_HOME", home_ / "config"},
                {"XDG_RUNTIME_DIR", home_ / "runtime"},
                {"ORVANE_GANTREL_PLATFORM", platform},
                {"ORVANE_GANTREL_JOURNAL", home_ / "journal.jsonl"},
                {"ORVANE_GANTREL_ANSWERS", home_ / "answers.json"},
                {"QT_QPA_PLATFORM", "offscreen"},
                {"DISPLAY", std::nullopt}};
    }
    // Each journal line is a JSON record of its own; a malformed line makes parse throw and fails
    // the test.
    std::vector<nlohmann::json> journal() const {
        std::vector<nlohmann::json> records;
        for (const auto& line : gantrel::test::readLines(home_ / "journal.jsonl"))
            records.push_back(nlohmann::json::parse(line));
        return records;
    }
    std::string log() const { return gantrel::test::readFile(home_ / "state/OrvaneGantrel.log"); }
    // Polls the log every 20 ms; the deadline is checked only after a failed look, so the log is
    // read at least once even with a zero limit.
    bool waitForLog(const std::string& part, std::chrono::milliseconds limit) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (log().find(part) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }

    gantrel::test::TempDir home_;
};

}  // namespace

// The answers choose "About", then "Open Log"; the last status-menu record, titled "Exit", is how
// the run ends with status 0.
TEST_F(Startup, ByHandWithoutADisplayShowsTheWindowAndTheItemThenEnds) {
    gantrel::test::writeFile(home_ / "answers.json",
                             R"({"statusMenu": {"choose": ["About", "Open Log"]}})");
    gantrel::test::Process agent(GANTREL_AGENT_BINARY, {}, environment("headless"));
    ASSERT_EQ(agent.wait(20s), 0) << agent.standardError();

    std::vector<std::string> kinds;
    for (const auto& record : journal()) kinds.push_back(record["kind"]);
    const std::vector<std::string> expected = {"window", "status-item", "window",    "status-menu",
                                               "about",  "status-menu", "open-file", "status-menu"};
    ASSERT_EQ(kinds, expected);
    // Indices follow the expected list: 1 is the status item, 4 the about box, 6 the opened file,
    // 7 the closing menu.
    const auto records = journal();
    EXPECT_EQ(records[1]["menu"], nlohmann::json({"Proxy Settings", "Open Log", "About", "Exit"}));
    EXPECT_EQ(records[4]["name"], "Orvane Gantrel");
    EXPECT_EQ(records[6]["path"], home_ / "state/OrvaneGantrel.log");
    EXPECT_EQ(records[7]["title"], "Exit");
}

TEST_F(Startup, SecondStartHandsItsUrlToTheRunningAgentAndEnds) {
    // The first agent is started by hand on the desktop (Qt's offscreen platform): it
    // stays until "Exit", so the second start finds it running.
    gantrel::test::Process first(GANTREL_AGENT_BINARY, {}, environment("desktop"));
    const auto socket = home_ / "runtime/orvane-gantrel/agent.socket";
    // The waits are only there so that a test that finds something missing ends: wide
    // enough for a sanitizer build on a busy machine.
    ASSERT_TRUE(gantrel::test::eventually([&] { return std::filesystem::exists(socket); }, 60s))
        << first.standardError();
    // Waiting for the first agent's log header makes sure it is written before the second start,
    // so a single header later proves the second wrote none.
    ASSERT_TRUE(waitForLog("Orvane Gantrel Log", 60s));

    gantrel::test::Process second(GANTREL_AGENT_BINARY, {"halvorngantrel://bm90IGpzb24="},
                                  environment("headless"));
    ASSERT_EQ(second.wait(60s), 0) << second.standardError();

    // The running agent takes it as its own request ("not json" cannot be parsed).
    EXPECT_TRUE(waitForLog("The URL Scheme request cannot be parsed.", 60s)) << log();
    const std::string text = log();
    EXPECT_NE(text.find("A URL of 29 characters was handed over"), std::string::npos) << text;
    // find equal to rfind means the header appears exactly once in the log.
    EXPECT_EQ(text.find("Orvane Gantrel Log"), text.rfind("Orvane Gantrel Log"))
        << "the second start wrote no log of its own";
    // wait(0ms) yields no exit status while the process runs, so a false value means the first
    // agent is still up.
    EXPECT_FALSE(first.wait(0ms)) << "the first agent still runs";
}

// With XDG_DATA_DIRS pointing at a folder that does not exist, no installed copy is found; the
// copy shows a single "Warning" alert with "Ok" and handles no request.
TEST_F(Startup, AnAgentStartedElsewhereWarnsAndEnds) {
    // A copy of the agent outside the install and the build tree, with no installed copy.
    const std::string copy = home_ / "elsewhere/orvane-gantrel";
    std::filesystem::create_directories(home_ / "elsewhere");
    std::filesystem::copy_file(GANTREL_AGENT_BINARY, copy);
    ::chmod(copy.c_str(), 0755);
    auto env = environment("headless");
    env["XDG_DATA_DIRS"] = home_ / "no-system-applications";
    gantrel::test::Process agent(copy, {"halvorngantrel://bm90IGpzb24="}, env);
    ASSERT_EQ(agent.wait(20s), 0) << agent.standardError();
    const auto records = journal();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["kind"], "alert");
    EXPECT_EQ(records[0]["messageText"], "Warning");
    EXPECT_EQ(records[0]["buttons"], nlohmann::json({"Ok"}));
    EXPECT_EQ(log().find("cannot be parsed"), std::string::npos) << "no request was handled";
}

// The desktop entry lists the installed copy; the copy launches its Exec path with the URL in
// place of %u instead of handling the request itself.
TEST_F(Startup, AnAgentStartedElsewhereStartsTheInstalledCopyWithItsUrl) {
    const std::string copy = home_ / "elsewhere/orvane-gantrel";
    std::filesystem::create_directories(home_ / "elsewhere");
    std::filesystem::copy_file(GANTREL_AGENT_BINARY, copy);
    ::chmod(copy.c_str(), 0755);
    // The installed copy, as a system application folder lists it.
    gantrel::test::writeFile(home_ / "system/applications/orvane-gantrel.desktop",
                             "[Desktop Entry]\nType=Application\nName=Orvane Gantrel\n"
                             "Exec=/opt/orvane/bin/orvane-gantrel %u\n");
    auto env = environment("headless");
    env["XDG_DATA_DIRS"] = home_ / "system";
    const std::string url = "halvorngantrel://bm90IGpzb24=";
    gantrel::test::Process agent(copy, {url}, env);
    ASSERT_EQ(agent.wait(20s), 0) << agent.standardError();
    const auto records = journal();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["kind"], "launch");
    EXPECT_EQ(records[0]["path"], "/opt/orvane/bin/orvane-gantrel");
    EXPECT_EQ(records[0]["arguments"], nlohmann::json({url}));
    EXPECT_EQ(log().find("cannot be parsed"), std::string::npos) << "the copy handles it";
}

// Binding to loopback with port 0 lets the kernel choose a free port, which getsockname then reads
// back.
TEST_F(Startup, HeadlessAgentBusyWithARequestTakesTheNextStartsUrlAndEndsAfterIt) {
    // An appliance that accepts the connection and never answers keeps the first
    // agent's request in progress until the test lets go of it.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int port = ntohs(address.sin_port);

    gantrel::test::writeFile(home_ / "answers.json",
                             R"({"alerts": {"Connect to the appliance 127.0.0.1?": "Allow"}})");
    const std::string busy = gantrel::test::agentURL({{"action", 22},
                                                      {"host", "127.0.0.1"},
                                                      {"port", std::to_string(port)},
                                                      {"extendid", "e"},
                                                      {"helperversion", "0.0.1"}});
    gantrel::test::Process first(GANTREL_AGENT_BINARY, {busy}, environment("headless"));
    pollfd waiting{listener, POLLIN, 0};
    // Up to 20 s for the first agent to connect; the accepted connection is held open and never
    // answered, which keeps that request in progress.
    ASSERT_EQ(::poll(&waiting, 1, 20000), 1) << log();
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(connection, 0);

    gantrel::test::Process second(GANTREL_AGENT_BINARY, {"halvorngantrel://bm90IGpzb24="},
                                  environment("headless"));
    // The second start hands its URL to the busy agent and ends; the busy agent logs the parse
    // failure while its first request still runs.
    ASSERT_EQ(second.wait(20s), 0) << second.standardError();
    EXPECT_TRUE(waitForLog("The URL Scheme request cannot be parsed.", 10s)) << log();
    EXPECT_FALSE(first.wait(0ms)) << "its first request still runs";

    // The appliance goes away: the request ends, and with it the agent.
    ::close(connection);
    ::close(listener);
    EXPECT_EQ(first.wait(20s), 0) << log();
    const std::string text = log();
    // One header only: the second start, too, wrote no log of its own.
    EXPECT_EQ(text.find("Orvane Gantrel Log"), text.rfind("Orvane Gantrel Log")) << text;
}
