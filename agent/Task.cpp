#include "agent/Task.h"

#include "agent/AgentLog.h"
#include "agent/ApplianceTrust.h"

namespace gantrel {

Task::Task(RequestDictionary request) : request_(std::move(request)) {}

void Task::handleURLSchemeRequest(int64_t) {}

bool Task::parseCommonParameters() {
    if (!request_ || !request_->is_object() || request_->empty()) return false;
    if (taskStatusCopied_) {
        taskStatus_ = TaskStatusNone;
        return true;
    }
    server_ = requestText("host");
    if (!server_) return false;
    port_ = requestPort();
    if (!port_) {
        AgentLog("The port in the request is not a port number; the request is refused.");
        return false;
    }
    if (!confirmAppliance()) return false;
    queryProxyInformation();
    csrfToken_ = textMember(request_.get(), "csrftoken");
    return true;
}

void Task::queryProxyInformation() {}

void Task::copyTaskStatus(const Task* other) {
    if (!other) return;
    csrfToken_ = other->csrfToken_;
    server_ = other->server_;
    port_ = other->port_;
    sessionIDBase64_ = other->sessionIDBase64_;
    proxyInfo_ = other->proxyInfo_;
    taskUserAgent_ = other->taskUserAgent_;
    taskStatus_ = other->taskStatus_;
    taskStatusCopied_ = true;
}

std::optional<std::string> Task::getErrorMessageByServerMessage(
    const std::optional<std::string>& message) {
    if (!message) return std::nullopt;
    if (*message == "OP_POLICY_DENY")
        return "You are not authorized to access this server using this SSL VPN service.";
    if (*message == "OP_NAME_RESOLUTION_FAIL")
        return "Name resolution failed for this service. Please make sure that DNS is configured "
               "on the appliance, or contact your administrator.";
    return message;
}

std::optional<std::string> Task::requestText(std::string_view key) const {
    auto value = textMember(request_.get(), key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::optional<std::string> Task::requestPort() const {
    const Json* value = member(request_.get(), "port");
    std::string text;
    if (value && value->is_number()) {
        const int64_t number = integerValue(value);
        text = number >= 0 ? std::to_string(number) : "-";
    } else if (value && value->is_string()) {
        text = value->get<std::string>();
    }
    if (text.empty()) return "443";
    if (text.size() > 5) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const int port = std::stoi(text);
    if (port < 1 || port > 65535) return std::nullopt;
    return text;
}

bool Task::confirmAppliance() {
    if (!server_) return false;
    if (!ApplianceTrust::normalizedHost(*server_)) {
        AgentLog(
            "The appliance host in the request holds blanks or control characters; the "
            "request is refused.");
        return false;
    }
    if (ApplianceTrust::confirmHost(*server_)) return true;
    AgentLog("The appliance %s is not confirmed by the user; nothing is sent to it.",
             server_->c_str());
    return false;
}

}  // namespace gantrel
