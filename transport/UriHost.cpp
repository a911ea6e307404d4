#include "transport/UriHost.h"

#include <arpa/inet.h>

#include <cctype>

namespace gantrel {

bool isIpv6Literal(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return false;
    // All of it: inet_pton would stop at a NUL byte.
    for (const char c : host)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1;
}

std::string uriHost(std::string_view host) {
    if (isIpv6Literal(host)) return "[" + std::string(host) + "]";
    return std::string(host);
}

}  // namespace gantrel
