#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gantrel::platform {

// How one run of a tool ended.
struct ToolRun {
    bool started = false;
    std::optional<int> exitCode;  // absent when it did not end normally or its end was not seen
    bool deadlinePassed = false;  // it was killed at its deadline
    bool stopped = false;         // it was killed because the line reader asked for it
    bool lineTooLong = false;     // it was killed on an output line past the longest allowed
    std::string output;  // the beginning of its standard output, when no line reader took it
    std::string errors;  // the beginning of its standard error
    bool succeeded() const {
        return started && exitCode == 0 && !deadlinePassed && !stopped && !lineTooLong;
    }
};

// Takes one line of a tool's output (without its newline); false stops the tool.
using ToolLineReader = std::function<bool(std::string_view line)>;

// The most of a tool's output or errors a run keeps for the log; the rest is read and dropped.
inline constexpr size_t kKeptToolText = 64 * 1024;

// The most memory a tool may take for its data (and what it starts, each): tar reads a
// member's long name or extended header whole before it lists it, so a few hundred
// kilobytes of archive would have it ask for gigabytes. tar, gzip and unzip take a few MiB
// for any archive within the listing's bounds.
inline constexpr uint64_t kToolDataLimit = uint64_t{32} << 20;  // 32 MiB

// Runs a program with an argument vector (never a shell) in the C locale (its output may
// be parsed), leading a process group of its own in the agent's session (so that the
// agent's orderly end stops it as one of its tools), with standard input from /dev/null (or
// from `inputFd`, a descriptor the caller keeps open, such as the one open file of an archive
// that every run must read) and its data bounded by kToolDataLimit. Its standard output goes line
// by line to `onLine` as it comes (no line longer than `maxLineLength` is held), or with no reader
// its beginning is kept. At the deadline, at a line too long, or when the reader says so, the tool
// and whatever it started are killed and reaped at once. Nothing the tool does makes the run hold
// more than a line and the kept texts, or last past the deadline.
ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                std::chrono::steady_clock::time_point deadline,
                const ToolLineReader& onLine = nullptr, size_t maxLineLength = kKeptToolText,
                int inputFd = -1);

// The tool's complaint for the log: its non-empty lines (a tool may start with a blank
// one) joined, escaped as loggable escapes (it names files as they are), and no longer
// than a log line should be.
std::string toolComplaint(std::string_view text);

}  // namespace gantrel::platform
