#include "bookmarks/CitrixBookmarkTask.h"

#include "agent/CommonHelper.h"
#include "log/AgentLog.h"
#include "platform/MainLoop.h"
#include "platform/Platform.h"
#include "transport/ApplianceEndpoints.h"
#include "transport/HttpRequest.h"
#include "transport/HttpResponse.h"
#include "transport/Https.h"
#include "transport/TcpLocal.h"
#include "transport/UriHost.h"

namespace gantrel {

namespace {

constexpr std::string_view kAddressKey = "Address=";
constexpr std::string_view kCGPAddressKey = "CGPAddress=";
constexpr std::string_view kIcaFileSuffix = "-SecurcICA.ica";

// An address the browser may be given: only a web page reached over TLS.
bool isDownloadPage(std::string_view url) {
    return url.size() > 8 && equalsIgnoringCase(url.substr(0, 8), "https://");
}

}  // namespace

IcaFileLines::IcaFileLines(std::initializer_list<std::string_view> lines) {
    bool first = true;
    for (const std::string_view line : lines) {
        if (!first) text_.push_back('\n');
        first = false;
        text_.append(line);
    }
}

bool CitrixBookmarkTask::parseCommonParameters() {
    // A token that is not a text counts as missing.
    icaToken_ = requestText("ICAString");
    if (!icaToken_) {
        AgentLog("Cannot find ICA string");
        return false;
    }
    if (!BookmarkTask::parseCommonParameters()) return false;
    citrixDownloadURL_ = queryCitrixDownloadURL();
    if (!citrixDownloadURL_) citrixDownloadURL_ = std::string(kDefaultDownloadURL);
    return true;
}

std::optional<std::string> CitrixBookmarkTask::queryCitrixDownloadURL() {
    auto https = initializeHttps();
    if (!https) return std::nullopt;
    auto request = HttpRequest::httpRequestWithMethod(
        "GET", server(), std::string(ApplianceEndpoints::CitrixDownloadURLQuery));
    request->appendCookieWithKey("swap", sessionIDBase64().value_or(""));
    const auto response = https->sendRequest(request);
    if (!response || response->code() != 200) return std::nullopt;
    const auto reply = parseJSON(response->data());
    if (!reply || !reply->is_object()) return std::nullopt;
    auto url = textMember(&*reply, "url");
    // The address goes to the browser: nothing but a web page over TLS is opened.
    if (url && !isDownloadPage(*url)) {
        AgentLog(
            "The appliance's Citrix download address is not an https address; the "
            "default download page is used.");
        return std::nullopt;
    }
    return url;
}

std::optional<IcaFileLines> CitrixBookmarkTask::queryICAFileContent() {
    auto https = initializeHttps();
    if (!https) return std::nullopt;
    // The token is the portal's: percent-encoded, it stays one query value whatever it
    // holds.
    auto request = HttpRequest::httpRequestWithMethod(
        "GET", server(), ApplianceEndpoints::citrixICAPath(formEncode(icaToken_.value_or(""))));
    request->appendCookieWithKey("swap", sessionIDBase64().value_or(""));
    // No reply comes back cut short: a file that was would point the client at half a
    // configuration.
    const auto response = https->sendRequest(request);
    if (!response || response->code() != 200) return std::nullopt;
    // The body is taken over, not copied: the lines are read out of it.
    std::string body = response->takeData();
    if (!isValidUtf8(body)) return std::nullopt;
    return IcaFileLines(std::move(body));
}

std::optional<std::string> CitrixBookmarkTask::generateICAFile(const IcaFileLines& lines) {
    const auto endpointText = [](const std::shared_ptr<TcpLocal>& listener) {
        const auto& endpoint = listener ? listener->endpoint() : nullptr;
        if (!endpoint || !endpoint->hostname() || !endpoint->port()) return std::string(":");
        return *endpoint->hostname() + ":" + *endpoint->port();
    };
    const std::string addressLine =
        std::string(kAddressKey) + endpointText(localProxyForAddress_) + "\n";
    const std::string cgpLine =
        std::string(kCGPAddressKey) + endpointText(localProxyForCGPAddress_) + "\n";

    // The token is the portal's: reduced to the safe file-name alphabet, as a bookmark
    // name is.
    const std::string path =
        connectionFilePath(icaToken_.value_or(""), kIcaFileSuffix, icaFileFolder_);
    // Each line goes to the file as it is rewritten: the file is never built whole in
    // memory beside the reply.
    const auto failure = writeConnectionFile(path, [&](const TextSink& write) {
        bool written = true;
        lines.forEach([&](std::string_view line) {
            const bool address = line.starts_with(kAddressKey);
            const bool cgp = !address && line.starts_with(kCGPAddressKey);
            if (!address && !cgp) {
                written = written && write(line) && write("\n");
                return;
            }
            // A file with CR LF line ends leaves a carriage return at the end of each line:
            // it belongs to the line end, not to the port.
            std::string_view value =
                line.substr(address ? kAddressKey.size() : kCGPAddressKey.size());
            if (value.ends_with('\r')) value.remove_suffix(1);
            const size_t colon = value.find(':');
            // No port, or an IPv6 address (more than one colon): left out.
            if (colon == std::string_view::npos ||
                value.find(':', colon + 1) != std::string_view::npos)
                return;
            const std::string host(value.substr(0, colon));
            const std::string port(value.substr(colon + 1));
            if (address) {
                termServerForAddress_ = host;
                termServerPortForAddress_ = port;
                written = written && write(addressLine);
            } else {
                termServerForCGPAddress_ = host;
                termServerPortForCGPAddress_ = port;
                written = written && write(cgpLine);
            }
        });
        return written;
    });
    // "*" names the Address line's server, wherever that line stood.
    if (termServerForCGPAddress_ == "*") termServerForCGPAddress_ = termServerForAddress_;
    if (failure) {
        AgentLog("Generate ica file failed: %s", failure->c_str());
        return std::nullopt;
    }
    return path;
}

std::optional<std::string> CitrixBookmarkTask::tunnelNotifyString(
    const std::shared_ptr<TcpLocal>& listener) {
    const bool cgp = listener && listener == localProxyForCGPAddress_;
    const auto& host = cgp ? termServerForCGPAddress_ : termServerForAddress_;
    const auto& port = cgp ? termServerPortForCGPAddress_ : termServerPortForAddress_;
    if (!isTunnelTarget(host, port)) {
        AgentLog("The Citrix %s line named no server the tunnel can reach.",
                 cgp ? "CGPAddress" : "Address");
        return std::nullopt;
    }
    const auto session = tunnelAuthorization();
    if (!session) return std::nullopt;
    return "CONNECT " + uriHost(*host) + ":" + *port +
           " HTTP/1.0\r\nProxy-Authorization: " + *session +
           "\r\nX-SSLVPN-PROTOCOL: 2.0\r\nX-SSLVPN-SERVICE: CITRIX\r\n"
           "User-Agent: Halvorn Secure Citrix Client\r\n\r\n";
}

void CitrixBookmarkTask::offerClientDownload() {
    const std::string url =
        urlEncode(citrixDownloadURL_.value_or(std::string(kDefaultDownloadURL)));
    if (!platform::hasBackend()) return;
    platform::AlertSpec alert;
    alert.messageText =
        "Cannot find Citrix Receiver, please download the App and run the bookmark again.";
    alert.buttons = {"OK"};
    platform::mainLoop().runAndWait([&] {
        platform::ui().runModalAlert(alert);
        platform::workspace().openURL(url);
    });
}

void CitrixBookmarkTask::handleURLSchemeRequest(int64_t) {
    setBookmarkType("Citrix");
    setTaskStatus(TaskStatusRunning);
    if (!parseCommonParameters()) {
        setTaskStatus(TaskStatusFailed);
        return;
    }
    if (!CommonHelper::applicationURLByBundleID(std::string(kCitrixClientBundleID), false)) {
        setTaskStatus(TaskStatusFailed);
        offerClientDownload();
        AgentLog("Cannot find Citrix Receiver Application.");
        return;
    }
    // The lines hold at least one (an empty body is one empty line).
    const auto lines = queryICAFileContent();
    if (!lines) {
        AgentLog("Cannot get the ica file content");
        setTaskStatus(TaskStatusFailed);
        return;
    }
    const std::string host(kListenHost);
    localProxyForAddress_ = TcpLocal::tcpLocal();
    if (!localProxyForAddress_->startListen(host, kFirstListenPort, kListenPortRange)) {
        AgentLog("Creating local ssl proxy server for citrix address failed.");
        setTaskStatus(TaskStatusFailed);
        return;
    }
    // The first listener holds the first free port: this one gets the next.
    localProxyForCGPAddress_ = TcpLocal::tcpLocal();
    if (!localProxyForCGPAddress_->startListen(host, kFirstListenPort, kListenPortRange)) {
        AgentLog("Creating local ssl proxy server for citrix CGPAddress failed.");
        setTaskStatus(TaskStatusFailed);
        return;
    }
    const auto path = generateICAFile(*lines);
    if (!path) {
        AgentLog("Create ICA file failed.");
        setTaskStatus(TaskStatusFailed);
        return;
    }

    // Armed once, here, before either loop starts: a loop that ends early is never undone
    // by the other one starting late.
    auto self = std::static_pointer_cast<CitrixBookmarkTask>(weak_from_this().lock());
    if (!self) {
        // Only a task owned by a shared pointer can outlive its request for its relays.
        AgentLog("The Citrix bookmark cannot relay: its task is not shared.");
        setTaskStatus(TaskStatusFailed);
        return;
    }
    setNativeAppActionStop(false);
    for (const auto& listener : {localProxyForAddress_, localProxyForCGPAddress_}) {
        try {
            platform::runInBackground(
                [self, listener] { self->nativeAppConnectionHandler(listener); });
        } catch (const std::system_error&) {
            AgentLog("No worker could be started for a Citrix listener.");
            setNativeAppActionStop(true);
        }
    }
    if (platform::hasBackend()) platform::workspace().openFile(*path);
    waitForTunnelEnd();
    setTaskStatus(TaskStatusSucceeded);
}

}  // namespace gantrel
