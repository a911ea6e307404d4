#include "agent/upgrade-helper/UpgradeHelper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/AppDelegate.h"
#include "agent/Archive.h"
#include "agent/upgrade-helper/InstallTreeLock.h"
#include "agent/upgrade-helper/PackageInstall.h"
#include "log/AgentLog.h"
#include "platform/Files.h"
#include "platform/Resources.h"
#include "platform/Spawn.h"
#include "platform/Staging.h"
#include "platform/StopSignals.h"
#include "platform/Timing.h"
#include "platform/TreeRemoval.h"
#include "transport/Helper.h"

namespace gantrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRequestArgument = "UpgradeRequest";
constexpr const char* kPackageVariable = "PACKAGE_PATH";
constexpr const char* kUrlScheme = "halvorngantrel://";

constexpr std::string_view kWorkFolderPrefix = ".orvane-gantrel-upgrade-";
constexpr const char* kMarkName = "mark";
constexpr const char* kPackageName = "package";
constexpr std::string_view kMarkTitle = "orvane-gantrel upgrade folder 1 ";

std::string markText(int folderFd) {
    return std::string(kMarkTitle) + platform::files::inodeTag(folderFd) + "\n";
}

// The helper's working folder in the tree, marked as the helper's own and locked (through
// its mark) for as long as the helper runs.
struct WorkFolder {
    fs::path path;
    int markFd = -1;
    WorkFolder() = default;
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    ~WorkFolder() {
        if (markFd >= 0) ::close(markFd);
    }
};

bool makeWorkFolder(const std::string& tree, WorkFolder& work) {
    std::string pattern = tree + "/" + std::string(kWorkFolderPrefix) + "XXXXXX";
    if (!::mkdtemp(pattern.data())) return false;
    work.path = pattern;
    const int folderFd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // The mark, and the folder's own entry in the tree, are on the disk before the package
    // is unpacked under it: after a power cut the folder is still known as the helper's.
    if (folderFd >= 0)
        work.markFd = platform::files::createDurably(folderFd, kMarkName, markText(folderFd), true);
    const bool made = work.markFd >= 0 && platform::files::syncFolder(tree);
    const int cause = errno;
    if (folderFd >= 0) ::close(folderFd);
    if (!made) {
        ::unlink((work.path / kMarkName).c_str());
        ::rmdir(pattern.c_str());
        errno = cause;
    }
    return made;
}

// The unpacked package goes first, the mark last, so that a stop on the way leaves a
// folder that is still known as the helper's. False, with a log line, when something is
// left.
bool removeWorkFolder(const fs::path& work) {
    return platform::removeTree(work.string(), {kMarkName});
}

// Removes a working folder that a stopped helper left; one that is not marked as the
// helper's, or that a running helper holds, stays. So does one with nothing in it to lose
// (empty, or with a mark never written), unless this run holds the tree (`treeHeld`):
// a helper makes its folder only in its turn at the tree.
void recoverWorkFolder(const std::string& tree, const std::string& name, bool treeHeld) {
    const fs::path work = fs::path(tree) / name;
    const int folderFd = ::open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folderFd < 0) return;
    const fs::path mark = work / kMarkName;
    const int fd = ::open(mark.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct stat info {};
    struct stat named {};
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);  // a running helper's
        ::close(folderFd);
        return;
    }
    // One line: the title and the folder's tag, named by its inode (files::tagNames).
    char text[128];
    ssize_t size = -1;
    if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
        ::lstat(mark.c_str(), &named) == 0 && named.st_ino == info.st_ino &&
        named.st_dev == info.st_dev)
        size = ::pread(fd, text, sizeof text, 0);
    const std::string_view line(text, size > 0 ? static_cast<size_t>(size) : 0);
    const bool marked = platform::files::tagLineNames(line, kMarkTitle, folderFd);
    if (!marked && treeHeld && platform::removeLeftEmpty(tree, name, kMarkName, folderFd)) {
        AgentLog("The empty working folder %s of a stopped upgrade was removed.",
                 loggablePath(work.string()).c_str());
    } else if (!marked) {
        AgentLog("%s is not marked as the upgrade helper's; it is left alone.",
                 loggablePath(work.string()).c_str());
    } else if (removeWorkFolder(work)) {
        AgentLog("The working folder %s of a stopped upgrade was removed.",
                 loggablePath(work.string()).c_str());
    }
    ::close(folderFd);
    if (fd >= 0) ::close(fd);
}

// What recoverInstall does once the tree is this run's (`treeHeld`: its lock is taken, not
// only unlockable); false when an install's record is still there to be acted on.
bool recoverTree(const std::string& tree, bool treeHeld) {
    const bool putRight = PackageInstall::recover(tree, treeHeld);
    for (const std::string& name : platform::files::namesIn(tree))
        if (platform::staging::isMadeName(name, kWorkFolderPrefix))
            recoverWorkFolder(tree, name, treeHeld);
    return putRight;
}

// Ends the helper by the stop signal that came, as the agent ends on one.
[[noreturn]] void endByStop(int signal, const char* what) {
    AgentLog("The upgrade helper ends on signal %d; %s", signal, what);
    platform::endBySignal(signal);
}

}  // namespace

std::optional<UpgradeHelper::Handover> UpgradeHelper::handover(
    const std::vector<std::string>& arguments, const char* packagePath) {
    if (arguments.size() != 2 || arguments[0] != kRequestArgument) {
        AgentLog("The upgrade helper takes \"%s\" and a request; nothing is changed.",
                 kRequestArgument);
        return std::nullopt;
    }
    // The request itself holds session tokens: it is checked, never logged.
    const auto requestJSON = base64Decode(arguments[1]);
    const auto request = requestJSON ? parseJSON(*requestJSON) : std::nullopt;
    if (!request || !request->is_object()) {
        AgentLog("The upgrade helper's request is not a Base64 JSON object; nothing is changed.");
        return std::nullopt;
    }
    std::error_code error;
    if (!packagePath || packagePath[0] != '/' || !fs::is_regular_file(packagePath, error)) {
        AgentLog("The upgrade helper's %s names no package file; nothing is changed.",
                 kPackageVariable);
        return std::nullopt;
    }
    return Handover{arguments[1], packagePath};
}

std::optional<std::string> UpgradeHelper::agentExecutable(pid_t pid) {
    if (pid <= 1) return std::nullopt;
    std::error_code error;
    const fs::path executable = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
    // A replaced or deleted executable shows as "<path> (deleted)": not an agent to follow.
    if (error || executable.filename() != platform::resources::kExecutableName) return std::nullopt;
    return executable.string();
}

bool UpgradeHelper::waitForParentToEnd(pid_t parent) {
    using Clock = std::chrono::steady_clock;
    namespace timing = platform::timing;
    const auto deadline = Clock::now() + timing::get(timing::Wait::UpgradeAgentEnd);
    // Once the parent has ended, this process belongs to another one.
    while (::getppid() == parent) {
        if (Clock::now() >= deadline || platform::arrivedStopSignal() != 0) return false;
        std::this_thread::sleep_for(timing::get(timing::Wait::UpgradeAgentPoll));
    }
    return true;
}

std::string UpgradeHelper::requestURL(const std::string& requestText) {
    return kUrlScheme + urlEncode(requestText);
}

bool UpgradeHelper::startAgent(const std::string& executable, const std::string& url) {
    std::string program = executable;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    // The package's path was for this helper only.
    std::vector<std::string> environment =
        platform::environmentWith({{kPackageVariable, std::nullopt}});
    const std::vector<char*> envp = platform::execPointers(environment);

    pid_t pid = -1;
    const int result = platform::startProgram(program, argv, envp.data(), true, &pid);
    if (result != 0) {
        AgentLog("The new agent %s cannot be started: %s", loggablePath(executable).c_str(),
                 std::strerror(result));
        return false;
    }
    return true;
}

int UpgradeHelper::run(const std::vector<std::string>& arguments) {
    // The agent starts its programs with their outputs in /dev/null: this helper's lines
    // reach the agent's log once the agent has ended and the file is the helper's alone.
    holdEarlyLogLines();
    const auto given = handover(arguments, std::getenv(kPackageVariable));
    if (!given) return 2;
    // A stop signal (a logout) from here on ends the helper at its next step, once what
    // it changed is undone; the tools it runs are stopped at once.
    platform::watchStopSignals([](int) { platform::staging::endAll(); });
    // The agent that started this helper names the install to upgrade; read it now,
    // while the agent still runs.
    const pid_t parent = ::getppid();
    const auto agent = agentExecutable(parent);
    if (!agent) {
        AgentLog("The upgrade helper was not started by the agent; nothing is changed.");
        return 2;
    }
    AgentLog("The upgrade helper waits for the agent (process %d) to end.",
             static_cast<int>(parent));
    const bool ended = waitForParentToEnd(parent);
    // Stopped while the agent still runs: its log is still its own.
    if (const int signal = platform::arrivedStopSignal(); signal && !ended)
        platform::endBySignal(signal);
    AppDelegate::continueLog(AppDelegate::logFileCandidates());
    if (const int signal = platform::arrivedStopSignal())
        endByStop(signal, "nothing was installed.");
    if (!ended) {
        AgentLog("The agent (process %d) did not end in time; the upgrade is not installed.",
                 static_cast<int>(parent));
        return 1;
    }
    const std::string prefix = platform::resources::prefixOfExecutable(*agent);
    // The build tree keeps its agent at the top: the package's agent goes there too.
    const bool programsAtTop = fs::path(*agent).parent_path() == fs::path(prefix);
    const std::string url = requestURL(given->requestText);
    const Turn turn = installInTurn(
        prefix, [&] { return installPackage(given->packagePath, prefix, programsAtTop); });
    if (const int signal = platform::arrivedStopSignal())
        endByStop(signal, turn == Turn::Installed ? "the upgrade is installed; no agent is started."
                          : turn == Turn::NotInstalled ? "the tree is left as it was."
                                                       : "nothing was installed.");
    // The other upgrade starts its own agent.
    if (turn == Turn::NoTurn) return 1;
    if (turn != Turn::Installed) {
        // The request is not lost: the agent that was there takes it again.
        AgentLog(
            "The package %s could not be installed into %s; the agent there is left as it "
            "was and starts again with the request.",
            loggablePath(given->packagePath).c_str(), loggablePath(prefix).c_str());
        startAgent(*agent, url);
        return 1;
    }
    AgentLog("The upgrade is installed in %s; the new agent starts.", loggablePath(prefix).c_str());
    return startAgent(*agent, url) ? 0 : 1;
}

bool UpgradeHelper::installPackage(const std::string& packagePath, const std::string& tree,
                                   bool programsAtTop) {
    // Unpacked first into a private folder inside the tree, so that the install is a
    // series of renames on one file system that can be undone.
    WorkFolder work;
    if (!makeWorkFolder(tree, work)) {
        AgentLog("No private folder can be made in %s: %s", loggablePath(tree).c_str(),
                 std::strerror(errno));
        return false;
    }
    const fs::path staged = work.path / kPackageName;
    bool installed = Archive::unTarFromPath(packagePath, staged.string(), 1);
    const fs::path program = staged / "bin" / platform::resources::kExecutableName;
    std::error_code error;
    if (installed && (!fs::is_regular_file(fs::symlink_status(program, error)) ||
                      ::access(program.c_str(), X_OK) != 0)) {
        AgentLog("The package %s holds no agent program (bin/%s); nothing is installed.",
                 loggablePath(packagePath).c_str(), platform::resources::kExecutableName);
        installed = false;
    }
    if (installed) installed = PackageInstall::install(staged, tree, programsAtTop);
    removeWorkFolder(work.path);
    return installed;
}

void UpgradeHelper::recoverInstall(const std::string& tree) {
    InstallTreeLock lock;
    const auto outcome = lock.take(tree, std::chrono::steady_clock::now());
    switch (outcome) {
        case InstallTreeLock::Outcome::Taken:
        case InstallTreeLock::Outcome::Unlockable:
            recoverTree(tree, outcome == InstallTreeLock::Outcome::Taken);
            return;
        case InstallTreeLock::Outcome::Held:
        case InstallTreeLock::Outcome::Stopped:
            // Whatever is there is that helper's to put right, as its first step.
            AgentLog(
                "An upgrade helper has its turn at %s; what stopped upgrades left there is "
                "left to it.",
                loggablePath(tree).c_str());
            return;
        case InstallTreeLock::Outcome::NoTree:
            AgentLog("The install tree %s cannot be opened (%s); no stopped upgrade is put right.",
                     loggablePath(tree).c_str(), std::strerror(errno));
            return;
    }
}

UpgradeHelper::Turn UpgradeHelper::installInTurn(const std::string& tree,
                                                 const std::function<bool()>& install) {
    using Clock = std::chrono::steady_clock;
    namespace timing = platform::timing;
    InstallTreeLock lock;
    auto outcome = lock.take(tree, Clock::now());
    if (outcome == InstallTreeLock::Outcome::Held) {
        AgentLog("Another upgrade of %s runs; this upgrade helper waits its turn.",
                 loggablePath(tree).c_str());
        outcome = lock.take(tree, Clock::now() + timing::get(timing::Wait::UpgradeTreeTurn));
    }
    switch (outcome) {
        case InstallTreeLock::Outcome::Taken:
            break;
        case InstallTreeLock::Outcome::Unlockable:
            AgentLog(
                "The install tree %s cannot be locked (%s); this upgrade does not wait for "
                "another.",
                loggablePath(tree).c_str(), std::strerror(errno));
            break;
        case InstallTreeLock::Outcome::Held:
            AgentLog(
                "Another upgrade of %s did not end within %lld ms; this upgrade helper ends "
                "without touching the tree.",
                loggablePath(tree).c_str(),
                static_cast<long long>(timing::get(timing::Wait::UpgradeTreeTurn).count()));
            return Turn::NoTurn;
        case InstallTreeLock::Outcome::Stopped:
            return Turn::Stopped;
        case InstallTreeLock::Outcome::NoTree:
            AgentLog("The install tree %s cannot be opened: %s", loggablePath(tree).c_str(),
                     std::strerror(errno));
            return Turn::NoTree;
    }
    // What an earlier helper, stopped halfway, left in the tree comes first.
    if (!recoverTree(tree, outcome == InstallTreeLock::Outcome::Taken)) {
        AgentLog(
            "What a stopped upgrade left in %s is not all put right; nothing is installed "
            "over it.",
            loggablePath(tree).c_str());
        return Turn::NotPutRight;
    }
    if (platform::arrivedStopSignal()) return Turn::Stopped;
    return install() ? Turn::Installed : Turn::NotInstalled;
}

}  // namespace gantrel
