#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/MainLoop.h"

// The agent's two windows as the window system shows them. The controllers that
// give them their behaviour live with the proxy settings; a backend only draws the
// controls and reports what the user does. Everything here runs on the main thread.
namespace gantrel::platform {

// The credential prompt: a user name, a password hidden as it is typed and an
// optional domain, with OK and Cancel.
class CredentialPromptView {
  public:
    virtual ~CredentialPromptView() = default;
    // The button actions. Closing the window by other means counts as Cancel, so a
    // caller waiting for an answer is never stranded.
    virtual void setActions(Job ok, Job cancel) = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setDomainFieldVisible(bool visible) = 0;
    virtual std::string username() const = 0;
    virtual std::string password() const = 0;
    virtual std::string domain() const = 0;
    // Puts the window in front of the others without activating the application.
    virtual void show() = 0;
    virtual void close() = 0;
};

// The proxy settings window: four exclusive choices, the manual proxy's host, port,
// user name, password and bypass list, the script URL, OK and Cancel.
class ProxySettingsView {
  public:
    enum class Choice { Direct, System, Manual, PacURL };
    enum class Field { Hostname, Port, Username, Password, Bypasses, PacURL };
    struct Actions {
        std::function<void(Choice, bool)> choiceChanged;      // the user set or cleared a choice
        std::function<void(Field, std::string)> textChanged;  // the user edited an entry
        Job ok;
        Job cancel;  // also when the window is closed by other means
    };

    virtual ~ProxySettingsView() = default;
    virtual void setActions(Actions actions) = 0;
    // Show a value; none of these reports back through the actions.
    virtual void setChoice(Choice choice, bool on) = 0;
    virtual void setText(Field field, const std::string& text) = 0;
    // Shows the window and brings the agent to the front.
    virtual void show() = 0;
    virtual void hide() = 0;
    virtual bool isVisible() const = 0;
};

// One entry of the status-bar item's menu: its title and what choosing it does.
struct StatusMenuItem {
    std::string title;
    Job action;
};

// The agent's item in the desktop's status bar (system tray) with its menu. It is in
// the status bar from show() until remove() or until the object goes.
class StatusItemView {
  public:
    virtual ~StatusItemView() = default;
    // The image file drawn for the item (drawn in the status bar's own colours where
    // the desktop does that) and the menu opened from it.
    virtual void setImage(const std::string& path) = 0;
    virtual void setMenu(const std::vector<StatusMenuItem>& items) = 0;
    virtual void show() = 0;
    virtual void remove() = 0;
    virtual bool isShown() const = 0;
};

// Makes the windows of one backend.
class ViewFactory {
  public:
    virtual ~ViewFactory() = default;
    virtual std::shared_ptr<CredentialPromptView> makeCredentialPrompt() = 0;
    virtual std::shared_ptr<ProxySettingsView> makeProxySettings() = 0;
    // A new status-bar item; null when the backend has no status bar.
    virtual std::shared_ptr<StatusItemView> makeStatusItem() { return nullptr; }
};

}  // namespace gantrel::platform
