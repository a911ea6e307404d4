/*
 * Maps the agent's action numbers to task classes: registerTaskClasses hands
 * ApplicationURLController one factory per task class, and several numbers can share one class.
 * When a request arrives, the matching factory builds that class's task from the request
 * dictionary.
 */
#include "app/ActionTable.h"

#include "agent/ApplicationURLController.h"
#include "agent/UpgradeTask.h"
#include "bookmarks/CitrixBookmarkTask.h"
#include "bookmarks/RdpBookmarkTask.h"
#include "epc/DeviceEpcTask.h"
#include "epc/EpcTask.h"
#include "epc/EquipmentIdTask.h"
#include "launchers/OrsolenTask.h"
#include "launchers/TandrelTask.h"

namespace gantrel {

namespace {
// Wraps a task class as a factory; each call makes a new shared task, and the request it is given
// is moved into that task.
template <class TaskClass>
TaskFactory taskClass() {
    return
        [](RequestDictionary request) { return std::make_shared<TaskClass>(std::move(request)); };
}
}  // namespace

void registerTaskClasses() {
    // Rows whose task classes are not part of this build yet create the plain base task.
    ApplicationURLController::registerTaskClass({22, 24, 25, 26, 28}, taskClass<TandrelTask>());
    ApplicationURLController::registerTaskClass({31, 33}, taskClass<OrsolenTask>());
    ApplicationURLController::registerTaskClass({40}, taskClass<RdpBookmarkTask>());
    ApplicationURLController::registerTaskClass({50}, taskClass<EpcTask>());
    ApplicationURLController::registerTaskClass({60}, taskClass<EquipmentIdTask>());
    ApplicationURLController::registerTaskClass({70}, taskClass<CitrixBookmarkTask>());
    ApplicationURLController::registerTaskClass({110}, taskClass<DeviceEpcTask>());
    // Upgrade requests are keyed by the controller's kUpgradeAction constant instead of a literal
    // number.
    ApplicationURLController::registerTaskClass({ApplicationURLController::kUpgradeAction},
                                                taskClass<UpgradeTask>());
}

}  // namespace gantrel
