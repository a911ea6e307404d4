#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "agent/AgentLog.h"
#include "agent/AppDelegate.h"
#include "app/ActionTable.h"
#include "platform/Platform.h"
#include "platform/headless/HeadlessBackend.h"

using namespace gantrel;

int main(int argc, char** argv) {
    // A peer that closes its end must cost a write its error code, never the process.
    std::signal(SIGPIPE, SIG_IGN);

    const std::string backendName = platform::selectedBackendName();
    if (backendName != "headless")
        std::fprintf(stderr, "The %s platform is not available in this build; running headless.\n",
                     backendName.c_str());
    platform::install(platform::makeHeadlessBackend());
    registerTaskClasses();

    AppDelegate delegate;
    delegate.redirectNSLog();
    delegate.setApplicationLaunched(true);

    const std::string scheme = "halvorngantrel";
    if (argc == 2 && std::string(argv[1]).rfind(scheme, 0) == 0) {
        delegate.setUrlSchemeParam(std::string(argv[1]));
        delegate.parseUrlSchemeParameters();
    } else {
        AgentLog("Started without a request; nothing to do without a display.");
        return 0;
    }
    return platform::mainLoop().run();
}
