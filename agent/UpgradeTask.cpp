#include "agent/UpgradeTask.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "agent/UpgradeClaim.h"
#include "log/AgentLog.h"
#include "platform/Files.h"
#include "platform/Platform.h"
#include "platform/Resources.h"
#include "platform/Staging.h"
#include "transport/DirectoryLocations.h"

namespace gantrel {

namespace {

namespace fs = std::filesystem;

constexpr const char* kUpgradeQuestion =
    "Orvane Gantrel has new version, [YES] to upgrade and stop all task, [NO] to not upgrade "
    "now.";
constexpr const char* kPackageCgiPath = "/OrvaneGantrel.tgz";
constexpr const char* kUrlScheme = "halvorngantrel://";
// The most one argument of a new program may hold on Linux, its final NUL included.
constexpr size_t kMaxProgramArgument = 131072;

std::mutex& fallbackLock() {
    static std::mutex lock;
    return lock;
}
std::string& fallbackOverride() {
    static std::string folder;
    return folder;
}

// The fallback lies in /tmp, where every user may make things: it is used only as a
// folder of this user's own (not a link) that nobody else can write into, so that
// nobody can put a helper or a package of theirs in place between writing and launching.
std::optional<std::string> privateTemporaryFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        AgentLog("%s is not a private folder of this user; no upgrade is prepared in it.",
                 loggablePath(folder).c_str());
        return std::nullopt;
    }
    return folder;
}

// Application Support, else the fallback; absent when neither can be written.
std::optional<std::string> upgradeWorkingFolder() {
    std::optional<std::string> folder = DirectoryLocations::applicationSupportDirectory();
    if (!folder) folder = privateTemporaryFolder(UpgradeTask::fallbackWorkingFolder());
    if (!folder || !DirectoryLocations::canWriteAtPath(*folder)) return std::nullopt;
    return folder;
}

// Clears the way for a new file; a link there is removed, never followed.
void removeExisting(const std::string& path) {
    std::error_code error;
    if (fs::exists(fs::symlink_status(path, error))) fs::remove_all(path, error);
}

// Copies a program to `to` through a fresh file beside it and a rename, so the copy
// is either whole or not there; it is executable by its owner only.
bool copyProgram(const std::string& from, const std::string& to) {
    const auto bytes = platform::files::readWholeFile(from);
    if (!bytes) return false;
    const auto temporary = platform::files::writeTemporaryBeside(to, *bytes);
    if (!temporary) return false;
    if (::chmod(temporary->c_str(), 0700) != 0 || ::rename(temporary->c_str(), to.c_str()) != 0) {
        ::unlink(temporary->c_str());
        return false;
    }
    return true;
}

std::vector<std::string> splitAtDots(const std::string& text) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (size_t dot; (dot = text.find('.', start)) != std::string::npos; start = dot + 1)
        parts.push_back(text.substr(start, dot - start));
    parts.push_back(text.substr(start));
    return parts;
}

// The integer at the start of a part, held at the limits of the signed 32-bit range.
int32_t partValue(const std::string& part) {
    const Json text = part;
    const int64_t value = integerValue(&text);
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}

}  // namespace

std::string UpgradeTask::appVersion() {
    return std::string(GANTREL_VERSION_SHORT) + "." + GANTREL_VERSION_BUNDLE;
}

std::optional<int64_t> UpgradeTask::versionWeight(const std::string& version) {
    const auto parts = splitAtDots(version);
    if (parts.size() != 3) return std::nullopt;
    // In 64 bits the sum of three 32-bit parts cannot wrap, so "32768.0.0" stays newer
    // than "1.0.0"; a part of 256 or more still spills into the next place.
    return int64_t{partValue(parts[0])} * 65536 + int64_t{partValue(parts[1])} * 256 +
           int64_t{partValue(parts[2])};
}

bool UpgradeTask::parseCommonParameters() {
    const auto& request = urlSchemeRequestDictionary();
    if (!request || !request->is_object() || request->empty()) return false;
    setServer(requestHost());
    if (!server()) return false;
    setPort(requestPort());
    if (!port()) {
        AgentLog("The port in the request is not a port number; the request is refused.");
        return false;
    }
    queryProxyInformation();
    return true;
}

void UpgradeTask::handleURLSchemeRequest(int64_t) {
    if (!parseCommonParameters()) {
        setTaskStatus(TaskStatusFailed);
        return;
    }
    const auto helperVersion = textMember(urlSchemeRequestDictionary().get(), "helperversion");
    if (!helperVersion || helperVersion->empty()) {
        setTaskStatus(TaskStatusFailed);
        AgentLog("No helper version.");
        return;
    }
    // While an upgrade is prepared its outcome decides: once its helper starts the agent
    // ends, and this request with it; when the preparation fails this request goes on as
    // if it had come alone. Every request waits, since none would outlive the agent.
    UpgradeClaim& claim = UpgradeClaim::shared();
    if (claim.waitWhilePreparing([this] { logWaitForPreparation(); })) {
        endForUpgrade();
        return;
    }
    const auto helperWeight = versionWeight(*helperVersion);
    const auto ownWeight = versionWeight(appVersion());
    if (!helperWeight || !ownWeight || *helperWeight <= *ownWeight) {
        setTaskStatus(TaskStatusProceed);
        return;
    }
    // An upgrade that cannot be carried out is not offered: the request goes on.
    const auto requestText = helperRequestText();
    if (!requestText || !canWriteInstallTree(platform::resources::prefix())) {
        setTaskStatus(TaskStatusProceed);
        return;
    }
    // One upgrade question at a time, and one helper: a request that comes while the user
    // answers another one, or while an upgrade is prepared, learns the outcome first, so
    // that no YES is given for nothing and no second helper replaces the first one's files.
    UpgradeClaim::Turn turn = claim.takeTurn([this] { logWaitForPreparation(); });
    if (!turn) {
        endForUpgrade();
        return;
    }
    if (!userAgreesToUpgrade()) {
        setTaskStatus(TaskStatusProceed);
        return;
    }
    turn.preparing();
    const uint64_t status = prepareAndStartHelper(*requestText);
    if (status == TaskStatusUpgrading) turn.started();
    setTaskStatus(status);
}

void UpgradeTask::logWaitForPreparation() const {
    AgentLog(
        "An upgrade of this agent is being prepared; the request (action %lld) waits for its "
        "outcome.",
        static_cast<long long>(requestAction()));
}

void UpgradeTask::endForUpgrade() {
    AgentLog(
        "The request (action %lld) is not run because the agent is being upgraded: its upgrade "
        "helper has started and the agent ends.",
        static_cast<long long>(requestAction()));
    // Runs no action, and marks no upgrade pending: the request that started the helper did.
    setTaskStatus(TaskStatusFailed);
}

std::optional<std::string> UpgradeTask::helperRequestText() const {
    const auto& request = urlSchemeRequestDictionary();
    const auto requestJSON = request ? jsonString(*request) : std::nullopt;
    if (!requestJSON) {
        AgentLog(
            "The request cannot be written for the upgrade helper; the upgrade is not "
            "offered.");
        return std::nullopt;
    }
    std::string text = base64Encode(*requestJSON);
    // The helper hands the request on to the new agent as its URL argument.
    const size_t urlSize = std::string_view(kUrlScheme).size() + urlEncode(text).size();
    if (urlSize >= kMaxProgramArgument) {
        AgentLog(
            "The request (%zu bytes for the upgrade helper) is too large to be handed on; "
            "the upgrade is not offered.",
            urlSize);
        return std::nullopt;
    }
    return text;
}

bool UpgradeTask::canWriteInstallTree(const std::string& tree) {
    // The helper replaces files in the tree and in the agent's own folders of it; the
    // agent itself sits in bin/ of an install or at the top of the build tree.
    if (tree.empty()) return false;
    std::vector<std::string> folders{tree};
    for (const char* part :
         {"/bin", "/share/orvane-gantrel", "/lib/orvane-gantrel", "/libexec/orvane-gantrel"}) {
        std::error_code error;
        if (fs::is_directory(tree + part, error)) folders.push_back(tree + part);
    }
    for (const std::string& folder : folders) {
        if (::access(folder.c_str(), W_OK | X_OK) != 0) {
            AgentLog(
                "The install tree %s cannot be changed by this user (%s); the upgrade is "
                "not offered.",
                loggablePath(tree).c_str(), loggablePath(folder).c_str());
            return false;
        }
    }
    return true;
}

std::string UpgradeTask::fallbackWorkingFolder() {
    const std::scoped_lock guard(fallbackLock());
    return fallbackOverride().empty() ? "/tmp/OrvaneGantrel" : fallbackOverride();
}

void UpgradeTask::setFallbackWorkingFolderForTesting(const std::string& folder) {
    const std::scoped_lock guard(fallbackLock());
    fallbackOverride() = folder;
}

bool UpgradeTask::userAgreesToUpgrade() const {
    if (!platform::hasBackend()) return false;
    const platform::AlertSpec alert{"Alert", kUpgradeQuestion, {"YES", "NO"}};
    std::optional<size_t> answer;
    // An alert closed without a button, or one nobody can answer, counts as "NO".
    if (!platform::mainLoop().runAndWait([&] { answer = platform::ui().runModalAlert(alert); }))
        return false;
    return answer == 0;
}

void UpgradeTask::forgetStartedHelperForTesting() {
    UpgradeClaim::shared().forgetForTesting();
}

uint64_t UpgradeTask::prepareAndStartHelper(const std::string& requestText) {
    const auto folder = upgradeWorkingFolder();
    if (!folder) {
        AgentLog("No working folder for the upgrade can be written; no upgrade takes place.");
        return TaskStatusUpgradeFailed;
    }

    const std::string resource = platform::resources::libexecDir() + "/UpgradeHelper";
    std::error_code error;
    if (!fs::is_regular_file(resource, error)) {
        AgentLog("The upgrade helper %s is missing; no upgrade takes place.",
                 loggablePath(resource).c_str());
        return TaskStatusUpgradeFailed;
    }
    // The helper runs from a copy: it replaces the install it came from.
    const std::string helperPath = *folder + "/UpgradeHelper";
    removeExisting(helperPath);
    if (!copyProgram(resource, helperPath)) {
        AgentLog("The upgrade helper cannot be copied to %s; no upgrade takes place.",
                 loggablePath(helperPath).c_str());
        return TaskStatusUpgradeFailed;
    }

    const std::string packagePath = *folder + "/OrvaneGantrel.tgz";
    platform::staging::recoverFolder(*folder, {"OrvaneGantrel.tgz"});
    removeExisting(packagePath);
    if (!downloadApplicationByCgiPath(kPackageCgiPath, packagePath)) {
        AgentLog("The upgrade package could not be downloaded; no upgrade takes place.");
        return TaskStatusUpgradeFailed;
    }

    const std::vector<std::string> arguments{"UpgradeRequest", requestText};
    const platform::Environment environment{{"PACKAGE_PATH", packagePath}};

    AgentLog("%s", urlEncode(helperPath).c_str());
    // A helper that cannot be started would leave the agent quitting for nothing.
    if (!platform::workspace().launchApplication(helperPath, arguments, environment)) {
        AgentLog("The upgrade helper %s could not be started; no upgrade takes place.",
                 loggablePath(helperPath).c_str());
        return TaskStatusUpgradeFailed;
    }
    return TaskStatusUpgrading;
}

}  // namespace gantrel
