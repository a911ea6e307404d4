#include "agent/UpgradeTask.h"

#include <limits>
#include <vector>

#include "agent/AgentLog.h"

namespace gantrel {

namespace {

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

std::optional<int32_t> UpgradeTask::versionWeight(const std::string& version) {
    const auto parts = splitAtDots(version);
    if (parts.size() != 3) return std::nullopt;
    // Wraps like the signed 32-bit sum it stands for.
    const uint32_t weight = static_cast<uint32_t>(partValue(parts[0])) * 65536u +
                            static_cast<uint32_t>(partValue(parts[1])) * 256u +
                            static_cast<uint32_t>(partValue(parts[2]));
    return static_cast<int32_t>(weight);
}

bool UpgradeTask::parseCommonParameters() {
    const auto& request = urlSchemeRequestDictionary();
    if (!request || !request->is_object() || request->empty()) return false;
    setServer(requestText("host"));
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
    const auto helperWeight = versionWeight(*helperVersion);
    const auto ownWeight = versionWeight(appVersion());
    if (!helperWeight || !ownWeight || *helperWeight <= *ownWeight) {
        setTaskStatus(TaskStatusProceed);
        return;
    }
    offerUpgrade(*helperVersion);
}

void UpgradeTask::offerUpgrade(const std::string& helperVersion) {
    AgentLog("An upgrade to version %s is offered; this agent goes on with version %s.",
             helperVersion.c_str(), appVersion().c_str());
    setTaskStatus(TaskStatusProceed);
}

}  // namespace gantrel
