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
    // a * 65536 + b * 256 + c, each part held at the signed 32-bit limits and the sum
    // formed without wrapping; absent unless three parts.
    static std::optional<int64_t> versionWeight(const std::string& version);

    bool parseCommonParameters() override;
    void handleURLSchemeRequest(int64_t action) override;

    // The working folder used when the Application Support folder cannot be had:
    // "/tmp/OrvaneGantrel". Tests move it elsewhere (empty: back to the default).
    static std::string fallbackWorkingFolder();
    static void setFallbackWorkingFolderForTesting(const std::string& folder);

    // Whether this user may replace the files of the install tree (its top and the
    // agent's folders in it); false with a log line.
    static bool canWriteInstallTree(const std::string& tree);

    // Tests: each check as the first of a fresh agent, which has started no helper.
    static void forgetStartedHelperForTesting();

  private:
    // The Base64 request the helper gets, when the helper can hand it on to the new
    // agent as one program argument; absent with a log line otherwise.
    std::optional<std::string> helperRequestText() const;
    // Asks the user on the main thread; true only for "YES".
    bool userAgreesToUpgrade() const;
    // Prepares and starts the upgrade helper, whose turn the caller holds; the status it
    // ends with (4 or 5).
    uint64_t prepareAndStartHelper(const std::string& requestText);
    // The log lines of a request held up by another one's upgrade, and its end once that
    // upgrade's helper has started (status 3: no action runs).
    void logWaitForPreparation() const;
    void endForUpgrade();
};

}  // namespace gantrel
