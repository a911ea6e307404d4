#pragma once

#include <optional>
#include <string>

#include "agent/Task.h"

namespace gantrel {

// Brings the user into the appliance's meeting client (actions 31 and 33): installs and
// starts the client when it is missing, then opens an "orsolen://" URL carrying the
// appliance host, the session and what to do.
class OrsolenTask : public Task {
  public:
    using Task::Task;

    void handleURLSchemeRequest(int64_t action) override;

    // "orsolen://" followed by the Base64 of the pretty-printed meeting object
    // ("hostname", "sessionidbase64", "actiontype" = action - 30, and for action 33
    // the request's "meetingid" when it has one). Absent when it cannot be written.
    std::optional<std::string> meetingURL(int64_t action) const;
};

}  // namespace gantrel
