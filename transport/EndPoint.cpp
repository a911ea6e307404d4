/*
 * Resolves a host and port into one stored TCP address, kept in a zero-filled sockaddr_in6 large
 * enough for either family. setAddress fills it through the resolver and setAddr copies one in
 * directly; the readers give 0 or absent while none is held.
 */
#include "transport/EndPoint.h"

#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace gantrel {

bool EndPoint::setAddress(const std::optional<std::string>& host,
                          const std::optional<std::string>& port) {
    if (!host || !port) return false;
    // The old address is dropped first, so a failed lookup leaves none rather than the previous
    // one.
    setAddr(nullptr);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host->c_str(), port->c_str(), &hints, &results) != 0 || !results) {
        if (results) ::freeaddrinfo(results);
        return false;
    }
    std::memset(&storage_, 0, sizeof storage_);
    // Only the first result is kept, and the copy is capped at the storage size.
    std::memcpy(&storage_, results->ai_addr,
                std::min<size_t>(results->ai_addrlen, sizeof storage_));
    hasAddr_ = true;
    ::freeaddrinfo(results);
    hostname_ = host;
    port_ = port;
    return true;
}

void EndPoint::setAddr(const sockaddr* addr) {
    std::memset(&storage_, 0, sizeof storage_);
    hasAddr_ = addr != nullptr;
    if (!addr) return;
    // Any family but AF_INET6 is copied as a 16-byte sockaddr_in.
    const size_t length = addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(&storage_, addr, length);
}

bool EndPoint::isIPv6() const {
    return hasAddr_ && storage_.sin6_family == AF_INET6;
}

std::optional<std::string> EndPoint::ipAddress() const {
    if (!hasAddr_) return std::nullopt;
    char text[64] = {};
    const void* address =
        isIPv6()
            ? static_cast<const void*>(&storage_.sin6_addr)
            : static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(&storage_)->sin_addr);
    if (!::inet_ntop(isIPv6() ? AF_INET6 : AF_INET, address, text, sizeof text))
        return std::nullopt;
    return std::string(text);
}

uint16_t EndPoint::portNumber() const {
    if (!hasAddr_ || !port_) return 0;
    // The text's leading digits as an int (saturating like a text's intValue), low 16 bits.
    long long value = 0;
    // Read from the port text, not the resolved address: "8443x" gives 8443, "70000" gives 4464
    // after the 16-bit cut, and a service name such as "https" gives 0.
    for (const char c : *port_) {
        if (c < '0' || c > '9') break;
        value = std::min<long long>(value * 10 + (c - '0'), INT_MAX);
    }
    return static_cast<uint16_t>(value & 0xFFFF);
}

socklen_t EndPoint::addrLen() const {
    if (!hasAddr_) return 0;
    return isIPv6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace gantrel
