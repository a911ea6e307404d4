/*
 * Parses absolute URLs and decides which proxies apply to a URL under a JSON settings object.
 * parseURL checks the scheme, separates the path and user info, and passes the authority through
 * splitHostPort and parsePort. copyProxiesForURL parses the URL first, then takes the first
 * enabled source in a fixed order: libproxy, an auto-configuration URL, a manual HTTPS proxy with
 * host exceptions, or no proxy. systemProxiesForURL serialises libproxy factory use behind a
 * function-local mutex.
 */
#include "proxy/ProxyServices.h"

#include <proxy.h>

#include <mutex>

namespace gantrel {

namespace {

// The first character of a scheme must be a letter; later ones may also be digits, '+', '-' or
// '.'.
bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Rejects control bytes, space, DEL and URL delimiters; bytes of 0x80 and above pass, so non-ASCII
// names are kept.
bool isHostCharacter(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
    static constexpr std::string_view kRefused = "<>\"{}|\\^`[]@/?#";
    return kRefused.find(c) == std::string_view::npos;
}

// "http://host:port" from libproxy; the port defaults to the scheme's.
std::optional<ProxyEntry> entryFromLibproxy(std::string_view answer) {
    if (answer == "direct://") return ProxyEntry::none();
    const auto parts = parseURL(answer);
    if (!parts || parts->host.empty()) return std::nullopt;
    // Any scheme other than http becomes Other; an http proxy becomes an HTTPS entry whose port
    // defaults to 80.
    if (parts->scheme != "http") return ProxyEntry::other();
    return ProxyEntry::https(parts->host, parts->port.value_or(80));
}

std::optional<std::vector<ProxyEntry>> systemProxiesForURL(const std::string& url) {
    // One factory at a time: it is cheap to make, and a fresh one reads the settings
    // as they are now.
    static std::mutex lock;
    const std::scoped_lock guard(lock);
    pxProxyFactory* factory = px_proxy_factory_new();
    if (!factory) return std::nullopt;
    // libproxy returns a null-terminated array. A null result leaves entries absent, so the caller
    // gets no answer rather than an empty list.
    char** answers = px_proxy_factory_get_proxies(factory, url.c_str());
    std::optional<std::vector<ProxyEntry>> entries;
    if (answers) {
        entries.emplace();
        for (size_t i = 0; answers[i]; ++i) {
            // An entry that does not parse becomes Other, so the list keeps one element for each
            // of libproxy's answers and in the same order.
            if (auto entry = entryFromLibproxy(answers[i]))
                entries->push_back(std::move(*entry));
            else
                entries->push_back(ProxyEntry::other());
        }
        px_proxy_factory_free_proxies(answers);
    }
    px_proxy_factory_free(factory);
    return entries;
}

}  // namespace

// At most five digits keeps the value at 99999 or below, so int cannot overflow. "08080" gives
// 8080, while "0" and "65536" are rejected.
std::optional<int> parsePort(std::string_view digits) {
    if (digits.empty() || digits.size() > 5) return std::nullopt;
    int port = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return port;
}

// "[::1]:8080" gives host "::1" with port "8080"; "[]" gives an empty host, which parseURL rejects
// afterwards.
std::optional<HostAndPort> splitHostPort(std::string_view authority) {
    HostAndPort split;
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        split.host = authority.substr(1, close - 1);
        split.bracketed = true;
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return std::nullopt;
            split.port = after.substr(1);
        }
        return split;
    }
    // Without brackets the split is at the last colon: "h:80" gives "h" and "80"; "a:b:c" leaves
    // "a:b", which still holds a colon and is refused. "h:" gives an empty port, which parsePort
    // rejects.
    const size_t colon = authority.rfind(':');
    split.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) split.port = authority.substr(colon + 1);
    if (split.host.find(':') != std::string_view::npos) return std::nullopt;
    return split;
}

std::optional<URLParts> parseURL(std::string_view url) {
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos || schemeEnd == 0) return std::nullopt;
    for (size_t i = 0; i < schemeEnd; ++i)
        if (!isSchemeCharacter(url[i], i == 0)) return std::nullopt;
    if (hasBlankOrControl(url)) return std::nullopt;
    URLParts parts;
    parts.scheme = lowercased(url.substr(0, schemeEnd));
    std::string_view rest = url.substr(schemeEnd + 3);
    const size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    if (authorityEnd != std::string_view::npos) {
        parts.path = std::string(rest.substr(authorityEnd));
        if (parts.path.front() != '/') parts.path.insert(parts.path.begin(), '/');
    }
    // User info is dropped up to the last '@', so "u@x@h" leaves "h".
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
        authority.remove_prefix(at + 1);

    const auto split = splitHostPort(authority);
    if (!split) return std::nullopt;
    const std::string_view host = split->host;
    // A bracketed host may hold only hex digits, colons and dots; an unbracketed one is checked
    // character by character with isHostCharacter.
    if (split->bracketed) {
        for (const char c : host)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
                  c == ':' || c == '.'))
                return std::nullopt;
        if (host.empty()) return std::nullopt;
    } else {
        for (const char c : host)
            if (!isHostCharacter(c)) return std::nullopt;
    }
    if (split->port) {
        parts.port = parsePort(*split->port);
        if (!parts.port) return std::nullopt;
    }
    if (host.empty() && parts.scheme != "file") return std::nullopt;
    parts.host = lowercased(host);
    return parts;
}

bool hostIsExcepted(std::string_view host, const std::vector<std::string>& exceptions) {
    const std::string name = lowercased(host);
    if (name.empty()) return false;
    for (const auto& exception : exceptions) {
        std::string pattern = lowercased(exception);
        // "*.example" is turned into ".example", so both forms follow the suffix rule below.
        if (pattern.rfind("*.", 0) == 0) pattern.erase(0, 1);
        if (pattern.size() > 1 && pattern.front() == '.') {
            // The name must be strictly longer than the suffix: ".example" matches "a.example" but
            // not "example". A lone "." is too short for this rule and is compared exactly
            // instead.
            if (name.size() > pattern.size() &&
                name.compare(name.size() - pattern.size(), pattern.size(), pattern) == 0)
                return true;
        } else if (!pattern.empty() && pattern == name) {
            return true;
        }
    }
    return false;
}

std::optional<std::vector<ProxyEntry>> copyProxiesForURL(const std::string& url,
                                                         const Json& settings) {
    const auto parts = parseURL(url);
    if (!parts) return std::nullopt;
    const Json* object = settings.is_object() ? &settings : nullptr;

    // The first enabled key decides, in this priority: system services, then the script URL, then
    // the manual HTTPS proxy.
    if (integerValue(member(object, ProxySettingsKey::SystemProxyServices)) != 0)
        return systemProxiesForURL(url);

    if (integerValue(member(object, ProxySettingsKey::ProxyAutoConfigEnable)) != 0) {
        // An enabled script with no URL text still gives one entry, whose URL is empty.
        return std::vector<ProxyEntry>{ProxyEntry::script(
            textMember(object, ProxySettingsKey::ProxyAutoConfigURLString).value_or(""))};
    }

    if (integerValue(member(object, ProxySettingsKey::HTTPSEnable)) != 0) {
        std::vector<std::string> exceptions;
        if (const Json* list = member(object, ProxySettingsKey::ExceptionsList);
            list && list->is_array())
            for (const auto& item : *list)
                if (item.is_string()) exceptions.push_back(item.get<std::string>());
        const auto host = textMember(object, ProxySettingsKey::HTTPSProxy);
        // A missing or empty proxy host is treated like an excepted host: no proxy.
        if (!host || host->empty() || hostIsExcepted(parts->host, exceptions))
            return std::vector<ProxyEntry>{ProxyEntry::none()};
        // A number that is no port gives 0, which no connection reaches; never another
        // port (the resolver would take 70000 as 4464).
        const int64_t port = integerValue(member(object, ProxySettingsKey::HTTPSPort));
        return std::vector<ProxyEntry>{
            ProxyEntry::https(*host, port >= 1 && port <= 65535 ? static_cast<int>(port) : 0)};
    }

    return std::vector<ProxyEntry>{ProxyEntry::none()};
}

}  // namespace gantrel
