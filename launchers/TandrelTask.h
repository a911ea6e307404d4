#pragma once

#include <optional>
#include <string>
#include <vector>

#include "agent/Task.h"

namespace gantrel {

// Starts the appliance's remote-support client (actions 22, 24, 25, 26 and 28) with
// dash-prefixed arguments taken from the request; downloads and unpacks it into the
// Downloads folder first when it is not installed.
class TandrelTask : public Task {
  public:
    using Task::Task;

    void handleURLSchemeRequest(int64_t action) override;

    // The client's arguments for the action: the mode "-<n>" first, then "-" directly
    // followed by each value (server, port, then the action's request keys); a key the
    // request lacks still takes its place. Absent for an action without arguments.
    std::optional<std::vector<std::string>> launchArguments(int64_t action) const;
};

}  // namespace gantrel
