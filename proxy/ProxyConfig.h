#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "proxy/ProxyServices.h"
#include "transport/Helper.h"
#include "transport/ProxyInfo.h"

namespace gantrel {

// The proxy settings model: reads and writes the settings file
//   {"type": "direct" | "system" | "manual" | "pacurl", "pacurl": "<script URL>",
//    "manual": {"hostname", "port", "username", "password", "bypass": "a, b"}}
// and answers the proxy to use for one URL. Not shared between threads.
class ProxyConfig {
  public:
    ProxyConfig();

    // Reads the settings file; a file that cannot be read leaves the model as it was,
    // one that is not a JSON object leaves only the document absent.
    void loadProxyConfigFromFile(const std::optional<std::string>& path);
    // Writes the model back as pretty-printed JSON, readable by the user alone (it holds
    // a password). The new file replaces the old one whole, in one step, so a failed
    // write loses nothing and a reader never meets half a file. Nothing is reported.
    void saveProxyConfigToFile(const std::optional<std::string>& path);
    // The proxy for the URL; never null. proxyEnable false means: connect directly.
    std::shared_ptr<ProxyInfo> getProxyInfoForURL(const std::optional<std::string>& url);
    // The walk behind it: the record that an ordered list of proxies gives for the URL
    // (the first HTTPS entry; a script's HTTPS answer, replaced by later entries).
    std::shared_ptr<ProxyInfo> proxyInfoForEntries(const std::vector<ProxyEntry>& entries,
                                                   const std::string& url) const;

    // The user's settings file, $XDG_CONFIG_HOME/orvane-gantrel/proxy.json, made from
    // the shipped default when missing; absent when neither can be had.
    static std::optional<std::string> proxyConfigFilePath();

    const std::optional<Json>& configProxyDictionary() const { return configProxyDictionary_; }
    void setConfigProxyDictionary(std::optional<Json> document) {
        configProxyDictionary_ = std::move(document);
    }
    const Json& systemTypeProxyDictionary() const { return systemTypeProxyDictionary_; }
    void setSystemTypeProxyDictionary(Json settings) {
        systemTypeProxyDictionary_ = std::move(settings);
    }
    const std::optional<std::string>& proxyType() const { return proxyType_; }
    void setProxyType(std::optional<std::string> type) { proxyType_ = std::move(type); }
    const std::optional<std::string>& hostname() const { return hostname_; }
    void setHostname(std::optional<std::string> hostname) { hostname_ = std::move(hostname); }
    const std::optional<std::string>& port() const { return port_; }
    void setPort(std::optional<std::string> port) { port_ = std::move(port); }
    const std::optional<std::string>& username() const { return username_; }
    void setUsername(std::optional<std::string> username) { username_ = std::move(username); }
    const std::optional<std::string>& password() const { return password_; }
    void setPassword(std::optional<std::string> password) { password_ = std::move(password); }
    const std::optional<std::string>& bypasses() const { return bypasses_; }
    void setBypasses(std::optional<std::string> bypasses) { bypasses_ = std::move(bypasses); }
    const std::optional<std::string>& pacURL() const { return pacURL_; }
    void setPacURL(std::optional<std::string> url) { pacURL_ = std::move(url); }

    static constexpr const char* kSettingsFileName = "proxy.json";

  private:
    std::optional<Json> configProxyDictionary_;
    Json systemTypeProxyDictionary_ = Json::object();
    std::optional<std::string> proxyType_ = "direct";
    std::optional<std::string> hostname_ = "";
    std::optional<std::string> port_ = "";
    std::optional<std::string> username_ = "";
    std::optional<std::string> password_ = "";
    std::optional<std::string> bypasses_ = "";
    std::optional<std::string> pacURL_ = "";
};

}  // namespace gantrel
