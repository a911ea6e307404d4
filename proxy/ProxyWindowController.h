#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Views.h"
#include "proxy/ProxyConfig.h"

namespace gantrel {

// The proxy settings window: the user chooses direct, the system's settings, a manual
// HTTPS proxy or an auto-configuration script, and edits the manual proxy's values and
// the script URL. It shows the settings file each time it is displayed and writes it
// only on OK. One per process, used on the main thread only.
class ProxyWindowController : public std::enable_shared_from_this<ProxyWindowController> {
  public:
    // A new controller on the user's settings file.
    static std::shared_ptr<ProxyWindowController> proxyWindowController();

    // windowNibName names the window's layout; the settings file is the user's own.
    explicit ProxyWindowController(const std::string& windowNibName = "ProxyWindow");
    ProxyWindowController(const ProxyWindowController&) = delete;
    ProxyWindowController& operator=(const ProxyWindowController&) = delete;

    void windowDidLoad() {}
    // Reloads the settings file, shows the window and brings the agent to the front.
    void display();
    void loadProxyConfig();
    void saveProxyConfig();
    // Setting a choice stores it and clears the other three; clearing one clears only it.
    void setUseDirect(bool on);
    void setUseSystem(bool on);
    void setUseManual(bool on);
    void setUsePacURL(bool on);
    // OK: the choice into the model, the model into the file, the window hidden.
    void okAction();
    // Cancel: the window hidden, nothing saved.
    void cancelAction();
    // Hides the window (the status menu's "Exit" does).
    void hideWindow();
    bool isWindowVisible() const;

    bool useDirect() const { return useDirect_; }
    bool useSystem() const { return useSystem_; }
    bool useManual() const { return useManual_; }
    bool usePacURL() const { return usePacURL_; }
    const std::optional<std::string>& proxyConfigFilePath() const { return proxyConfigFilePath_; }
    void setProxyConfigFilePath(std::optional<std::string> path) {
        proxyConfigFilePath_ = std::move(path);
    }
    const std::shared_ptr<ProxyConfig>& proxyConfig() const { return proxyConfig_; }
    void setProxyConfig(std::shared_ptr<ProxyConfig> config) { proxyConfig_ = std::move(config); }
    const std::string& windowNibName() const { return windowNibName_; }
    // The window, once made (on the first display).
    const std::shared_ptr<platform::ProxySettingsView>& window() const { return window_; }

  private:
    using Choice = platform::ProxySettingsView::Choice;
    using Field = platform::ProxySettingsView::Field;

    // The window is made on first use, like a layout loaded on demand.
    bool loadWindow();
    void setChoice(Choice choice, bool on);
    void showModelTexts();
    void textChanged(Field field, std::string text);

    std::string windowNibName_;
    bool useDirect_ = false;
    bool useSystem_ = false;
    bool useManual_ = false;
    bool usePacURL_ = false;
    std::optional<std::string> proxyConfigFilePath_;
    std::shared_ptr<ProxyConfig> proxyConfig_;
    std::shared_ptr<platform::ProxySettingsView> window_;
};

}  // namespace gantrel
