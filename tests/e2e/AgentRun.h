#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

namespace gantrel::test {

// The URL through which the portal hands the agent a request.
inline std::string agentURL(const nlohmann::json& request) {
    return "halvorngantrel://" + urlEncode(base64Encode(request.dump()));
}

// The environment of the built agent for a user whose home is `home`: the XDG folders
// inside it, the headless backend with its journal there, and no display; `extra`
// entries are added.
inline std::map<std::string, std::optional<std::string>> agentEnvironment(
    const TempDir& home, const std::map<std::string, std::optional<std::string>>& extra = {}) {
    std::map<std::string, std::optional<std::string>> environment{
        {"HOME", home.path()},
        {"XDG_STATE_HOME", home / "state"},
        {"XDG_DATA_HOME", home / "data"},
        {"XDG_CONFIG_HOME", home / "config"},
        {"ORVANE_GANTREL_PLATFORM", "headless"},
        {"ORVANE_GANTREL_JOURNAL", home / "journal.jsonl"},
        {"DISPLAY", std::nullopt}};
    for (const auto& [name, value] : extra) environment[name] = value;
    return environment;
}

}  // namespace gantrel::test
