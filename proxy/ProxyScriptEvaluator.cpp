/*
 * Runs a proxy auto-configuration script in a separate evaluator program and turns what it prints
 * into a ProxyScriptEvaluation. evaluateProxyScript makes two pipes and starts the program with
 * the pipe ends and /dev/null as its descriptors. A single poll loop then writes
 * "url\nhost\nscript" while reading the reply, all under one deadline taken from the timing table.
 * A reply starting "answer\n" or "error\n" is split off; anything else is explained from the
 * child's exit status.
 */
#include "proxy/ProxyScriptEvaluator.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/Resources.h"
#include "platform/Spawn.h"
#include "platform/Timing.h"
#include "transport/Socket.h"

namespace gantrel {

namespace {

using Clock = std::chrono::steady_clock;

// Far above any real answer ("PROXY a:1; DIRECT"); a script that answers more is cut off.
constexpr size_t kMaxOutput = 64 << 10;

// Owns one descriptor and closes it on destruction, so every early return below releases the pipe
// ends made so far; copying is deleted so no descriptor is closed twice.
class Descriptor {
  public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes the held descriptor before taking the new one; -1 means nothing is held.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_;
};

// Remaining time for poll, clamped to its int range; a deadline already passed gives 0, so poll
// returns at once and the loop reports a timeout.
int millisecondsUntil(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<int64_t>(left, 0, INT32_MAX));
}

// Used only when the output held no recognised reply. SIGXCPU is the signal sent when the child's
// CPU limit runs out, so it gets its own text.
std::string describeEnd(const std::optional<int>& status) {
    if (!status) return "the evaluator ended without an answer";
    if (WIFSIGNALED(*status)) {
        const int signal = WTERMSIG(*status);
        if (signal == SIGXCPU) return "the script used up its processor time and was stopped";
        return "the evaluator ended by signal " + std::to_string(signal) + " without an answer";
    }
    return "the evaluator ended with status " + std::to_string(WEXITSTATUS(*status)) +
           " without an answer";
}

}  // namespace

std::string proxyScriptEvaluatorPath() {
    return platform::resources::libexecDir() + "/ProxyScriptEvaluator";
}

ProxyScriptEvaluation evaluateProxyScript(const std::string& script, const std::string& url,
                                          const std::string& host) {
    ProxyScriptEvaluation result;
    const auto limit = platform::timing::get(platform::timing::Wait::ProxyScriptEvaluation);
    const auto deadline = Clock::now() + limit;

    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) {
        result.error = std::string("cannot start the script evaluator: ") + std::strerror(errno);
        return result;
    }
    Descriptor inputRead(input[0]);
    Descriptor inputWrite(input[1]);
    // If this second pipe fails, both ends of the first are already owned by Descriptors and close
    // on return.
    if (::pipe2(output, O_CLOEXEC) != 0) {
        result.error = std::string("cannot start the script evaluator: ") + std::strerror(errno);
        return result;
    }
    Descriptor outputRead(output[0]);
    Descriptor outputWrite(output[1]);
    Descriptor quiet(::open("/dev/null", O_WRONLY | O_CLOEXEC));

    // The processor limit is a backstop for a child that outlives the agent's kill.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(limit).count() + 1;
    const std::string program = proxyScriptEvaluatorPath();
    // The CPU seconds are the wall limit rounded up plus one: 2500 ms gives ceil 3, plus 1, so 4.
    // The max keeps a zero or negative limit at 1 second.
    std::vector<std::string> arguments{"ProxyScriptEvaluator",
                                       std::to_string(kProxyScriptMemoryLimit),
                                       std::to_string(std::max<int64_t>(seconds, 1))};
    std::vector<std::string> environment = platform::environmentWith({});
    const auto argv = platform::execPointers(arguments);
    const auto envp = platform::execPointers(environment);
    pid_t pid = -1;
    // A nonzero result is an errno value, as its use with strerror below shows.
    const int started = platform::startProgram(program, argv.data(), envp.data(), false, &pid,
                                               outputWrite.get(), quiet.get(), inputRead.get());
    // The parent closes the child's ends at once. Without this, the output pipe would never read
    // end-of-file after the child exits, and writes would not fail once the child stops reading.
    inputRead.reset();
    outputWrite.reset();
    if (started != 0) {
        result.error = "cannot start " + program + ": " + std::strerror(started);
        return result;
    }
    result.started = true;

    // The request goes in while the answer comes out, both within the deadline.
    ignoreBrokenPipeSignal();
    ::fcntl(inputWrite.get(), F_SETFL, ::fcntl(inputWrite.get(), F_GETFL) | O_NONBLOCK);
    const std::string request = url + "\n" + host + "\n" + script;
    size_t written = 0;
    std::string answer;
    bool ended = false;
    bool timedOut = false;
    bool tooLarge = false;
    // Writing and reading go on together, so a child that answers before reading all its input, or
    // fills its output pipe, cannot stall the exchange.
    while (!ended) {
        pollfd waits[2];
        nfds_t count = 0;
        // The input pipe is polled only while still open, and the output entry is always added
        // last, which is why it is read from waits[count - 1].
        if (inputWrite.get() >= 0) waits[count++] = {inputWrite.get(), POLLOUT, 0};
        waits[count++] = {outputRead.get(), POLLIN, 0};
        const int ready = ::poll(waits, count, millisecondsUntil(deadline));
        // An interrupted poll is retried with the time left recomputed, so the overall deadline
        // still holds.
        if (ready < 0 && errno == EINTR) continue;
        // Zero means the deadline passed. Another poll failure leaves timedOut false and falls
        // through to the reply checks with whatever was read.
        if (ready <= 0) {
            timedOut = ready == 0;
            break;
        }
        if (inputWrite.get() >= 0 && waits[0].revents) {
            const ssize_t n =
                ::write(inputWrite.get(), request.data() + written, request.size() - written);
            if (n > 0) written += static_cast<size_t>(n);
            // Everything sent, or the child stopped reading: its answer says why.
            if (written == request.size() || (n < 0 && errno != EAGAIN && errno != EINTR))
                inputWrite.reset();
        }
        // Output is appended in chunks of up to 4096 bytes.
        if (waits[count - 1].revents) {
            char buffer[4096];
            const ssize_t n = ::read(outputRead.get(), buffer, sizeof buffer);
            if (n > 0) {
                answer.append(buffer, static_cast<size_t>(n));
                // The size is checked after appending, so up to kMaxOutput plus 4095 bytes may be
                // held before the loop stops.
                if (answer.size() > kMaxOutput) {
                    tooLarge = true;
                    break;
                }
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                // End-of-file means the child closed its output, normally by exiting; a hard read
                // error ends the loop the same way.
                ended = true;
            }
        }
    }
    inputWrite.reset();
    outputRead.reset();
    // Only after the output ended normally may the wait last until the original deadline. After a
    // timeout, an oversized answer or a poll failure, the current time is passed instead.
    const auto status = platform::waitForProgram(pid, ended ? deadline : Clock::now());

    // A timeout and an oversized answer take precedence over any partial reply already read.
    if (timedOut) {
        result.error =
            "the script ran longer than " + std::to_string(limit.count()) + " ms and was stopped";
    } else if (tooLarge) {
        result.error = "the script's answer is too large";
    } else if (answer.rfind("answer\n", 0) == 0) {
        // "answer\n" is 7 characters and "error\n" is 6, which gives these substr offsets.
        result.answer = answer.substr(7);
    } else if (answer.rfind("error\n", 0) == 0) {
        result.error = answer.substr(6);
    } else {
        result.error = describeEnd(status);
    }
    return result;
}

}  // namespace gantrel
