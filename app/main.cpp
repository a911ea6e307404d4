#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "agent/AgentLog.h"
#include "agent/AppDelegate.h"
#include "app/ActionTable.h"
#include "platform/Platform.h"
#include "platform/Timing.h"
#include "platform/headless/HeadlessBackend.h"
#include "proxy/ProxyWindowController.h"
#if GANTREL_HAVE_DESKTOP_BACKEND
#include "platform/desktop/DesktopBackend.h"
#endif

using namespace gantrel;

namespace {

std::unique_ptr<platform::Backend> makeBackend(int argc, char** argv) {
    const std::string name = platform::selectedBackendName();
#if GANTREL_HAVE_DESKTOP_BACKEND
    if (name == "desktop") {
        if (auto backend = platform::makeDesktopBackend(argc, argv)) return backend;
        std::fprintf(stderr,
                     "No display can be opened for the desktop platform; running headless.\n");
        return platform::makeHeadlessBackend();
    }
#else
    (void)argc;
    (void)argv;
#endif
    if (name != "headless")
        std::fprintf(stderr, "The %s platform is not available in this build; running headless.\n",
                     name.c_str());
    return platform::makeHeadlessBackend();
}

// Without a status menu to choose "Exit" from, an agent started by hand ends once its
// window is put away and no request is in progress.
void endOnceWindowIsAway(const AppDelegate& delegate,
                         const std::shared_ptr<ProxyWindowController>& window) {
    platform::mainLoop().postAfter(
        platform::timing::get(platform::timing::Wait::IdlePoll), [&delegate, window] {
            if (delegate.urlRequestHandlerCount() == 0 && !window->isWindowVisible()) {
                platform::mainLoop().terminate(0);
                return;
            }
            endOnceWindowIsAway(delegate, window);
        });
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes its end must cost a write its error code, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Tools the agent runs are waited for; an ignored SIGCHLD inherited from whoever
    // started us would make every such wait fail.
    std::signal(SIGCHLD, SIG_DFL);

    platform::install(makeBackend(argc, argv));
    registerTaskClasses();

    AppDelegate delegate;
    delegate.redirectNSLog();
    delegate.setApplicationLaunched(true);

    const std::string scheme = "halvorngantrel";
    std::shared_ptr<ProxyWindowController> proxyWindow;
    if (argc == 2 && std::string(argv[1]).rfind(scheme, 0) == 0) {
        delegate.setUrlSchemeParam(std::string(argv[1]));
        delegate.parseUrlSchemeParameters();
    } else {
        // Started by hand: the proxy settings window.
        proxyWindow = ProxyWindowController::proxyWindowController();
        proxyWindow->display();
        if (platform::backend().name == "headless") {
            AgentLog("Started without a request; nothing more to do without a display.");
            return 0;
        }
        endOnceWindowIsAway(delegate, proxyWindow);
    }
    return platform::mainLoop().run();
}
