#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace gantrel::platform {

// The journal of outward actions (alerts, prompts, files and URLs opened, programs
// launched): one JSON object a line, {"kind": ..., "time": ..., details...}, appended
// with one write each. Named by ORVANE_GANTREL_JOURNAL; nothing is written without it.
class Journal {
  public:
    static void record(const std::string& kind, nlohmann::json details = nlohmann::json::object());
    // The journal file in use (read from the environment when first needed).
    static std::string path();
    static void setPath(const std::string& path);
};

}  // namespace gantrel::platform
