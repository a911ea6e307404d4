#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace gantrel::platform {

// Starts a program with an argument vector (never a shell; argv[0] included, the list
// ends with a null pointer) and exactly the environment given. The child gets standard
// input from /dev/null and standard output and error into /dev/null (never the agent's
// log, which is the agent's standard error), SIGPIPE at its default action and no signal blocked,
// whatever the agent set for itself; with `newSession` it leads a session of its own. A name
// without
// "/" is looked up on PATH. Answers 0 and the child's pid, or posix_spawn's error number.
// The caller reaps the child (or leaves it to its new parent). Given descriptors become
// the child's standard output and error, and its standard input, in place of /dev/null.
// With `ownGroup` (and no session of its own) it leads a process group of its own in the
// agent's session, so that what it starts can be killed with it.
int startProgram(const std::string& program, char* const argv[], char* const envp[],
                 bool newSession, pid_t* pid, int outputFd = -1, int errorFd = -1, int inputFd = -1,
                 bool ownGroup = false);

// Kills and reaps every program started without a session of its own (the tools whose
// work the agent waits for: tar, unzip, the proxy script's evaluator) that still runs,
// and starts no such program from now on (startProgram answers ECANCELED). For the
// agent's orderly end; safe from any thread. Programs in a session of their own (the
// clients, the upgrade helper) are the user's and go on.
void endTools();
// The most endTools waits for the killed tools to be gone.
inline constexpr std::chrono::milliseconds kToolEndWait{2000};
// A program started without a session of its own that the agent does not wait for
// (xdg-open hands its file on and goes its own way) is no tool: endTools leaves it.
void releaseTool(pid_t pid);

// Reaps the child started by startProgram, killing it once the deadline has passed (at
// once when the deadline is already behind), with `wholeGroup` the process group it leads
// (started with a group or a session of its own) with it, even when the deadline is already
// behind and the leader has ended; answers its wait status, absent when it could not be
// waited for.
std::optional<int> waitForProgram(pid_t pid, std::chrono::steady_clock::time_point deadline,
                                  bool wholeGroup = false);

// The agent's own environment ("NAME=value" texts, in its order) with each variable named
// in `changes` taken out, then those with a value added at the end in the map's order.
std::vector<std::string> environmentWith(
    const std::map<std::string, std::optional<std::string>>& changes);

// The texts as an exec call takes them: pointers into `texts`, ending with a null pointer.
std::vector<char*> execPointers(std::vector<std::string>& texts);

}  // namespace gantrel::platform
