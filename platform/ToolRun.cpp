#include "platform/ToolRun.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

#include "log/AgentLog.h"
#include "platform/Spawn.h"

namespace gantrel::platform {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kPrlimit = "/usr/bin/prlimit";

// Splits a stream into lines for the reader, holding at most one unfinished line.
class LineSplitter {
  public:
    LineSplitter(const ToolLineReader& onLine, size_t maxLineLength, ToolRun& run)
        : onLine_(onLine), maxLineLength_(maxLineLength), run_(run) {}

    // False once the tool must be stopped.
    bool take(const char* data, size_t size) {
        while (size > 0) {
            const char* newline = static_cast<const char*>(std::memchr(data, '\n', size));
            const size_t length = newline ? static_cast<size_t>(newline - data) : size;
            if (pending_.size() + length > maxLineLength_) {
                run_.lineTooLong = true;
                return false;
            }
            if (!newline) {
                pending_.append(data, length);
                return true;
            }
            if (!deliver(pending_.empty() ? std::string_view(data, length)
                                          : std::string_view(pending_.append(data, length))))
                return false;
            data += length + 1;
            size -= length + 1;
        }
        return true;
    }

    // The last line, when the output does not end with a newline.
    bool finish() { return pending_.empty() || deliver(pending_); }

  private:
    bool deliver(std::string_view line) {
        const bool goOn = onLine_(line);
        pending_.clear();
        if (!goOn) run_.stopped = true;
        return goOn;
    }

    const ToolLineReader& onLine_;
    const size_t maxLineLength_;
    ToolRun& run_;
    std::string pending_;
};

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
}

void keep(std::string& text, const char* data, size_t size) {
    if (text.size() < kKeptToolText) text.append(data, std::min(size, kKeptToolText - text.size()));
}

std::string trimmedLine(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r");
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

ToolRun runTool(const std::string& program, const std::vector<std::string>& arguments,
                Clock::time_point deadline, const ToolLineReader& onLine, size_t maxLineLength,
                int inputFd) {
    ToolRun run;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return run;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return run;
    }
    // posix_spawn sets no limits: prlimit sets the bound on itself and runs the tool in its
    // place (the same process, so the group and the deadline hold for the tool).
    std::vector<std::string> argv{kPrlimit, "--data=" + std::to_string(kToolDataLimit), "--",
                                  program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<char*> argp = execPointers(argv);
    std::vector<std::string> envText = environmentWith({{"LANG", std::nullopt}, {"LC_ALL", "C"}});
    const std::vector<char*> envp = execPointers(envText);

    // A group of its own, so that a helper it starts (tar's decompressor) is stopped with it.
    pid_t pid = -1;
    const int spawned = startProgram(kPrlimit, argp.data(), envp.data(), false, &pid, out[1],
                                     err[1], inputFd, true);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return run;
    }
    run.started = true;

    LineSplitter lines(onLine, maxLineLength, run);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    bool stop = false;
    char buffer[65536];
    while (open > 0 && !stop) {
        const int wait = millisecondsUntil(deadline);
        if (wait <= 0) {
            run.deadlinePassed = true;
            break;
        }
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0 && errno != EINTR) {
            stop = true;
            break;
        }
        for (int i = 0; i < 2 && ready > 0 && !stop; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                const size_t size = static_cast<size_t>(count);
                if (i == 1)
                    keep(run.errors, buffer, size);
                else if (!onLine)
                    keep(run.output, buffer, size);
                else
                    stop = !lines.take(buffer, size);
            } else if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                if (i == 0 && onLine) stop = !lines.finish();
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);

    // Both outputs closed, a tool that lingers still ends at the deadline; one stopped early
    // ends at once. Either way with whatever it started.
    const auto status =
        waitForProgram(pid, stop || run.deadlinePassed ? Clock::time_point::min() : deadline, true);
    if (!stop && status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL &&
        Clock::now() >= deadline)
        run.deadlinePassed = true;
    // A tool whose end cannot be seen (already reaped elsewhere) did not succeed.
    if (status && WIFEXITED(*status)) run.exitCode = WEXITSTATUS(*status);
    return run;
}

std::string toolComplaint(std::string_view text) {
    constexpr size_t kMaxLength = 512;
    std::string joined;
    size_t start = 0;
    while (start < text.size() && joined.size() <= kMaxLength) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = trimmedLine(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    // A tool names the archive's members as they are: escaped, they cannot forge a line.
    return loggable(joined, kMaxLength + 3);
}

}  // namespace gantrel::platform
