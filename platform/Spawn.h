#pragma once

#include <sys/types.h>

#include <string>

namespace gantrel::platform {

// Starts a program with an argument vector (never a shell; argv[0] included, the list
// ends with a null pointer) and exactly the environment given. The child gets standard
// input from /dev/null, SIGPIPE at its default action and no signal blocked, whatever the
// agent set for itself; with `newSession` it leads a session of its own. A name without
// "/" is looked up on PATH. Answers 0 and the child's pid, or posix_spawn's error number.
// The caller reaps the child (or leaves it to its new parent).
int startProgram(const std::string& program, char* const argv[], char* const envp[],
                 bool newSession, pid_t* pid);

}  // namespace gantrel::platform
