#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Staging.h"
#include "transport/Helper.h"
#include "transport/ProxyInfo.h"

namespace gantrel {

class Https;
class HttpRequest;
class Tls;

// Outcome of a task, read by the dispatcher once the task returns.
enum TaskStatus : uint64_t {
    TaskStatusNone = 0,           // nothing done
    TaskStatusRunning = 1,        // in progress
    TaskStatusSucceeded = 2,      // reached its end
    TaskStatusFailed = 3,         // bad parameters or a failure
    TaskStatusUpgradeFailed = 4,  // upgrade accepted, its preparation failed
    TaskStatusUpgrading = 5,      // the upgrade helper was started; the agent quits
    TaskStatusProceed = 6,        // no upgrade now: run the requested action
};

// The request: the JSON object of the URL, shared by the task and its helpers.
using RequestDictionary = std::shared_ptr<Json>;

// Base of every request task.
class Task {
  public:
    // A task keeping the request (shared, not copied), with status 0.
    explicit Task(RequestDictionary request = nullptr);
    virtual ~Task() = default;
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    static std::shared_ptr<Task> initWithURLSchemeRequestParameters(RequestDictionary request) {
        return std::make_shared<Task>(std::move(request));
    }

    // Does the task's whole work on the calling worker; the base does nothing.
    virtual void handleURLSchemeRequest(int64_t action);

    // Reads the common keys, confirms the appliance with the user, resolves the proxy
    // and looks up the session; false when the task cannot go on.
    virtual bool parseCommonParameters();
    // Fills the proxy to use for the appliance.
    virtual void queryProxyInformation();
    // Takes over another task's connection fields (the proxy record itself, shared) and
    // status; parseCommonParameters then answers at once. Absent: nothing happens.
    virtual void copyTaskStatus(const Task* other);

    // A TLS connection to `server` and `port` through `proxyInfo`, ready for one
    // exchange: asks for proxy credentials when the proxy wants them (at most three
    // times), and whether to trust a certificate that does not verify. None on failure,
    // on Cancel, and for an appliance the user has not confirmed. Request worker only.
    // With a deadline, each step of connecting gets what is left of it when it starts
    // (the user's answers to a prompt aside).
    std::shared_ptr<Https> initializeHttps(
        std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
    // The session identifier for the portal's "extendid": the cookie "swap" of the
    // appliance's answer to POST "/cgi-bin/extendauthentication"; none on failure.
    std::optional<std::string> querySessionIDByExtendID(const std::optional<std::string>& extendID);
    // The most a download may carry: far above any package the appliance serves.
    static constexpr uint64_t kMaxDownloadSize = uint64_t{1} << 30;

    // GETs the path and writes the body, as it arrives, to a temporary file beside the
    // file, which replaces the file once the whole body has arrived with status 200: the
    // file is never left half-written and the body is never held in memory. A body over
    // kMaxDownloadSize, or one that arrives slower than the download floor rate, ends the
    // download. False otherwise, the file then left as it was. The temporary file is
    // held while it is written (platform/Staging.h); with `keepHeld`, the file put in
    // place stays held there, for a caller that removes it once it is done with it.
    bool downloadApplicationByCgiPath(const std::string& cgiPath,
                                      const std::string& applicationPath,
                                      platform::staging::Hold* keepHeld = nullptr);
    // Asks the user for credentials with a domain; on OK the dictionary becomes exactly
    // "username", "password" and "domain" and the answer is true; on Cancel it is left
    // alone. Request worker only.
    bool credentialProcess(Json& credential);
    // Lets a connection of this task accept the certificates the user pinned for `server`.
    void addPinnedCertificates(Tls& connection) const;

    // The user's text for an appliance error code; any other text comes back unchanged.
    static std::optional<std::string> getErrorMessageByServerMessage(
        const std::optional<std::string>& message);

    uint64_t taskStatus() const { return taskStatus_; }
    void setTaskStatus(uint64_t status) { taskStatus_ = status; }

    const RequestDictionary& urlSchemeRequestDictionary() const { return request_; }
    void setUrlSchemeRequestDictionary(RequestDictionary request) { request_ = std::move(request); }

    const std::optional<std::string>& server() const { return server_; }
    void setServer(std::optional<std::string> server) { server_ = std::move(server); }
    const std::optional<std::string>& port() const { return port_; }
    void setPort(std::optional<std::string> port) { port_ = std::move(port); }
    const std::optional<std::string>& csrfToken() const { return csrfToken_; }
    void setCsrfToken(std::optional<std::string> token) { csrfToken_ = std::move(token); }
    const std::optional<std::string>& sessionIDBase64() const { return sessionIDBase64_; }
    void setSessionIDBase64(std::optional<std::string> id) { sessionIDBase64_ = std::move(id); }
    const std::optional<std::string>& taskUserAgent() const { return taskUserAgent_; }
    void setTaskUserAgent(std::optional<std::string> agent) { taskUserAgent_ = std::move(agent); }
    const std::shared_ptr<ProxyInfo>& proxyInfo() const { return proxyInfo_; }
    void setProxyInfo(std::shared_ptr<ProxyInfo> info) { proxyInfo_ = std::move(info); }
    bool taskStatusCopied() const { return taskStatusCopied_; }
    void setTaskStatusCopied(bool copied) { taskStatusCopied_ = copied; }

    const std::string& ferrowickBundleID() const { return ferrowickBundleID_; }
    void setFerrowickBundleID(std::string id) { ferrowickBundleID_ = std::move(id); }
    const std::string& tandrelBundleID() const { return tandrelBundleID_; }
    void setTandrelBundleID(std::string id) { tandrelBundleID_ = std::move(id); }
    const std::string& orsolenBundleID() const { return orsolenBundleID_; }
    void setOrsolenBundleID(std::string id) { orsolenBundleID_ = std::move(id); }

  protected:
    // A member of the request that is a non-empty text; absent otherwise.
    std::optional<std::string> requestText(std::string_view key) const;
    // The request's "action" number (0 when it has none).
    int64_t requestAction() const;
    // The request's "port" as decimal text ("443" when absent or empty); a JSON
    // number counts by its integer value. Absent when it is not a port (1 to 65535).
    std::optional<std::string> requestPort() const;
    // The request's "host" in the form the agent shows, keeps and uses (ApplianceHost);
    // absent when there is none, or, with a log line saying why, when it is refused.
    std::optional<std::string> requestHost() const;
    // Checks `server` (it goes into header lines) and has the user confirm it the first
    // time; false, with a log line saying why, when nothing may be sent to it.
    bool confirmAppliance();
    // The portal cookie: "XJPortal_<server>=" with "false".
    void appendPortalCookie(HttpRequest& request) const;
    // A request to the appliance within the task's session: the cookie "swap" with the
    // session (the empty text when there is none), the portal cookie, and the task's own
    // user agent when it has one.
    std::shared_ptr<HttpRequest> sessionRequest(const std::string& method,
                                                std::string_view path) const;

  private:
    bool taskStatusCopied_ = false;
    std::string ferrowickBundleID_ = "com.halvorn.Ferrowick";
    std::string tandrelBundleID_ = "Halvorn.SecureTandrel";
    std::string orsolenBundleID_ = "Halvorn.SecureOrsolen";
    std::optional<std::string> csrfToken_;
    std::optional<std::string> server_;
    std::optional<std::string> port_;
    std::optional<std::string> sessionIDBase64_;
    std::shared_ptr<ProxyInfo> proxyInfo_;
    std::optional<std::string> taskUserAgent_;
    RequestDictionary request_;
    uint64_t taskStatus_ = TaskStatusNone;
};

}  // namespace gantrel
