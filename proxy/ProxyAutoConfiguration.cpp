#include "proxy/ProxyAutoConfiguration.h"

#include <fcntl.h>
#include <pacparser.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "agent/AgentLog.h"

namespace gantrel {

namespace {

std::string trimmed(std::string_view text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        const char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 32) : a[i];
        const char y = (b[i] >= 'a' && b[i] <= 'z') ? static_cast<char>(b[i] - 32) : b[i];
        if (x != y) return false;
    }
    return true;
}

std::optional<int> portFromText(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// "host:port", "[v6]:port" or a bare host.
ProxyEntry proxyEntryFromAddress(std::string_view address) {
    std::string_view host = address;
    std::string_view port;
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find(']');
        if (close == std::string_view::npos) return ProxyEntry::other();
        host = address.substr(1, close - 1);
        const std::string_view after = address.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return ProxyEntry::other();
            port = after.substr(1);
            if (port.empty()) return ProxyEntry::other();
        }
    } else if (const size_t colon = address.rfind(':'); colon != std::string_view::npos) {
        host = address.substr(0, colon);
        port = address.substr(colon + 1);
        if (port.empty() || host.find(':') != std::string_view::npos) return ProxyEntry::other();
    }
    if (host.empty()) return ProxyEntry::other();
    for (const char c : host) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return ProxyEntry::other();
    }
    const auto number = port.empty() ? std::optional<int>(80) : portFromText(port);
    if (!number) return ProxyEntry::other();
    return ProxyEntry::https(std::string(host), *number);
}

// --- pacparser, one evaluation at a time ---

std::mutex& evaluationLock() {
    static std::mutex lock;
    return lock;
}

// The library's error messages of the evaluation in progress (under the lock).
std::string& evaluationErrors() {
    static std::string errors;
    return errors;
}

int collectError(const char* format, va_list arguments) {
    char text[1024];
    const int length = std::vsnprintf(text, sizeof text, format, arguments);
    const std::string_view message(text);
    if (message.rfind("DEBUG:", 0) == 0 || message.rfind("WARNING:", 0) == 0) return length;
    std::string& errors = evaluationErrors();
    if (!errors.empty() && errors.back() != '\n') errors.push_back(' ');
    errors.append(message);
    return length;
}

// --- fetching the script ---

std::optional<std::string> readScriptFile(const std::string& path, std::string* error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string script;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            *error = "cannot read " + path + ": " + std::strerror(errno);
            ::close(fd);
            return std::nullopt;
        }
        if (count == 0) break;
        script.append(buffer, static_cast<size_t>(count));
        if (script.size() > kMaxProxyAutoConfigurationScriptSize) {
            *error = path + " is too large for a proxy auto-configuration script";
            ::close(fd);
            return std::nullopt;
        }
    }
    ::close(fd);
    return script;
}

}  // namespace

std::vector<ProxyEntry> parseProxyAutoConfigurationAnswer(std::string_view answer) {
    std::vector<ProxyEntry> entries;
    size_t start = 0;
    while (start <= answer.size()) {
        size_t end = answer.find(';', start);
        if (end == std::string_view::npos) end = answer.size();
        const std::string item = trimmed(answer.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        const size_t blank = item.find_first_of(" \t");
        const std::string_view keyword = std::string_view(item).substr(0, blank);
        const std::string address =
            blank == std::string::npos ? std::string() : trimmed(item.substr(blank));
        if (equalsIgnoringCase(keyword, "DIRECT") && address.empty())
            entries.push_back(ProxyEntry::none());
        else if (equalsIgnoringCase(keyword, "PROXY") && !address.empty())
            entries.push_back(proxyEntryFromAddress(address));
        else
            entries.push_back(ProxyEntry::other());
    }
    return entries;
}

ProxyAutoConfigurationResult evaluateProxyAutoConfigurationScript(const std::string& script,
                                                                  const std::string& url) {
    ProxyAutoConfigurationResult result;
    const auto parts = parseURL(url);
    if (!parts) return result;
    result.started = true;
    if (script.find('\0') != std::string::npos) {
        result.error = "the proxy auto-configuration script holds a NUL byte";
        return result;
    }

    const std::scoped_lock guard(evaluationLock());
    std::string& errors = evaluationErrors();
    errors.clear();
    pacparser_set_error_printer(collectError);
    std::optional<std::string> answer;
    if (!pacparser_init()) {
        result.error = "the proxy auto-configuration engine cannot start";
    } else {
        if (pacparser_parse_pac_string(script.c_str())) {
            if (const char* found = pacparser_find_proxy(url.c_str(), parts->host.c_str()))
                answer = std::string(found);
        }
        pacparser_cleanup();
        if (!answer)
            result.error =
                errors.empty() ? std::string("FindProxyForURL gave no answer") : trimmed(errors);
    }
    errors.clear();
    if (answer) result.proxies = parseProxyAutoConfigurationAnswer(*answer);
    return result;
}

ProxyAutoConfigurationResult executeProxyAutoConfigurationURL(const std::string& scriptURL,
                                                              const std::string& url) {
    ProxyAutoConfigurationResult result;
    const auto script = parseURL(scriptURL);
    if (!script || !parseURL(url)) return result;

    std::string error;
    std::optional<std::string> text;
    if (script->scheme == "file") {
        if (!script->host.empty() && script->host != "localhost") return result;
        const auto path = urlDecode(script->path.substr(0, script->path.find_first_of("?#")));
        if (!path || path->empty()) return result;
        text = readScriptFile(*path, &error);
    } else {
        return result;
    }

    if (!text) {
        ProxyAutoConfigurationResult failed;
        failed.started = true;
        failed.error = error;
        AgentLog("The proxy auto-configuration script cannot be fetched: %s", error.c_str());
        return failed;
    }
    result = evaluateProxyAutoConfigurationScript(*text, url);
    if (result.error)
        AgentLog("The proxy auto-configuration script failed: %s", result.error->c_str());
    return result;
}

}  // namespace gantrel
