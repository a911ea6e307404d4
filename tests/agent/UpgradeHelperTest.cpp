#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "agent/upgrade-helper/InstallRecord.h"
#include "agent/upgrade-helper/InstallTreeLock.h"
#include "agent/upgrade-helper/PackageInstall.h"
#include "agent/upgrade-helper/UpgradeHelper.h"
#include "platform/Timing.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SavedWaits.h"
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

// The helper's environment that stops it at a point of its install (see StopPoints.cpp).
std::map<string, std::optional<string>> stopAt(const string& point) {
    return {{"LD_PRELOAD", GANTREL_TEST_STOP_POINTS},
            {"GANTREL_TEST_STOP", point},
            // A sanitized helper takes a preloaded library after its runtime.
            {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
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

    // The "agent" starts the helper as the agent does, waits until the helper has found
    // it as its parent (its line says it waits for the agent) or has ended, marks that it
    // ended and ends. `extra` is added to the helper's environment.
    std::unique_ptr<test::Process> startFromAgent(
        const string& packagePath, const std::map<string, std::optional<string>>& extra = {}) {
        fs::remove(helperErrors_);
        std::map<string, std::optional<string>> environment{{"PACKAGE_PATH", packagePath},
                                                            {"ENDED", ended_},
                                                            {"WORK", work_},
                                                            {"XDG_STATE_HOME", dir_ / "state"},
                                                            {"HELPER_ERRORS", helperErrors_},
                                                            {"HELPER_PID", helperPid_}};
        environment.insert(extra.begin(), extra.end());
        return std::make_unique<test::Process>(
            agent_,
            std::vector<string>{"-c",
                                "cd \"$WORK\" || exit 1\n"
                                "\"$0\" \"$@\" 2> \"$HELPER_ERRORS\" &\n"
                                "helper=$!\n"
                                "echo $helper > \"$HELPER_PID\"\n"
                                "while ! grep -q 'waits for the agent' \"$HELPER_ERRORS\"; do\n"
                                "  state=$(cut -d' ' -f3 /proc/$helper/stat 2>/dev/null)\n"
                                "  if [ -z \"$state\" ] || [ \"$state\" = Z ]; then break; fi\n"
                                "  sleep 0.05\n"
                                "done\n"
                                ": > \"$ENDED\"\n",
                                kHelperProgram, "UpgradeRequest", requestText_},
            environment);
    }
    // Whether the helper the last "agent" started has ended (the "agent" has ended).
    bool helperEnded() const {
        const auto lines = test::readLines(helperPid_);
        if (lines.empty()) return false;
        std::error_code error;
        const string stat = "/proc/" + lines[0] + "/stat";
        if (!fs::exists(stat, error)) return true;
        const string text = test::readFile(stat);
        const size_t end = text.rfind(')');
        return end != string::npos && text.compare(end, 3, ") Z") == 0;
    }
    // A package that replaces the agent (by another shell, that can start the helper as
    // well) and a shared file, and adds a file: the agent moves first, the new file next.
    string replacingPackage() {
        return package([&](const string& top) {
            fs::create_directories(top + "/bin");
            fs::copy_file("/bin/bash", top + "/bin/orvane-gantrel");
            fs::permissions(top + "/bin/orvane-gantrel", fs::perms::owner_all);
            test::writeFile(top + "/share/orvane-gantrel/NEW", "new");
            test::writeFile(top + "/share/orvane-gantrel/OLD", "replaced");
        });
    }
    // The agent's log file, where the helper's lines go once the agent has ended.
    string log() const { return test::readFile(dir_ / "state/OrvaneGantrel.log"); }

    test::TempDir dir_;
    string install_ = dir_ / "install";
    string agent_ = install_ + "/bin/orvane-gantrel";
    const string ended_ = dir_ / "agent-ended";
    const string started_ = dir_ / "started";
    const string oldStarted_ = dir_ / "old-agent-started";
    const string work_ = dir_ / "work";
    const string helperErrors_ = dir_ / "helper-errors";
    const string helperPid_ = dir_ / "helper-pid";
    const string requestText_ =
        base64Encode(R"({"action": 40, "host": "vpn.example", "helperversion": "9.0.0"})");
};

TEST_F(HelperRun, WaitsForTheAgentInstallsThePackageAndStartsTheNewAgent) {
    auto agent = startFromAgent(goodPackage());
    ASSERT_EQ(agent->wait(120s), 0);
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

// An agent installed under a folder whose name holds a line break and what would pass for
// a line of the log: the helper names the tree (read from the agent's process) escaped, on
// its own line.
class HelperRunInAnOddTree : public HelperRun {
  protected:
    HelperRunInAnOddTree() {
        install_ = dir_ / "in\n2026-01-01 00:00:00.000 OrvaneGantrel\tforged";
        agent_ = install_ + "/bin/orvane-gantrel";
    }
};

TEST_F(HelperRunInAnOddTree, NamesTheTreeEscapedInItsLines) {
    // A folder of the working folder's shape that is not the helper's, named as well.
    test::writeFile(install_ + "/.orvane-gantrel-upgrade-Us3r01/photo", "the user's");
    auto agent = startFromAgent(goodPackage());
    ASSERT_EQ(agent->wait(120s), 0);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(started_); }, 20s))
        << agent->standardError();
    const string text = log();
    const string shown = dir_ / "in\\x0A2026-01-01 00:00:00.000 OrvaneGantrel\\x09forged";
    EXPECT_NE(text.find("\t" + shown +
                        "/.orvane-gantrel-upgrade-Us3r01 is not marked as the upgrade helper's"),
              string::npos)
        << text;
    EXPECT_NE(text.find("\tThe upgrade is installed in " + shown + "; the new agent starts.\n"),
              string::npos)
        << text;
    EXPECT_EQ(text.find("\n2026-01-01 00:00:00.000 OrvaneGantrel\tforged"), string::npos) << text;
}

TEST_F(HelperRun, InTheBuildTreeTheNewAgentTakesTheOldOnesPlace) {
    useBuildTreeLayout();
    auto agent = startFromAgent(goodPackage());
    ASSERT_EQ(agent->wait(120s), 0);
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
        ASSERT_EQ(agent->wait(120s), 0) << c.what;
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

TEST_F(HelperRun, AnInstallStoppedBetweenTwoMovesIsUndoneByTheNextRunOfTheHelper) {
    const auto before = test::installTreeFiles(install_);
    auto agent = startFromAgent(replacingPackage(), stopAt("upgrade-between-moves"));
    ASSERT_EQ(agent->wait(120s), 0);
    ASSERT_TRUE(test::eventually([&] { return helperEnded(); }, 120s));
    // Killed halfway: the new agent beside the old shared file.
    ASSERT_EQ(test::readFile(agent_), test::readFile("/bin/bash"));
    ASSERT_EQ(test::readFile(install_ + "/share/orvane-gantrel/NEW"), "new");
    ASSERT_EQ(test::readFile(install_ + "/share/orvane-gantrel/OLD"), "old");
    ASSERT_EQ(leftovers().size(), 2u);

    // The next run, whose package is refused, puts the tree back before anything else;
    // the old agent then takes the request.
    agent = startFromAgent(package(
        [&](const string& top) { test::writeFile(top + "/share/orvane-gantrel/NEW", "new"); }));
    ASSERT_EQ(agent->wait(120s), 0);
    ASSERT_TRUE(test::eventually([&] { return fs::exists(oldStarted_); }, 120s)) << log();
    EXPECT_EQ(test::installTreeFiles(install_), before);
    EXPECT_EQ(leftovers(), std::vector<string>{});
    const string text = log();
    EXPECT_NE(text.find("An upgrade of " + install_ + " stopped halfway was undone"), string::npos)
        << text;
    EXPECT_NE(text.find("of a stopped upgrade was removed"), string::npos) << text;
}

TEST_F(HelperRun, AStopSignalDuringTheInstallEndsTheHelperWithTheTreeAsItWas) {
    const auto before = test::installTreeFiles(install_);
    auto agent = startFromAgent(replacingPackage(), stopAt("upgrade-term-between-moves"));
    ASSERT_EQ(agent->wait(120s), 0);
    ASSERT_TRUE(test::eventually([&] { return helperEnded(); }, 120s));
    EXPECT_EQ(test::installTreeFiles(install_), before);
    EXPECT_EQ(leftovers(), std::vector<string>{});
    const string text = log();
    EXPECT_NE(text.find("every change is undone"), string::npos) << text;
    EXPECT_NE(text.find("ends on signal 15; the tree is left as it was."), string::npos) << text;
    // Neither agent takes the request: the helper was told to end.
    EXPECT_FALSE(fs::exists(oldStarted_));
}

// A tree, and beside it (in a working folder of its own, on the same file system) an
// unpacked package that replaces three of the tree's files, one of them with a name that
// only an encoding keeps on one line, adds a file in two new folders and keeps one.
class InstallStop : public ::testing::Test {
  protected:
    void make() {
        fs::remove_all(tree_);
        test::writeFile(tree_ + "/bin/orvane-gantrel", "old agent");
        test::writeFile(tree_ + "/share/orvane-gantrel/OLD", "old");
        test::writeFile(tree_ + "/share/orvane-gantrel/KEPT", "kept");
        test::writeFile(tree_ + "/share/orvane-gantrel/" + kOddName, "old odd");
        test::writeFile(staged_ + "/bin/orvane-gantrel", "new agent");
        test::writeFile(staged_ + "/share/orvane-gantrel/OLD", "new");
        test::writeFile(staged_ + "/share/orvane-gantrel/" + kOddName, "new odd");
        test::writeFile(staged_ + "/lib/orvane-gantrel/new.so", "new library");
    }
    bool install() { return PackageInstall::install(staged_, tree_, false); }
    // Runs `work` in a child process that is killed (SIGKILL) right after the `stop`-th
    // change it makes to the disk; whether it was.
    static bool stoppedAt(size_t stop, const std::function<void()>& work) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            // What it logs is the parent's to check.
            ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), STDERR_FILENO);
            size_t changes = 0;
            PackageInstall::setChangeHookForTesting([&] {
                if (++changes == stop) ::kill(::getpid(), SIGKILL);
            });
            work();
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    }
    // How many changes a whole install makes.
    size_t changesOfAnInstall() {
        make();
        size_t changes = 0;
        PackageInstall::setChangeHookForTesting([&] { ++changes; });
        EXPECT_TRUE(install());
        PackageInstall::setChangeHookForTesting(nullptr);
        return changes;
    }
    size_t asideFolders() const {
        size_t found = 0;
        for (const auto& entry : fs::directory_iterator(tree_))
            found +=
                entry.path().filename().string().rfind(PackageInstall::kAsideFolderPrefix, 0) == 0;
        return found;
    }

    static constexpr const char* kOddName = "odd name\n%41 .. \x01";
    test::TempDir dir_;
    const string tree_ = dir_ / "tree";
    const string staged_ = tree_ + "/.orvane-gantrel-upgrade-Ab12Cd/package";
};

TEST_F(InstallStop, AnInstallStoppedAtAnyChangeIsUndoneOrFinishedByTheNextRecovery) {
    make();
    const auto oldTree = test::installTreeFiles(tree_);
    ASSERT_TRUE(install());
    const auto newTree = test::installTreeFiles(tree_);
    ASSERT_NE(oldTree, newTree);
    EXPECT_EQ(newTree.at("share/orvane-gantrel/KEPT"), "kept");
    size_t undone = 0;
    size_t finished = 0;
    for (size_t stop = 1;; ++stop) {
        make();
        if (!stoppedAt(stop, [&] { install(); })) break;
        ASSERT_LT(stop, 100u);
        {
            test::LogCapture log;
            PackageInstall::recover(tree_);
        }
        const auto after = test::installTreeFiles(tree_);
        EXPECT_TRUE(after == oldTree || after == newTree) << "stopped after change " << stop;
        ++(after == oldTree ? undone : finished);
        EXPECT_EQ(asideFolders(), 0u) << "stopped after change " << stop;
    }
    // Undone while any file was still to move; finished once the record said all were in
    // place (then the three replaced files go one by one).
    EXPECT_GE(undone, 12u);
    EXPECT_EQ(finished, 4u);
}

// Two helpers for one tree started together, each with the package unpacked in a working
// folder of its own: the first is held at each change of its turn in turn and killed there
// once the second has started, which then has its turn.
TEST_F(InstallStop, TwoHelpersForOneTreeTakeTurnsSoAStoppedOneIsNeverUndoneOverTheOther) {
    namespace timing = platform::timing;
    test::SavedWaits waits;
    timing::set(timing::Wait::UpgradeAgentPoll, 10ms);
    // Only a bound: the first is killed long before.
    timing::set(timing::Wait::UpgradeTreeTurn, 60s);
    make();
    ASSERT_TRUE(install());
    const auto newTree = test::installTreeFiles(tree_);
    const string secondStaged = tree_ + "/.orvane-gantrel-upgrade-Ef34Gh/package";
    const string secondLog = dir_ / "second.log";
    const auto turnOf = [&](const string& staged) {
        return UpgradeHelper::installInTurn(
            tree_, [&] { return PackageInstall::install(staged, tree_, false); });
    };
    for (size_t stop = 1;; ++stop) {
        ASSERT_LT(stop, 100u);
        make();
        fs::create_directories(secondStaged);
        fs::copy(staged_, secondStaged, fs::copy_options::recursive);
        int reached[2];
        ASSERT_EQ(::pipe2(reached, O_CLOEXEC), 0);
        const pid_t first = ::fork();
        if (first == 0) {
            ::dup2(::open("/dev/null", O_WRONLY | O_CLOEXEC), STDERR_FILENO);
            size_t changes = 0;
            PackageInstall::setChangeHookForTesting([&] {
                if (++changes != stop) return;
                const bool told = ::write(reached[1], "x", 1) == 1;
                while (told) ::pause();  // until killed
            });
            turnOf(staged_);
            ::_exit(0);
        }
        ::close(reached[1]);
        pollfd wait{reached[0], POLLIN, 0};
        char byte = 0;
        const bool held = ::poll(&wait, 1, 60000) == 1 && ::read(reached[0], &byte, 1) == 1;
        ::close(reached[0]);
        if (!held) {
            // The first turn ended before its `stop`-th change: every change was a stop.
            ::kill(first, SIGKILL);
            ::waitpid(first, nullptr, 0);
            break;
        }
        fs::remove(secondLog);
        const pid_t second = ::fork();
        if (second == 0) {
            ::dup2(::open(secondLog.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600), STDERR_FILENO);
            ::_exit(turnOf(secondStaged) == UpgradeHelper::Turn::Installed ? 0 : 1);
        }
        // The second waits its turn (or, without turns, installs meanwhile); then the first
        // is killed where it stands.
        int status = -1;
        EXPECT_TRUE(test::eventually(
            [&] {
                return ::waitpid(second, &status, WNOHANG) == second ||
                       test::readFile(secondLog).find("waits its turn") != string::npos;
            },
            60s))
            << "stop " << stop;
        ::kill(first, SIGKILL);
        ::waitpid(first, nullptr, 0);
        // Bound by the second's own wait for its turn.
        if (status == -1) ::waitpid(second, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "stop " << stop << "\n"
                                                                   << test::readFile(secondLog);
        EXPECT_EQ(asideFolders(), 0u)
            << "a record is left to undo over the second's install; stop " << stop;
        {
            test::LogCapture log;
            UpgradeHelper::recoverInstall(tree_);
        }
        EXPECT_EQ(test::installTreeFiles(tree_), newTree) << "stop " << stop;
    }
}

// A helper installs nothing while another upgrade holds the tree past its wait, nor over a
// stopped install that could not be put right; the agent's start-up leaves a held tree to
// its holder.
TEST_F(InstallStop, AHelperInstallsNothingOverAnotherUpgradeOrOneNotPutRight) {
    namespace timing = platform::timing;
    test::SavedWaits waits;
    timing::set(timing::Wait::UpgradeAgentPoll, 10ms);
    timing::set(timing::Wait::UpgradeTreeTurn, 300ms);
    const size_t changes = changesOfAnInstall();
    make();
    const auto oldTree = test::installTreeFiles(tree_);
    ASSERT_TRUE(stoppedAt(changes / 2, [&] { install(); }));
    const auto stoppedTree = test::installTreeFiles(tree_);
    ASSERT_EQ(stoppedTree.at("bin/orvane-gantrel"), "new agent");
    bool installed = false;
    const auto turn = [&] {
        return UpgradeHelper::installInTurn(tree_, [&] { return installed = true; });
    };
    {
        InstallTreeLock another;
        ASSERT_EQ(another.take(tree_, std::chrono::steady_clock::now()),
                  InstallTreeLock::Outcome::Taken);
        test::LogCapture log;
        UpgradeHelper::recoverInstall(tree_);
        EXPECT_EQ(turn(), UpgradeHelper::Turn::NoTurn);
        EXPECT_FALSE(installed);
        EXPECT_EQ(test::installTreeFiles(tree_), stoppedTree);
        EXPECT_EQ(asideFolders(), 1u);
        EXPECT_TRUE(log.contains("what stopped upgrades left there is left to it")) << log.text();
        EXPECT_TRUE(log.contains("this upgrade helper waits its turn")) << log.text();
        EXPECT_TRUE(
            log.contains("did not end within 300 ms; this upgrade helper ends without "
                         "touching the tree"))
            << log.text();
    }
    // The replaced agent cannot go back while a folder stands in its place.
    fs::remove(tree_ + "/bin/orvane-gantrel");
    test::writeFile(tree_ + "/bin/orvane-gantrel/in-the-way", "x");
    {
        test::LogCapture log;
        EXPECT_EQ(turn(), UpgradeHelper::Turn::NotPutRight);
        EXPECT_FALSE(installed);
        EXPECT_EQ(asideFolders(), 1u);
        EXPECT_TRUE(log.contains("is not all put right; nothing is installed over it"))
            << log.text();
    }
    fs::remove_all(tree_ + "/bin/orvane-gantrel");
    {
        test::LogCapture log;
        EXPECT_EQ(turn(), UpgradeHelper::Turn::Installed);
    }
    EXPECT_TRUE(installed);
    EXPECT_EQ(test::installTreeFiles(tree_), oldTree);
}

TEST_F(InstallStop, ARecoveryStoppedAtAnyChangeIsPutRightByTheNextOne) {
    const size_t changes = changesOfAnInstall();
    make();
    const auto oldTree = test::installTreeFiles(tree_);
    ASSERT_TRUE(install());
    const auto newTree = test::installTreeFiles(tree_);
    struct Case {
        const char* what;
        size_t installStop;
        const std::map<string, string>& tree;
    };
    // Halfway, and right after the record says that every file is in place.
    const Case cases[] = {{"undone", changes / 2, oldTree}, {"finished", changes - 3, newTree}};
    for (const Case& c : cases) {
        for (size_t stop = 1;; ++stop) {
            make();
            ASSERT_TRUE(stoppedAt(c.installStop, [&] { install(); })) << c.what;
            const bool stopped = stoppedAt(stop, [&] { PackageInstall::recover(tree_); });
            test::LogCapture log;
            PackageInstall::recover(tree_);
            EXPECT_EQ(test::installTreeFiles(tree_), c.tree)
                << c.what << ", recovery stopped at " << stop;
            EXPECT_EQ(asideFolders(), 0u) << c.what << ", recovery stopped at " << stop;
            if (!stopped) break;
            ASSERT_LT(stop, 100u);
        }
    }
}

TEST_F(InstallStop, FoldersNamedLikeTheUpgradesAreTouchedOnlyWithTheirOwnRecordOrMark) {
    make();
    const auto tagOf = [](const string& path) {
        struct stat info {};
        ::stat(path.c_str(), &info);
        return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    };
    const auto title = [&](const string& folder) {
        return "orvane-gantrel install record 1 " + tagOf(folder) + "\n";
    };
    const auto markOf = [&](const string& folder) {
        return "orvane-gantrel upgrade folder 1 " + tagOf(folder) + "\n";
    };
    struct Case {
        const char* what;
        const char* name;
        // The record's (or the mark's) text for the folder, given the line that says the
        // install placed a file of the tree; absent: none.
        std::function<std::optional<string>(const string& folder, const string& placed)> text;
        bool removed;
    };
    const Case cases[] = {
        {"the install's own record", ".orvane-gantrel-replaced-Own001",
         [&](const string& folder, const string& placed) { return title(folder) + placed; }, true},
        {"the install's own record, read after a reboot numbered the device anew",
         ".orvane-gantrel-replaced-Boot01",
         [&](const string& folder, const string& placed) {
             return test::withAnotherDevice(title(folder)) + placed;
         },
         true},
        {"no record", ".orvane-gantrel-replaced-None01",
         [&](const string&, const string&) { return std::nullopt; }, false},
        {"a record that names another folder (a copy)", ".orvane-gantrel-replaced-Copy01",
         [&](const string&, const string& placed) { return title(tree_) + placed; }, false},
        {"a path out of the tree", ".orvane-gantrel-replaced-Out001",
         [&](const string& folder, const string& placed) {
             return title(folder) + placed + "placed share/../../x\n";
         },
         false},
        {"an absolute path", ".orvane-gantrel-replaced-Abs001",
         [&](const string& folder, const string& placed) {
             return title(folder) + placed + "placed /etc/x\n";
         },
         false},
        {"a raw blank in a path", ".orvane-gantrel-replaced-Raw001",
         [&](const string& folder, const string& placed) {
             return title(folder) + placed + "placed a b\n";
         },
         false},
        {"an unknown step", ".orvane-gantrel-replaced-Step01",
         [&](const string& folder, const string& placed) {
             return title(folder) + placed + "moved x\n";
         },
         false},
        {"a step after the last", ".orvane-gantrel-replaced-Last01",
         [&](const string& folder, const string& placed) {
             return title(folder) + "all-placed\n" + placed;
         },
         false},
        {"a record past its bound", ".orvane-gantrel-replaced-Big001",
         [&](const string& folder, const string& placed) {
             string text = title(folder);
             while (text.size() <= InstallRecord::kMaxBytes) text += placed;
             return text;
         },
         false},
        {"the helper's own mark", ".orvane-gantrel-upgrade-OwnW01",
         [&](const string& folder, const string&) { return markOf(folder); }, true},
        {"the helper's own mark, read after a reboot", ".orvane-gantrel-upgrade-BootW1",
         [&](const string& folder, const string&) {
             return test::withAnotherDevice(markOf(folder));
         },
         true},
        {"no mark", ".orvane-gantrel-upgrade-NoneW1",
         [&](const string&, const string&) { return std::nullopt; }, false},
        {"a mark that names another folder", ".orvane-gantrel-upgrade-CopyW1",
         [&](const string&, const string&) { return markOf(tree_); }, false},
    };
    const auto victim = [&](const Case& c) {
        return "share/orvane-gantrel/victim-" + string(c.name).substr(string(c.name).size() - 6);
    };
    for (const Case& c : cases) {
        const string folder = tree_ + "/" + c.name;
        const bool helpers = string(c.name).rfind(".orvane-gantrel-upgrade-", 0) == 0;
        fs::create_directory(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
        test::writeFile(tree_ + "/" + victim(c), "the user's");
        // Beside a record of its own only what a step names.
        if (helpers || !c.removed) test::writeFile(folder + (helpers ? "/package/f" : "/0"), "x");
        if (const auto text = c.text(folder, "placed " + victim(c) + "\n"))
            test::writeFile(folder + (helpers ? "/mark" : "/record"), *text);
    }
    test::LogCapture log;
    UpgradeHelper::recoverInstall(tree_);
    for (const Case& c : cases) {
        EXPECT_EQ(!fs::exists(tree_ + "/" + c.name), c.removed) << c.what;
        const bool helpers = string(c.name).rfind(".orvane-gantrel-upgrade-", 0) == 0;
        // Only an install's own record says that the install placed the file.
        EXPECT_EQ(!fs::exists(tree_ + "/" + victim(c)), c.removed && !helpers) << c.what;
    }
    EXPECT_TRUE(log.contains("holds no install record; it is not the agent's and is left alone"));
    EXPECT_TRUE(log.contains("cannot be read back (its first line does not name this folder)"));
    EXPECT_TRUE(log.contains("cannot be read back (it is larger than any install writes)"));
    EXPECT_TRUE(log.contains("is not marked as the upgrade helper's; it is left alone."));
}

// A stop right before a removal's last step (the folder's own) leaves an empty folder; one
// while the folder was marked leaves its mark or record empty. Nothing in either can be
// lost: the next recovery takes it, says so once, and the start after finds nothing to say.
// A folder holding anything else, or a mark that says something else, stays.
TEST_F(InstallStop, AFolderLeftWithNothingToLoseIsRemovedByTheNextRecovery) {
    make();
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const string& folder, const string& mark)> fill;
        bool removed;
    };
    const Case cases[] = {
        {"an empty working folder", ".orvane-gantrel-upgrade-Emp001",
         [](const string&, const string&) {}, true},
        {"a working folder with an empty mark", ".orvane-gantrel-upgrade-Emp002",
         [](const string&, const string& mark) { test::writeFile(mark, ""); }, true},
        {"a working folder with an empty mark and a file", ".orvane-gantrel-upgrade-Emp003",
         [](const string& folder, const string& mark) {
             test::writeFile(mark, "");
             test::writeFile(folder + "/package/f", "x");
         },
         false},
        {"a working folder with a mark that says something else", ".orvane-gantrel-upgrade-Emp004",
         [](const string&, const string& mark) { test::writeFile(mark, "the user's\n"); }, false},
        {"an empty install folder", ".orvane-gantrel-replaced-Emp005",
         [](const string&, const string&) {}, true},
        {"an install folder with an empty record", ".orvane-gantrel-replaced-Emp006",
         [](const string&, const string& record) { test::writeFile(record, ""); }, true},
        {"an install folder with an empty record and a file", ".orvane-gantrel-replaced-Emp007",
         [](const string& folder, const string& record) {
             test::writeFile(record, "");
             test::writeFile(folder + "/0", "x");
         },
         false},
    };
    const auto markOf = [&](const Case& c) {
        const bool helpers = string(c.name).rfind(".orvane-gantrel-upgrade-", 0) == 0;
        return tree_ + "/" + c.name + (helpers ? "/mark" : "/record");
    };
    for (const Case& c : cases) {
        fs::create_directory(tree_ + "/" + c.name);
        c.fill(tree_ + "/" + c.name, markOf(c));
    }
    test::LogCapture log;
    UpgradeHelper::recoverInstall(tree_);
    log.restore();
    for (const Case& c : cases) {
        EXPECT_EQ(!fs::exists(tree_ + "/" + c.name), c.removed) << c.what << "\n" << log.text();
        EXPECT_EQ(log.count(c.name), 1u) << c.what << "\n" << log.text();
    }
    EXPECT_TRUE(log.contains("The empty working folder " + tree_ +
                             "/.orvane-gantrel-upgrade-Emp001 of a stopped upgrade was removed."))
        << log.text();
    EXPECT_TRUE(log.contains("The empty folder " + tree_ +
                             "/.orvane-gantrel-replaced-Emp005 of a stopped upgrade was removed."))
        << log.text();

    test::LogCapture again;
    UpgradeHelper::recoverInstall(tree_);
    again.restore();
    for (const Case& c : cases)
        EXPECT_EQ(again.count(c.name), c.removed ? 0u : 1u) << c.what << "\n" << again.text();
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
