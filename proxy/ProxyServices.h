#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/Helper.h"

// What the agent needs of the system's proxy services: the ordered list of proxies
// that apply to a URL under a set of proxy settings, and the parts of a URL.
namespace gantrel {

// The parts of an absolute URL "scheme://[user@]host[:port][/path]".
struct URLParts {
    std::string scheme;  // lower case
    std::string host;    // lower case, without the brackets of an IPv6 address
    std::optional<int> port;
    std::string path;  // from the first "/" on (query included), may be empty
};
// Absent when the text is not such a URL (no scheme, no host except for "file",
// blanks or control characters, a port that is not 1 to 65535).
std::optional<URLParts> parseURL(std::string_view url);

// A port written as at most five digits, 1 to 65535; absent otherwise.
std::optional<int> parsePort(std::string_view digits);

// An authority "host", "host:port", "[v6]" or "[v6]:port" split at its port.
struct HostAndPort {
    std::string_view host;  // without the brackets; not checked further
    bool bracketed = false;
    std::optional<std::string_view> port;  // the text after the colon, when there is one
};
// Absent when a bracket is not closed, something other than ":port" follows it, or a
// host without brackets holds a colon.
std::optional<HostAndPort> splitHostPort(std::string_view authority);

// One proxy that applies to a URL.
struct ProxyEntry {
    enum class Type { None, HTTPS, AutoConfigurationURL, Other };
    Type type = Type::None;
    std::string hostName;              // HTTPS
    int port = 0;                      // HTTPS
    std::string autoConfigurationURL;  // AutoConfigurationURL

    static ProxyEntry none() { return {}; }
    static ProxyEntry https(std::string host, int port) {
        return {Type::HTTPS, std::move(host), port, {}};
    }
    static ProxyEntry script(std::string url) {
        return {Type::AutoConfigurationURL, {}, 0, std::move(url)};
    }
    static ProxyEntry other() { return {Type::Other, {}, 0, {}}; }
    bool operator==(const ProxyEntry&) const = default;
};

// Keys of the proxy settings in the system's format (`systemTypeProxyDictionary`).
namespace ProxySettingsKey {
inline constexpr const char* HTTPSEnable = "HTTPSEnable";                      // number 1
inline constexpr const char* HTTPSProxy = "HTTPSProxy";                        // host text
inline constexpr const char* HTTPSPort = "HTTPSPort";                          // number
inline constexpr const char* ExceptionsList = "ExceptionsList";                // array of texts
inline constexpr const char* ProxyAutoConfigEnable = "ProxyAutoConfigEnable";  // number 1
inline constexpr const char* ProxyAutoConfigURLString = "ProxyAutoConfigURLString";
// The system's own settings decide, asked afresh for each URL (libproxy).
inline constexpr const char* SystemProxyServices = "SystemProxyServices";  // number 1
}  // namespace ProxySettingsKey

// The proxies that apply to the URL under the settings, in order; absent when the
// system's services give no answer. Empty settings mean no proxy: one None entry.
//  - SystemProxyServices: libproxy's answers, "http://h:p" as an HTTPS entry,
//    "direct://" as None, any other kind as Other.
//  - ProxyAutoConfigEnable: one AutoConfigurationURL entry with the script URL.
//  - HTTPSEnable: the HTTPS entry (port 0 when the number is no port), or None when
//    the URL's host is in the exceptions.
std::optional<std::vector<ProxyEntry>> copyProxiesForURL(const std::string& url,
                                                         const Json& settings);

// Whether a host is reached without the proxy. Each exception is one of:
//  "name.example"     that host name (or address) exactly;
//  "*.example" or ".example"   every host name under that domain, not the domain itself.
// Names compare without regard to case; other patterns (wildcards elsewhere, address
// ranges) match only themselves.
bool hostIsExcepted(std::string_view host, const std::vector<std::string>& exceptions);

}  // namespace gantrel
