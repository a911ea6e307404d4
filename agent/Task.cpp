#include "agent/Task.h"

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
    port_ = requestText("port");
    if (!port_) port_ = "443";
    queryProxyInformation();
    csrfToken_ = textMember(request_.get(), "csrftoken");
    return true;
}

void Task::queryProxyInformation() {}

std::optional<std::string> Task::requestText(std::string_view key) const {
    auto value = textMember(request_.get(), key);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

}  // namespace gantrel
