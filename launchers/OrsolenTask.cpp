#include "launchers/OrsolenTask.h"

#include <thread>

#include "agent/CommonHelper.h"
#include "launchers/CompanionClient.h"
#include "log/AgentLog.h"
#include "platform/Platform.h"
#include "platform/Timing.h"

namespace gantrel {

namespace {

const CompanionClient kClient{
    .archivePath = "/ZRMac.tgz",
    .archiveName = "ZRMac.tgz",
    .folderName = "SecureOrsolen",
    .downloadFailed = "Download Orsolen Archive Package Failed.",
    .installFailed = "Install the Orsolen failed.",
};

}  // namespace

std::optional<std::string> OrsolenTask::meetingURL(int64_t action) const {
    Json meeting = {{"hostname", server().value_or("")},
                    {"sessionidbase64", sessionIDBase64().value_or("")},
                    {"actiontype", action - 30}};
    if (action == 33) {
        if (const Json* meetingID = member(urlSchemeRequestDictionary().get(), "meetingid"))
            meeting["meetingid"] = *meetingID;
    }
    const auto text = jsonString(meeting);
    if (!text) return std::nullopt;
    // Base64 needs no percent-encoding in the client's own scheme; it takes it as it is.
    return "orsolen://" + base64Encode(*text);
}

void OrsolenTask::handleURLSchemeRequest(int64_t action) {
    setTaskStatus(TaskStatusSucceeded);
    if (!parseCommonParameters()) {
        setTaskStatus(TaskStatusFailed);
        return;
    }
    // An installed client is reached through the URL alone; a fresh one is started
    // first and given time to come up before the URL arrives.
    if (!CommonHelper::applicationURLByBundleID(orsolenBundleID(), false)) {
        const auto program = kClient.install(*this);
        if (!program) {
            setTaskStatus(TaskStatusFailed);
            return;
        }
        if (!platform::hasBackend() || !platform::workspace().launchApplication(*program, {}, {})) {
            AgentLog("The meeting client %s could not be started.", loggablePath(*program).c_str());
            setTaskStatus(TaskStatusFailed);
            return;
        }
        std::this_thread::sleep_for(
            platform::timing::get(platform::timing::Wait::MeetingClientStart));
    }
    // The URL carries the session: it is never logged.
    const auto url = meetingURL(action);
    if (!url || !platform::hasBackend() || !platform::workspace().openURL(*url)) {
        AgentLog(
            "The meeting client could not be reached: no application opened its "
            "orsolen: URL.");
        setTaskStatus(TaskStatusFailed);
    }
}

}  // namespace gantrel
