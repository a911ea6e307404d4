#include "epc/EquipmentIdTask.h"

#include <openssl/rand.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "agent/SystemInformation.h"
#include "log/AgentLog.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Timing.h"
#include "transport/ApplianceEndpoints.h"
#include "transport/HttpRequest.h"
#include "transport/HttpResponse.h"
#include "transport/Https.h"

namespace gantrel {

namespace {

// An identifier file is a few dozen bytes; anything far larger is not one.
constexpr size_t kIdentifierFileLimit = 4096;

// The value after the first prefix (any case) up to the next line feed; a fact whose
// line has no line feed after it is not found.
std::optional<std::string> fact(const std::optional<std::string>& facts, std::string_view prefix) {
    if (!facts) return std::nullopt;
    return substringByPrefix(*facts, prefix, std::string_view("\n"));
}

bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        const char c = text[i];
        if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

// A new random UUID as 36 upper-case characters: the kernel's, else one made from the
// cryptographic random source (version 4).
std::optional<std::string> newUuid() {
    std::string text;
    if (auto kernel = platform::files::readWholeFile("/proc/sys/kernel/random/uuid", 64))
        text = trimmed(*kernel);
    if (!isUuidText(text)) {
        unsigned char bytes[16];
        if (RAND_bytes(bytes, sizeof bytes) != 1) return std::nullopt;
        bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
        bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
        char buffer[37];
        std::snprintf(buffer, sizeof buffer,
                      "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                      bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6],
                      bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12], bytes[13],
                      bytes[14], bytes[15]);
        text = buffer;
    }
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The identifier kept in the file; absent when there is none that can be used (also
// when something other than a plain file stands there: a FIFO would hold the request).
std::optional<std::string> storedIdentifier(const std::string& path) {
    auto text = platform::files::readRegularFile(path, kIdentifierFileLimit);
    if (!text || text->empty() || !isValidUtf8(*text)) return std::nullopt;
    return text;
}

// Keeps the identifier for the next registrations: the file written whole (mode 0600),
// in a folder of the user's own (made 0700 when missing).
bool storeIdentifier(const std::string& path, const std::string& identifier) {
    const std::string folder = path.substr(0, path.rfind('/'));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    return platform::files::replaceFile(path, identifier);
}

}  // namespace

void EquipmentIdTask::handleURLSchemeRequest(int64_t) {
    if (!parseCommonParameters()) {
        setTaskStatus(TaskStatusFailed);
        return;
    }
    const std::string information = systemInformation();
    if (!sendSystemInformation(information)) AgentLog("Send System Information failed.");
    setTaskStatus(TaskStatusSucceeded);
}

std::string EquipmentIdTask::systemInformation() {
    const auto facts = deviceFacts();
    Json registration = Json::object();
    registration["os"] = "OS X";

    if (auto hardwareUuid = fact(facts, "Hardware UUID: ")) {
        registration["deviceid"] = *hardwareUuid;
    } else {
        const std::string path = deviceIdentifierPath();
        auto identifier = storedIdentifier(path);
        if (!identifier) {
            identifier = newUuid();
            if (!identifier || !storeIdentifier(path, *identifier))
                AgentLog("Cannot save custom uuid!");
        }
        registration["deviceid"] = identifier.value_or("");
    }

    Json detail = Json::object();
    for (const char* name : {"System Version", "Model Name", "Model Identifier", "Computer Name"})
        if (auto value = fact(facts, std::string(name) + ": ")) detail[name] = *value;
    registration["detail"] = std::move(detail);

    return base64Encode(jsonString(registration).value_or(""));
}

bool EquipmentIdTask::sendSystemInformation(const std::string& information) {
    auto https = initializeHttps();
    if (!https) return false;
    auto request = sessionRequest("POST", ApplianceEndpoints::RegisterDevice);
    // The appliance reads the Base64 text as it stands ("+", "/" and "=" unescaped).
    request->appendToContent("status=registerpda&pdajson=" + urlEncode(information));
    https->setBlocking(
        false,
        static_cast<uint32_t>(
            platform::timing::get(platform::timing::Wait::DeviceRegistrationExchange).count()));
    const auto response = https->sendRequest(request);
    return response && response->code() == 200;
}

std::optional<std::string> EquipmentIdTask::getSystemUUID() {
    return SystemInformation().sysUUID();
}

std::string EquipmentIdTask::deviceFactsText(const SystemInformation& facts) {
    std::string text;
    const auto line = [&text](const char* key, const std::optional<std::string>& value) {
        // A value that would run into the next line is not a fact of its own.
        if (value && value->find('\n') == std::string::npos)
            text += std::string(key) + ": " + *value + "\n";
    };
    line("System Version", facts.sysOSVersion());
    line("Hardware UUID", facts.sysUUID());
    line("Model Identifier", facts.sysModelID());
    line("Computer Name", facts.sysComputerName());
    return text;
}

std::string EquipmentIdTask::deviceIdentifierPath() {
    return platform::folders::home() + "/.halvorn/orvane-uuid";
}

std::optional<std::string> EquipmentIdTask::deviceFacts() {
    return deviceFactsText(SystemInformation());
}

}  // namespace gantrel
