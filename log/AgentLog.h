#pragma once

#include <string>
#include <string_view>

namespace gantrel {

// Writes one log line "<time> <tag in 46 columns>\t<message>\n" to standard error
// with a single write, so lines from different threads never interleave.
void AgentLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same for a message that is already formed.
void AgentLogText(std::string_view message);

// The current local time as "yyyy-MM-dd HH:mm:ss.SSS".
std::string logTimestamp();

// The whole line AgentLog writes for a message at a given timestamp.
std::string formatLogLine(std::string_view timestamp, std::string_view message);

// What a log line shows in place of a secret (password, session, token): its length only.
std::string redacted(std::string_view secret);

}  // namespace gantrel
