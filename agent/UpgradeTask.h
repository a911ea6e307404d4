#pragma once

#include <optional>
#include <string>

#include "agent/Task.h"

namespace gantrel {

// The version check that runs before every request: compares the portal's
// "helperversion" with the agent's own version.
class UpgradeTask : public Task {
  public:
    using Task::Task;

    // "<short version>.<bundle version>", e.g. "1.0.0".
    static std::string appVersion();
    // a * 65536 + b * 256 + c in signed 32-bit arithmetic; absent unless three parts.
    static std::optional<int32_t> versionWeight(const std::string& version);

    bool parseCommonParameters() override;
    void handleURLSchemeRequest(int64_t action) override;

  protected:
    // Asks for and prepares the upgrade once the portal's version is newer.
    virtual void offerUpgrade(const std::string& helperVersion);
};

}  // namespace gantrel
