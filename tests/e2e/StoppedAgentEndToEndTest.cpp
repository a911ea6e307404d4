#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "agent/UpgradeTask.h"
#include "platform/TreeRemoval.h"
#include "tests/e2e/AgentRun.h"
#include "tests/support/Archives.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

using namespace gantrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using std::string;

namespace {

using Environment = std::map<string, std::optional<string>>;

// A user whose agent installs the EPC package (version 4.3.1 replacing an installed
// 4.3.0) and is stopped on the way; the next run must find the package whole and
// nothing else beside it.
class StoppedAgent : public ::testing::Test {
  protected:
    void SetUp() override {
        // The appliance is confirmed beforehand, so that no question (which only the
        // headless backend can answer) stands in the way.
        test::writeFile(
            home_ / "config/orvane-gantrel/appliances.json",
            nlohmann::json{{"appliances", {{"127.0.0.1", {{"confirmed", true}}}}}}.dump());
        installOldPackage();
        route("profiles", "/cgi-bin/sslvpnclient?getepcprofiles=portal",
              {{"body", "X-FK-sslvpnnac-allow: {}\r\nX-FK-sslvpnnac-deny: {}\r\n"}});
        test::makeArchive(files_ / "package.tgz",
                          {{{"name", "pkg/version"}, {"data", "VERSION=4.3.1\n"}},
                           {{"name", "pkg/slow"}, {"data", "unpacked last"}}});
        servePackage();
    }

    // Each case starts from the old package alone.
    void installOldPackage() {
        fs::remove_all(home_ / ".halvorn");
        for (const auto& [name, content] : oldPackage())
            test::writeFile(home_ / (".halvorn/EPC/" + name), content);
    }
    void route(const string& key, const string& path, const nlohmann::json& reply) {
        routes_[key] = {{"method", "GET"}, {"path", path}, {"reply", reply}};
        nlohmann::json table = nlohmann::json::array();
        for (const auto& [_, entry] : routes_) table.push_back(entry);
        appliance_.setRoutes(table);
    }
    void servePackage() {
        route("package", "/OPSWAT-OSX.tgz",
              {{"bodyBase64", base64Encode(test::readFile(files_ / "package.tgz"))}});
    }
    // A download that takes minutes.
    void serveSlowPackage() {
        route("package", "/OPSWAT-OSX.tgz", {{"generate", {{"size", 1 << 24}, {"rate", 20000}}}});
    }
    void serveVersion(const string& version) {
        route("version", "/cgi-bin/sslvpnclient?epcversionquery=qvv",
              {{"body", "OPSWAT_VERSION: " + version + ";\r\n"}});
    }

    // The agent with an EPC request (or another action's).
    std::unique_ptr<test::Process> startAgent(const Environment& extra = {}, int action = 50) {
        const nlohmann::json request = {{"action", action},
                                        {"host", "127.0.0.1"},
                                        {"port", appliance_.portText()},
                                        {"helperversion", "0.0.1"},
                                        {"extendid", "portal-extend-id"},
                                        {"technicianid", 7}};
        Environment environment = {{"SSL_CERT_FILE", appliance_.caFile()}};
        environment.insert(extra.begin(), extra.end());
        logStart_ = fs::exists(logPath()) ? test::readFile(logPath()).size() : 0;
        string program = GANTREL_AGENT_BINARY;
        std::vector<string> arguments{test::agentURL(request)};
        if (asAUser_ && ::geteuid() == 0) {
            // As a user is: a folder's mode stands in its way.
            arguments.insert(arguments.begin(),
                             {"--bounding-set=-dac_override,-dac_read_search", "--", program});
            program = "/usr/bin/setpriv";
        }
        return std::make_unique<test::Process>(program, arguments,
                                               test::agentEnvironment(home_, environment));
    }
    // The built agent with the stop point preloaded.
    std::unique_ptr<test::Process> startStoppingAgent(const string& point, int action = 50) {
        return startAgent({{"LD_PRELOAD", GANTREL_TEST_STOP_POINTS},
                           {"GANTREL_TEST_STOP", point},
                           // A sanitized agent takes a preloaded library after its runtime.
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}},
                          action);
    }
    // One whole run; answers what it logged.
    string runAgent(int action = 50) {
        auto agent = startAgent({}, action);
        EXPECT_EQ(agent->wait(60s), 0) << agent->standardError();
        return logSinceStart();
    }
    string logPath() const { return home_ / "state/OrvaneGantrel.log"; }
    string logSinceStart() const {
        return fs::exists(logPath()) ? test::readFile(logPath()).substr(logStart_) : "";
    }

    std::set<string> beside() const {
        std::set<string> names;
        for (const auto& entry : fs::directory_iterator(home_ / ".halvorn"))
            names.insert(entry.path().filename());
        return names;
    }
    // The one name beside the package that starts so, once there.
    bool appears(const string& start) const {
        return test::eventually(
            [&] {
                for (const string& name : beside())
                    if (name.rfind(start, 0) == 0) return true;
                return false;
            },
            20s);
    }
    std::map<string, string> package() const {
        std::map<string, string> found;
        if (!fs::exists(home_ / ".halvorn/EPC")) return found;
        for (const auto& entry : fs::recursive_directory_iterator(home_ / ".halvorn/EPC"))
            found[entry.path().lexically_relative(home_ / ".halvorn/EPC").string()] =
                test::readFile(entry.path());
        return found;
    }
    static std::map<string, string> oldPackage() {
        return {{"version", "VERSION=4.3.0\n"}, {"old-only", "old"}};
    }
    static std::map<string, string> newPackage() {
        return {{"version", "VERSION=4.3.1\n"}, {"slow", "unpacked last"}};
    }
    size_t downloads() const { return appliance_.requests("path", "/OPSWAT-OSX.tgz").size(); }

    test::FakeAppliance appliance_;
    test::TempDir home_;
    test::TempDir files_;
    std::map<string, nlohmann::json> routes_;
    size_t logStart_ = 0;
    bool asAUser_ = false;
};

// Stopped while the package arrives: a stop signal ends the agent as today (143) with
// its temporary file removed; after a kill, the next run removes it. Either way the next
// run installs the package whole and leaves nothing else.
TEST_F(StoppedAgent, DuringTheDownloadLeavesNothingForGood) {
    struct Case {
        int signal;
        Environment backend;
        bool leftUntilNextRun;
    };
    const Case cases[] = {
        {SIGTERM, {}, false},
        {SIGINT, {}, false},
        {SIGKILL, {}, true},
        // The Qt application loop ends the same way.
        {SIGHUP, {{"ORVANE_GANTREL_PLATFORM", "desktop"}, {"QT_QPA_PLATFORM", "offscreen"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::strsignal(c.signal));
        serveSlowPackage();
        auto agent = startAgent(c.backend);
        ASSERT_TRUE(appears("OPSWAT-OSX.tgz.")) << logSinceStart();
        ::kill(agent->pid(), c.signal);
        EXPECT_EQ(agent->wait(20s), 128 + c.signal) << logSinceStart();
        const string stopped = logSinceStart();
        EXPECT_EQ(stopped.find("running headless"), string::npos) << stopped;
        EXPECT_EQ(package(), oldPackage());
        if (c.leftUntilNextRun) {
            EXPECT_EQ(beside().size(), 2u) << stopped;
        } else {
            EXPECT_EQ(beside(), std::set<string>{"EPC"}) << stopped;
            EXPECT_NE(stopped.find("The agent ends on signal " + std::to_string(c.signal)),
                      string::npos)
                << stopped;
        }

        servePackage();
        const string log = runAgent();
        EXPECT_EQ(package(), newPackage()) << log;
        EXPECT_EQ(beside(), std::set<string>{"EPC"}) << log;
        if (c.leftUntilNextRun) {
            EXPECT_NE(log.find("by a stopped agent and removed: 0 unpack folder(s), 1 file(s)."),
                      string::npos)
                << log;
        }
        installOldPackage();
    }
}

// Stopped by a signal while tar unpacks: tar is stopped too, and the archive and the
// unpack folder go with the agent.
TEST_F(StoppedAgent, ByASignalDuringTheUnpackingStopsTarAndLeavesNothing) {
    auto agent = startStoppingAgent("slow-unpack");
    ASSERT_TRUE(appears(".orvane-gantrel-unpack-")) << logSinceStart();
    // The unpacking has reached its slow member: tar runs.
    ASSERT_TRUE(test::eventually([&] {
        for (const auto& entry : fs::directory_iterator(home_ / ".halvorn"))
            if (entry.path().filename().string().rfind(".orvane-gantrel-unpack-", 0) == 0 &&
                fs::exists(entry.path() / "unpacked/version"))
                return true;
        return false;
    }));
    const auto tarRuns = [&] {
        for (const auto& process : fs::directory_iterator("/proc")) {
            const string command = test::readFile(process.path() / "cmdline");
            if (command.rfind("/usr/bin/tar", 0) == 0 && command.find(home_.path()) != string::npos)
                return true;
        }
        return false;
    };
    ASSERT_TRUE(tarRuns());
    ::kill(agent->pid(), SIGTERM);
    EXPECT_EQ(agent->wait(20s), 143) << logSinceStart();
    EXPECT_FALSE(tarRuns());
    EXPECT_EQ(beside(), std::set<string>{"EPC"}) << logSinceStart();
    EXPECT_EQ(package(), oldPackage());
}

// Killed at each point of the swap: the next run finishes or puts back what the killed
// one left, before it reads the installed version, even with nothing to download.
TEST_F(StoppedAgent, KilledAroundTheSwapIsPutRightByTheNextRun) {
    struct Case {
        const char* point;
        std::map<string, string> killedWith;  // the package right after the kill
        std::map<string, string> thenWith;    // after the next run
        string servedThen;                    // the version the appliance then offers
    };
    const Case cases[] = {
        // The unpacking is over; the archive and the unpacked package are left.
        {"before-exchange", oldPackage(), newPackage(), "4.3.1"},
        // The package is in place; the old one is left beside it.
        {"after-exchange", newPackage(), newPackage(), "4.3.1"},
        // No exchange on this file system: between the renames the package is missing,
        // and its old copy comes back though the appliance has nothing newer.
        {"between-renames", {}, oldPackage(), "4.3.0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.point);
        serveVersion("4.3.1");
        auto agent = startStoppingAgent(c.point);
        EXPECT_EQ(agent->wait(60s), 128 + SIGKILL) << logSinceStart();
        EXPECT_EQ(package(), c.killedWith);
        EXPECT_GT(beside().size(), 1u);

        serveVersion(c.servedThen);
        const size_t before = downloads();
        const string log = runAgent();
        EXPECT_EQ(package(), c.thenWith) << log;
        EXPECT_EQ(beside(), std::set<string>{"EPC"}) << log;
        EXPECT_EQ(downloads() - before,
                  c.thenWith == newPackage() && c.killedWith != newPackage() ? 1u : 0u)
            << log;

        installOldPackage();
    }
}

// What a running agent holds is not a stopped agent's: another agent of the user (one
// that runs on its own) leaves its download alone.
TEST_F(StoppedAgent, ADownloadHeldByARunningAgentIsLeftAlone) {
    serveSlowPackage();
    auto first = startAgent({{"XDG_RUNTIME_DIR", home_ / "run-first"}});
    ASSERT_TRUE(appears("OPSWAT-OSX.tgz.")) << logSinceStart();
    const std::set<string> downloading = beside();

    serveVersion("4.3.0");
    auto second = startAgent({{"XDG_RUNTIME_DIR", home_ / "run-second"}});
    EXPECT_EQ(second->wait(60s), 0);
    EXPECT_EQ(beside(), downloading) << logSinceStart();

    ::kill(first->pid(), SIGTERM);
    EXPECT_EQ(first->wait(20s), 143);
    EXPECT_EQ(beside(), std::set<string>{"EPC"});
}

// The remote-support client's folder in Downloads is replaced the same way: killed
// between the renames, its old copy is back before the next request downloads, and stays
// when that download fails.
TEST_F(StoppedAgent, AClientKilledBetweenTheRenamesIsPutBackInDownloads) {
    const string downloads = home_ / "Downloads";
    test::writeFile(downloads + "/SecureTandrel/SecureTandrel", "#!/bin/sh\necho old\n");
    test::writeFile(downloads + "/notes.txt", "the user's");
    test::makeArchive(files_ / "client.tgz", {{{"name", "SecureTandrel/SecureTandrel"},
                                               {"data", "#!/bin/sh\necho new\n"},
                                               {"mode", 0755}}});
    route("client", "/KQCMac.tgz",
          {{"bodyBase64", base64Encode(test::readFile(files_ / "client.tgz"))}});
    auto agent = startStoppingAgent("between-renames", 28);
    EXPECT_EQ(agent->wait(60s), 128 + SIGKILL) << logSinceStart();
    EXPECT_FALSE(fs::exists(downloads + "/SecureTandrel"));

    route("client", "/KQCMac.tgz", {{"status", 404}, {"body", "gone"}});
    const string log = runAgent(28);
    std::set<string> names;
    for (const auto& entry : fs::directory_iterator(downloads))
        names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<string>{"KQMac.tgz", "SecureTandrel", "notes.txt"})) << log;
    EXPECT_EQ(test::readFile(downloads + "/SecureTandrel/SecureTandrel"), "#!/bin/sh\necho old\n");
}

// A package whose folders cannot be written (0555) or read (000), as an appliance may send
// one: replaced, or refused, it leaves no unpack folder behind, and no run counts as
// removed what is still there.
TEST_F(StoppedAgent, APackageWithLockedFoldersLeavesNothingBehind) {
    asAUser_ = true;
    // Each folder's mode after its file: tar that runs as root (without the powers of
    // root) sets a folder's mode as it meets it.
    const auto package = [&](const string& version, const string& folder, int mode) {
        test::makeArchive(files_ / "package.tgz",
                          {{{"name", "pkg/" + folder + "/file"}, {"data", "x"}},
                           {{"name", "pkg/" + folder}, {"type", "dir"}, {"mode", mode}},
                           {{"name", "pkg/version"}, {"data", "VERSION=" + version + "\n"}}});
        servePackage();
        serveVersion(version);
    };
    const auto installed = [&] { return test::readFile(home_ / ".halvorn/EPC/version"); };
    const auto nothingLeft = [](const string& log) {
        EXPECT_EQ(log.find("by a stopped agent and removed"), string::npos) << log;
        EXPECT_EQ(log.find("could not be removed"), string::npos) << log;
    };
    // Installed over the old package, then replaced by the next: the old copy goes.
    for (const string version : {"4.3.1", "4.3.2"}) {
        SCOPED_TRACE(version);
        package(version, "locked", 0555);
        const string log = runAgent();
        EXPECT_EQ(installed(), "VERSION=" + version + "\n") << log;
        EXPECT_EQ(beside(), std::set<string>{"EPC"}) << log;
        nothingLeft(log);
    }
    // A folder that cannot be read is refused, and named.
    package("4.3.3", "sealed", 0);
    string log = runAgent();
    EXPECT_EQ(installed(), "VERSION=4.3.2\n") << log;
    EXPECT_EQ(beside(), std::set<string>{"EPC"}) << log;
    EXPECT_NE(log.find("/unpacked/sealed cannot be read."), string::npos) << log;
    nothingLeft(log);

    // A remote-support client refused: no program in it, or a folder that cannot be read.
    const string downloads = home_ / "Downloads";
    for (const auto& [folder, mode] : {std::pair<string, int>{"locked", 0555}, {"sealed", 0}}) {
        SCOPED_TRACE(folder);
        test::makeArchive(files_ / "client.tgz",
                          {{{"name", "SecureTandrel/" + folder + "/file"}, {"data", "x"}},
                           {{"name", "SecureTandrel/" + folder}, {"type", "dir"}, {"mode", mode}}});
        route("client", "/KQCMac.tgz",
              {{"bodyBase64", base64Encode(test::readFile(files_ / "client.tgz"))}});
        log = runAgent(28);
        std::set<string> names;
        for (const auto& entry : fs::directory_iterator(downloads))
            names.insert(entry.path().filename());
        EXPECT_EQ(names, std::set<string>{"KQMac.tgz"}) << log;
        nothingLeft(log);
    }
    // What a user could not remove with remove_all goes before the test folder does.
    platform::removeTree(home_ / ".halvorn");
}

// An agent that ends for its upgrade with a request still running ends as on a stop
// signal: what that request staged goes with it, not only at the next request.
TEST_F(StoppedAgent, EndingForAnUpgradeRemovesWhatARunningRequestStaged) {
    serveSlowPackage();
    test::writeFile(home_ / "answers.json", nlohmann::json{{"alerts", {{"Alert", "YES"}}}}.dump());
    const Environment shared = {{"XDG_RUNTIME_DIR", home_ / "run"},
                                {"ORVANE_GANTREL_ANSWERS", home_ / "answers.json"},
                                {"SSL_CERT_FILE", appliance_.caFile()}};
    auto agent = startAgent(shared);
    ASSERT_TRUE(appears("OPSWAT-OSX.tgz.")) << logSinceStart();

    const int major = *UpgradeTask::versionWeight(UpgradeTask::appVersion()) / 65536;
    const nlohmann::json upgrade = {{"action", 4242},
                                    {"host", "127.0.0.1"},
                                    {"port", appliance_.portText()},
                                    {"helperversion", std::to_string(major + 1) + ".0.0"}};
    test::Process handOver(GANTREL_AGENT_BINARY, std::vector<string>{test::agentURL(upgrade)},
                           test::agentEnvironment(home_, shared));
    EXPECT_EQ(handOver.wait(30s), 0);
    EXPECT_EQ(agent->wait(30s), 0) << logSinceStart();
    const string log = logSinceStart();
    ASSERT_NE(log.find("request(s) in progress end with it"), string::npos) << log;
    EXPECT_EQ(beside(), std::set<string>{"EPC"}) << log;
    EXPECT_EQ(package(), oldPackage());
}

}  // namespace
