// ProxyScriptEvaluator: evaluates one proxy auto-configuration script in a process of its
// own, so that the agent can stop a script that loops or grows without end.
//
//   ProxyScriptEvaluator <address-space limit in bytes> <CPU seconds>
//
// Standard input, read to its end: the URL, a line feed, the host, a line feed, the script.
// Standard output: "answer\n" and FindProxyForURL's answer, or "error\n" and the reason.
// The limits are set before a byte of the script is read; the agent also kills the
// process at its own deadline, and the process dies with the thread that started it.
#include <pacparser.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

// The agent sends at most a 4 MiB script and a URL; anything larger is not ours.
constexpr size_t kMaxInput = 8 << 20;

std::string errors;

int collectError(const char* format, va_list arguments) {
    char text[1024];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    const std::string_view message(text);
    if (message.rfind("DEBUG:", 0) == 0 || message.rfind("WARNING:", 0) == 0) return length;
    if (!errors.empty() && errors.back() != '\n') errors.push_back(' ');
    errors.append(message);
    return length;
}

bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

int answer(const char* kind, std::string_view text) {
    return writeAll(std::string(kind) + "\n") && writeAll(text) ? 0 : 1;
}

bool setLimit(int resource, rlim_t value) {
    const rlimit limit{value, value};
    return ::setrlimit(resource, &limit) == 0;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

int main(int argc, char** argv) {
    // Ends with the agent's thread that waits for it, even when the agent is killed.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (argc != 3) return answer("error", "usage: ProxyScriptEvaluator <bytes> <seconds>");
    const unsigned long long memory = std::strtoull(argv[1], nullptr, 10);
    const unsigned long long seconds = std::strtoull(argv[2], nullptr, 10);
    if (memory == 0 || seconds == 0 || !setLimit(RLIMIT_AS, memory) ||
        !setLimit(RLIMIT_CPU, seconds) || !setLimit(RLIMIT_CORE, 0))
        return answer("error", "the evaluator cannot limit itself");

    std::string input;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return answer("error", "the evaluator cannot read the script");
        if (n == 0) break;
        input.append(buffer, static_cast<size_t>(n));
        if (input.size() > kMaxInput) return answer("error", "the script is too large");
    }
    const size_t urlEnd = input.find('\n');
    const size_t hostEnd = urlEnd == std::string::npos ? urlEnd : input.find('\n', urlEnd + 1);
    if (hostEnd == std::string::npos) return answer("error", "the evaluator got no script");
    const std::string url = input.substr(0, urlEnd);
    const std::string host = input.substr(urlEnd + 1, hostEnd - urlEnd - 1);
    const std::string script = input.substr(hostEnd + 1);

    pacparser_set_error_printer(collectError);
    if (!pacparser_init())
        return answer("error", "the proxy auto-configuration engine cannot start");
    std::string found;
    bool answered = false;
    if (pacparser_parse_pac_string(script.c_str())) {
        if (const char* proxies = pacparser_find_proxy(url.c_str(), host.c_str())) {
            found = proxies;
            answered = true;
        }
    }
    pacparser_cleanup();
    if (answered) return answer("answer", found);
    return answer("error",
                  errors.empty() ? std::string("FindProxyForURL gave no answer") : trimmed(errors));
}
