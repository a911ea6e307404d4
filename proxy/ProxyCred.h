#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "transport/ProxyInfo.h"

namespace gantrel {

// The process's memory of the proxy credentials that worked. They are remembered
// for the proxy they worked with (its host and port) and handed only to a record
// for that same proxy, never to another one. Safe to use from any thread.
class ProxyCred {
  public:
    ProxyCred();
    // The one instance of the process, made on first use.
    static std::shared_ptr<ProxyCred> proxyCred();

    // The credentials of the last connection that succeeded (empty texts before any,
    // absent after one without them, as after a direct connection).
    std::optional<std::string> username() const;
    std::optional<std::string> password() const;

    // After a connection through the record succeeded: remembers its user name and
    // password (absent ones included) for its proxy.
    void remember(const ProxyInfo& proxyInfo);
    // When the record's user name or its password is an empty text, replaces both with
    // those remembered for the record's own proxy (empty texts when none are). Absent
    // ones are not empty: a record with neither takes nothing.
    void complete(ProxyInfo& proxyInfo) const;

    struct Credentials {
        std::optional<std::string> username;
        std::optional<std::string> password;
    };
    // What is remembered for one proxy; absent when nothing is.
    std::optional<Credentials> credentialsForProxy(const std::string& host,
                                                   const std::string& port) const;

  private:
    using ProxyKey = std::pair<std::string, std::string>;  // host in lower case, port
    static std::optional<ProxyKey> keyOf(const ProxyInfo& proxyInfo);
    static ProxyKey keyOf(const std::string& host, const std::string& port);

    mutable std::mutex mutex_;
    Credentials last_{std::string(), std::string()};
    std::map<ProxyKey, Credentials> byProxy_;
};

}  // namespace gantrel
