#include "launchers/TandrelTask.h"

#include <map>

#include "agent/CommonHelper.h"
#include "launchers/CompanionClient.h"
#include "log/AgentLog.h"
#include "platform/Platform.h"
#include "transport/Helper.h"

namespace gantrel {

namespace {

const CompanionClient kClient{
    .archivePath = "/KQCMac.tgz",
    .archiveName = "KQMac.tgz",
    .folderName = "SecureTandrel",
    .downloadFailed = "Download Tandrel Archive Package Failed.",
    .installFailed = "Install the Tandrel failed.",
};

struct Mode {
    int number;
    std::vector<std::string> keys;  // request keys after server and port, in order
};

const std::map<int64_t, Mode>& modes() {
    static const std::map<int64_t, Mode> table{
        {22, {3, {"portalname", "username"}}},
        {24, {2, {"ticket", "portalname", "username"}}},
        {25, {5, {"supportcode", "username", "ticket", "expertname"}}},
        {26, {5, {"supportcode", "username", "ticket", "expertname"}}},
        {28, {6, {"technicianid"}}},
    };
    return table;
}

// A request value as the client reads it after the dash: a text as it is, a number in
// its decimal form, a truth value as 1 or 0; a missing or null value is empty.
std::string valueText(const Json* value) {
    if (!value || value->is_null()) return {};
    if (value->is_string()) return value->get<std::string>();
    if (value->is_boolean()) return value->get<bool>() ? "1" : "0";
    return value->dump();
}

}  // namespace

std::optional<std::vector<std::string>> TandrelTask::launchArguments(int64_t action) const {
    const auto mode = modes().find(action);
    if (mode == modes().end()) return std::nullopt;
    std::vector<std::string> arguments{"-" + std::to_string(mode->second.number),
                                       "-" + server().value_or(""), "-" + port().value_or("")};
    for (const std::string& key : mode->second.keys)
        arguments.push_back("-" + valueText(member(urlSchemeRequestDictionary().get(), key)));
    return arguments;
}

void TandrelTask::handleURLSchemeRequest(int64_t action) {
    setTaskStatus(TaskStatusSucceeded);
    if (!parseCommonParameters()) {
        setTaskStatus(TaskStatusFailed);
        return;
    }
    // The first copy found anywhere will do.
    std::optional<LaunchCommand> command;
    std::string found;
    if (const auto url = CommonHelper::applicationURLByBundleID(tandrelBundleID(), false)) {
        command = CompanionClient::commandForApplicationURL(*url);
        found = urlDecode(url->substr(std::string_view("file://").size())).value_or(*url);
    } else {
        const auto program = kClient.install(*this);
        if (!program) {
            setTaskStatus(TaskStatusFailed);
            return;
        }
        command = LaunchCommand{*program, {}};
    }
    const auto arguments = launchArguments(action);
    if (!arguments) {
        setTaskStatus(TaskStatusNone);
        return;
    }
    if (!command) {
        AgentLog("The remote-support client %s names no program to start.",
                 loggablePath(found).c_str());
        setTaskStatus(TaskStatusFailed);
        return;
    }
    // The arguments carry the portal's tickets and names: only the program is logged.
    command->arguments.insert(command->arguments.end(), arguments->begin(), arguments->end());
    if (!platform::hasBackend() ||
        !platform::workspace().launchApplication(command->program, command->arguments, {})) {
        AgentLog("The remote-support client %s could not be started.",
                 loggablePath(command->program).c_str());
        setTaskStatus(TaskStatusFailed);
    }
}

}  // namespace gantrel
