#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/Task.h"
#include "epc/EpcProfileList.h"

namespace gantrel {

// Checks this computer against the appliance's endpoint-control policies: installs or
// upgrades the appliance's package in "~/.halvorn/EPC", fetches the allow and deny
// profile lists with the check settings, evaluates them through the EPC library and
// exchanges the verdict with the appliance; in recurring mode it repeats fetch and check
// at the appliance's period until one of them fails. Runs on a request worker, never on
// the main thread (each evaluation is handed to the main thread and waited for).
class EpcTask : public Task {
  public:
    using EvaluateFunction = int32_t (*)(const char* policy);

    using Task::Task;
    ~EpcTask() override;

    static std::shared_ptr<Task> initWithURLSchemeRequestParameters(RequestDictionary request) {
        return std::make_shared<EpcTask>(std::move(request));
    }

    void handleURLSchemeRequest(int64_t action) override;

    // Opens the EPC library and finds its entry point; true when both succeeded.
    bool loadEpcCheckFunction();
    // Closes the library when it is open; the entry point goes with it.
    void unloadEpcCheckFuntion();

    // Runs "/bin/chmod" with the mode and the path and waits for it (no flow calls it).
    void chmodWithPath(const std::string& path, const std::string& mode);
    // Removes every entry below the folder (a path ending in "/"), logging each failure.
    void removeDirectoryContent(const std::string& folder);

    bool getEpcServerVersion();
    bool getEpcLocalVersion();
    bool downloadAndInstallEpc();
    // Puts back or removes what a stopped agent left beside the package (~/.halvorn).
    static void recoverEpcFolder();
    bool getEpcProfiles();
    void parseEpcProfileString();

    // One whole check of both lists with the result exchange; true when the computer
    // passes. Afterwards errorMessage holds the appliance's message.
    bool epcCheck();
    // The result text of one list; clears the verdict when a profile fails.
    std::string checkProfileList(const EpcProfileList& list, bool isAllowList, bool& epcPass);
    // 1 when the profile passes, 2 when it fails; the recorded policies (as received,
    // each followed by ";") are appended to resultString.
    int64_t checkPolicyList(const EpcProfile& profile, std::string& resultString, bool isAllowList);
    // The exit status of the command-line checker at epcAgentPath for the policy; -1 when
    // none is set or it cannot be run (no flow sets it).
    int64_t checkPolicy(const std::string& policy);
    // The library's answer for the decoded policy (1: its condition holds), evaluated on
    // the main thread; 0 when no entry point is loaded or the main loop has ended.
    int64_t checkPolicyNew(const std::string& policy);
    // Posts both result texts: 0 the appliance answered pass, 1 block, 2 anything else,
    // -1 no answer.
    int64_t queryEpcResultWithAllowFailedString(const std::string& allowFailed,
                                                const std::string& denyFailed);
    // The readable descriptions of the policies that failed in the last check.
    std::string generateEpcFailedDetailMessage() const;

    // "<home>/.halvorn/EPC" and the files beside it.
    static std::string epcFolderPath();
    static std::string epcVersionFilePath();
    static std::string epcArchivePath();
    // The library's absolute path in the install's library folder.
    static std::string epcLibraryPath();
    // Whether one version text is newer than another (dot-separated numbers compared as
    // numbers), and the plain character order the package archive's layout follows.
    static bool isVersionGreater(std::string_view version, std::string_view than);
    static bool isTextGreater(std::string_view text, std::string_view than);
    // The pause before a recurring cycle for a period in minutes: at least one minute (a
    // period of 0 or less would repeat the fetch without a pause) and at most a day.
    static std::chrono::milliseconds recurringPause(int64_t period);

    const std::optional<std::string>& opswatServerVersion() const { return opswatServerVersion_; }
    void setOpswatServerVersion(std::optional<std::string> v) {
        opswatServerVersion_ = std::move(v);
    }
    const std::optional<std::string>& opswatLocalVersion() const { return opswatLocalVersion_; }
    void setOpswatLocalVersion(std::optional<std::string> v) { opswatLocalVersion_ = std::move(v); }
    const std::optional<std::string>& epcAgentPath() const { return epcAgentPath_; }
    void setEpcAgentPath(std::optional<std::string> path) { epcAgentPath_ = std::move(path); }
    const std::optional<std::string>& epcProfileString() const { return epcProfileString_; }
    void setEpcProfileString(std::optional<std::string> text) {
        epcProfileString_ = std::move(text);
    }
    EpcProfileList& epcAllowList() { return epcAllowList_; }
    EpcProfileList& epcDenyList() { return epcDenyList_; }
    std::vector<std::string>& epcAllowFailedList() { return epcAllowFailedList_; }
    std::vector<std::string>& epcDenyFailedList() { return epcDenyFailedList_; }
    bool recurringMode() const { return recurringMode_; }
    void setRecurringMode(bool on) { recurringMode_ = on; }
    int64_t recurringPeriod() const { return recurringPeriod_; }
    void setRecurringPeriod(int64_t minutes) { recurringPeriod_ = minutes; }
    bool logDetailMessage() const { return logDetailMessage_; }
    void setLogDetailMessage(bool on) { logDetailMessage_ = on; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> message) { errorMessage_ = std::move(message); }
    void* epcLibraryHandle() const { return epcLibraryHandle_; }
    EvaluateFunction epcCheckFunction() const { return epcCheckFunction_; }

  private:
    // A GET of the path with the task's cookies and user agent; the body as UTF-8 text
    // (absent when it is not), or no reply at all when the exchange failed or its status
    // was not 200.
    std::optional<std::optional<std::string>> getText(std::string_view path);
    // The recurring cycles; ends when a fetch or a check fails.
    void runRecurringLoop();
    // Logs the appliance's reasons and the readable descriptions of a failed check.
    void logFailedCheck(const char* heading);

    std::optional<std::string> opswatServerVersion_;
    std::optional<std::string> opswatLocalVersion_;
    std::optional<std::string> epcAgentPath_;
    std::optional<std::string> epcProfileString_;
    EpcProfileList epcAllowList_;
    EpcProfileList epcDenyList_;
    std::vector<std::string> epcAllowFailedList_;
    std::vector<std::string> epcDenyFailedList_;
    bool recurringMode_ = false;
    int64_t recurringPeriod_ = 0;
    bool logDetailMessage_ = false;
    std::optional<std::string> errorMessage_;
    void* epcLibraryHandle_ = nullptr;
    EvaluateFunction epcCheckFunction_ = nullptr;
};

}  // namespace gantrel
