#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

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

// Waits (bounded) until the condition holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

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
                           "[ -e '" +
                               ended_ +
                               "' ] && ended=yes || ended=no\n"
                               "printf '%s\\n%s\\n%s\\n%s\\n' \"$#\" \"$1\" \"$ended\" "
                               "\"${PACKAGE_PATH-unset}\" > '" +
                               started_ +
                               ".part'\n"
                               "mv '" +
                               started_ + ".part' '" + started_ + "'\n");
            test::writeFile(top + "/share/orvane-gantrel/NEW", "new");
        });
    }

    // The "agent" starts the helper as the agent does, lingers a moment, marks that it
    // ended and ends.
    std::unique_ptr<test::Process> startFromAgent(const string& packagePath) {
        return std::make_unique<test::Process>(
            agent_,
            std::vector<string>{"-c", "\"$0\" \"$@\" & sleep 0.3; : > \"$ENDED\"", kHelperProgram,
                                "UpgradeRequest", requestText_},
            std::map<string, std::optional<string>>{{"PACKAGE_PATH", packagePath},
                                                    {"ENDED", ended_}});
    }

    test::TempDir dir_;
    const string install_ = dir_ / "install";
    const string agent_ = install_ + "/bin/orvane-gantrel";
    const string ended_ = dir_ / "agent-ended";
    const string started_ = dir_ / "started";
    const string requestText_ =
        base64Encode(R"({"action": 40, "host": "vpn.example", "helperversion": "9.0.0"})");
};

TEST_F(HelperRun, WaitsForTheAgentInstallsThePackageAndStartsTheNewAgent) {
    auto agent = startFromAgent(goodPackage());
    ASSERT_EQ(agent->wait(10s), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(started_); })) << agent->standardError();

    // One argument, the request's URL; started after the old agent ended; the package's
    // path stays with the helper.
    EXPECT_EQ(
        test::readLines(started_),
        (std::vector<string>{"1", "halvorngantrel://" + urlEncode(requestText_), "yes", "unset"}));
    // The package is merged over the install; no private unpacking folder is left.
    EXPECT_EQ(test::readFile(install_ + "/share/orvane-gantrel/NEW"), "new");
    EXPECT_EQ(test::readFile(install_ + "/share/orvane-gantrel/OLD"), "old");
    for (const auto& entry : fs::directory_iterator(install_))
        EXPECT_EQ(entry.path().filename().string().find(".orvane-gantrel-unpack"), string::npos);
    const string log = agent->standardError();
    EXPECT_NE(log.find("The upgrade helper waits for the agent"), string::npos) << log;
    EXPECT_NE(log.find("The upgrade is installed in " + install_), string::npos) << log;
    EXPECT_EQ(log.find(requestText_), string::npos) << "the request is never logged";
}

TEST_F(HelperRun, HostilePackageIsRefusedAndNothingIsStarted) {
    const string packagePath = package([&](const string& top) {
        makeExecutable(top + "/bin/orvane-gantrel", "#!/bin/sh\ntouch '" + started_ + "'\n");
        fs::create_directories(top + "/lib");
        fs::create_directory_symlink("/etc", top + "/lib/orvane-gantrel");
    });
    const auto before = fs::file_size(agent_);
    auto agent = startFromAgent(packagePath);
    ASSERT_EQ(agent->wait(10s), 0);
    ASSERT_TRUE(eventually([&] {
        return agent->standardError().find("could not be installed") != string::npos;
    })) << agent->standardError();
    EXPECT_FALSE(fs::exists(started_));
    EXPECT_EQ(fs::file_size(agent_), before) << "the old agent stays";
    EXPECT_FALSE(fs::exists(fs::symlink_status(install_ + "/lib/orvane-gantrel")));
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
