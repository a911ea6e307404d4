#include "epc/EpcTask.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "agent/Archive.h"
#include "epc/EpcHelper.h"
#include "log/AgentLog.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Platform.h"
#include "platform/Resources.h"
#include "platform/Spawn.h"
#include "platform/Timing.h"
#include "platform/TreeRemoval.h"
#include "transport/ApplianceEndpoints.h"
#include "transport/HttpRequest.h"
#include "transport/HttpResponse.h"
#include "transport/Https.h"

namespace gantrel {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kEpcUserAgent = "Halvorn Vesmer for OS X";
constexpr const char* kLibraryName = "libFerrowickEpc.so";
// A version file is one short line; anything far larger is not one.
constexpr size_t kVersionFileLimit = 64 * 1024;
// The longest pause between recurring cycles: a session does not outlive a day, and a
// longer (or overflowing) period would keep the agent asleep after its session ended.
constexpr int64_t kLongestRecurringPeriod = 24 * 60;
// The most a tool that no flow starts (chmod, a command-line checker) may run.
constexpr auto kToolLimit = std::chrono::seconds(30);

// One package install at a time: two tasks (two tabs of the portal) share the EPC
// folder and the archive path.
std::mutex& installMutex() {
    static std::mutex mutex;
    return mutex;
}

// The value after the prefix (any case) up to the next CR LF.
std::optional<std::string> lineValue(const std::optional<std::string>& text,
                                     std::string_view prefix) {
    if (!text) return std::nullopt;
    return substringByPrefix(*text, prefix, std::string_view("\r\n"));
}

// The appliance's reasons, one a line after a tab; an absent message shows as "(null)".
std::string reasonLines(const std::optional<std::string>& message) {
    if (!message) return "(null)";
    std::string lines;
    // Each escaped: the appliance's text must not break a line of its own.
    size_t start = 0;
    for (size_t end; (end = message->find(';', start)) != std::string::npos; start = end + 1)
        lines += loggablePath(std::string_view(*message).substr(start, end - start)) + "\n\t";
    return lines + loggablePath(std::string_view(*message).substr(start));
}

// Runs the program with the arguments and waits at most `limit`; its exit status, or -1
// when it could not be started, did not end normally or ran too long (it is then killed).
int runTool(const std::string& program, const std::vector<std::string>& arguments,
            std::chrono::milliseconds limit) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    auto argp = platform::execPointers(argv);
    std::vector<std::string> environment = platform::environmentWith({});
    auto envp = platform::execPointers(environment);
    pid_t pid = -1;
    if (platform::startProgram(program, argp.data(), envp.data(), false, &pid) != 0) return -1;
    const auto status = platform::waitForProgram(pid, Clock::now() + limit);
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

// A version part: its leading number and what follows it.
struct VersionPart {
    int64_t number = -1;  // no leading digits
    std::string rest;
};

std::vector<VersionPart> versionParts(std::string_view version) {
    const std::string text = trimmed(version);
    std::vector<VersionPart> parts;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string piece =
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        VersionPart part;
        size_t digits = 0;
        while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
        if (digits > 0) part.number = leadingInteger(piece.substr(0, digits));
        part.rest = piece.substr(digits);
        parts.push_back(std::move(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

EpcTask::~EpcTask() {
    unloadEpcCheckFuntion();
}

std::string EpcTask::epcFolderPath() {
    return platform::folders::home() + "/.halvorn/EPC";
}

std::string EpcTask::epcVersionFilePath() {
    return epcFolderPath() + "/version";
}

std::string EpcTask::epcArchivePath() {
    return platform::folders::home() + "/.halvorn/" +
           std::string(ApplianceEndpoints::EpcPackageName);
}

std::string EpcTask::epcLibraryPath() {
    return platform::resources::libDir() + "/" + kLibraryName;
}

bool EpcTask::isTextGreater(std::string_view text, std::string_view than) {
    return text > than;
}

bool EpcTask::isVersionGreater(std::string_view version, std::string_view than) {
    const auto a = versionParts(version);
    const auto b = versionParts(than);
    const VersionPart zero{0, ""};
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        const VersionPart& x = i < a.size() ? a[i] : zero;
        const VersionPart& y = i < b.size() ? b[i] : zero;
        if (x.number != y.number) return x.number > y.number;
        if (x.rest != y.rest) return x.rest > y.rest;
    }
    return false;
}

void EpcTask::handleURLSchemeRequest(int64_t) {
    setTaskStatus(TaskStatusRunning);
    setTaskUserAgent(std::string(kEpcUserAgent));
    if (!parseCommonParameters()) {
        setTaskStatus(TaskStatusFailed);
        return;
    }

    // What a stopped agent left in the package's folder is put back or removed before
    // anything there is read or downloaded.
    recoverEpcFolder();
    if (!getEpcServerVersion() || !opswatServerVersion_) {
        setTaskStatus(TaskStatusSucceeded);
        AgentLog("No Need do EPC check");
        return;
    }
    if (!getEpcLocalVersion()) {
        AgentLog("Downloading and Installing Epc package.");
        if (!downloadAndInstallEpc()) {
            setTaskStatus(TaskStatusFailed);
            AgentLog(
                "Downloading or Installing Epc package failed, will use the basic library to "
                "check the EPC policies.");
        }
        opswatLocalVersion_ = opswatServerVersion_;
    }
    if (isVersionGreater(*opswatServerVersion_, opswatLocalVersion_.value_or(""))) {
        if (!downloadAndInstallEpc()) {
            setTaskStatus(TaskStatusFailed);
            AgentLog("Upgrading Epc package failed.");
        }
    }
    if (!getEpcProfiles()) {
        setTaskStatus(TaskStatusSucceeded);
        AgentLog("Cannot get the Epc Profiles");
        return;
    }
    parseEpcProfileString();
    if (epcAllowList_.isEmpty() && epcDenyList_.isEmpty())
        AgentLog("EPC allow and deny list empty");
    if (!epcCheck()) {
        logFailedCheck("Epc failed, reasons:");
        setTaskStatus(TaskStatusSucceeded);
        return;
    }
    // The request's worker waits for the recurring cycles to end.
    if (recurringMode_) runRecurringLoop();
    setTaskStatus(TaskStatusSucceeded);
}

std::chrono::milliseconds EpcTask::recurringPause(int64_t period) {
    const int64_t minutes = std::clamp<int64_t>(period, 1, kLongestRecurringPeriod);
    return platform::timing::get(platform::timing::Wait::EpcRecurringMinute) * minutes;
}

void EpcTask::runRecurringLoop() {
    while (true) {
        std::this_thread::sleep_for(recurringPause(recurringPeriod_));
        if (!getEpcProfiles()) {
            AgentLog("Cannot get the Epc Profiles (recurring mode)");
            return;
        }
        parseEpcProfileString();
        if (epcAllowList_.isEmpty() && epcDenyList_.isEmpty()) {
            AgentLog("EPC allow and deny list empty, continue (recurring mode)");
            continue;
        }
        if (!epcCheck()) {
            logFailedCheck("Epc failed (recurring mode), reasons:");
            return;
        }
    }
}

void EpcTask::logFailedCheck(const char* heading) {
    AgentLog("%s\n\t%s", heading, reasonLines(errorMessage_).c_str());
    // One line a policy: a description may hold a ";" of its own (a path, a name), so the
    // lines are split where one policy ends, not at every ";".
    std::string details;
    for (const std::string& description :
         epcFailedDescriptions(epcAllowFailedList_, epcDenyFailedList_, logDetailMessage_))
        details += (details.empty() ? "" : "\n\t") + loggablePath(description);
    if (!details.empty()) AgentLog("Policies this computer did not meet:\n\t%s", details.c_str());
}

std::optional<std::optional<std::string>> EpcTask::getText(std::string_view path) {
    auto https = initializeHttps();
    if (!https) return std::nullopt;
    auto request = sessionRequest("GET", path);
    const auto response = https->sendRequest(request);
    if (!response || response->code() != 200) return std::nullopt;
    if (!isValidUtf8(response->data())) return std::optional<std::string>();
    return std::optional<std::string>(response->data());
}

bool EpcTask::getEpcServerVersion() {
    const auto reply = getText(ApplianceEndpoints::EpcVersionQuery);
    if (!reply) return false;
    opswatServerVersion_ = std::nullopt;
    if (*reply) {
        opswatServerVersion_ = substringByPrefix(**reply, "OPSWAT_VERSION: ", ";");
        if (!opswatServerVersion_)
            opswatServerVersion_ = substringByPrefix(**reply, "QV_LINUX_EPC_VER: ", ";");
    }
    return true;
}

namespace {

// The installed package's version as its version file gives it; absent when the file
// cannot be read. Anything but a plain file there (a FIFO would hold the request) is no
// package.
std::optional<std::string> installedVersion() {
    const auto text =
        platform::files::readRegularFile(EpcTask::epcVersionFilePath(), kVersionFileLimit);
    if (!text || !isValidUtf8(*text)) return std::nullopt;
    if (auto version = substringByPrefix(*text, "VERSION=", "\n")) return version;
    return text;
}

}  // namespace

bool EpcTask::getEpcLocalVersion() {
    auto version = installedVersion();
    if (!version) {
        AgentLog("Epc is not installed");
        return false;
    }
    opswatLocalVersion_ = std::move(version);
    return true;
}

bool EpcTask::downloadAndInstallEpc() {
    const std::scoped_lock guard(installMutex());
    // Another request may have installed this version while this one waited for the lock.
    const auto installed = installedVersion();
    if (installed && opswatServerVersion_ && !isVersionGreater(*opswatServerVersion_, *installed)) {
        AgentLog("The EPC package was installed meanwhile by another request.");
        return true;
    }
    const std::string folder = epcFolderPath();
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) {
        // Folders of the user's own: the package decides what this computer reports.
        // The home folder is made too when it is missing.
        const std::string parent = folder.substr(0, folder.rfind('/'));
        std::error_code ignored;
        std::filesystem::create_directories(parent.substr(0, parent.rfind('/')), ignored);
        if ((::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) ||
            ::mkdir(folder.c_str(), 0700) != 0) {
            AgentLog("Cannot create the EPC directory.");
            return false;
        }
    }
    const std::string archive = epcArchivePath();
    // Held until it is removed below; an orderly end removes it too.
    platform::staging::Hold archiveHold;
    if (!downloadApplicationByCgiPath("/" + std::string(ApplianceEndpoints::EpcPackageName),
                                      archive, &archiveHold)) {
        AgentLog("Download Nac Agent or OPSWAT Library failed.");
        return false;
    }
    // Packages after 19.0.0.0 (in plain character order) hold their files below one
    // top folder.
    const int64_t skip = isTextGreater(opswatServerVersion_.value_or(""), "19.0.0.0") ? 1 : 0;
    // Swapped in whole or not at all: a package that fails halfway leaves the old one
    // working, and its version file (which comes with it) unchanged for the next run.
    archiveHold.setRemovedAtEnd(true);
    const bool unpacked = Archive::unTarReplacingFolder(archive, folder, skip);
    ::unlink(archive.c_str());
    return unpacked;
}

void EpcTask::recoverEpcFolder() {
    // An install under way, of this agent or another, holds what it staged: left alone.
    const std::string folder = epcFolderPath();
    const std::string archive = epcArchivePath();
    const std::string name = archive.substr(archive.rfind('/') + 1);
    platform::staging::recoverFolder(folder.substr(0, folder.rfind('/')), {name}, {name});
}

bool EpcTask::getEpcProfiles() {
    const auto reply = getText(ApplianceEndpoints::EpcProfiles);
    if (!reply) return false;
    epcProfileString_ = *reply;
    return epcProfileString_ && hasSubstring(*epcProfileString_, "X-FK-");
}

void EpcTask::parseEpcProfileString() {
    if (recurringPeriod_ <= 0) {
        const auto truth = [](const std::optional<std::string>& value) {
            const Json text = value.value_or("");
            return value && boolValue(&text);
        };
        recurringMode_ = truth(lineValue(epcProfileString_, "X-FK-recurring-mode: "));
        const auto period = lineValue(epcProfileString_, "X-FK-recurring-period: ");
        recurringPeriod_ = period ? leadingInteger(*period) : 0;
        logDetailMessage_ = truth(lineValue(epcProfileString_, "X-FK-log-detail-message: "));
    }
    const auto allow = lineValue(epcProfileString_, "X-FK-sslvpnnac-allow: ");
    const auto deny = lineValue(epcProfileString_, "X-FK-sslvpnnac-deny: ");
    epcProfileString_ = std::nullopt;
    epcAllowList_.clear();
    epcDenyList_.clear();
    if (allow && *allow != "{}") epcAllowList_.parseProfileString(allow);
    if (deny && *deny != "{}") epcDenyList_.parseProfileString(deny);
}

bool EpcTask::loadEpcCheckFunction() {
    unloadEpcCheckFuntion();
    // By its absolute path only: never a library found through the search path.
    epcLibraryHandle_ = ::dlopen(epcLibraryPath().c_str(), RTLD_LAZY);
    if (!epcLibraryHandle_) {
        AgentLog("Cannot load the EPC library.");
        return false;
    }
    epcCheckFunction_ = reinterpret_cast<EvaluateFunction>(::dlsym(epcLibraryHandle_, "Evaluate"));
    if (!epcCheckFunction_) {
        AgentLog("Cannot load the Evaluate Function.");
        return false;
    }
    return true;
}

void EpcTask::unloadEpcCheckFuntion() {
    // The entry point lives in the library: it goes whenever the library goes.
    epcCheckFunction_ = nullptr;
    if (!epcLibraryHandle_) return;
    ::dlclose(epcLibraryHandle_);
    epcLibraryHandle_ = nullptr;
}

bool EpcTask::epcCheck() {
    loadEpcCheckFunction();
    // The failed lists hold the last check's policies: a long recurring run must not
    // make them grow without end.
    epcAllowFailedList_.clear();
    epcDenyFailedList_.clear();
    bool epcPass = true;
    const std::string allow = checkProfileList(epcAllowList_, true, epcPass);
    const std::string deny = checkProfileList(epcDenyList_, false, epcPass);
    const int64_t result = queryEpcResultWithAllowFailedString(allow, deny);
    const bool passed = result == 0 || (result == -1 && epcPass);
    unloadEpcCheckFuntion();
    return passed;
}

std::string EpcTask::checkProfileList(const EpcProfileList& list, bool isAllowList, bool& epcPass) {
    std::string text = "{";
    for (const auto& profile : list.profileList()) {
        if (!profile) continue;
        std::string recorded;
        const int64_t verdict = checkPolicyList(*profile, recorded, isAllowList);
        if (text != "{") text += "|";
        text += profile->profileName().value_or("");
        if (verdict == 2) {
            epcPass = false;
            text += ":[" + recorded + "]";
        } else {
            text += ":[]";
        }
    }
    text += "}";
    return text;
}

int64_t EpcTask::checkPolicyList(const EpcProfile& profile, std::string& resultString,
                                 bool isAllowList) {
    const auto& policies = profile.profilePolicys();
    if (policies.empty()) return 1;
    // The groups, in the order their keywords are looked for: at least one policy of a
    // group present in an allow profile must hit.
    static constexpr std::string_view kGroups[] = {"OPSWATAV", "OPSWATAS", "OPSWATPFW",
                                                   "EQUIPMENTID", "USERDOMAIN"};
    bool present[std::size(kGroups)] = {};
    int64_t groupHits[std::size(kGroups)] = {};
    int64_t otherMisses = 0;
    bool anyHit = false;
    for (size_t i = 0; i < policies.size(); ++i) {
        const bool hit = checkPolicyNew(policies[i]) == 1;
        if (isAllowList != hit) {
            (isAllowList ? epcAllowFailedList_ : epcDenyFailedList_).push_back(policies[i]);
            if (i < profile.orgProfilePolicys().size())
                resultString += profile.orgProfilePolicys()[i] + ";";
        }
        anyHit = anyHit || hit;
        size_t group = 0;
        while (group < std::size(kGroups) && !hasSubstring(policies[i], kGroups[group])) ++group;
        if (group < std::size(kGroups)) {
            present[group] = true;
            if (hit) ++groupHits[group];
        } else if (!hit) {
            ++otherMisses;
        }
    }
    if (!isAllowList) return anyHit ? 2 : 1;
    if (otherMisses > 0) return 2;
    for (size_t group = 0; group < std::size(kGroups); ++group)
        if (present[group] && groupHits[group] == 0) return 2;
    return 1;
}

int64_t EpcTask::checkPolicy(const std::string& policy) {
    if (isEmpty(epcAgentPath_) || !epcAgentPath_) return -1;
    return runTool(*epcAgentPath_, {"-t", "-l", policy}, kToolLimit);
}

int64_t EpcTask::checkPolicyNew(const std::string& policy) {
    // A library or entry point that did not load is never called: its policy misses.
    const EvaluateFunction evaluate = epcCheckFunction_;
    if (!evaluate || !platform::hasBackend()) return 0;
    int32_t result = 0;
    if (!platform::mainLoop().runAndWait([&] { result = evaluate(policy.c_str()); })) return 0;
    return static_cast<int64_t>(result);
}

int64_t EpcTask::queryEpcResultWithAllowFailedString(const std::string& allowFailed,
                                                     const std::string& denyFailed) {
    auto https = initializeHttps();
    if (!https) return -1;
    auto request = sessionRequest("POST", ApplianceEndpoints::EpcResult);
    const bool literal =
        hasSubstring(allowFailed, "Literal") || hasSubstring(denyFailed, "Literal");
    std::string body =
        literal ? "checkfailed=true&logoutneeded=false" : "checkfailed=false&logoutneeded=false";
    if (!allowFailed.empty()) body += "&epcallow=" + urlEncode(allowFailed);
    if (!denyFailed.empty()) body += "&epcdeny=" + urlEncode(denyFailed);
    request->appendToContent(body);
    const auto response = https->sendRequest(request);
    if (!response || response->code() != 200) return -1;
    std::optional<std::string> text;
    if (isValidUtf8(response->data())) text = response->data();
    errorMessage_ = lineValue(text, "X-FK-epcmsg: ");
    const auto verdict = lineValue(text, "X-FK-epcret: ");
    if (verdict == "pass") return 0;
    if (verdict == "block") return 1;
    return 2;
}

std::string EpcTask::generateEpcFailedDetailMessage() const {
    return gantrel::generateEpcFailedDetailMessage(epcAllowFailedList_, epcDenyFailedList_,
                                                   logDetailMessage_);
}

void EpcTask::chmodWithPath(const std::string& path, const std::string& mode) {
    runTool("/bin/chmod", {mode, path}, kToolLimit);
}

void EpcTask::removeDirectoryContent(const std::string& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(folder, error);
    if (error) return;
    for (const auto& entry : entries) {
        const std::string relative = entry.path().filename().string();
        if (!platform::removeTree(folder + relative))
            AgentLog("Remove %s failed.", loggablePath(relative).c_str());
    }
}

}  // namespace gantrel
