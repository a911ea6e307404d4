#include "agent/ApplianceTrust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include "agent/ApplianceHost.h"
#include "log/AgentLog.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Platform.h"
#include "transport/Helper.h"
#include "transport/Tls.h"

namespace gantrel {

namespace {

// Guards the settings file and the kept answers within the process.
std::mutex& fileMutex() {
    static std::mutex mutex;
    return mutex;
}

// One question at a time, so that two requests for one new host ask once.
std::mutex& questionMutex() {
    static std::mutex mutex;
    return mutex;
}

// The user's yes answers, kept for the whole process whether or not the settings file
// could take them: every connection of every task trusts what the user said. Kept per
// settings file, as the file keeps them.
struct KeptAnswers {
    std::set<std::string> confirmed;
    std::map<std::string, std::vector<std::string>> pins;
    bool unsavedLogged = false;
};

KeptAnswers& keptAnswers() {
    static std::map<std::string, KeptAnswers> answers;
    return answers[ApplianceTrust::settingsPath()];
}

Json loadSettings() {
    const auto content = platform::files::readWholeFile(ApplianceTrust::settingsPath());
    if (!content) return Json::object();
    auto parsed = parseJSON(*content);
    if (!parsed || !parsed->is_object()) return Json::object();
    return *parsed;
}

// Written whole through a private temporary file and a rename, mode 0600. A file that
// cannot be written is said once: the answers still hold until the agent ends.
void storeSettings(const Json& settings) {
    const std::string path = ApplianceTrust::settingsPath();
    const std::string folder = path.substr(0, path.rfind('/'));
    std::error_code ignored;
    std::filesystem::create_directories(folder.substr(0, folder.rfind('/')), ignored);
    ::mkdir(folder.c_str(), 0700);
    if (platform::files::replaceFile(path, settings.dump(2) + "\n")) return;
    KeptAnswers& kept = keptAnswers();
    if (kept.unsavedLogged) return;
    kept.unsavedLogged = true;
    AgentLog(
        "The appliance settings %s cannot be written; the answers given are kept until the "
        "agent ends.",
        loggablePath(path).c_str());
}

Json* applianceEntry(Json& settings, const std::string& host, bool create) {
    if (!settings.contains("appliances") || !settings["appliances"].is_object()) {
        if (!create) return nullptr;
        settings["appliances"] = Json::object();
    }
    Json& appliances = settings["appliances"];
    if (!appliances.contains(host) || !appliances[host].is_object()) {
        if (!create) return nullptr;
        appliances[host] = Json::object();
    }
    return &appliances[host];
}

// The pins the settings file holds for a normalized host. fileMutex held.
std::vector<std::string> filePins(const std::string& host) {
    std::vector<std::string> pins;
    Json settings = loadSettings();
    const Json* entry = applianceEntry(settings, host, false);
    const Json* list = member(entry, "certificates");
    if (!list || !list->is_array()) return pins;
    for (const Json& pin : *list)
        if (pin.is_string())
            if (auto fingerprint = ApplianceTrust::normalizedFingerprint(pin.get<std::string>()))
                pins.push_back(*fingerprint);
    return pins;
}

// Whether a yes can be saved for the next runs: no save of this process failed, nothing
// but a file stands where the settings go, and the nearest folder on their way that exists
// takes new files (the ones missing below it are made on saving). fileMutex held.
bool settingsWritable() {
    namespace fs = std::filesystem;
    if (keptAnswers().unsavedLogged) return false;
    const fs::path path = ApplianceTrust::settingsPath();
    std::error_code error;
    if (fs::is_directory(fs::status(path, error))) return false;
    for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        const auto status = fs::status(folder, error);
        if (status.type() != fs::file_type::not_found)
            return fs::is_directory(status) && ::access(folder.c_str(), W_OK | X_OK) == 0;
        if (folder == folder.parent_path()) break;
    }
    return false;
}

// How long a yes holds, as the question tells it.
std::string keptFor(const std::string& yes) {
    bool writable = false;
    {
        const std::scoped_lock guard(fileMutex());
        writable = settingsWritable();
    }
    if (writable) return "If you " + yes + " it, this is remembered";
    return "Your settings cannot be saved: if you " + yes +
           " it, this holds until Orvane Gantrel ends";
}

// Runs the alert on the main thread and waits for the answer; absent when no one can
// answer (no backend, or the loop ended first).
std::optional<size_t> ask(const platform::AlertSpec& alert) {
    if (!platform::hasBackend()) return std::nullopt;
    std::optional<size_t> answer;
    if (!platform::mainLoop().runAndWait([&] { answer = platform::ui().runModalAlert(alert); }))
        return std::nullopt;
    return answer;
}

}  // namespace

std::string ApplianceTrust::settingsPath() {
    return platform::folders::configHome() + "/orvane-gantrel/appliances.json";
}

std::optional<std::string> ApplianceTrust::normalizedHost(const std::string& host) {
    const ApplianceHost::Form form = ApplianceHost::fromRequest(host);
    if (!form.usable()) return std::nullopt;
    return lowercased(form.host);
}

bool ApplianceTrust::isHostConfirmed(const std::string& host) {
    const auto normal = normalizedHost(host);
    if (!normal) return false;
    const std::scoped_lock guard(fileMutex());
    if (keptAnswers().confirmed.contains(*normal)) return true;
    Json settings = loadSettings();
    const Json* entry = applianceEntry(settings, *normal, false);
    return entry && boolValue(member(entry, "confirmed"));
}

bool ApplianceTrust::confirmHost(const std::string& host) {
    const auto normal = normalizedHost(host);
    if (!normal) return false;
    const std::scoped_lock question(questionMutex());
    if (isHostConfirmed(*normal)) return true;

    platform::AlertSpec alert;
    alert.messageText = "Connect to the appliance " + *normal + "?";
    alert.informativeText = "A web page asked Orvane Gantrel to work with the appliance " +
                            *normal +
                            ". Allow it only if this is the appliance of your organisation's "
                            "portal. " +
                            keptFor("allow") + "; otherwise you are asked again next time.";
    alert.buttons = {"Don't Allow", "Allow"};
    alert.style = platform::AlertSpec::Style::Warning;
    if (ask(alert) != 1u) return false;

    const std::scoped_lock guard(fileMutex());
    keptAnswers().confirmed.insert(*normal);
    Json settings = loadSettings();
    (*applianceEntry(settings, *normal, true))["confirmed"] = true;
    storeSettings(settings);
    AgentLog("The user confirmed the appliance %s.", normal->c_str());
    return true;
}

std::vector<std::string> ApplianceTrust::pinnedCertificates(const std::string& host) {
    const auto normal = normalizedHost(host);
    if (!normal) return {};
    const std::scoped_lock guard(fileMutex());
    std::vector<std::string> pins = filePins(*normal);
    for (const std::string& pin : keptAnswers().pins[*normal])
        if (std::find(pins.begin(), pins.end(), pin) == pins.end()) pins.push_back(pin);
    return pins;
}

bool ApplianceTrust::trustCertificate(const std::string& host,
                                      const std::string& sha256Fingerprint) {
    const auto normal = normalizedHost(host);
    const auto fingerprint = normalizedFingerprint(sha256Fingerprint);
    if (!normal || !fingerprint) return false;
    const std::scoped_lock question(questionMutex());
    const std::vector<std::string> trusted = pinnedCertificates(*normal);
    if (std::find(trusted.begin(), trusted.end(), *fingerprint) != trusted.end()) return true;

    platform::AlertSpec alert;
    if (trusted.empty()) {
        alert.messageText = "The certificate of the appliance " + *normal + " is not trusted.";
        alert.informativeText = "SHA-256 fingerprint:\n" + fingerprintBlock(*fingerprint) +
                                "\n\nTrust this certificate for " + *normal +
                                " only if its fingerprint is the one your administrator gave "
                                "you. " +
                                keptFor("trust") + "; otherwise you are asked again next time.";
    } else {
        // A host trusted before that now shows another certificate may be an impostor:
        // the user sees both, one above the other in the same layout, to compare.
        std::string before;
        for (const std::string& pin : trusted)
            before += (before.empty() ? "\n" : "\n\n") + fingerprintBlock(pin);
        alert.messageText =
            "The certificate of the appliance " + *normal + " differs from the one trusted before.";
        alert.informativeText = "New certificate, SHA-256 fingerprint:\n" +
                                fingerprintBlock(*fingerprint) +
                                "\n\nTrusted before, SHA-256 fingerprint:" + before +
                                "\n\nTrust the new certificate for " + *normal +
                                " only if your administrator told you that it changed and gave "
                                "you its fingerprint; otherwise someone may be posing as the "
                                "appliance. " +
                                keptFor("trust") + "; otherwise you are asked again next time.";
    }
    alert.buttons = {"Don't Trust", "Trust"};
    alert.style = platform::AlertSpec::Style::Critical;
    if (ask(alert) != 1u) return false;

    const std::scoped_lock guard(fileMutex());
    keptAnswers().pins[*normal].push_back(*fingerprint);
    Json settings = loadSettings();
    Json& entry = *applianceEntry(settings, *normal, true);
    if (!entry.contains("certificates") || !entry["certificates"].is_array())
        entry["certificates"] = Json::array();
    entry["certificates"].push_back(*fingerprint);
    storeSettings(settings);
    AgentLog("The user trusted the certificate %s for the appliance %s.",
             displayFingerprint(*fingerprint).c_str(), normal->c_str());
    return true;
}

std::optional<std::string> ApplianceTrust::normalizedFingerprint(
    const std::string& sha256Fingerprint) {
    // The TLS layer's form, so that a kept pin compares equal to what it reports.
    return normalizeFingerprint(sha256Fingerprint);
}

std::string ApplianceTrust::displayFingerprint(const std::string& sha256Fingerprint) {
    const std::string hex = normalizedFingerprint(sha256Fingerprint).value_or(sha256Fingerprint);
    std::string text;
    for (size_t i = 0; i < hex.size(); ++i) {
        if (i > 0 && i % 2 == 0) text.push_back(':');
        const char c = hex[i];
        text.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
    }
    return text;
}

std::string ApplianceTrust::fingerprintBlock(const std::string& sha256Fingerprint) {
    // Lines of a fixed length break nowhere else, so two fingerprints line up byte by byte.
    const std::string line = displayFingerprint(sha256Fingerprint);
    constexpr size_t kLine = kFingerprintBlockBytes * 3;  // "AB:" a byte
    std::string block;
    for (size_t at = 0; at < line.size(); at += kLine) {
        if (at > 0) block.push_back('\n');
        block += line.substr(at, kLine - 1);
    }
    return block;
}

}  // namespace gantrel
