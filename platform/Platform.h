#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/MainLoop.h"
#include "platform/Views.h"

namespace gantrel::platform {

// A modal alert. The answer is the index of the button pressed, or absent when
// the alert was closed without a button (callers treat that as their safe answer).
struct AlertSpec {
    enum class Style { Warning, Informational, Critical };
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;  // first is the default
    Style style = Style::Warning;
};

class UserInterface {
  public:
    virtual ~UserInterface() = default;
    // Main thread only; blocks (running the loop) until the user answers.
    virtual std::optional<size_t> runModalAlert(const AlertSpec& alert) = 0;
    // The standard About panel of the application (main thread).
    virtual void showAboutPanel(const std::string& name, const std::string& version) {
        (void)name;
        (void)version;
    }
};

using Environment = std::map<std::string, std::string>;

// Opening files and URLs with their registered applications, and launching programs.
class Workspace {
  public:
    virtual ~Workspace() = default;
    virtual bool openFile(const std::string& path) = 0;
    virtual bool openURL(const std::string& url) = 0;
    virtual bool launchApplication(const std::string& path,
                                   const std::vector<std::string>& arguments,
                                   const Environment& environment) = 0;
};

// One backend: the main loop and the services that need a person (or stand in for one).
struct Backend {
    std::string name;  // "headless" or "desktop"
    std::unique_ptr<MainLoop> loop;
    std::unique_ptr<UserInterface> ui;
    std::unique_ptr<Workspace> workspace;
    std::unique_ptr<ViewFactory> views;  // may be absent: no window can be shown
};

// The application becoming the active one. On Linux that is the user starting it:
// a start without a URL, or a later start by hand that the running agent is told of.
// (Focus moving to one of its own alerts or windows does not count: those come with
// requests too.) The handler runs on the main thread; applicationBecameActive() may
// be called from any thread.
void setBecameActiveHandler(Job handler);
void applicationBecameActive();

// Which backend to use: ORVANE_GANTREL_PLATFORM ("headless" or "desktop") when set,
// else desktop when a display is there, else headless.
std::string selectedBackendName();

// The process's backend. install() is called once at start-up (tests may install fakes).
void install(std::unique_ptr<Backend> backend);
Backend& backend();
bool hasBackend();
MainLoop& mainLoop();
UserInterface& ui();
Workspace& workspace();
// The backend's windows; null when no backend is installed or it has none.
ViewFactory* views();

}  // namespace gantrel::platform
