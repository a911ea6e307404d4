/*
 * Runs the device registration task, then polls the session's EPC status under one overall
 * deadline until the appliance leaves the waiting state, a query fails or the deadline passes.
 * When the status is 2, it creates an EpcTask, copies this task's status into it, runs it, and
 * copies its result back. Any other outcome ends as success.
 */
#include "epc/DeviceEpcTask.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "epc/EpcTask.h"
#include "epc/EquipmentIdTask.h"
#include "log/AgentLog.h"
#include "platform/Timing.h"
#include "transport/ApplianceEndpoints.h"
#include "transport/HttpRequest.h"
#include "transport/HttpResponse.h"
#include "transport/Https.h"

namespace gantrel {

namespace {
constexpr int64_t kEpcStatusWaiting = 0;
constexpr int64_t kEpcStatusChecking = 2;
}  // namespace

std::shared_ptr<Task> DeviceEpcTask::makeRegistrationTask() {
    return std::make_shared<EquipmentIdTask>(urlSchemeRequestDictionary());
}

std::shared_ptr<EpcTask> DeviceEpcTask::makeEpcTask() {
    return std::make_shared<EpcTask>(urlSchemeRequestDictionary());
}

void DeviceEpcTask::handleURLSchemeRequest(int64_t action) {
    {
        // The registration task lives only in this scope, so it is released before the long wait.
        const auto registration = makeRegistrationTask();
        registration->handleURLSchemeRequest(action);
        copyTaskStatus(registration.get());
    }
    // A registration that does not succeed leaves its status on this task.
    if (taskStatus() != TaskStatusSucceeded) return;
    AgentLog("Check epc status ...");

    namespace timing = platform::timing;
    using Clock = std::chrono::steady_clock;
    // A portal left open whose appliance keeps answering 0 must not keep the agent
    // running for ever, nor can an appliance that holds a query open: the bound holds
    // for the pauses and the queries alike.
    const auto deadline = Clock::now() + timing::get(timing::Wait::DeviceEpcWaitLimit);
    int64_t epcStatus = kEpcStatusWaiting;
    bool answered = true;
    while (true) {
        // The remainder is clamped at zero so the sleep never gets a negative length.
        const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
        // A pause comes before every query, the first one included.
        std::this_thread::sleep_for(
            std::min<Clock::duration>(timing::get(timing::Wait::SessionStatusPoll), left));
        // Past the deadline no query is made, and answered keeps its last value.
        if (Clock::now() < deadline) answered = querySessionStatus(epcStatus, deadline);
        // A status of 2 received just before the deadline is still acted on; only a failure or a 0
        // ends the wait here.
        if (Clock::now() >= deadline && (!answered || epcStatus == kEpcStatusWaiting)) {
            AgentLog("The appliance did not ask for the EPC check in time; the wait ends.");
            break;
        }
        // Any non-waiting status or a failed query ends the loop.
        if (!answered || epcStatus != kEpcStatusWaiting) break;
    }
    // A failed query or a status such as 1 skips the check and ends as success below.
    if (answered && epcStatus == kEpcStatusChecking) {
        AgentLog("EPC status is EPC_CHECKING, handle the epc request.");
        epcTask_ = makeEpcTask();
        // The EPC task starts from this task's status, then runs with the same action.
        epcTask_->copyTaskStatus(this);
        epcTask_->handleURLSchemeRequest(action);
        copyTaskStatus(epcTask_.get());
        return;
    }
    setTaskStatus(TaskStatusSucceeded);
}

bool DeviceEpcTask::querySessionStatus(
    int64_t& epcStatus, std::optional<std::chrono::steady_clock::time_point> deadline) {
    // An expired deadline fails at once, before any connection is opened.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    auto https = initializeHttps(deadline);
    if (!https) return false;
    auto request = sessionRequest("POST", ApplianceEndpoints::SessionStatus);
    const auto response = https->sendRequest(request, deadline);
    if (!response || response->code() != 200) return false;
    const auto reply = parseJSON(response->data());
    if (!reply || !reply->is_object()) return false;
    const auto status = textMember(&*reply, "status");
    // An empty status or "notfound" counts as no usable answer.
    if (!status || status->empty() || *status == "notfound") return false;
    const Json* value = member(&*reply, "epcStatus");
    // epcStatus may come as a number or a string, and integerValue turns it into the out value.
    if (!value || !(value->is_number() || value->is_string())) return false;
    epcStatus = integerValue(value);
    return true;
}

}  // namespace gantrel
