#pragma once

#include <cerrno>
#include <climits>
#include <cstddef>
#include <string>
#include <string_view>

namespace gantrel {

// Writes one log line "<time> <tag in 46 columns>\t<message>\n" to standard error
// with a single write, so lines from different threads never interleave.
void AgentLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for a message that is already formed.
void AgentLogText(std::string_view message);

// Lines written before the log file is in place (start-up's own diagnostics) are kept
// from now on, so that they reach the log file too once it is.
void holdEarlyLogLines();
// Standard error has just become the log file: writes the header and then the kept
// lines to it, under the lock of the log lines, and keeps no more.
void beginLogFile(std::string_view header);
// There is no log file: the kept lines are let go.
void dropEarlyLogLines();

// The current local time as "yyyy-MM-dd HH:mm:ss.SSS".
std::string logTimestamp();

// The whole line AgentLog writes for a message at a given timestamp.
std::string formatLogLine(std::string_view timestamp, std::string_view message);

// What a log line shows in place of a secret (password, session, token): its length only.
std::string redacted(std::string_view secret);

// A value from outside (a peer's reply, a file) as one log line may show it: every byte
// outside printable ASCII as "\xNN" and the backslash as "\\", so that it can neither
// break the line nor pass for one of ours; cut to at most `limit` characters (3 or more),
// with "..." in place of what was left out.
std::string loggable(std::string_view value, size_t limit);
// A limit for a path: any path the system takes (PATH_MAX bytes) is shown whole, each of
// its bytes escaped; a longer one (a tree walked through descriptors goes deeper) is cut.
inline constexpr size_t kLoggedPathLength = 4 * PATH_MAX;
// A path or a name from the disk or a peer as a log line shows it. Keeps errno, so that a
// line may show both the path and the reason it failed.
inline std::string loggablePath(std::string_view path) {
    const int failure = errno;
    std::string shown = loggable(path, kLoggedPathLength);
    errno = failure;
    return shown;
}

}  // namespace gantrel
