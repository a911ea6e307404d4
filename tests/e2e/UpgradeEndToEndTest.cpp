#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/UpgradeTask.h"
#include "tests/e2e/AgentRun.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/HeldRoute.h"
#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

using namespace gantrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The built agent against the fake appliance, for a user who has confirmed that
// appliance before and whose system trusts the appliance's CA.
class UpgradeEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        test::writeFile(
            home_ / "config/orvane-gantrel/appliances.json",
            nlohmann::json{{"appliances", {{"127.0.0.1", {{"confirmed", true}}}}}}.dump());
    }

    std::optional<int> runAgent(const nlohmann::json& request, const nlohmann::json& answers) {
        test::writeFile(home_ / "answers.json", answers.dump());
        test::Process agent(
            GANTREL_AGENT_BINARY, {test::agentURL(request)},
            test::agentEnvironment(home_, {{"ORVANE_GANTREL_ANSWERS", home_ / "answers.json"},
                                           {"SSL_CERT_FILE", appliance_.caFile()}}));
        return agent.wait(30s);
    }
    std::vector<nlohmann::json> journal(const std::string& kind) const {
        return test::journalRecords(home_ / "journal.jsonl", kind);
    }
    nlohmann::json request() const {
        const int major = *UpgradeTask::versionWeight(UpgradeTask::appVersion()) / 65536;
        return {{"action", 4242},
                {"host", "127.0.0.1"},
                {"port", appliance_.portText()},
                {"helperversion", std::to_string(major + 1) + ".0.0"}};
    }

    test::TempDir home_;
    test::FakeAppliance appliance_;
};

TEST_F(UpgradeEndToEnd, NewerHelperVersionAnsweredYesStartsTheHelperAndTheAgentEnds) {
    const std::string folder = home_ / "data/orvane-gantrel";
    // A download a killed agent left there.
    test::writeFile(folder + "/OrvaneGantrel.tgz.orvane-gantrel-Ab12Cd", "half a package");
    std::filesystem::permissions(
        folder + "/OrvaneGantrel.tgz.orvane-gantrel-Ab12Cd",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(runAgent(request(), {{"alerts", {{"Alert", "YES"}}}}), 0);

    const auto launches = journal("launch");
    ASSERT_EQ(launches.size(), 1u) << test::readFile(home_ / "state/OrvaneGantrel.log");
    EXPECT_EQ(launches[0]["path"], folder + "/UpgradeHelper");
    ASSERT_EQ(launches[0]["arguments"].size(), 2u);
    EXPECT_EQ(launches[0]["arguments"][0], "UpgradeRequest");
    // The request as the agent parsed it, pretty-printed.
    EXPECT_EQ(parseJSON(*base64Decode(launches[0]["arguments"][1].get<std::string>())), request());
    EXPECT_EQ(launches[0]["environment"],
              nlohmann::json({{"PACKAGE_PATH", folder + "/OrvaneGantrel.tgz"}}));

    // The helper copy is the install's helper; the package is the appliance's archive.
    EXPECT_EQ(
        test::readFile(folder + "/UpgradeHelper"),
        test::readFile(std::string(GANTREL_BUILD_DIR) + "/libexec/orvane-gantrel/UpgradeHelper"));
    test::Process listing("/usr/bin/tar", {"-tzf", folder + "/OrvaneGantrel.tgz"});
    ASSERT_EQ(listing.wait(30s), 0) << listing.standardError();
    EXPECT_EQ(listing.standardOutput(), "OrvaneGantrel/README\nOrvaneGantrel/bin/run\n");
    const auto seen = appliance_.requests();
    ASSERT_EQ(seen.size(), 1u) << "the action itself does not run";
    EXPECT_EQ(seen[0]["path"], "/OrvaneGantrel.tgz");
    const std::string log = test::readFile(home_ / "state/OrvaneGantrel.log");
    EXPECT_NE(log.find("\t" + urlEncode(folder + "/UpgradeHelper") + "\n"), std::string::npos)
        << log;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"OrvaneGantrel.tgz", "UpgradeHelper"})) << log;
}

// Request A is answered YES and its package download is held; request B, handed over to the
// running agent meanwhile, waits. When A's download then fails, B is asked as if it had come
// alone and, answered NO, runs its action. A stop signal meanwhile ends the agent, waiting
// request and all.
TEST_F(UpgradeEndToEnd, ARequestHandedOverWhileAnUpgradeIsPreparedWaitsForItsOutcome) {
    struct Case {
        const char* what;
        bool stop;  // a stop signal rather than the package's 404
        int exitStatus;
        std::vector<std::string> answers;
        std::vector<std::string> paths;  // the requests the appliance saw, in order
    };
    const Case cases[] = {
        // A's download, then B's own action: its session lookup and the device registration.
        {"the download fails",
         false,
         0,
         {"YES", "NO"},
         {"/OrvaneGantrel.tgz", "/cgi-bin/extendauthentication", "/cgi-bin/registerDevice"}},
        {"a stop signal", true, 128 + SIGTERM, {"YES"}, {"/OrvaneGantrel.tgz"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const test::TempDir home;
        test::writeFile(
            home / "config/orvane-gantrel/appliances.json",
            nlohmann::json{{"appliances", {{"127.0.0.1", {{"confirmed", true}}}}}}.dump());
        const test::HeldRoute heldPackage("GET", "/OrvaneGantrel.tgz");
        const test::FakeAppliance appliance({.modules = {heldPackage.module()}});
        test::writeFile(home / "answers.json",
                        nlohmann::json{{"alerts", {{"Alert", {"YES", "NO"}}}}}.dump());
        const auto environment =
            test::agentEnvironment(home, {{"XDG_RUNTIME_DIR", home / "run"},
                                          {"ORVANE_GANTREL_ANSWERS", home / "answers.json"},
                                          {"SSL_CERT_FILE", appliance.caFile()}});
        const auto requestWith = [&](const std::string& extendid) {
            nlohmann::json request = this->request();
            request["port"] = appliance.portText();
            request["action"] = 60;
            request["extendid"] = extendid;
            return test::agentURL(request);
        };
        const std::string logPath = home / "state/OrvaneGantrel.log";
        const auto log = [&] { return fs::exists(logPath) ? test::readFile(logPath) : ""; };

        test::Process agent(GANTREL_AGENT_BINARY, {requestWith("first")}, environment);
        ASSERT_EQ(appliance.waitForRequests(1, 20s).size(), 1u) << log();
        test::Process handOver(GANTREL_AGENT_BINARY, {requestWith("second")}, environment);
        EXPECT_EQ(handOver.wait(30s), 0);
        EXPECT_TRUE(test::eventually(
            [&] { return log().find("waits for its outcome") != std::string::npos; }, 20s))
            << log();
        if (c.stop)
            ::kill(agent.pid(), SIGTERM);
        else
            heldPackage.release({{"status", 404}});
        ASSERT_EQ(agent.wait(60s), c.exitStatus) << log();

        std::vector<std::string> answers;
        for (const auto& alert : test::journalRecords(home / "journal.jsonl", "alert"))
            answers.push_back(alert["answer"]);
        EXPECT_EQ(answers, c.answers) << log();
        EXPECT_TRUE(test::journalRecords(home / "journal.jsonl", "launch").empty());
        std::vector<std::string> paths;
        for (const auto& seen : appliance.requests()) paths.push_back(seen["path"]);
        EXPECT_EQ(paths, c.paths) << log();
        for (const auto& lookup : appliance.requests("path", "/cgi-bin/extendauthentication"))
            EXPECT_NE(lookup["body"].get<std::string>().find("extendid=second"), std::string::npos);
    }
}

TEST(StoppedUpgradeEndToEnd, AnInstallStoppedBetweenTwoMovesIsUndoneByTheNextStartOfTheAgent) {
    test::TempDir home;
    const std::string tree = home / "install";
    fs::create_directories(tree + "/bin");
    fs::copy_file("/bin/sh", tree + "/bin/orvane-gantrel");
    fs::permissions(tree + "/bin/orvane-gantrel", fs::perms::owner_all);
    test::writeFile(tree + "/share/orvane-gantrel/OLD", "old");
    // The package replaces the agent and that file and adds one: the agent moves first.
    const std::string top = home / "stage/OrvaneGantrel";
    fs::create_directories(top + "/bin");
    fs::copy_file("/bin/bash", top + "/bin/orvane-gantrel");
    test::writeFile(top + "/share/orvane-gantrel/NEW", "new");
    test::writeFile(top + "/share/orvane-gantrel/OLD", "replaced");
    test::Process tar("/usr/bin/tar",
                      {"-czf", home / "OrvaneGantrel.tgz", "-C", home / "stage", "OrvaneGantrel"});
    ASSERT_EQ(tar.wait(30s), 0) << tar.standardError();
    const auto before = test::installTreeFiles(tree);

    // A stand-in of the agent (a shell under its name) starts the helper as the agent does,
    // stopped (SIGKILL) right after its second move, and ends once the helper has found it.
    test::Process standIn(tree + "/bin/orvane-gantrel",
                          {"-c",
                           "\"$0\" \"$@\" 2> \"$HELPER_ERRORS\" &\n"
                           "echo $! > \"$HELPER_PID\"\n"
                           "while ! grep -q 'waits for the agent' \"$HELPER_ERRORS\"; do\n"
                           "  state=$(cut -d' ' -f3 /proc/$!/stat 2>/dev/null)\n"
                           "  if [ -z \"$state\" ] || [ \"$state\" = Z ]; then break; fi\n"
                           "  sleep 0.05\n"
                           "done\n",
                           std::string(GANTREL_BUILD_DIR) + "/libexec/orvane-gantrel/UpgradeHelper",
                           "UpgradeRequest", base64Encode("{}")},
                          {{"PACKAGE_PATH", home / "OrvaneGantrel.tgz"},
                           {"HELPER_ERRORS", home / "helper-errors"},
                           {"HELPER_PID", home / "helper-pid"},
                           {"XDG_STATE_HOME", home / "state"},
                           {"LD_PRELOAD", GANTREL_TEST_STOP_POINTS},
                           {"GANTREL_TEST_STOP", "upgrade-between-moves"},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
    ASSERT_EQ(standIn.wait(120s), 0);
    const std::string helper = "/proc/" + test::readLines(home / "helper-pid").at(0) + "/stat";
    ASSERT_TRUE(test::eventually(
        [&] {
            if (!fs::exists(helper)) return true;
            const std::string text = test::readFile(helper);
            return text.compare(text.rfind(')'), 3, ") Z") == 0;
        },
        120s));
    // Halfway: the new agent beside the old file.
    ASSERT_EQ(test::readFile(tree + "/bin/orvane-gantrel"), test::readFile("/bin/bash"));
    ASSERT_EQ(test::readFile(tree + "/share/orvane-gantrel/OLD"), "old");
    ASSERT_TRUE(fs::exists(tree + "/share/orvane-gantrel/NEW"));

    // The built agent started from that tree (under a name of its own, beside the stand-in)
    // puts the tree back before it takes the request; it then ends, as it runs from no
    // install it knows.
    fs::copy_file(GANTREL_AGENT_BINARY, tree + "/bin/next-agent");
    test::Process agent(tree + "/bin/next-agent", {test::agentURL({{"action", 40}})},
                        test::agentEnvironment(home, {{"XDG_DATA_DIRS", home / "none"}}));
    ASSERT_TRUE(agent.wait(60s).has_value());
    fs::remove(tree + "/bin/next-agent");
    EXPECT_EQ(test::installTreeFiles(tree), before);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(tree))
        if (entry.path().filename().string().rfind(".orvane-gantrel-", 0) == 0)
            left.insert(entry.path().filename());
    EXPECT_EQ(left, std::set<std::string>{});
    const std::string log = test::readFile(home / "state/OrvaneGantrel.log");
    EXPECT_NE(log.find("An upgrade of " + tree + " stopped halfway was undone"), std::string::npos)
        << log;
}

}  // namespace
