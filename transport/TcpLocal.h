#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transport/Tcp.h"

namespace gantrel {

// A listener on a local address: binds the first free port of a range. No address-reuse
// option is set, so a port that closing connections still hold counts as taken.
class TcpLocal : public Tcp {
  public:
    TcpLocal() = default;
    static std::shared_ptr<TcpLocal> tcpLocal() { return std::make_shared<TcpLocal>(); }

    // Tries port, port + 1, ... (range ports, at least one) and listens on the first that
    // binds; the endpoint then holds host and the bound port's text.
    bool startListen(const std::optional<std::string>& host, uint16_t port, uint16_t range);
    bool startListen(const std::optional<std::string>& host, uint16_t port);

    // Whether the accept loop serves only the first local connection (the listener itself
    // never reads it).
    bool isAcceptOnce() const { return isAcceptOnce_; }
    void setIsAcceptOnce(bool acceptOnce) { isAcceptOnce_ = acceptOnce; }

  private:
    bool isAcceptOnce_ = false;
};

}  // namespace gantrel
