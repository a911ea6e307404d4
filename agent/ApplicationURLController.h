#pragma once

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>

#include "agent/Task.h"

namespace gantrel {

// Creates the task class of one row of the action table.
using TaskFactory = std::function<std::shared_ptr<Task>(RequestDictionary)>;

// Runs one request: the version check first, then the task its "action" selects.
class ApplicationURLController {
  public:
    explicit ApplicationURLController(std::optional<std::string> urlSchemeParameter);

    static std::shared_ptr<ApplicationURLController> applicationURLControllerWithURLSchemeParameter(
        std::optional<std::string> urlSchemeParameter) {
        return std::make_shared<ApplicationURLController>(std::move(urlSchemeParameter));
    }

    // The current task's status, 0 without a task.
    uint64_t taskStatus() const;
    // One pass: the version check (true) or the request's own action (false).
    void handleURLSchemeRequestCheckVersion(bool checkVersion);

    const std::shared_ptr<Task>& task() const { return task_; }
    void setTask(std::shared_ptr<Task> task) { task_ = std::move(task); }
    const std::optional<std::string>& urlSchemeParameter() const { return urlSchemeParameter_; }
    void setUrlSchemeParameter(std::optional<std::string> text) {
        urlSchemeParameter_ = std::move(text);
    }

    // The action table. Every row names the class its action numbers create; any
    // other number gets a plain Task with status 0.
    static void registerTaskClass(std::initializer_list<int64_t> actions, TaskFactory factory);
    static TaskFactory taskClassForAction(int64_t action);

    static constexpr int64_t kUpgradeAction = 1000;

  private:
    std::shared_ptr<Task> task_;
    std::optional<std::string> urlSchemeParameter_;
};

}  // namespace gantrel
