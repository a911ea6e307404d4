/*
 * Runs one RDP bookmark from a URL request: it checks for a client, reads the bookmark id, posts a
 * form to the appliance for the settings and loops through credential prompts while the appliance
 * asks for them. For a farm it opens a WebSocket, sends a discovery message and waits for a server
 * address, which then replaces the configured server. It then checks the tunnel target, starts a
 * local listener, writes the .rdp file, hands the listener to a background tunnel worker and
 * blocks until the tunnel ends. The discovery state (input snapshot, found address, end flags,
 * refusal count) is shared by the request thread and the WebSocket reader under discoveryLock_,
 * and prepareDiscovery must run before any discovery message is built.
 */
#include "bookmarks/RdpBookmarkTask.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <system_error>
#include <thread>
#include <vector>

#include "agent/CommonHelper.h"
#include "bookmarks/RdpFile.h"
#include "bookmarks/RdpMessage.h"
#include "bookmarks/RdpMessageReply.h"
#include "log/AgentLog.h"
#include "platform/Platform.h"
#include "platform/Timing.h"
#include "transport/ApplianceEndpoints.h"
#include "transport/Helper.h"
#include "transport/HttpRequest.h"
#include "transport/HttpResponse.h"
#include "transport/Https.h"
#include "transport/TcpLocal.h"
#include "transport/UriHost.h"
#include "transport/Wss.h"

namespace gantrel {

namespace {

using platform::timing::Wait;

constexpr const char* kNoClientMessage =
    "Cannot find Microsoft Remote Desktop, please download the App and run the bookmark again.";
// The two client roles on Linux: Remmina, and FreeRDP's xfreerdp.
constexpr const char* kClientDownloadPages[] = {
    "https://remmina.org/how-to-install-remmina/",
    "https://www.freerdp.com/",
};

// The reason a settings reply is not a JSON object, without its text (it may carry the
// bookmark's single-sign-on credentials).
std::string notAnObjectReason(const std::string& body) {
    // Parses the body a second time only to name the failure: a valid JSON value gives its type,
    // such as "JSON of type array" for "[1]", and a parse error gives the parser's message, so no
    // part of the body reaches the log.
    try {
        const Json value = Json::parse(body);
        return std::string("JSON of type ") + value.type_name();
    } catch (const Json::exception& error) {
        return error.what();
    }
}

// A number's decimal text: as few digits as give the number back, never an exponent
// (7.5 is "7.5", 7.0 is "7", 1e20 is "100000000000000000000").
std::string decimalText(double number) {
    char text[400];  // room for any double in fixed notation (at most 327 characters)
    const auto [end, error] =
        std::to_chars(text, text + sizeof text, number, std::chars_format::fixed);
    // If the conversion fails the result is an empty string, which parseCommonParameters then
    // rejects like a missing id.
    return error == std::errc() ? std::string(text, end) : std::string();
}

// A single-sign-on field decoded, when its bytes are 7-bit text: the appliance names no
// encoding for them, so anything else is not guessed at and the user is asked instead.
std::optional<std::string> asciiDecoded(const std::optional<std::string>& base64) {
    // An absent field or one that does not decode gives nothing, and a single byte with the high
    // bit set rejects the whole field, so a user name holding "é" in UTF-8 leads to a prompt
    // instead.
    auto bytes = base64 ? base64DecodeBytes(*base64) : std::nullopt;
    if (!bytes || std::any_of(bytes->begin(), bytes->end(), [](char c) { return (c & 0x80) != 0; }))
        return std::nullopt;
    return bytes;
}

}  // namespace

// Accepts the bookmark id as an integer (42 gives "42"), a float (12.0 gives "12"), a truth value
// (true gives "1", false "0") or a string as it stands; any other type, or empty text, fails
// before the base class runs.
bool RdpBookmarkTask::parseCommonParameters() {
    const Json* id = member(urlSchemeRequestDictionary().get(), "bookmarkid");
    std::optional<std::string> bookmark;
    if (id && id->is_number_integer()) {
        bookmark = id->dump();
    } else if (id && id->is_number_float()) {
        bookmark = decimalText(id->get<double>());
    } else if (id && id->is_boolean()) {  // true counts as 1
        bookmark = std::to_string(integerValue(id));
    } else if (id && id->is_string()) {
        bookmark = id->get<std::string>();
    }
    // Both an absent id and an empty one end the request here.
    if (isEmpty(bookmark) || !bookmark) {
        AgentLog("Cannot find the bookmark ID");
        return false;
    }
    setBookmarkID(bookmark);
    // A missing gantrelcode is stored as an empty string.
    setGantrelCode(textMember(urlSchemeRequestDictionary().get(), "gantrelcode").value_or(""));
    // Each request gets a fresh WebSocket; queryRdpIpAddress creates one only if this one is gone.
    wss_ = Wss::wss();
    return Task::parseCommonParameters();
}

void RdpBookmarkTask::handleURLSchemeRequest(int64_t) {
    setBookmarkType("RDP");
    setTaskStatus(TaskStatusRunning);
    // findRemoteDesktopClient sets the failed status and shows its own alert, so nothing more is
    // done here.
    if (!findRemoteDesktopClient()) return;
    if (!parseCommonParameters()) {
        setTaskStatus(TaskStatusFailed);
        return;
    }

    // The credential object starts empty; credentialProcess fills it, and each pass of the loop
    // posts it again with the form.
    Json credential = Json::object();
    bool credentialWanted = false;
    while (!queryRDPBookmarkConfig(credentialWanted, credential)) {
        if (!credentialWanted) {
            setTaskStatus(TaskStatusFailed);
            AgentLog("Cannot get RDP configuration.");
            return;
        }
        // A cancelled prompt ends the task as succeeded, not failed.
        if (!credentialProcess(credential)) {
            setTaskStatus(TaskStatusSucceeded);
            AgentLog("User cancel credential input.");
            return;
        }
    }

    // A failed discovery does not stop the bookmark: the configured server stays in use.
    if (setting_->isTsFarm()) {
        if (queryRdpIpAddress())
            waitForDiscoveryEnd();
        else
            AgentLog("Querying Remote IP Address failed.");
    }

    // Checked once here, so that nothing is opened for a target no tunnel request may name.
    if (!isTunnelTarget(setting_->termServer(), setting_->termServerPort())) {
        AgentLog("The RDP bookmark's server cannot be reached through a tunnel; it is not opened.");
        setTaskStatus(TaskStatusFailed);
        return;
    }
    // The code is later written into a request header, so it is checked before any listener or
    // file exists.
    if (!isHeaderValueSafe(gantrelCode().value_or(""))) {
        AgentLog(
            "The request's gantrelcode holds a line break or NUL; the bookmark is not opened.");
        setTaskStatus(TaskStatusFailed);
        return;
    }

    // The listener must run before the file is written, since writeRdpFile receives it; it takes a
    // port in the range starting at kFirstListenPort.
    localSSLProxy_ = TcpLocal::tcpLocal();
    if (!localSSLProxy_->startListen(std::string(kListenHost), kFirstListenPort,
                                     kListenPortRange)) {
        setTaskStatus(TaskStatusFailed);
        AgentLog("Creating local ssl proxy server failed.");
        return;
    }
    const auto path = generateRDPFile();
    if (!path) {
        setTaskStatus(TaskStatusFailed);
        AgentLog("Create RDP file failed.");
        return;
    }

    setNativeAppActionStop(false);
    localSSLProxy_->setIsAcceptOnce(setting_->isAcceptOnce());
    // The lock succeeds only when the task is owned by a shared_ptr; the worker keeps that
    // pointer, so the task lives at least as long as the tunnel.
    std::shared_ptr<BookmarkTask> self = weak_from_this().lock();
    if (!self) {
        AgentLog("The bookmark tunnel cannot run: its task is not shared.");
        setTaskStatus(TaskStatusFailed);
        return;
    }
    try {
        // runInBackground reports that no thread could start by throwing std::system_error.
        platform::runInBackground(
            [self, listener = localSSLProxy_] { self->nativeAppConnectionHandler(listener); });
    } catch (const std::system_error&) {
        AgentLog("No worker could be started for the bookmark tunnel.");
        setTaskStatus(TaskStatusFailed);
        return;
    }
    // Without a UI backend the file is not opened, but the call still blocks in waitForTunnelEnd.
    if (platform::hasBackend()) platform::workspace().openFile(*path);
    waitForTunnelEnd();
    setTaskStatus(TaskStatusSucceeded);
}

std::optional<std::string> RdpBookmarkTask::generateRDPFile() {
    return writeRdpFile(setting_, localSSLProxy_);
}

// Builds the CONNECT request sent for each tunnel connection, checking the target and the code
// again on a copy of the setting pointer, which keeps the record alive during the call; any failed
// check or missing tunnel authorization gives nothing, so no request is sent.
std::optional<std::string> RdpBookmarkTask::tunnelNotifyString(const std::shared_ptr<TcpLocal>&) {
    const auto setting = setting_;
    if (!setting || !isTunnelTarget(setting->termServer(), setting->termServerPort()))
        return std::nullopt;
    const std::string code = gantrelCode().value_or("");
    if (!isHeaderValueSafe(code)) return std::nullopt;
    const auto session = tunnelAuthorization();
    if (!session) return std::nullopt;
    return "CONNECT " + uriHost(*setting->termServer()) + ":" + *setting->termServerPort() +
           " HTTP/1.0\r\nProxy-Authorization: " + *session +
           "\r\nX-SSLVPN-PROTOCOL: 2.0\r\nX-SSLVPN-SERVICE: RDP5-ACTIVEX\r\nGantrel-Code: " + code +
           "\r\nUser-Agent: Halvorn Secure RDP ActiveX Client\r\n\r\n";
}

// Every value goes into the form percent-encoded, empty credential fields are left out, and the
// line break check runs on the raw values, so one bad value withholds the whole form.
std::optional<std::string> RdpBookmarkTask::bookmarkForm(const Json& credential) const {
    // The bookmark id comes with the request, from any page: percent-encoded, so that it
    // cannot add fields of its own.
    std::string form = "method=native&bmId=" + urlEncode(bookmarkID().value_or(""));
    std::vector<std::string> values;
    if (csrfToken()) {
        values.push_back(*csrfToken());
        form += "&" + urlEncode(*csrfToken());
    }
    for (const auto& [key, field] :
         {std::pair{"username", "&tmpUsername="}, std::pair{"password", "&tmpPassword="},
          std::pair{"domain", "&tmpDomain="}}) {
        const auto value = textMember(&credential, key);
        if (!value || value->empty()) continue;
        values.push_back(*value);
        form += field + urlEncode(*value);
    }
    for (const std::string& value : values) {
        if (breaksLine(value)) {
            AgentLog(
                "The credentials or the form token hold a line break or NUL; the bookmark "
                "settings are not asked for.");
            return std::nullopt;
        }
    }
    return form;
}

// Returns true only for a settings reply without "errormsg"; a failed send, a status other than
// 200 or a non-object reply returns false with credentialWanted left as it was.
bool RdpBookmarkTask::queryRDPBookmarkConfig(bool& credentialWanted, Json& credential) {
    const auto https = initializeHttps();
    if (!https) return false;
    const auto form = bookmarkForm(credential);
    if (!form) return false;
    auto request = HttpRequest::httpRequestWithMethod("POST", server(),
                                                      std::string(ApplianceEndpoints::TscBookmark));
    request->appendCookieWithKey("swap", sessionIDBase64().value_or(""));
    request->appendToContent(*form);
    const auto response = https->sendRequest(request);
    if (!response || response->code() != 200) return false;

    const auto reply = parseJSON(response->data());
    if (!reply || !reply->is_object()) {
        AgentLog(
            "Server Response Content: %zu bytes, not a JSON object (%s); the reply is not "
            "shown.",
            response->data().size(), notAnObjectReason(response->data()).c_str());
        return false;
    }
    // setting_ is replaced even when the reply carries an error, so a failed query leaves an
    // error-only record behind.
    setting_ = RdpBookmarkSetting::rdpBookmarkSettingWithDictionary(&*reply);
    const auto& error = setting_->errorMessage();
    if (!error) return true;
    // Any letter case of "needcredential" asks the caller to prompt rather than fail.
    if (equalsIgnoringCase(*error, "needcredential")) {
        credentialWanted = true;
        return false;
    }
    // Other errors are shown only when the mapping gives a text for them.
    if (const auto text = getErrorMessageByServerMessage(error)) showAlert(*text);
    return false;
}

// Succeeds when either of the two bundle IDs is found; otherwise it sets the failed status,
// alerts, and opens the download pages only when a UI backend exists.
bool RdpBookmarkTask::findRemoteDesktopClient() {
    if (CommonHelper::applicationURLByBundleID("com.microsoft.rdc.mac", false) ||
        CommonHelper::applicationURLByBundleID("com.microsoft.rdc.macos", false))
        return true;
    setTaskStatus(TaskStatusFailed);
    showAlert(kNoClientMessage);
    if (platform::hasBackend()) {
        for (const char* page : kClientDownloadPages)
            platform::workspace().openURL(urlEncode(page));
    }
    AgentLog("Cannot find Microsoft Remote Desktop Application.");
    return false;
}

// With no UI backend the message is dropped; otherwise the modal alert runs on the main loop and
// the calling thread waits until it is dismissed.
void RdpBookmarkTask::showAlert(const std::string& message) {
    if (!platform::hasBackend()) return;
    const platform::AlertSpec alert{message, "", {"OK"}};
    platform::mainLoop().runAndWait([&] { platform::ui().runModalAlert(alert); });
}

// ---------------------------------------------------------------------------------------
// Farm discovery.

RdpBookmarkTask::DiscoveryInput RdpBookmarkTask::discoveryInput() const {
    // Returns a copy taken under the lock, so a message built on the reader thread never sees the
    // snapshot half replaced.
    std::lock_guard<std::mutex> lock(discoveryLock_);
    return discoveryInput_;
}

// The single sign-on pair is used only when both fields decode to 7-bit text; otherwise the user
// is prompted, and a cancelled prompt gives no message.
std::optional<std::string> RdpBookmarkTask::generateRdpMessage() {
    const DiscoveryInput input = discoveryInput();
    RdpMessage message = RdpMessage::rdpMessage();
    message.addFlag(rdp_flag::kBase);
    message.addString(rdp_flag::kServerAddress, std::string(rdp_key::kServerAddr),
                      input.termServer);

    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> domain;
    std::optional<std::string> ssoUser = asciiDecoded(input.ssoUsername);
    std::optional<std::string> ssoPassword = asciiDecoded(input.ssoPassword);
    if (ssoUser && ssoPassword) {
        password = ssoPassword;
        // Text before the first backslash is the domain and text up to the second is the user
        // name: "CORP\alice" gives domain "CORP" and user "alice", and "CORP\alice\x" also gives
        // "alice".
        const size_t first = ssoUser->find('\\');
        if (first == std::string::npos) {
            username = ssoUser;
        } else {
            domain = ssoUser->substr(0, first);
            const size_t second = ssoUser->find('\\', first + 1);
            username = ssoUser->substr(
                first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        }
    } else {
        Json credential = Json::object();
        // The flag brackets the prompt so that waitForDiscoveryEnd keeps moving its deadline while
        // the user types.
        prompting_.store(true);
        const bool answered = credentialProcess(credential);
        prompting_.store(false);
        if (!answered) return std::nullopt;
        username = textMember(&credential, "username");
        password = textMember(&credential, "password");
        domain = textMember(&credential, "domain");
    }
    message.addString(rdp_flag::kCredential, std::string(rdp_key::kUsername), username);
    message.addString(rdp_flag::kCredential, std::string(rdp_key::kPassword), password);
    // An empty domain is left out of the message.
    if (domain && !domain->empty())
        message.addString(rdp_flag::kCredential, std::string(rdp_key::kDomain), domain);

    // The same name serves as the host name and as the input from which the hardware identifier is
    // derived.
    const std::string name = clientComputerName();
    message.addString(rdp_flag::kBase, std::string(rdp_key::kClientHostname), name);
    message.addData(rdp_flag::kHardwareId, std::string(rdp_key::kHardwareId),
                    RdpMessage::hardwareIdentifier(name));
    if (!isEmpty(input.loadBalanceInfo) && input.loadBalanceInfo)
        message.addString(rdp_flag::kBase, std::string(rdp_key::kLoadBalanceInfo),
                          input.loadBalanceInfo);
    return message.generateMessage();
}

// Takes the snapshot on the request thread before the socket opens and clears the result, the end
// flags and the refusal count, so a second discovery starts fresh.
void RdpBookmarkTask::prepareDiscovery() {
    std::lock_guard<std::mutex> lock(discoveryLock_);
    discoveryInput_ = {setting_ ? setting_->termServer() : std::nullopt,
                       setting_ ? setting_->ssoUsername() : std::nullopt,
                       setting_ ? setting_->ssoPassword() : std::nullopt,
                       setting_ ? setting_->loadBalanceInfo() : std::nullopt};
    discoveredServer_.reset();
    discoveryOver_ = false;
    exchangeEnded_ = false;
    credentialRefusals_ = 0;
}

// Returns true once the first message has been sent; the address itself arrives later through the
// message handler.
bool RdpBookmarkTask::queryRdpIpAddress() {
    prepareDiscovery();
    const auto message = generateRdpMessage();
    if (!message) return false;
    if (!wss_) wss_ = Wss::wss();
    addPinnedCertificates(*wss_);

    // The handlers hold the task weakly: the WebSocket belongs to the task, and its reader
    // holds the handlers.
    std::weak_ptr<RdpBookmarkTask> weak =
        std::static_pointer_cast<RdpBookmarkTask>(weak_from_this().lock());
    auto onMessage = [weak](const std::string& data) {
        if (auto task = weak.lock()) task->handleHTML5RDPMessage(data);
    };
    auto onClose = [weak](uint16_t code, const std::optional<std::string>& reason) {
        if (auto task = weak.lock()) task->handleHTML5RDPClose(code, reason);
    };
    if (!wss_->open(server(), port(), std::string(ApplianceEndpoints::RdpFarmWebSocket),
                    proxyInfo(), sessionIDBase64(), onMessage, onClose)) {
        // The error codes are read before close, which may reset them.
        const int error = wss_->error();
        const int sslerr = wss_->sslerr();
        wss_->close();
        AgentLog("Websocket open failed, error(%d), sslerror(%d)", error, sslerr);
        return false;
    }
    if (wss_->send(1, message->data(), static_cast<int32_t>(message->size())) < 1) {
        wss_->close();
        return false;
    }
    return true;
}

// The ended flag is set under the lock first, so frames the reader still delivers are ignored by
// handleHTML5RDPMessage.
void RdpBookmarkTask::endExchange() {
    {
        std::lock_guard<std::mutex> lock(discoveryLock_);
        exchangeEnded_ = true;
    }
    wss_->send(8, nullptr, 0);
    // The reader stops after the bytes it holds (frames that are then dropped), and the
    // request worker's wait ends with it.
    wss_->setStopRunning(true);
}

void RdpBookmarkTask::handleHTML5RDPMessage(const std::string& data) {
    {
        std::lock_guard<std::mutex> lock(discoveryLock_);
        if (exchangeEnded_ || discoveryOver_) return;
    }
    const RdpMessageReply reply = RdpMessageReply::parse(data);
    if (reply.kind() == RdpMessageReply::Kind::Address) {
        if (const auto& address = reply.serverAddress()) {
            AgentLog("Detect RDS address: %s", loggable(*address, kLoggedAddressLength).c_str());
            // A rejected address keeps the configured server, but the exchange ends either way.
            if (address->empty() || hasBlankOrControl(*address)) {
                AgentLog(
                    "The farm's server address is empty or holds blanks or control "
                    "characters; the configured server stays.");
            } else {
                std::lock_guard<std::mutex> lock(discoveryLock_);
                // Once waitForDiscoveryEnd has taken the result, a late address is not stored.
                if (!discoveryOver_) discoveredServer_ = address;
            }
        }
        endExchange();
        return;
    }
    // Replies of any other kind are ignored and the exchange goes on.
    if (reply.kind() != RdpMessageReply::Kind::CredentialWrong) return;
    int refusals = 0;
    {
        std::lock_guard<std::mutex> lock(discoveryLock_);
        refusals = ++credentialRefusals_;
    }
    // With kMaxCredentialRetries at 3, the fourth refusal ends the discovery.
    if (refusals > kMaxCredentialRetries) {
        AgentLog("The farm refused the credentials %d times; the discovery ends.", refusals);
        endExchange();
        return;
    }
    // Rebuilding the message may prompt the user again, on the reader thread; a cancelled prompt
    // or a failed send ends the exchange.
    const auto message = generateRdpMessage();
    if (!message || wss_->send(1, message->data(), static_cast<int32_t>(message->size())) < 1)
        endExchange();
}

// Nothing is done on close: waitForDiscoveryEnd notices the closed socket through wssRunning.
void RdpBookmarkTask::handleHTML5RDPClose(uint16_t, const std::optional<std::string>&) {}

// Polls until the exchange stops, the socket stops running or the deadline passes, resetting the
// deadline while a prompt is open; then it marks the discovery over, closes the socket and applies
// any address found.
void RdpBookmarkTask::waitForDiscoveryEnd() {
    using Clock = std::chrono::steady_clock;
    const auto limit = platform::timing::get(Wait::FarmDiscoveryLimit);
    const auto poll = platform::timing::get(Wait::FarmDiscoveryPoll);
    auto deadline = Clock::now() + limit;
    while (wss_ && !wss_->stopRunning() && wss_->wssRunning()) {
        // The user's time at a credential prompt does not count.
        if (prompting_.load()) {
            deadline = Clock::now() + limit;
        } else if (Clock::now() >= deadline) {
            AgentLog("The farm discovery did not end in time; it is closed.");
            break;
        }
        std::this_thread::sleep_for(poll);
    }
    std::optional<std::string> found;
    {
        std::lock_guard<std::mutex> lock(discoveryLock_);
        // After this, under the same lock, no handler can change discoveredServer_, so the value
        // read here is final.
        discoveryOver_ = true;
        found = discoveredServer_;
    }
    if (wss_) wss_->close();
    // Only a found address replaces the server; otherwise the configured one stays.
    if (found && setting_) setting_->setTermServer(found);
}

}  // namespace gantrel
