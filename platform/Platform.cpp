/*
 * Holds the process's single backend and the handler for activation. install() fills a slot that
 * is never destroyed; the accessors read through it, and backend() throws logic_error while the
 * slot is empty. applicationBecameActive() posts to the main loop a job that reads the current
 * handler and runs it there.
 */
#include "platform/Platform.h"

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace gantrel::platform {

namespace {
// Never destroyed: workers of the process may still reach the backend while it exits.
std::unique_ptr<Backend>& slot() {
    static auto* current = new std::unique_ptr<Backend>();
    return *current;
}
std::mutex& activeLock() {
    static std::mutex lock;
    return lock;
}
Job& activeHandler() {
    static Job handler;
    return handler;
}
}  // namespace

void setBecameActiveHandler(Job handler) {
    const std::scoped_lock guard(activeLock());
    activeHandler() = std::move(handler);
}

void applicationBecameActive() {
    if (!hasBackend()) return;
    // Activation that arrives before install() is dropped.
    mainLoop().post([] {
        Job handler;
        {
            const std::scoped_lock guard(activeLock());
            // The handler is copied under the lock and called outside it, so it may call
            // setBecameActiveHandler itself without deadlocking on the non-recursive mutex.
            handler = activeHandler();
        }
        if (handler) handler();
    });
}

std::string selectedBackendName() {
    // Any non-empty value wins, even an unknown name. An empty value counts as unset.
    if (const char* chosen = std::getenv("ORVANE_GANTREL_PLATFORM"); chosen && *chosen)
        return chosen;
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    // For example, DISPLAY="" with WAYLAND_DISPLAY="wayland-0" selects "desktop".
    if ((display && *display) || (wayland && *wayland)) return "desktop";
    return "headless";
}

void install(std::unique_ptr<Backend> backend) {
    // Installing again destroys the previous backend.
    slot() = std::move(backend);
}

Backend& backend() {
    if (!slot()) throw std::logic_error("no platform backend installed");
    return *slot();
}
bool hasBackend() {
    return slot() != nullptr;
}
MainLoop& mainLoop() {
    // There is no null check here, so an installed backend must fill loop, ui and workspace. views
    // is the only member allowed to be absent.
    return *backend().loop;
}
UserInterface& ui() {
    return *backend().ui;
}
Workspace& workspace() {
    return *backend().workspace;
}
ViewFactory* views() {
    return hasBackend() ? backend().views.get() : nullptr;
}

}  // namespace gantrel::platform
