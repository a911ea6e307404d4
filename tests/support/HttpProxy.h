#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TestSupport.h"

namespace gantrel::test {

// A real HTTP proxy (tinyproxy) as a child process on a free port of 127.0.0.1.
//
//   HttpProxy proxy({.username = "alice", .password = "secret"});  // Basic auth on
//   HttpProxy strict({.connectPorts = {443}});  // CONNECT elsewhere: 403
//   ... proxyInfo with proxy.host() and proxy.portText() ...
//   proxy.connectTargets();  // {"localhost:4711", ...}
//
// Without credentials the proxy asks none; with them a CONNECT without the right
// "Proxy-Authorization" gets 407.
class HttpProxy {
  public:
    struct Options {
        std::optional<std::string> username;  // Basic authentication when both are given
        std::optional<std::string> password;
        std::vector<int> connectPorts;  // ports CONNECT may reach; empty: any
    };

    HttpProxy();
    explicit HttpProxy(Options options);
    ~HttpProxy();
    HttpProxy(const HttpProxy&) = delete;
    HttpProxy& operator=(const HttpProxy&) = delete;

    std::string host() const { return "127.0.0.1"; }
    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    // The proxy's own log.
    std::string log() const;
    // The targets ("host:port") of the CONNECT requests the proxy received so far.
    std::vector<std::string> connectTargets() const;

  private:
    TempDir dir_;
    std::unique_ptr<Process> process_;
    int port_ = 0;
};

}  // namespace gantrel::test
