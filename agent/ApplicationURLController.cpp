/*
 * Keeps a process-wide table from action numbers to task factories, guarded by its own mutex, and
 * uses it to run one request per pass. Each pass parses the stored parameter afresh, picks the
 * factory for the upgrade action or the request's "action", makes the task and hands it that
 * number. A number with no row gets a plain Task with status none.
 */
#include "agent/ApplicationURLController.h"

#include <map>
#include <mutex>

#include "log/AgentLog.h"
#include "agent/UpgradeTask.h"

namespace gantrel {

namespace {

// Built on the first call to actionTable, with the upgrade row in place; registerTaskClass
// overwrites any existing row, the upgrade row included.
struct ActionTable {
    std::mutex mutex;
    std::map<int64_t, TaskFactory> rows{
        {ApplicationURLController::kUpgradeAction,
         [](RequestDictionary request) {
             return std::make_shared<UpgradeTask>(std::move(request));
         }},
    };
};

ActionTable& actionTable() {
    static ActionTable table;
    return table;
}

}  // namespace

ApplicationURLController::ApplicationURLController(std::optional<std::string> urlSchemeParameter)
    : urlSchemeParameter_(std::move(urlSchemeParameter)) {}

uint64_t ApplicationURLController::taskStatus() const {
    return task_ ? task_->taskStatus() : TaskStatusNone;
}

void ApplicationURLController::registerTaskClass(std::initializer_list<int64_t> actions,
                                                 TaskFactory factory) {
    ActionTable& table = actionTable();
    const std::scoped_lock guard(table.mutex);
    for (const int64_t action : actions) table.rows[action] = factory;
}

TaskFactory ApplicationURLController::taskClassForAction(int64_t action) {
    ActionTable& table = actionTable();
    const std::scoped_lock guard(table.mutex);
    const auto row = table.rows.find(action);
    // An empty TaskFactory tests false, which sends the caller to its plain-Task branch.
    return row == table.rows.end() ? TaskFactory() : row->second;
}

void ApplicationURLController::handleURLSchemeRequestCheckVersion(bool checkVersion) {
    // The request is parsed afresh for each pass, so one task's changes never reach the next.
    std::optional<Json> parsed;
    if (urlSchemeParameter_) parsed = parseJSON(*urlSchemeParameter_);
    if (!parsed || !parsed->is_object()) {
        AgentLog("The URL Scheme request cannot be parsed.");
        // No task is left, so taskStatus reports TaskStatusNone.
        task_.reset();
        return;
    }
    auto request = std::make_shared<Json>(std::move(*parsed));
    // With checkVersion, the request's own action is ignored: the upgrade factory runs and its
    // task receives 1000.
    const int64_t action =
        checkVersion ? kUpgradeAction : integerValue(member(request.get(), "action"));
    if (const TaskFactory factory = taskClassForAction(action)) {
        task_ = factory(std::move(request));
        task_->handleURLSchemeRequest(action);
    } else {
        task_ = std::make_shared<Task>();
        task_->setTaskStatus(TaskStatusNone);
    }
}

}  // namespace gantrel
