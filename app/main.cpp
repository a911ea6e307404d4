#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/AppDelegate.h"
#include "agent/upgrade-helper/UpgradeHelper.h"
#include "app/ActionTable.h"
#include "log/AgentLog.h"
#include "platform/Platform.h"
#include "platform/Resources.h"
#include "platform/Staging.h"
#include "platform/StopSignals.h"
#include "platform/UrlHandoff.h"
#include "platform/headless/HeadlessBackend.h"
#if GANTREL_HAVE_DESKTOP_BACKEND
#include "platform/desktop/DesktopBackend.h"
#endif

using namespace gantrel;
using gantrel::platform::UrlHandoff;

namespace {

std::unique_ptr<platform::Backend> makeBackend(int argc, char** argv) {
    const std::string name = platform::selectedBackendName();
#if GANTREL_HAVE_DESKTOP_BACKEND
    if (name == "desktop") {
        if (auto backend = platform::makeDesktopBackend(argc, argv)) return backend;
        AgentLog("No display can be opened for the desktop platform; running headless.");
        return platform::makeHeadlessBackend();
    }
#else
    (void)argc;
    (void)argv;
#endif
    if (name != "headless")
        AgentLog("The %s platform is not available in this build; running headless.", name.c_str());
    return platform::makeHeadlessBackend();
}

}  // namespace

int main(int argc, char** argv) {
    // A peer that closes its end must cost a write its error code, never the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Tools the agent runs are waited for; an ignored SIGCHLD inherited from whoever
    // started us would make every such wait fail.
    std::signal(SIGCHLD, SIG_DFL);

    // Start-up's diagnostics come before the log file is in place; they reach it later.
    holdEarlyLogLines();

    const std::vector<std::string> arguments(argv, argv + argc);
    const bool startedWithURL =
        arguments.size() == 2 && arguments[1].rfind(UrlHandoff::kSchemePrefix, 0) == 0;

    // One agent per user takes the URLs: when one runs, it gets ours (or, started by
    // hand, is asked to become active) and this process is done.
    auto urlEvents = UrlHandoff::claim(UrlHandoff::defaultFolder());
    if (!urlEvents) {
        AgentLog("No private folder for the agent's socket; running on its own.");
    } else if (!urlEvents->isReceiver()) {
        if (urlEvents->handOff(startedWithURL ? std::optional(arguments[1]) : std::nullopt))
            return 0;
        AgentLog("The running agent did not answer; running on its own.");
        urlEvents.reset();
    }

    // From here on a stop signal ends the agent in order: what it staged is removed and
    // its tools are stopped; the hand-off process above has nothing to put in order.
    platform::watchStopSignals(nullptr);

    // An upgrade of this install stopped halfway is undone or finished before any request.
    UpgradeHelper::recoverInstall(platform::resources::prefix());

    platform::install(makeBackend(argc, argv));
    registerTaskClasses();

    AppDelegate delegate;
    delegate.setArguments(arguments);
    delegate.registerUrlEvents(std::move(urlEvents));
    platform::setBecameActiveHandler([&delegate] { delegate.applicationWillBecomeActive(); });
    platform::setStopSignalHandler([&delegate](int signal) { delegate.terminateOnSignal(signal); });
    platform::mainLoop().post([&delegate] { delegate.applicationDidFinishLaunching(); });
    // Started by hand, the agent becomes the active application once launched.
    if (!startedWithURL) platform::applicationBecameActive();
    const int status = platform::mainLoop().run();
    // A signal from now on ends the process at once, after removing what is staged.
    platform::setStopSignalHandler(nullptr);
    platform::endOnReceivedStopSignal();
    platform::setBecameActiveHandler(nullptr);
    // Requests still running are not waited for. They must not meet the process's
    // static objects being torn down, so the process then ends without that step.
    if (delegate.urlRequestHandlerCount() > 0) {
        // What they staged and the tools they run go with them, as on a stop signal.
        platform::staging::endAll();
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
