#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "agent/Task.h"

namespace gantrel {

class EpcTask;

// Registers the device, then asks the appliance for the portal session's EPC status
// until it decides, and runs the EPC check when it asks for one (EPC status 2), with the
// same appliance, proxy and session. Runs synchronously on the request's worker.
class DeviceEpcTask : public Task {
  public:
    using Task::Task;

    static std::shared_ptr<Task> initWithURLSchemeRequestParameters(RequestDictionary request) {
        return std::make_shared<DeviceEpcTask>(std::move(request));
    }

    void handleURLSchemeRequest(int64_t action) override;
    // True when the appliance gave a usable status with an "epcStatus", written to the
    // out value; false otherwise, the out value untouched. With a deadline (the wait's
    // end), the query's connection and exchange end by it: each step gets what is left.
    bool querySessionStatus(
        int64_t& epcStatus,
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

    const std::shared_ptr<EpcTask>& epcTask() const { return epcTask_; }
    void setEpcTask(std::shared_ptr<EpcTask> task) { epcTask_ = std::move(task); }

  protected:
    // The registration and the check, made for this task's request (tests replace them).
    virtual std::shared_ptr<Task> makeRegistrationTask();
    virtual std::shared_ptr<EpcTask> makeEpcTask();

  private:
    std::shared_ptr<EpcTask> epcTask_;
};

}  // namespace gantrel
