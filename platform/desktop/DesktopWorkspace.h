#pragma once

#include <string>
#include <vector>

#include "platform/Platform.h"

namespace gantrel::platform {

// Opens files and URLs with xdg-open and launches programs with posix_spawn: always
// an argument vector, never a shell. Each child gets standard input from /dev/null,
// the default SIGPIPE handling, and launched programs a session of their own.
class DesktopWorkspace final : public Workspace {
  public:
    bool openFile(const std::string& path) override;
    bool openURL(const std::string& url) override;
    bool launchApplication(const std::string& path, const std::vector<std::string>& arguments,
                           const Environment& environment) override;
};

// Starts the program (found on PATH when it has no slash) with the arguments and
// the environment added to the agent's own; true when it was started. The child is
// reaped in the background.
bool spawnDetached(const std::string& program, const std::vector<std::string>& arguments,
                   const Environment& environment, bool newSession);

}  // namespace gantrel::platform
