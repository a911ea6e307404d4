#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/Views.h"

namespace gantrel {

// The answer of the credential prompt.
enum AuthenticationResult : int32_t {
    AuthenticationResultOK = 0,      // the texts are the entries' contents
    AuthenticationResultCancel = 1,  // the texts are absent
};

// Receives the prompt's answer on the main thread: result, user name, password, domain.
using AuthenticationHandler = std::function<void(
    int32_t result, const std::optional<std::string>& username,
    const std::optional<std::string>& password, const std::optional<std::string>& domain)>;

// The credential prompt: asks for a user name and password, and optionally a domain,
// and hands the answer to a handler. It does not wait itself: `finished` turns true
// once the user has answered (after the handler has run), a waiting worker polls it,
// and the caller closes the prompt. Everything but `finished` runs on the main thread.
class AuthenticationWindowController
    : public std::enable_shared_from_this<AuthenticationWindowController> {
  public:
    // Without the domain field: titled "Proxy Authentication".
    static std::shared_ptr<AuthenticationWindowController> authenticationWindowController();
    // With the domain field when the option is true: titled "Need Credential".
    static std::shared_ptr<AuthenticationWindowController> authenticationWindowController(
        bool option);

    AuthenticationWindowController();
    explicit AuthenticationWindowController(bool option);
    ~AuthenticationWindowController();
    AuthenticationWindowController(const AuthenticationWindowController&) = delete;
    AuthenticationWindowController& operator=(const AuthenticationWindowController&) = delete;

    // Called once, when the window has been made: the title and the domain field.
    void windowDidLoad();
    // The two buttons. A press after the prompt was answered changes nothing.
    void proxyAuthenticationOK();
    void proxyAuthenticationCancel();
    // Clears `finished`, keeps the handler and shows the window (made on first use),
    // without bringing the application to the front. Without any window system the
    // prompt answers Cancel at once.
    void showAuthenticationWindowWithHandler(AuthenticationHandler handler);
    // Closes the window; only the caller does, once it has seen `finished`.
    void close();

    bool finished() const { return finished_.load(); }
    void setFinished(bool finished) { finished_.store(finished); }
    const AuthenticationHandler& authenticationHandler() const { return authenticationHandler_; }
    void setAuthenticationHandler(AuthenticationHandler handler) {
        authenticationHandler_ = std::move(handler);
    }
    bool hasDomainField() const { return hasDomainField_; }
    void setHasDomainField(bool hasDomainField) { hasDomainField_ = hasDomainField; }
    // The window, once shown.
    const std::shared_ptr<platform::CredentialPromptView>& window() const { return window_; }

    static constexpr const char* kProxyAuthenticationTitle = "Proxy Authentication";
    static constexpr const char* kNeedCredentialTitle = "Need Credential";

  private:
    std::shared_ptr<platform::CredentialPromptView> window_;
    AuthenticationHandler authenticationHandler_;
    bool hasDomainField_ = false;
    std::atomic<bool> finished_{false};
};

}  // namespace gantrel
