#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/upgrade-helper/PackageInstall.h"
#include "agent/upgrade-helper/UpgradeHelper.h"
#include "platform/Timing.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
using std::string;
using namespace std::chrono_literals;

const string kHelperProgram = string(GANTREL_BUILD_DIR) + "/libexec/orvane-gantrel/UpgradeHelper";

void makeExecutable(const string& path, const string& content) {
    test::writeFile(path, content);
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// An install tree whose "agent" is a shell under the agent's name, so that it can start
// the helper as the agent does and then end; and packages with a stub agent that
// records how it was started.
class HelperRun : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(install_ + "/share/orvane-gantrel");
        fs::create_directories(install_ + "/bin");
        fs::copy_file("/bin/sh", agent_);
        fs::permissions(agent_, fs::perms::owner_all);
        test::writeFile(install_ + "/share/orvane-gantrel/OLD", "old");
        // The old agent (a shell) started again with the request's URL reads it as a
        // script path from its working folder: this script records that start.
        const string url = "halvorngantrel://" + urlEncode(requestText_);
        test::writeFile(work_ + "/" + url, "printf '%s\\n' \"$0\" > '" + oldStarted_ +
                                               ".part'\n"
                                               "mv '" +
                                               oldStarted_ + ".part' '" + oldStarted_ + "'\n");
    }
    // The build tree's layout: the agent at the top, beside share/.
    void useBuildTreeLayout() {
        fs::remove_all(install_ + "/bin");
        agent_ = install_ + "/orvane-gantrel";
        fs::copy_file("/bin/sh", agent_);
        fs::permissions(agent_, fs::perms::owner_all);
    }
    // Names in the tree's top that an upgrade must not leave behind.
    std::vector<string> leftovers() const {
        std::vector<string> found;
        for (const auto& entry : fs::directory_iterator(install_))
            if (entry.path().filename().string().rfind(".orvane-gantrel", 0) == 0)
                found.push_back(entry.path().filename());
        return found;
    }

    // A package holding the install tree below one top folder, made by tar.
    string package(const std::function<void(const string& top)>& fill) {
        const string stage = dir_ / "stage";
        fs::remove_all(stage);
        fill(stage + "/OrvaneGantrel");
        const string path = dir_ / "OrvaneGantrel.tgz";
        test::Process tar("/usr/bin/tar", {"-czf", path, "-C", stage, "OrvaneGantrel"});
        EXPECT_EQ(tar.wait(30s), 0) << tar.standardError();
        return path;
    }
    string goodPackage() {
        return package([&](const string& top) {
            makeExecutable(top + "/bin/orvane-gantrel",
                           "#!/bin/sh\n"
                           "echo new-agent-output; echo new-agent-error >&2\n"
                           "[ -e '" +
                               ended_ +
                               "' ] && ended=yes || ended=no\n"
                               "printf '%s\\n%s\\n%s\\n%s\\n%s\\n' \"$0\" \"$#\" \"$1\" "
                               "\"$ended\" \"${PACKAGE_PATH-unset}\" > '" +
                               started_ +
                               ".part'\n"
                               "mv '" +
                               started_ + ".part' '" + started_ + "'\n");
            test::writeFile(top + "/share/orvane-gantrel/NEW", "new");
        });
    }

    // The "agent" starts the helper as the agent does, lingers long enough for a slow
    // (sanitized, loaded) helper to find it as its parent, marks that it ended and ends.
    std::unique_ptr<test::Process> startFromAgent(const string& packagePath) {
        return std::make_unique<test::Process>(
            agent_,
            std::vector<string>{"-c", "cd \"$WORK\" && \"$0\" \"$@\" & sleep 2; : > \"$ENDED\"",
                                kHelperProgram, "UpgradeRequest", requestText_},
            std::map<string, std::optional<string>>{{"PACKAGE_PATH", packagePath},
                                                    {"ENDED", ended_},
                                                    {"WORK", work_},
                                                    {"XDG_STATE_HOME", dir_ / "state"}});
    }
    // The agent's log file, where the helper's lines go once the agent has ended.
    string log() const { return test::readFile(dir_ / "state/OrvaneGantrel.log"); }

    test::TempDir dir_;
    const string install_ = dir_ / "install";
    string agent_ = install_ + "/bin/orvane-gantrel";
    const string ended_ = dir_ / "agent-ended";
    const string started_ = dir_ / "started";
    const string oldStarted_ = dir_ / "old-agent-started";
    const string work_ = dir_ / "work";
    const string requestText_ =
        base64Encode(R"({"action": 40, "host": "vpn.example", "helperversion": "9.0.0"})");
};

TEST_F(HelperRun, WaitsForTheAgentInstallsThePackageAndStartsTheNewAgent) {
    auto agent = startFromAgent(goodPackage());
    ASSERT_EQ(agent->wait(10s), 0);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(started_); }, 20s))
        << agent->standardError();

    // The installed agent, with one argument, the request's URL; started after the old
    // agent ended; the package's path stays with the helper.
    EXPECT_EQ(test::readLines(started_),
              (std::vector<string>{agent_, "1", "halvorngantrel://" + urlEncode(requestText_),
                                   "yes", "unset"}));
    // The package is merged over the install; no private folder is left.
    EXPECT_EQ(test::readFile(install_ + "/share/orvane-gantrel/NEW"), "new");
    EXPECT_EQ(test::readFile(install_ + "/share/orvane-gantrel/OLD"), "old");
    EXPECT_EQ(leftovers(), std::vector<string>{});
    // The helper's lines follow in the agent's log, the new agent's outputs do not.
    const string text = log();
    EXPECT_NE(text.find("The upgrade helper waits for the agent"), string::npos) << text;
    EXPECT_LT(text.find("The upgrade helper waits for the agent"),
              text.find("The upgrade is installed in " + install_))
        << text;
    EXPECT_EQ(text.find("new-agent-"), string::npos) << text;
    EXPECT_EQ(text.find(requestText_), string::npos) << "the request is never logged";
    EXPECT_FALSE(fs::exists(oldStarted_));
}

TEST_F(HelperRun, InTheBuildTreeTheNewAgentTakesTheOldOnesPlace) {
    useBuildTreeLayout();
    auto agent = startFromAgent(goodPackage());
    ASSERT_EQ(agent->wait(10s), 0);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(started_); }, 20s))
        << agent->standardError();

    // The package's bin/orvane-gantrel is now the agent at the top, and it is the one
    // started: not the old one again, which would only ask to upgrade once more.
    EXPECT_EQ(test::readLines(started_)[0], install_ + "/orvane-gantrel");
    EXPECT_EQ(test::readFile(agent_).rfind("#!/bin/sh", 0), 0u);
    EXPECT_FALSE(fs::exists(install_ + "/bin"));
    EXPECT_EQ(test::readFile(install_ + "/share/orvane-gantrel/NEW"), "new");
    EXPECT_EQ(leftovers(), std::vector<string>{});
    EXPECT_FALSE(fs::exists(oldStarted_));
}

TEST_F(HelperRun, APackageThatCannotBeInstalledLeavesTheTreeAndTheOldAgentTakesTheRequest) {
    test::writeFile(install_ + "/libexec/orvane-gantrel/UpgradeHelper", "old helper");
    const auto before = test::readFile(agent_);
    struct Case {
        const char* what;
        std::function<void(const string& top)> fill;
        const char* logLine;
    };
    const Case cases[] = {
        {"a link that leads outside",
         [&](const string& top) {
             makeExecutable(top + "/bin/orvane-gantrel", "#!/bin/sh\ntouch '" + started_ + "'\n");
             fs::create_directories(top + "/lib");
             fs::create_directory_symlink("/etc", top + "/lib/orvane-gantrel");
         },
         "could not be installed"},
        {"no agent program",
         [&](const string& top) { test::writeFile(top + "/share/orvane-gantrel/NEW", "new"); },
         "holds no agent program"},
        // Found out only after the agent and the helper were replaced: both come back.
        {"a file where the tree has a folder",
         [&](const string& top) {
             makeExecutable(top + "/bin/orvane-gantrel", "#!/bin/sh\ntouch '" + started_ + "'\n");
             test::writeFile(top + "/libexec/orvane-gantrel/UpgradeHelper", "new helper");
             test::writeFile(top + "/share/orvane-gantrel", "not a folder");
         },
         "every change is undone"},
    };
    for (const Case& c : cases) {
        auto agent = startFromAgent(package(c.fill));
        ASSERT_EQ(agent->wait(10s), 0) << c.what;
        ASSERT_TRUE(test::eventually([&] { return fs::exists(oldStarted_); }, 20s))
            << c.what << "\n"
            << agent->standardError();
        EXPECT_EQ(test::readLines(oldStarted_),
                  std::vector<string>{"halvorngantrel://" + urlEncode(requestText_)})
            << c.what << ": the old agent takes the request";
        EXPECT_NE(log().find(c.logLine), string::npos) << c.what << "\n" << log();
        EXPECT_FALSE(fs::exists(started_)) << c.what;
        EXPECT_EQ(test::readFile(agent_), before) << c.what;
        EXPECT_EQ(test::readFile(install_ + "/libexec/orvane-gantrel/UpgradeHelper"), "old helper")
            << c.what;
        EXPECT_EQ(test::readFile(install_ + "/share/orvane-gantrel/OLD"), "old") << c.what;
        EXPECT_FALSE(fs::exists(install_ + "/share/orvane-gantrel/NEW")) << c.what;
        EXPECT_FALSE(fs::exists(fs::symlink_status(install_ + "/lib/orvane-gantrel"))) << c.what;
        EXPECT_EQ(leftovers(), std::vector<string>{}) << c.what;
        fs::remove(oldStarted_);
        fs::remove(ended_);
        fs::remove(dir_ / "state/OrvaneGantrel.log");
    }
}

TEST(PackageInstall, BinGoesToTheTopOnlyInTheBuildTreesLayout) {
    struct Case {
        const char* relative;
        bool programsAtTop;
        const char* place;
    };
    const Case cases[] = {
        {"bin/orvane-gantrel", false, "bin/orvane-gantrel"},
        {"bin/orvane-gantrel", true, "orvane-gantrel"},
        {"bin", true, ""},
        {"share/orvane-gantrel/proxy.json", true, "share/orvane-gantrel/proxy.json"},
        {"binary/x", true, "binary/x"},
        {"libexec/orvane-gantrel/bin/x", true, "libexec/orvane-gantrel/bin/x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PackageInstall::placeInTree(c.relative, c.programsAtTop), fs::path(c.place))
            << c.relative;
}

TEST(UpgradeHelper, TakesExactlyTheAgentsHandover) {
    test::TempDir dir;
    const string packagePath = dir / "OrvaneGantrel.tgz";
    test::writeFile(packagePath, "package");
    const string request = base64Encode(R"({"extendid": "secret"})");
    struct Case {
        const char* what;
        std::vector<string> arguments;
        std::optional<string> package;
        bool taken;
    };
    const Case cases[] = {
        {"the agent's handover", {"UpgradeRequest", request}, packagePath, true},
        {"no arguments", {}, packagePath, false},
        {"another first argument", {"Upgrade", request}, packagePath, false},
        {"a further argument", {"UpgradeRequest", request, "x"}, packagePath, false},
        {"not Base64", {"UpgradeRequest", "%%%"}, packagePath, false},
        {"not an object", {"UpgradeRequest", base64Encode("[1]")}, packagePath, false},
        {"no PACKAGE_PATH", {"UpgradeRequest", request}, std::nullopt, false},
        {"a relative package path", {"UpgradeRequest", request}, "OrvaneGantrel.tgz", false},
        {"no package file", {"UpgradeRequest", request}, dir / "missing.tgz", false},
        {"a folder as package", {"UpgradeRequest", request}, dir.path(), false},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        const auto taken =
            UpgradeHelper::handover(c.arguments, c.package ? c.package->c_str() : nullptr);
        EXPECT_EQ(taken.has_value(), c.taken) << c.what;
        if (taken) {
            EXPECT_EQ(taken->requestText, request);
            EXPECT_EQ(taken->packagePath, packagePath);
        }
        EXPECT_FALSE(log.contains("secret")) << c.what;
    }
}

TEST(UpgradeHelper, StartedByAnotherProgramItChangesNothing) {
    test::TempDir dir;
    test::writeFile(dir / "OrvaneGantrel.tgz", "package");
    test::Process helper(kHelperProgram, {"UpgradeRequest", base64Encode("{}")},
                         {{"PACKAGE_PATH", dir / "OrvaneGantrel.tgz"}});
    EXPECT_EQ(helper.wait(10s), 2);
    EXPECT_NE(helper.standardError().find("was not started by the agent"), string::npos)
        << helper.standardError();
}

TEST(UpgradeHelper, WaitForTheAgentIsBounded) {
    namespace timing = platform::timing;
    timing::set(timing::Wait::UpgradeAgentEnd, 200ms);
    timing::set(timing::Wait::UpgradeAgentPoll, 10ms);
    const auto start = std::chrono::steady_clock::now();
    // This test's own parent outlives it.
    EXPECT_FALSE(UpgradeHelper::waitForParentToEnd(::getppid()));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
    // A process that is not the parent (any more) does not hold the helper.
    EXPECT_TRUE(UpgradeHelper::waitForParentToEnd(::getpid()));
    timing::set(timing::Wait::UpgradeAgentEnd, 60000ms);
    timing::set(timing::Wait::UpgradeAgentPoll, 100ms);
}

}  // namespace
}  // namespace gantrel
