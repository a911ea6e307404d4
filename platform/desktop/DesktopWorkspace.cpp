/*
 * Opens files and URLs through xdg-open and launches programs as background children, all started
 * through startProgram with an argument vector and an environment built by environmentWith.
 * openFile and openURL share one guard that refuses empty targets and those that begin with "-";
 * launchApplication refuses only an empty path and asks for a session of its own. Each started
 * child is waited for by a detached thread of its own.
 */
#include "platform/desktop/DesktopWorkspace.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "log/AgentLog.h"
#include "platform/Spawn.h"

namespace gantrel::platform {

namespace {

// xdg-open takes a leading "-" as an option of its own.
bool openWithDefaultApplication(const std::string& target) {
    // E.g. "-v" is refused here instead of reaching xdg-open as an option.
    if (target.empty() || target.front() == '-') {
        AgentLog("Cannot open \"%s\": not a path or URL.", loggablePath(target).c_str());
        return false;
    }
    // No added environment and no new session.
    return spawnDetached("xdg-open", {target}, {}, false);
}

}  // namespace

bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const Environment& environment, bool newSession) {
    // The program's name as given becomes argv[0].
    std::vector<std::string> argumentTexts{program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentTexts =
        environmentWith({environment.begin(), environment.end()});
    const std::vector<char*> argv = execPointers(argumentTexts);
    const std::vector<char*> envp = execPointers(environmentTexts);

    pid_t pid = -1;
    const int result = startProgram(program, argv.data(), envp.data(), newSession, &pid);
    // A nonzero result is an error number, which strerror turns into the logged reason.
    if (result != 0) {
        AgentLog("Cannot start %s: %s", loggablePath(program).c_str(), std::strerror(result));
        return false;
    }
    releaseTool(pid);
    std::thread([pid] {
        int status = 0;
        // Waits again only when a signal interrupted the wait; any other error ends the thread.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

bool DesktopWorkspace::openFile(const std::string& path) {
    return openWithDefaultApplication(path);
}

bool DesktopWorkspace::openURL(const std::string& url) {
    return openWithDefaultApplication(url);
}

bool DesktopWorkspace::launchApplication(const std::string& path,
                                         const std::vector<std::string>& arguments,
                                         const Environment& environment) {
    // An empty path is refused without starting anything.
    if (path.empty()) return false;
    return spawnDetached(path, arguments, environment, true);
}

}  // namespace gantrel::platform
