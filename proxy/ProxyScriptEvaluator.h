#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

// The agent's side of the ProxyScriptEvaluator program (libexec): a script comes from the
// network, so it runs in a child process with an address-space and CPU limit that the
// agent kills at its deadline. Each evaluation has a child of its own, so a script that
// hangs holds up no other.
namespace gantrel {

struct ProxyScriptEvaluation {
    bool started = false;               // false: the evaluator could not be started
    std::optional<std::string> answer;  // FindProxyForURL's answer
    std::optional<std::string> error;   // why there is no answer
};

// The address space the evaluator may use: far above what real scripts need.
inline constexpr uint64_t kProxyScriptMemoryLimit = 256ull << 20;

// Evaluates FindProxyForURL(url, host) of the script. The deadline is the timing table's
// ProxyScriptEvaluation.
ProxyScriptEvaluation evaluateProxyScript(const std::string& script, const std::string& url,
                                          const std::string& host);

// Where the evaluator program is (libexec of the install).
std::string proxyScriptEvaluatorPath();

}  // namespace gantrel
