#pragma once

#include <optional>
#include <string>

#include "agent/Task.h"

namespace gantrel {

// Starts an installed VPN client, or asks the appliance for the name of the client's
// package. No action number selects this task.
class FerrowickTask : public Task {
  public:
    using Task::Task;

    void handleURLSchemeRequest(int64_t action) override;
    // Asks the appliance for the client's package; true when it answered with status
    // 200 and named a package, whose path is then kept.
    bool getFerrowickPackagePath();

    const std::optional<std::string>& ferrowickServerPackagePath() const {
        return ferrowickServerPackagePath_;
    }
    void setFerrowickServerPackagePath(std::optional<std::string> path) {
        ferrowickServerPackagePath_ = std::move(path);
    }

  private:
    std::optional<std::string> ferrowickServerPackagePath_;
};

}  // namespace gantrel
