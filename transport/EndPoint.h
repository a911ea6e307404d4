#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace gantrel {

// A host name and port text resolved to the first address the system resolver gives.
class EndPoint {
  public:
    EndPoint() = default;
    static std::shared_ptr<EndPoint> endPoint() { return std::make_shared<EndPoint>(); }

    // Resolves host and port (a number or a service name). On failure the address is gone
    // and the texts keep the values of the last success.
    bool setAddress(const std::optional<std::string>& host, const std::optional<std::string>& port);
    bool isIPv6() const;
    // The held address as numeric text; absent without one.
    std::optional<std::string> ipAddress() const;

    // The held address, or null.
    const sockaddr* addr() const {
        return hasAddr_ ? reinterpret_cast<const sockaddr*>(&storage_) : nullptr;
    }
    // Copies an address (null clears it).
    void setAddr(const sockaddr* addr);
    const std::optional<std::string>& hostname() const { return hostname_; }
    void setHostname(std::optional<std::string> hostname) { hostname_ = std::move(hostname); }
    const std::optional<std::string>& port() const { return port_; }
    void setPort(std::optional<std::string> port) { port_ = std::move(port); }
    // The leading digits of the port text cut to 16 bits (a service name gives 0); 0 without
    // an address.
    uint16_t portNumber() const;
    // 0 without an address, 28 for IPv6, 16 otherwise.
    socklen_t addrLen() const;

  private:
    std::optional<std::string> hostname_;
    std::optional<std::string> port_;
    sockaddr_in6 storage_{};  // large enough for either family, zero-filled
    bool hasAddr_ = false;
};

}  // namespace gantrel
