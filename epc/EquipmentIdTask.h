#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/Task.h"

namespace gantrel {

class SystemInformation;

// Registers the computer with the appliance: a few facts about the machine and a device
// identifier that stays the same from one request to the next, posted as one JSON object.
// Runs synchronously on the request's worker; ends with status 2 once the common request
// parameters could be taken, whether or not the appliance accepted the registration.
class EquipmentIdTask : public Task {
  public:
    using Task::Task;

    static std::shared_ptr<Task> initWithURLSchemeRequestParameters(RequestDictionary request) {
        return std::make_shared<EquipmentIdTask>(std::move(request));
    }

    void handleURLSchemeRequest(int64_t action) override;
    // The Base64 text of the pretty-printed registration object.
    std::string systemInformation();
    // True when the appliance answered the registration with status 200.
    bool sendSystemInformation(const std::string& information);
    // The machine's platform UUID; absent when it cannot be read.
    std::optional<std::string> getSystemUUID();

    // The device facts as "Key: value" lines ("System Version", "Hardware UUID", "Model
    // Identifier", "Computer Name"), one line feed after each; facts that are absent have
    // no line.
    static std::string deviceFactsText(const SystemInformation& facts);
    // "<home>/.halvorn/orvane-uuid".
    static std::string deviceIdentifierPath();

  protected:
    // The facts text of this machine; absent when the facts cannot be gathered.
    virtual std::optional<std::string> deviceFacts();
};

}  // namespace gantrel
