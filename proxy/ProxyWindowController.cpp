/*
 * Connects the proxy settings view to a ProxyConfig model and its file. loadWindow makes the view
 * lazily and wires its callbacks to setChoice, textChanged, okAction and cancelAction. display
 * reloads the file into the model, sets the four choice flags from the proxy type and copies the
 * model's texts into the view. Text edits go straight into the model, but the choice reaches the
 * model only in saveProxyConfig, which okAction calls before writing the file.
 */
#include "proxy/ProxyWindowController.h"

#include "log/AgentLog.h"
#include "platform/Platform.h"

namespace gantrel {

std::shared_ptr<ProxyWindowController> ProxyWindowController::proxyWindowController() {
    return std::make_shared<ProxyWindowController>("ProxyWindow");
}

ProxyWindowController::ProxyWindowController(const std::string& windowNibName)
    : windowNibName_(windowNibName),
      proxyConfigFilePath_(ProxyConfig::proxyConfigFilePath()),
      proxyConfig_(std::make_shared<ProxyConfig>()) {}

// Returns at once when the view exists. When no view factory or view is available it returns false
// and leaves window_ null, so a later display tries again.
bool ProxyWindowController::loadWindow() {
    if (window_) return true;
    platform::ViewFactory* views = platform::views();
    window_ = views ? views->makeProxySettings() : nullptr;
    if (!window_) return false;
    std::weak_ptr<ProxyWindowController> weak = weak_from_this();
    ProxyWindowController* self = this;
    // weak_from_this is empty when the controller is not held by a shared_ptr. Its actions then
    // call through the raw pointer without any lifetime check.
    const bool owned = !weak.expired();
    // Each action reaches the controller only while it exists.
    auto reach = [weak, self, owned](auto action) {
        return [weak, self, owned, action](auto&&... arguments) {
            // When owned, the locked pointer keeps the controller alive for the duration of the
            // action, and an action that arrives after its destruction does nothing.
            std::shared_ptr<ProxyWindowController> keep;
            if (owned) {
                keep = weak.lock();
                if (!keep) return;
            }
            action(self, std::forward<decltype(arguments)>(arguments)...);
        };
    };
    platform::ProxySettingsView::Actions actions;
    actions.choiceChanged = reach([](ProxyWindowController* controller, Choice choice, bool on) {
        controller->setChoice(choice, on);
    });
    actions.textChanged =
        reach([](ProxyWindowController* controller, Field field, std::string text) {
            controller->textChanged(field, std::move(text));
        });
    actions.ok = reach([](ProxyWindowController* controller) { controller->okAction(); });
    actions.cancel = reach([](ProxyWindowController* controller) { controller->cancelAction(); });
    window_->setActions(std::move(actions));
    windowDidLoad();
    return true;
}

void ProxyWindowController::display() {
    // Even without a view, the model and flags are reloaded so they match the file.
    if (!loadWindow()) {
        AgentLog("No window can be shown for the proxy settings.");
        loadProxyConfig();
        return;
    }
    // The model is loaded before showing, so the view never appears with values left over from an
    // earlier display.
    loadProxyConfig();
    window_->show();
}

void ProxyWindowController::loadProxyConfig() {
    proxyConfig_->loadProxyConfigFromFile(proxyConfigFilePath_);
    const auto& type = proxyConfig_->proxyType();
    // Any other type, including an empty one, falls back to direct.
    if (type == "system")
        setUseSystem(true);
    else if (type == "manual")
        setUseManual(true);
    else if (type == "pacurl")
        setUsePacURL(true);
    else
        setUseDirect(true);
    showModelTexts();
}

void ProxyWindowController::saveProxyConfig() {
    // At most one flag can be set, because each setter clears the others when turning its own on.
    // With none set, "direct" is written.
    proxyConfig_->setProxyType(useSystem_   ? "system"
                               : useManual_ ? "manual"
                               : usePacURL_ ? "pacurl"
                                            : "direct");
}

void ProxyWindowController::setChoice(Choice choice, bool on) {
    switch (choice) {
        case Choice::Direct:
            setUseDirect(on);
            break;
        case Choice::System:
            setUseSystem(on);
            break;
        case Choice::Manual:
            setUseManual(on);
            break;
        case Choice::PacURL:
            setUsePacURL(on);
            break;
    }
}

void ProxyWindowController::setUseDirect(bool on) {
    useDirect_ = on;
    if (window_) window_->setChoice(Choice::Direct, on);
    // Clearing a choice selects no other, so all four flags can end up false.
    if (!on) return;
    setUseSystem(false);
    setUseManual(false);
    setUsePacURL(false);
}

void ProxyWindowController::setUseSystem(bool on) {
    useSystem_ = on;
    if (window_) window_->setChoice(Choice::System, on);
    if (!on) return;
    setUseDirect(false);
    setUseManual(false);
    setUsePacURL(false);
}

void ProxyWindowController::setUseManual(bool on) {
    useManual_ = on;
    if (window_) window_->setChoice(Choice::Manual, on);
    if (!on) return;
    setUseDirect(false);
    setUseSystem(false);
    setUsePacURL(false);
}

void ProxyWindowController::setUsePacURL(bool on) {
    usePacURL_ = on;
    if (window_) window_->setChoice(Choice::PacURL, on);
    if (!on) return;
    setUseDirect(false);
    setUseSystem(false);
    setUseManual(false);
}

void ProxyWindowController::okAction() {
    saveProxyConfig();
    proxyConfig_->saveProxyConfigToFile(proxyConfigFilePath_);
    hideWindow();
}

// Edits already in the model are kept; they are discarded only when the next display reloads the
// file.
void ProxyWindowController::cancelAction() {
    hideWindow();
}

void ProxyWindowController::hideWindow() {
    if (window_) window_->hide();
}

bool ProxyWindowController::isWindowVisible() const {
    return window_ && window_->isVisible();
}

// The entries show the model's own fields, as a binding would.
void ProxyWindowController::showModelTexts() {
    if (!window_) return;
    const ProxyConfig& model = *proxyConfig_;
    // An absent value is shown as an empty entry.
    window_->setText(Field::Hostname, model.hostname().value_or(""));
    window_->setText(Field::Port, model.port().value_or(""));
    window_->setText(Field::Username, model.username().value_or(""));
    window_->setText(Field::Password, model.password().value_or(""));
    window_->setText(Field::Bypasses, model.bypasses().value_or(""));
    window_->setText(Field::PacURL, model.pacURL().value_or(""));
}

void ProxyWindowController::textChanged(Field field, std::string text) {
    // Each edit goes into the model immediately but reaches the file only on OK.
    ProxyConfig& model = *proxyConfig_;
    switch (field) {
        case Field::Hostname:
            model.setHostname(std::move(text));
            break;
        case Field::Port:
            model.setPort(std::move(text));
            break;
        case Field::Username:
            model.setUsername(std::move(text));
            break;
        case Field::Password:
            model.setPassword(std::move(text));
            break;
        case Field::Bypasses:
            model.setBypasses(std::move(text));
            break;
        case Field::PacURL:
            model.setPacURL(std::move(text));
            break;
    }
}

}  // namespace gantrel
