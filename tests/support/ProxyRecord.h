#pragma once

#include <memory>
#include <optional>
#include <string>

#include "transport/ProxyInfo.h"

namespace gantrel::test {

// A proxy record as the settings give one for a manual proxy (for tests linked with the
// transport library).
inline std::shared_ptr<ProxyInfo> proxyRecord(const std::string& host, const std::string& port,
                                              std::optional<std::string> username = std::nullopt,
                                              std::optional<std::string> password = std::nullopt) {
    auto info = ProxyInfo::proxyInfo();
    info->setProxyEnable(true);
    info->setProxyServer(host);
    info->setProxyServerPort(port);
    info->setUsername(std::move(username));
    info->setPassword(std::move(password));
    return info;
}

}  // namespace gantrel::test
