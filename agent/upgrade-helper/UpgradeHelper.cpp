#include "agent/upgrade-helper/UpgradeHelper.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "agent/AppDelegate.h"
#include "agent/Archive.h"
#include "agent/upgrade-helper/PackageInstall.h"
#include "log/AgentLog.h"
#include "platform/Resources.h"
#include "platform/Spawn.h"
#include "platform/Staging.h"
#include "platform/Timing.h"
#include "transport/Helper.h"

namespace gantrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRequestArgument = "UpgradeRequest";
constexpr const char* kPackageVariable = "PACKAGE_PATH";
constexpr const char* kUrlScheme = "halvorngantrel://";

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
        if (Clock::now() >= deadline) return false;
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
        AgentLog("The new agent %s cannot be started: %s", executable.c_str(),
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
    AppDelegate::continueLog(AppDelegate::logFileCandidates());
    if (!ended) {
        AgentLog("The agent (process %d) did not end in time; the upgrade is not installed.",
                 static_cast<int>(parent));
        return 1;
    }
    const std::string prefix = platform::resources::prefixOfExecutable(*agent);
    // The build tree keeps its agent at the top: the package's agent goes there too.
    const bool programsAtTop = fs::path(*agent).parent_path() == fs::path(prefix);
    const std::string url = requestURL(given->requestText);
    if (!installPackage(given->packagePath, prefix, programsAtTop)) {
        // The request is not lost: the agent that was there takes it again.
        AgentLog(
            "The package %s could not be installed into %s; the agent there is left as it "
            "was and starts again with the request.",
            given->packagePath.c_str(), prefix.c_str());
        startAgent(*agent, url);
        return 1;
    }
    AgentLog("The upgrade is installed in %s; the new agent starts.", prefix.c_str());
    return startAgent(*agent, url) ? 0 : 1;
}

bool UpgradeHelper::installPackage(const std::string& packagePath, const std::string& tree,
                                   bool programsAtTop) {
    // Unpacked first into a private folder inside the tree, so that the install is a
    // series of renames on one file system that can be undone.
    std::string pattern = tree + "/.orvane-gantrel-upgrade-XXXXXX";
    if (!::mkdtemp(pattern.data())) {
        AgentLog("No private folder can be made in %s: %s", tree.c_str(), std::strerror(errno));
        return false;
    }
    const fs::path staged = pattern;
    bool installed = Archive::unTarFromPath(packagePath, staged.string(), 1);
    const fs::path program = staged / "bin" / platform::resources::kExecutableName;
    std::error_code error;
    if (installed && (!fs::is_regular_file(fs::symlink_status(program, error)) ||
                      ::access(program.c_str(), X_OK) != 0)) {
        AgentLog("The package %s holds no agent program (bin/%s); nothing is installed.",
                 packagePath.c_str(), platform::resources::kExecutableName);
        installed = false;
    }
    if (installed) installed = PackageInstall::install(staged, tree, programsAtTop);
    platform::staging::removeTree(staged.string());
    return installed;
}

}  // namespace gantrel
