#pragma once

#include <memory>
#include <optional>
#include <string>

namespace gantrel {

// The HTTP proxy a connection to the appliance goes through, with its credentials.
// An empty text is a present value: the credentials are sent whenever both are present.
class ProxyInfo {
  public:
    static std::shared_ptr<ProxyInfo> proxyInfo() { return std::make_shared<ProxyInfo>(); }

    bool proxyEnable() const { return proxyEnable_; }
    void setProxyEnable(bool enable) { proxyEnable_ = enable; }
    const std::optional<std::string>& proxyServer() const { return proxyServer_; }
    void setProxyServer(std::optional<std::string> server) { proxyServer_ = std::move(server); }
    const std::optional<std::string>& proxyServerPort() const { return proxyServerPort_; }
    void setProxyServerPort(std::optional<std::string> port) { proxyServerPort_ = std::move(port); }
    const std::optional<std::string>& username() const { return username_; }
    void setUsername(std::optional<std::string> name) { username_ = std::move(name); }
    const std::optional<std::string>& password() const { return password_; }
    void setPassword(std::optional<std::string> password) { password_ = std::move(password); }

  private:
    bool proxyEnable_ = false;
    std::optional<std::string> proxyServer_;
    std::optional<std::string> proxyServerPort_;
    std::optional<std::string> username_;
    std::optional<std::string> password_;
};

}  // namespace gantrel
