#pragma once

#include <optional>
#include <string>

#include "agent/Task.h"

namespace gantrel {

// The version check that runs before every request: compares the portal's
// "helperversion" with the agent's own version and, when the portal's is newer and the
// user agrees, hands the upgrade to the upgrade helper.
class UpgradeTask : public Task {
  public:
    using Task::Task;

    // "<short version>.<bundle version>", e.g. "1.0.0".
    static std::string appVersion();
    // a * 65536 + b * 256 + c in signed 32-bit arithmetic; absent unless three parts.
    static std::optional<int32_t> versionWeight(const std::string& version);

    bool parseCommonParameters() override;
    void handleURLSchemeRequest(int64_t action) override;

    // The working folder used when the Application Support folder cannot be had:
    // "/tmp/OrvaneGantrel". Tests move it elsewhere (empty: back to the default).
    static std::string fallbackWorkingFolder();
    static void setFallbackWorkingFolderForTesting(const std::string& folder);

  private:
    // Asks the user on the main thread; true only for "YES".
    bool userAgreesToUpgrade() const;
    // Prepares and starts the upgrade helper; the status it ends with (4 or 5).
    uint64_t startUpgrade();
};

}  // namespace gantrel
