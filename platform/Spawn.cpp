#include "platform/Spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace gantrel::platform {

namespace {

// The tools started, each by a pidfd: a signal through it reaches that very process or
// none, even once the tool has been reaped elsewhere and its number reused. Never
// destroyed: the orderly end may come while static objects are torn down.
struct Tools {
    std::mutex mutex;
    bool ending = false;
    std::map<pid_t, int> pidfds;
};

// Through the system calls: the C library's declarations of these lack C linkage in
// some versions.
int openPidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

void killByPidfd(int pidfd) {
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
}

Tools& tools() {
    static Tools* shared = new Tools;
    return *shared;
}

// Whether the tool behind the pidfd has been reaped (by whoever waited for it).
bool reaped(int pidfd) {
    siginfo_t info{};
    return ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG | WNOWAIT) != 0 &&
           errno == ECHILD;
}

// Lists a tool just started (not yet reaped: its waiter is the caller), under the
// list's lock; entries of tools reaped since go.
void listTool(Tools& shared, pid_t pid) {
    const int pidfd = openPidfd(pid);  // close-on-exec
    if (pidfd < 0) return;
    for (auto entry = shared.pidfds.begin(); entry != shared.pidfds.end();) {
        if (reaped(entry->second)) {
            ::close(entry->second);
            entry = shared.pidfds.erase(entry);
        } else {
            ++entry;
        }
    }
    if (auto old = shared.pidfds.find(pid); old != shared.pidfds.end()) ::close(old->second);
    shared.pidfds[pid] = pidfd;
}

}  // namespace

void endTools() {
    Tools& shared = tools();
    const std::scoped_lock guard(shared.mutex);
    shared.ending = true;
    for (const auto& [pid, pidfd] : shared.pidfds) killByPidfd(pidfd);
    // Reaped here unless its waiter was first. A tool stuck in the kernel (a hung network
    // file system) dies only once it leaves it: the end does not wait for it beyond the
    // bound, and the system reaps it after the agent.
    const auto deadline = std::chrono::steady_clock::now() + kToolEndWait;
    for (const auto& [pid, pidfd] : shared.pidfds) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd ended{pidfd, POLLIN, 0};
        if (::poll(&ended, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) continue;
        siginfo_t info{};
        ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG);
    }
}

void releaseTool(pid_t pid) {
    Tools& shared = tools();
    const std::scoped_lock guard(shared.mutex);
    if (auto entry = shared.pidfds.find(pid); entry != shared.pidfds.end()) {
        ::close(entry->second);
        shared.pidfds.erase(entry);
    }
}

std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes) {
    std::vector<std::string> texts;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        if (!changes.count(text.substr(0, text.find('=')))) texts.push_back(text);
    }
    for (const auto& [name, value] : changes)
        if (value) texts.push_back(name + "=" + *value);
    return texts;
}

std::vector<char*> execPointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

int startProgram(const std::string& program, char* const argv[], char* const envp[],
                 bool newSession, pid_t* pid, int outputFd, int errorFd, int inputFd,
                 bool ownGroup) {
    // The tools are listed under the same lock the orderly end takes, so none starts
    // after it.
    std::unique_lock<std::mutex> toolsGuard;
    if (!newSession) {
        toolsGuard = std::unique_lock(tools().mutex);
        if (tools().ending) return ECANCELED;
    }
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_init(&actions);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (newSession) flags |= POSIX_SPAWN_SETSID;
    if (ownGroup && !newSession) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawnattr_setflags(&attributes, flags);
    if (inputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, inputFd, STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Standard error is the agent's log file: a program's own output never goes there.
    if (outputFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    if (errorFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, errorFd, STDERR_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    pid_t child = -1;
    const bool searchPath = program.find('/') == std::string::npos;
    const int result =
        searchPath ? posix_spawnp(&child, program.c_str(), &actions, &attributes, argv, envp)
                   : posix_spawn(&child, program.c_str(), &actions, &attributes, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result == 0 && pid) *pid = child;
    if (result == 0 && !newSession) listTool(tools(), child);
    return result;
}

std::optional<int> waitForProgram(pid_t pid, std::chrono::steady_clock::time_point deadline,
                                  bool wholeGroup) {
    int status = 0;
    // A deadline already behind ends the group at once, even when its leader has ended:
    // what the leader started may still run and hold the caller's pipes. The leader is not
    // reaped yet, so its id still names its own group.
    if (wholeGroup && std::chrono::steady_clock::now() >= deadline) ::kill(-pid, SIGKILL);
    while (true) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return status;
        if (done < 0 && errno != EINTR) return std::nullopt;
        if (done == 0 && std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // The leader is not reaped yet, so its id still names its own group.
    ::kill(wholeGroup ? -pid : pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

}  // namespace gantrel::platform
