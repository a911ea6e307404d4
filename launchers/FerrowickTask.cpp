#include "launchers/FerrowickTask.h"

#include "agent/CommonHelper.h"
#include "launchers/CompanionClient.h"
#include "log/AgentLog.h"
#include "platform/Platform.h"
#include "transport/Helper.h"
#include "transport/HttpRequest.h"
#include "transport/HttpResponse.h"
#include "transport/Https.h"

namespace gantrel {

void FerrowickTask::handleURLSchemeRequest(int64_t) {
    if (!parseCommonParameters()) return;
    // Only a copy installed for the whole system counts.
    const auto url = CommonHelper::applicationURLByBundleID(ferrowickBundleID(), true);
    if (!url) {
        // The package path is kept for whoever installs the client; nothing is started.
        if (!getFerrowickPackagePath()) AgentLog("Cannot get the Ferrowick Package Path");
        return;
    }
    const auto command = CompanionClient::commandForApplicationURL(*url);
    if (command && platform::hasBackend())
        platform::workspace().launchApplication(command->program, command->arguments, {});
}

bool FerrowickTask::getFerrowickPackagePath() {
    auto https = initializeHttps();
    if (!https) return false;
    auto request = HttpRequest::httpRequestWithMethod("GET", server(), "/cgi-bin/clientdownload");
    if (sessionIDBase64()) request->appendCookieWithKey("swap", *sessionIDBase64());
    const auto response = https->sendRequest(request);
    https.reset();
    if (!response || response->code() != 200) return false;
    const auto name = substringByPrefix(response->data(), "Ferrowick-mac-", ".zip");
    // The path is meant for a request line: a name that would break the line is no name.
    if (!name || breaksLine(*name)) return false;
    ferrowickServerPackagePath_ = "/Ferrowick-mac-" + *name + ".zip";
    return true;
}

}  // namespace gantrel
