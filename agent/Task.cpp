/*
 * Carries one portal request to the appliance. parseCommonParameters reads host and port from the
 * request, requires the user's confirmation of the appliance, picks the proxy and looks up the
 * session, keeping each in the task's fields. Every exchange starts with initializeHttps, which
 * settles certificate trust and proxy credentials, asking the user on the main thread through
 * PromptRun, and then sends requests carrying the session and portal cookies. copyTaskStatus lets
 * a second task take over that state and skip the lookups.
 */
#include "agent/Task.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "agent/ApplianceHost.h"
#include "agent/ApplianceTrust.h"
#include "log/AgentLog.h"
#include "platform/Files.h"
#include "platform/Platform.h"
#include "platform/Timing.h"
#include "proxy/AuthenticationWindowController.h"
#include "proxy/ProxyConfig.h"
#include "proxy/ProxyCred.h"
#include "transport/HttpRequest.h"
#include "transport/HttpResponse.h"
#include "transport/Https.h"
#include "transport/SocketError.h"
#include "transport/UriHost.h"

namespace gantrel {

namespace {

// With 3, a proxy that keeps refusing is asked about at most three times and connected to at most
// four times per initializeHttps.
constexpr int kMaxProxyPrompts = 3;

// One credential prompt as a worker runs it: made and shown on the main thread, polled
// by the worker until answered, then closed (and let go) on the main thread.
class PromptRun {
  public:
    using Answer = std::function<void(const std::optional<std::string>& username,
                                      const std::optional<std::string>& password,
                                      const std::optional<std::string>& domain)>;

    // Shows the prompt and waits for its answer; true on OK (after `answer` has run on
    // the main thread). A prompt that cannot be shown, or whose main loop ends before
    // the user answers, counts as Cancel.
    static bool run(bool withDomain, Answer answer) {
        // Without a main-loop backend no window can be shown, which counts as Cancel.
        if (!platform::hasBackend()) return false;
        auto state = std::make_shared<State>();
        // The prompt keeps its handler: a weak reference, so that a prompt left behind
        // by an ended loop and this state do not keep each other alive.
        const std::weak_ptr<State> weakState = state;
        // The job holds state strongly so it can store the prompt in it; the prompt's handler
        // holds only weakState, so once run returns and drops state, a late answer does nothing.
        const bool shown = platform::mainLoop().runAndWait([state, weakState, withDomain, answer] {
            auto prompt =
                AuthenticationWindowController::authenticationWindowController(withDomain);
            prompt->showAuthenticationWindowWithHandler(
                [weakState, answer](int32_t result, const std::optional<std::string>& username,
                                    const std::optional<std::string>& password,
                                    const std::optional<std::string>& domain) {
                    const auto state = weakState.lock();
                    if (!state) return;
                    if (result == AuthenticationResultOK) answer(username, password, domain);
                    state->result = result;
                });
            // The prompt is stored under the mutex because the worker's finished() reads it from
            // another thread; until it is stored, finished() reports false.
            const std::scoped_lock guard(state->mutex);
            state->prompt = std::move(prompt);
        });
        if (!shown) return false;
        // Look at once, then every poll period, until the prompt reports finished. A main
        // loop that has ended takes no more jobs: nobody can answer any more.
        while (!state->finished()) {
            std::this_thread::sleep_for(platform::timing::get(platform::timing::Wait::PromptPoll));
            // Each poll runs an empty job on the main loop; if that fails, the loop has ended and
            // the worker returns Cancel instead of waiting forever.
            if (!state->finished() && !platform::mainLoop().runAndWait([] {})) return false;
        }
        // The prompt is taken out under the mutex and closed on the main thread, so the window is
        // let go there and not on the worker.
        platform::mainLoop().runAndWait([state] {
            std::shared_ptr<AuthenticationWindowController> prompt;
            {
                const std::scoped_lock guard(state->mutex);
                prompt = std::move(state->prompt);
            }
            if (prompt) prompt->close();
        });
        return state->result.load() == AuthenticationResultOK;
    }

  private:
    struct State {
        std::mutex mutex;
        std::shared_ptr<AuthenticationWindowController> prompt;
        std::atomic<int32_t> result{AuthenticationResultOK};
        bool finished() {
            const std::scoped_lock guard(mutex);
            return prompt && prompt->finished();
        }
    };
};

// Why an exchange gave no usable reply, for the log.
std::string exchangeFailure(const Https& https, const std::shared_ptr<HttpResponse>& response) {
    // Order matters: a response is reported by its status; without one, error 0 means bytes came
    // but were not HTTP, and the named socket errors come before the generic message.
    if (response) return "the appliance answered " + std::to_string(response->code());
    if (https.error() == 0) return "the reply is not HTTP";
    if (https.error() == SocketErrorMessageTooLarge) return "the reply passed its size cap";
    if (https.error() == SocketErrorExchangeBoundPassed)
        return "the reply was too slow (its deadline or floor rate passed)";
    return "no reply (connection error " + std::to_string(https.error()) + ", system error " +
           std::to_string(https.syserr()) + ")";
}

}  // namespace

Task::Task(RequestDictionary request) : request_(std::move(request)) {}

void Task::handleURLSchemeRequest(int64_t) {}

bool Task::parseCommonParameters() {
    // A missing, non-object or empty request is refused before anything is read from it.
    if (!request_ || !request_->is_object() || request_->empty()) return false;
    // A task that copied another's state skips host, port, confirmation, proxy and session lookup,
    // and only clears its status.
    if (taskStatusCopied_) {
        taskStatus_ = TaskStatusNone;
        return true;
    }
    server_ = requestHost();
    if (!server_) return false;
    port_ = requestPort();
    if (!port_) {
        AgentLog("The port in the request is not a port number; the request is refused.");
        return false;
    }
    if (!confirmAppliance()) return false;
    queryProxyInformation();
    csrfToken_ = textMember(request_.get(), "csrftoken");
    // The portal's own launches of the companion clients need no session.
    const int64_t action = requestAction();
    // These actions return before the session lookup, so sessionIDBase64_ is left as it was.
    if (action == 24 || action == 25 || action == 26) return true;
    sessionIDBase64_ = querySessionIDByExtendID(textMember(request_.get(), "extendid"));
    if (!sessionIDBase64_) {
        AgentLog("Query the session failed.");
        return false;
    }
    return true;
}

void Task::queryProxyInformation() {
    const auto path = ProxyConfig::proxyConfigFilePath();
    if (!path) {
        AgentLog("Cannot find proxy config file");
        return;
    }
    ProxyConfig config;
    config.loadProxyConfigFromFile(path);
    proxyInfo_ = config.getProxyInfoForURL("https://" + uriHost(server_.value_or("")));
    // Credentials that worked before, but only those of this very proxy.
    if (proxyInfo_) ProxyCred::proxyCred()->complete(*proxyInfo_);
}

std::shared_ptr<Https> Task::initializeHttps(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
    // Nothing is sent to an appliance the user has not confirmed.
    if (!confirmAppliance()) return nullptr;
    auto https = Https::https();
    addPinnedCertificates(*https);
    // A refused certificate is a question to the user, and a failure only once answered No.
    https->setAsksAboutRefusedCertificate(true);
    // prompts counts answered proxy prompts; certificateAsked makes a second certificate refusal,
    // after the user's Yes, end the attempt instead of asking again.
    int prompts = 0;
    bool certificateAsked = false;
    while (true) {
        if (https->connect(server_, port_, proxyInfo_, deadline)) {
            // The proxy record in use is handed to remember, or an empty one when no proxy is
            // used.
            ProxyCred::proxyCred()->remember(proxyInfo_ ? *proxyInfo_ : ProxyInfo());
            return https;
        }
        if (https->error() == SocketErrorTlsCertificateUntrusted) {
            const auto fingerprint = https->rejectedCertificateFingerprint();
            // Without a fingerprint there is nothing the user could pin, so the attempt fails at
            // once.
            if (certificateAsked || !fingerprint) {
                https->logConnectFailure();
                return nullptr;
            }
            certificateAsked = true;
            AgentLog(
                "The certificate of the appliance %s does not verify (%s), SHA-256 %s; "
                "awaiting the user's answer.",
                server_->c_str(), https->rejectedCertificateReason().value_or("").c_str(),
                fingerprint->c_str());
            if (!ApplianceTrust::trustCertificate(*server_, *fingerprint)) {
                https->logConnectFailure();
                AgentLog(
                    "The certificate of the appliance %s is not trusted; nothing is sent "
                    "to it.",
                    server_->c_str());
                return nullptr;
            }
            // The accepted fingerprint is pinned on this connection and the loop connects again.
            https->addTrustedCertificatePin(*server_, *fingerprint);
            continue;
        }
        // Any other failure, or a proxy demand with no proxy configured, ends the attempt without
        // a prompt.
        if (https->error() != SocketErrorProxyAuthRequired || !proxyInfo_) return nullptr;
        if (prompts >= kMaxProxyPrompts) {
            AgentLog("The proxy refused the credentials %d times; nothing is sent to %s.", prompts,
                     server_->c_str());
            return nullptr;
        }
        // The answer is written straight into the shared ProxyInfo the next connect uses, so the
        // retry carries the new username and password.
        const std::shared_ptr<ProxyInfo> record = proxyInfo_;
        const bool answered =
            PromptRun::run(false, [record](const std::optional<std::string>& username,
                                           const std::optional<std::string>& password,
                                           const std::optional<std::string>&) {
                record->setUsername(username);
                record->setPassword(password);
            });
        if (!answered) {
            AgentLog("No proxy credentials were given; nothing is sent to %s.", server_->c_str());
            return nullptr;
        }
        // Example: three refusals raise prompts to 1, 2, 3; the fourth refusal meets prompts >= 3
        // and the attempt is abandoned.
        ++prompts;
    }
}

std::optional<std::string> Task::querySessionIDByExtendID(
    const std::optional<std::string>& extendID) {
    auto https = initializeHttps();
    if (!https) return std::nullopt;
    auto request =
        HttpRequest::httpRequestWithMethod("POST", server_, "/cgi-bin/extendauthentication");
    request->appendToContent("action=query&extendid=" + urlEncode(extendID.value_or("")));
    if (taskUserAgent_) request->changeUserAgent(*taskUserAgent_);
    appendPortalCookie(*request);
    const auto response = https->sendRequest(request);
    // Only status 200 counts; the session ID is that reply's "swap" cookie, absent when the reply
    // sets none.
    if (!response || response->code() != 200) {
        AgentLog("The session lookup at %s failed: %s.", server_->c_str(),
                 exchangeFailure(*https, response).c_str());
        return std::nullopt;
    }
    auto session = response->cookieValueForKey("swap");
    if (!session)
        AgentLog("The session lookup at %s failed: the answer holds no session cookie.",
                 server_->c_str());
    return session;
}

bool Task::downloadApplicationByCgiPath(const std::string& cgiPath,
                                        const std::string& applicationPath,
                                        platform::staging::Hold* keepHeld) {
    auto https = initializeHttps();
    if (!https) return false;
    auto request = HttpRequest::httpRequestWithMethod("GET", server_, cgiPath);
    // An absent or empty session sends no "swap" cookie here, unlike sessionRequest, which always
    // sends one.
    if (sessionIDBase64_ && !sessionIDBase64_->empty())
        request->appendCookieWithKey("swap", *sessionIDBase64_);
    appendPortalCookie(*request);
    if (taskUserAgent_) request->changeUserAgent(*taskUserAgent_);
    // The body goes to a file beside the destination as it arrives, never whole into the
    // memory; only a whole body with status 200 replaces the destination.
    platform::files::FileReplacement file(applicationPath);
    bool writeFailed = false;
    const auto response = https->sendRequest(
        request,
        [&](const HttpResponse& reply, std::string_view piece) {
            // Returning false stops taking body pieces: a non-200 reply writes nothing to the
            // file, and a failed write is remembered for the check below.
            if (reply.code() != 200) return false;
            if (file.write(piece)) return true;
            writeFailed = true;
            return false;
        },
        kMaxDownloadSize);
    if (!response || response->code() != 200) {
        AgentLog("The download of %s failed: %s; %s is left as it was.", cgiPath.c_str(),
                 exchangeFailure(*https, response).c_str(), loggablePath(applicationPath).c_str());
        return false;
    }
    // The connection is let go before the file is committed; nothing more is read from it.
    https.reset();
    // commit is tried only for a complete body, so a short body never replaces the destination and
    // is reported by the next check instead.
    if (writeFailed || (response->bodyComplete() && !file.commit())) {
        AgentLog("The download of %s cannot be written to %s.", cgiPath.c_str(),
                 loggablePath(applicationPath).c_str());
        return false;
    }
    if (!response->bodyComplete()) {
        AgentLog("The download of %s ended before its whole body arrived; %s is left as it was.",
                 cgiPath.c_str(), loggablePath(applicationPath).c_str());
        return false;
    }
    // The hold is taken only after a successful commit, and only when the caller asked for one.
    if (keepHeld) *keepHeld = file.takeHold();
    return true;
}

bool Task::credentialProcess(Json& credential) {
    // The answer is gathered into a shared object because the callback runs on the main thread;
    // credential changes only on OK, with absent fields as empty strings.
    auto collected = std::make_shared<Json>(Json::object());
    const bool answered =
        PromptRun::run(true, [collected](const std::optional<std::string>& username,
                                         const std::optional<std::string>& password,
                                         const std::optional<std::string>& domain) {
            (*collected)["username"] = username.value_or("");
            (*collected)["password"] = password.value_or("");
            (*collected)["domain"] = domain.value_or("");
        });
    if (!answered) return false;
    credential = std::move(*collected);
    return true;
}

void Task::addPinnedCertificates(Tls& connection) const {
    if (!server_) return;
    for (const std::string& pin : ApplianceTrust::pinnedCertificates(*server_))
        connection.addTrustedCertificatePin(*server_, pin);
}

void Task::appendPortalCookie(HttpRequest& request) const {
    request.appendCookieWithKey("XJPortal_" + server_.value_or("") + "=", "false");
}

std::shared_ptr<HttpRequest> Task::sessionRequest(const std::string& method,
                                                  std::string_view path) const {
    auto request = HttpRequest::httpRequestWithMethod(method, server_, std::string(path));
    // "swap" is always sent, empty when there is no session.
    request->appendCookieWithKey("swap", sessionIDBase64_.value_or(""));
    appendPortalCookie(*request);
    if (taskUserAgent_) request->changeUserAgent(*taskUserAgent_);
    return request;
}

void Task::copyTaskStatus(const Task* other) {
    if (!other) return;
    csrfToken_ = other->csrfToken_;
    server_ = other->server_;
    port_ = other->port_;
    sessionIDBase64_ = other->sessionIDBase64_;
    proxyInfo_ = other->proxyInfo_;
    taskUserAgent_ = other->taskUserAgent_;
    taskStatus_ = other->taskStatus_;
    // The mark makes parseCommonParameters skip its lookups; the request itself is not copied.
    taskStatusCopied_ = true;
}

std::optional<std::string> Task::getErrorMessageByServerMessage(
    const std::optional<std::string>& message) {
    if (!message) return std::nullopt;
    if (*message == "OP_POLICY_DENY")
        return "You are not authorized to access this server using this SSL VPN service.";
    if (*message == "OP_NAME_RESOLUTION_FAIL")
        return "Name resolution failed for this service. Please make sure that DNS is configured "
               "on the appliance, or contact your administrator.";
    // Any other message, an empty one included, is returned as it stands.
    return message;
}

std::optional<std::string> Task::requestText(std::string_view key) const {
    auto value = textMember(request_.get(), key);
    // An empty text counts as absent.
    if (!value || value->empty()) return std::nullopt;
    return value;
}

int64_t Task::requestAction() const {
    return integerValue(member(request_.get(), "action"));
}

std::optional<std::string> Task::requestHost() const {
    const auto host = requestText("host");
    if (!host) return std::nullopt;
    ApplianceHost::Form form = ApplianceHost::fromRequest(*host);
    if (!form.usable()) {
        AgentLog("The appliance host in the request is refused: %s. Nothing is sent.",
                 form.refusal.c_str());
        return std::nullopt;
    }
    return std::move(form.host);
}

std::optional<std::string> Task::requestPort() const {
    const Json* value = member(request_.get(), "port");
    std::string text;
    if (value && value->is_number()) {
        const int64_t number = integerValue(value);
        // A negative number becomes "-", which the digit check below refuses.
        text = number >= 0 ? std::to_string(number) : "-";
    } else if (value && value->is_string()) {
        text = value->get<std::string>();
    }
    // No port, or an empty string, means 443.
    if (text.empty()) return "443";
    // More than five characters is refused before stoi, keeping it within int; "70000" passes the
    // digit check but stoi gives 70000 > 65535, so it is refused. The text is returned as given,
    // so "0443" stays "0443".
    if (text.size() > 5) return std::nullopt;
    for (const char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    const int port = std::stoi(text);
    if (port < 1 || port > 65535) return std::nullopt;
    return text;
}

bool Task::confirmAppliance() {
    if (!server_) return false;
    // The host must be one ApplianceTrust can normalise before the user's confirmation is even
    // looked up.
    if (!ApplianceTrust::normalizedHost(*server_)) {
        AgentLog("The appliance host is no host name the agent uses; nothing is sent.");
        return false;
    }
    if (ApplianceTrust::confirmHost(*server_)) return true;
    AgentLog("The appliance %s is not confirmed by the user; nothing is sent to it.",
             server_->c_str());
    return false;
}

}  // namespace gantrel
