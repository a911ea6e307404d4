#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proxy/ProxyServices.h"

// Proxy auto-configuration scripts: fetched from a "file:", "http:" or "https:" URL
// and evaluated with pacparser in a child process of their own (ProxyScriptEvaluator),
// which is stopped at a time and memory bound.
namespace gantrel {

struct ProxyAutoConfigurationResult {
    bool started = false;  // false: the script URL cannot be used at all, or the evaluator
                           // cannot be started (error says why)
    std::vector<ProxyEntry> proxies;   // when started and no error
    std::optional<std::string> error;  // the fetch or the evaluation failed
};

// Evaluates FindProxyForURL(url, host) of the script at scriptURL for the URL.
ProxyAutoConfigurationResult executeProxyAutoConfigurationURL(const std::string& scriptURL,
                                                              const std::string& url);

// The same for a script already in hand.
ProxyAutoConfigurationResult evaluateProxyAutoConfigurationScript(const std::string& script,
                                                                  const std::string& url);

// The entries of a FindProxyForURL answer such as "PROXY h:p; DIRECT": "PROXY h:p"
// is an HTTPS entry (port 80 when none is given), "DIRECT" the None entry, any other
// kind, or a PROXY whose port is not 1 to 65535, an Other entry.
std::vector<ProxyEntry> parseProxyAutoConfigurationAnswer(std::string_view answer);

// Largest script accepted; real ones are a few kilobytes.
inline constexpr size_t kMaxProxyAutoConfigurationScriptSize = 4 * 1024 * 1024;

}  // namespace gantrel
