/*
 * Turns a proxy auto-configuration script into an ordered list of proxy entries for one URL.
 * executeProxyAutoConfigurationURL gets the script text from a local file for a file URL, or over
 * HTTP or HTTPS. It hands that text to evaluateProxyAutoConfigurationScript, which runs
 * FindProxyForURL through evaluateProxyScript and parses the returned text with
 * parseProxyAutoConfigurationAnswer. Failures travel back in the result as an error text, with
 * started telling whether the script was fetched or evaluated at all, and are logged at the top
 * level.
 */
#include "proxy/ProxyAutoConfiguration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/AgentLog.h"
#include "platform/Files.h"
#include "proxy/ProxyScriptEvaluator.h"
#include "transport/Helper.h"
#include "transport/HttpRequest.h"
#include "transport/HttpResponse.h"
#include "transport/Https.h"

namespace gantrel {

namespace {

// "host:port", "[v6]:port" or a bare host.
ProxyEntry proxyEntryFromAddress(std::string_view address) {
    const auto split = splitHostPort(address);
    // An empty host, one with blanks or control characters, or a port parsePort rejects gives an
    // Other entry rather than a proxy.
    if (!split || split->host.empty() || hasBlankOrControl(split->host)) return ProxyEntry::other();
    const std::string_view host = split->host;
    // With no port, 80 is used: "cache:3128" gives HTTPS(cache, 3128) and "cache" gives
    // HTTPS(cache, 80).
    const auto number = split->port ? parsePort(*split->port) : std::optional<int>(80);
    if (!number) return ProxyEntry::other();
    return ProxyEntry::https(std::string(host), *number);
}

// --- fetching the script ---

std::optional<std::string> readScriptFile(const std::string& path, std::string* error) {
    platform::files::ReadFailure failure{};
    auto script =
        platform::files::readWholeFile(path, kMaxProxyAutoConfigurationScriptSize, &failure);
    if (script) return script;
    // The size bound passed to the reader is kMaxProxyAutoConfigurationScriptSize, so an oversized
    // file gets its own message instead of an open or read error.
    switch (failure) {
        case platform::files::ReadFailure::Open:
            *error = "cannot open " + path + ": " + std::strerror(errno);
            break;
        case platform::files::ReadFailure::TooLarge:
            *error = path + " is too large for a proxy auto-configuration script";
            break;
        default:
            *error = "cannot read " + path + ": " + std::strerror(errno);
            break;
    }
    return std::nullopt;
}

// The host as it goes into a Host line and a request for it.
std::string hostLine(const URLParts& url, int defaultPort) {
    const bool v6 = url.host.find(':') != std::string::npos;
    std::string host = v6 ? "[" + url.host + "]" : url.host;
    if (url.port && *url.port != defaultPort) host += ":" + std::to_string(*url.port);
    return host;
}

std::string requestPath(const URLParts& url) {
    // Any fragment is cut off before sending while a query stays; an empty path becomes "/".
    std::string path = url.path.substr(0, url.path.find('#'));
    return path.empty() ? "/" : path;
}

std::string describeFailure(const Socket& connection) {
    // The system error text is appended only when syserr() is nonzero.
    return "error " + std::to_string(connection.error()) +
           (connection.syserr() ? std::string(" (") + std::strerror(connection.syserr()) + ")"
                                : std::string());
}

// The script over http: (an HTTP/1.0 request in the clear) or https: (the server's
// certificate checked), read by the agent's own HTTP reader with the bounds of every reply
// it holds: the whole exchange within the HttpsExchange wait, however the server trickles,
// and the body within Https::kMaxReplyBody.
std::optional<std::string> fetchOverHttp(const URLParts& url, bool tls, std::string* error) {
    const int defaultPort = tls ? 443 : 80;
    const std::string port = std::to_string(url.port.value_or(defaultPort));
    auto connection = Https::https();
    // A web server may send the script with no length and no type, ended by its close.
    connection->setUntypedBodyReadToEnd(true);
    const bool connected = tls ? connection->connect(url.host, port, nullptr)
                               : connection->connectInTheClear(url.host, port);
    if (!connected) {
        *error = "cannot connect to " + url.host + ":" + port + ": " + describeFailure(*connection);
        return std::nullopt;
    }
    auto request = tls ? HttpRequest::httpRequestWithMethod("GET", hostLine(url, defaultPort),
                                                            requestPath(url))
                       : HttpRequest::httpRequestWithMethod("GET", hostLine(url, defaultPort),
                                                            requestPath(url), "1.0");
    // Plain requests are HTTP/1.0 with Connection: close, so the server ends the body by closing,
    // which the read-to-end setting above accepts.
    if (!tls) request->appendHttpHeaderWithKey("Connection", "close");
    const auto response = connection->sendRequest(request);
    // Closed before the reply is checked; describeFailure below still reads error() and syserr()
    // from this connection.
    connection->close();
    if (!response) {
        *error = "no reply from " + url.host + ":" + port + ": " + describeFailure(*connection);
        return std::nullopt;
    }
    if (response->code() != 200) {
        *error = "the server answered status " + std::to_string(response->code());
        return std::nullopt;
    }
    // Checked again because the reader bounds the body by Https::kMaxReplyBody, not by the script
    // bound.
    if (response->data().size() > kMaxProxyAutoConfigurationScriptSize) {
        *error = "the reply is too large for a proxy auto-configuration script";
        return std::nullopt;
    }
    return response->data();
}

}  // namespace

// Splits on ';' and trims each item. start may equal answer.size(), so a last item without ';' is
// read, and empty items from ";;" or a trailing ';' are skipped; an empty answer gives no entries.
// The keyword is the text before the first blank or tab, compared without case, and the rest is
// the address. "PROXY a:1; direct; SOCKS b:2" gives HTTPS(a, 1), None, Other. DIRECT with an
// address, or PROXY without one, is Other.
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
    // An unreadable URL returns started false with no error and no evaluation.
    if (!parts) return result;
    result.started = true;
    // A script holding a NUL byte counts as started with an error, and no child is run for it.
    if (script.find('\0') != std::string::npos) {
        result.error = "the proxy auto-configuration script holds a NUL byte";
        return result;
    }

    // Each script runs in a child process of its own, bounded in time and memory.
    const ProxyScriptEvaluation evaluation = evaluateProxyScript(script, url, parts->host);
    // An evaluator that cannot be started is reported as started false; proxyInfoForEntries takes
    // that as a reason to end its walk.
    if (!evaluation.started) {
        result.started = false;
        result.error = evaluation.error;
        return result;
    }
    // An answer is parsed even when an error text came with it; without an answer, the evaluator's
    // error or a fixed text is reported.
    if (evaluation.answer)
        result.proxies = parseProxyAutoConfigurationAnswer(*evaluation.answer);
    else
        result.error = evaluation.error.value_or("FindProxyForURL gave no answer");
    return result;
}

ProxyAutoConfigurationResult executeProxyAutoConfigurationURL(const std::string& scriptURL,
                                                              const std::string& url) {
    ProxyAutoConfigurationResult result;
    const auto script = parseURL(scriptURL);
    // Either URL unreadable, or a scheme other than file, http or https, gives started false with
    // no error and nothing logged.
    if (!script || !parseURL(url)) return result;

    std::string error;
    std::optional<std::string> text;
    if (script->scheme == "file") {
        if (!script->host.empty() && script->host != "localhost") return result;
        // Query and fragment are cut off before percent-decoding, so an encoded "%23" stays part
        // of the file name.
        const auto path = urlDecode(script->path.substr(0, script->path.find_first_of("?#")));
        if (!path || path->empty()) return result;
        text = readScriptFile(*path, &error);
    } else if (script->scheme == "http" || script->scheme == "https") {
        text = fetchOverHttp(*script, script->scheme == "https", &error);
    } else {
        return result;
    }

    // A fetch failure is reported as started true with the error, so proxyInfoForEntries moves on
    // to its next entry instead of stopping.
    if (!text) {
        ProxyAutoConfigurationResult failed;
        failed.started = true;
        failed.error = error;
        AgentLog("The proxy auto-configuration script cannot be fetched: %s",
                 loggablePath(error).c_str());
        return failed;
    }
    result = evaluateProxyAutoConfigurationScript(*text, url);
    // The url was already checked above, so started false with an error here means the evaluator
    // could not be started; started true with an error means the script was refused, failed or
    // gave no answer.
    if (result.error && !result.started)
        AgentLog("The proxy auto-configuration script cannot be evaluated: %s",
                 loggablePath(*result.error).c_str());
    else if (result.error)
        AgentLog("The proxy auto-configuration script failed: %s",
                 loggablePath(*result.error).c_str());
    return result;
}

}  // namespace gantrel
