/*
 * Formats agent log lines and writes each one to standard error under one process-wide lock,
 * looping until every byte is out. Between holdEarlyLogLines and either beginLogFile or
 * dropEarlyLogLines, each written line is also copied into a capped buffer. beginLogFile replays
 * that buffer after its header, so start-up messages reach the log file. loggable escapes outside
 * text before it is shown.
 */
#include "log/AgentLog.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace gantrel {

namespace {

constexpr const char* kTag = "OrvaneGantrel";

// A line that would push the kept text past this cap is still written but not kept.
constexpr size_t kMaxEarlyText = 64 * 1024;  // what start-up may say before its log file

std::mutex& writeLock() {
    static std::mutex lock;
    return lock;
}

// Guarded by writeLock().
struct EarlyLines {
    bool holding = false;
    std::string text;
};
EarlyLines& earlyLines() {
    static EarlyLines lines;
    return lines;
}

// The caller holds writeLock().
void writeLocked(int fd, std::string_view text) {
    // A write may take only part of the text, so the rest is retried; EINTR retries the same part,
    // and any other error drops what is left.
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return;  // logging never stops the caller
        }
        text.remove_prefix(static_cast<size_t>(written));
    }
}

void writeWhole(int fd, std::string_view text) {
    const std::scoped_lock guard(writeLock());
    EarlyLines& early = earlyLines();
    if (early.holding && early.text.size() + text.size() <= kMaxEarlyText) early.text.append(text);
    writeLocked(fd, text);
}

}  // namespace

void holdEarlyLogLines() {
    const std::scoped_lock guard(writeLock());
    earlyLines().holding = true;
}

void beginLogFile(std::string_view header) {
    const std::scoped_lock guard(writeLock());
    EarlyLines& early = earlyLines();
    writeLocked(STDERR_FILENO, header);
    writeLocked(STDERR_FILENO, early.text);
    // Resetting also clears holding, so lines after the replay are written only, never kept.
    early = EarlyLines{};
}

void dropEarlyLogLines() {
    const std::scoped_lock guard(writeLock());
    earlyLines() = EarlyLines{};
}

std::string logTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[40];
    const size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(text + length, sizeof text - length, ".%03d", static_cast<int>(millis));
    return text;
}

std::string formatLogLine(std::string_view timestamp, std::string_view message) {
    std::string line;
    line.reserve(timestamp.size() + 48 + message.size() + 1);
    line.append(timestamp);
    line.push_back(' ');
    char tag[64];
    // kTag has 13 characters, so %46s puts 33 spaces before it; the 48 reserved above cover these
    // 46 columns, the space and the tab.
    std::snprintf(tag, sizeof tag, "%46s", kTag);
    line.append(tag);
    line.push_back('\t');
    line.append(message);
    line.push_back('\n');
    return line;
}

void AgentLogText(std::string_view message) {
    writeWhole(STDERR_FILENO, formatLogLine(logTimestamp(), message));
}

void AgentLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    // Sizing consumes a va_list, so it uses a copy and leaves args for the real pass; a negative
    // size (a bad format) logs nothing.
    va_copy(copy, args);
    const int needed = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (needed < 0) {
        va_end(args);
        return;
    }
    // One more byte for the terminating NUL that vsnprintf writes; the view passed on leaves it
    // out.
    std::vector<char> message(static_cast<size_t>(needed) + 1);
    std::vsnprintf(message.data(), message.size(), format, args);
    va_end(args);
    AgentLogText(std::string_view(message.data(), static_cast<size_t>(needed)));
}

std::string redacted(std::string_view secret) {
    return "<hidden, " + std::to_string(secret.size()) + " characters>";
}

std::string loggable(std::string_view value, size_t limit) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kCut = "...";
    std::string shown;
    size_t markAt = 0;  // the longest whole-escape prefix that leaves room for the mark
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        char piece[4] = {c};
        size_t length = 1;
        if (byte == '\\') {
            piece[1] = '\\';
            length = 2;
        } else if (byte < 0x20 || byte > 0x7E) {
            piece[0] = '\\';
            piece[1] = 'x';
            piece[2] = kHex[byte >> 4];
            piece[3] = kHex[byte & 0x0F];
            length = 4;
        }
        // An escape is added whole or not at all, so a cut never splits one.
        if (shown.size() + length > limit) {
            shown.resize(markAt);
            shown.append(kCut);
            return shown;
        }
        shown.append(piece, length);
        // With limit 5, "abcdefg" leaves markAt at 2 and becomes "ab..."; "abcde" fits whole and
        // is returned uncut.
        if (shown.size() + kCut.size() <= limit) markAt = shown.size();
    }
    return shown;
}

}  // namespace gantrel
