/*
 * Drives the credential prompt. showAuthenticationWindowWithHandler stores the handler and clears
 * finished_. On first use it also asks the platform view factory for a prompt view, wires the
 * view's two buttons to proxyAuthenticationOK and proxyAuthenticationCancel, and sets the title
 * and domain field through windowDidLoad. Whichever answer runs first calls the handler and sets
 * finished_, and later presses return at once until the next show clears the flag. When no view
 * can be made, the prompt answers Cancel before returning.
 */
#include "proxy/AuthenticationWindowController.h"

#include "log/AgentLog.h"
#include "platform/Platform.h"

namespace gantrel {

std::shared_ptr<AuthenticationWindowController>
AuthenticationWindowController::authenticationWindowController() {
    return std::make_shared<AuthenticationWindowController>();
}

std::shared_ptr<AuthenticationWindowController>
AuthenticationWindowController::authenticationWindowController(bool option) {
    return std::make_shared<AuthenticationWindowController>(option);
}

AuthenticationWindowController::AuthenticationWindowController()
    : AuthenticationWindowController(false) {}

AuthenticationWindowController::AuthenticationWindowController(bool option)
    : hasDomainField_(option) {}

AuthenticationWindowController::~AuthenticationWindowController() = default;

void AuthenticationWindowController::windowDidLoad() {
    // windowDidLoad is reached from showAuthenticationWindowWithHandler only after window_ has
    // been set, so this check matters only for direct calls.
    if (!window_) return;
    window_->setDomainFieldVisible(hasDomainField_);
    window_->setTitle(hasDomainField_ ? kNeedCredentialTitle : kProxyAuthenticationTitle);
}

void AuthenticationWindowController::showAuthenticationWindowWithHandler(
    AuthenticationHandler handler) {
    // Cleared on every show so a controller used for a second prompt can answer again; left true
    // from an earlier answer, it would make both buttons do nothing.
    finished_ = false;
    authenticationHandler_ = std::move(handler);
    if (!window_) {
        platform::ViewFactory* views = platform::views();
        window_ = views ? views->makeCredentialPrompt() : nullptr;
        if (!window_) {
            AgentLog("No window can be shown to ask for credentials; the prompt is cancelled.");
            proxyAuthenticationCancel();
            return;
        }
        // The window may outlive a press that is under way; it must not reach a
        // controller that is gone.
        std::weak_ptr<AuthenticationWindowController> weak = weak_from_this();
        AuthenticationWindowController* self = this;
        // owned is false when the controller was not made by a shared_ptr, since weak_from_this is
        // then empty; the press then uses the raw pointer and the caller must keep the controller
        // alive. When owned, a press after destruction finds lock() empty and does nothing.
        const bool owned = !weak.expired();
        auto press = [weak, self, owned](bool ok) {
            std::shared_ptr<AuthenticationWindowController> keep;
            if (owned) {
                keep = weak.lock();
                if (!keep) return;
            }
            if (ok)
                self->proxyAuthenticationOK();
            else
                self->proxyAuthenticationCancel();
        };
        window_->setActions([press] { press(true); }, [press] { press(false); });
        windowDidLoad();
    }
    window_->show();
}

void AuthenticationWindowController::proxyAuthenticationOK() {
    if (finished_) return;
    if (authenticationHandler_) {
        // The domain entry's text is handed over also while the entry is hidden.
        authenticationHandler_(AuthenticationResultOK, window_ ? window_->username() : "",
                               window_ ? window_->password() : "",
                               window_ ? window_->domain() : "");
    }
    // Set only after the handler has returned, so a worker polling finished() never sees true
    // before the credentials were delivered.
    finished_ = true;
}

void AuthenticationWindowController::proxyAuthenticationCancel() {
    if (finished_) return;
    if (authenticationHandler_)
        authenticationHandler_(AuthenticationResultCancel, std::nullopt, std::nullopt,
                               std::nullopt);
    finished_ = true;
}

void AuthenticationWindowController::close() {
    // Neither finished_ nor the handler is touched, and window_ is kept, so a later show reuses
    // the same view without calling windowDidLoad again.
    if (window_) window_->close();
}

}  // namespace gantrel
