#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "bookmarks/BookmarkTask.h"
#include "bookmarks/RdpBookmarkSetting.h"

namespace gantrel {

class TcpLocal;
class Wss;

// Opens one of the portal's remote-desktop bookmarks (action 40) in the installed RDP
// client: the bookmark's settings from the appliance (with a credential prompt when it
// asks), the real server of a farm from a WebSocket exchange, a loopback listener, an .rdp
// file pointing the client at it, and the tunnel of the base until it goes idle.
//
// Must be owned by a std::shared_ptr (the tunnel's relays and the WebSocket's handlers
// reach it through it; the handlers hold it weakly).
class RdpBookmarkTask : public BookmarkTask {
  public:
    // At most this many "credential_wrong" answers are met with a new request; the next
    // one ends the exchange, so that a farm refusing the same credentials cannot hold
    // the request for ever.
    static constexpr int kMaxCredentialRetries = 3;
    // The farm's server address as the log shows it: escaped, and cut to this many
    // characters (a host name has at most 253).
    static constexpr size_t kLoggedAddressLength = 255;

    using BookmarkTask::BookmarkTask;

    static std::shared_ptr<Task> initWithURLSchemeRequestParameters(RequestDictionary request) {
        return std::make_shared<RdpBookmarkTask>(std::move(request));
    }

    bool parseCommonParameters() override;
    void handleURLSchemeRequest(int64_t action) override;
    // The .rdp file for the settings and the listener; absent when it cannot be written.
    std::optional<std::string> generateRDPFile();
    std::optional<std::string> tunnelNotifyString(
        const std::shared_ptr<TcpLocal>& listener) override;
    // Fetches the settings into rdpBookmarkSetting; true when they are usable. Sets
    // credentialWanted (never clears it) when the appliance asks for credentials.
    bool queryRDPBookmarkConfig(bool& credentialWanted, Json& credential);

    // Starts the farm discovery: true when the request went out on the WebSocket.
    bool queryRdpIpAddress();
    // Takes what the discovery needs of the settings and forgets an earlier discovery;
    // queryRdpIpAddress does it first.
    void prepareDiscovery();
    // The discovery request; absent when the user cancelled the credential prompt.
    std::optional<std::string> generateRdpMessage();
    // One reply of the appliance (the WebSocket's reader worker).
    void handleHTML5RDPMessage(const std::string& data);
    void handleHTML5RDPClose(uint16_t code, const std::optional<std::string>& reason);
    // The request worker's wait for the end of the discovery, bounded by the
    // FarmDiscoveryLimit wait (restarted while a credential prompt is open); then the
    // server the appliance named, if any, replaces the settings' termServer.
    void waitForDiscoveryEnd();

    const std::shared_ptr<RdpBookmarkSetting>& rdpBookmarkSetting() const { return setting_; }
    void setRdpBookmarkSetting(std::shared_ptr<RdpBookmarkSetting> setting) {
        setting_ = std::move(setting);
    }
    const std::shared_ptr<Wss>& wss() const { return wss_; }
    void setWss(std::shared_ptr<Wss> wss) { wss_ = std::move(wss); }
    const std::shared_ptr<TcpLocal>& localSSLProxy() const { return localSSLProxy_; }
    void setLocalSSLProxy(std::shared_ptr<TcpLocal> listener) {
        localSSLProxy_ = std::move(listener);
    }

  protected:
    // The computer's name as the farm sees it; tests give their own.
    virtual std::string clientComputerName() const { return computerName(); }

  private:
    // What the discovery reads of the settings, taken once on the request worker so that
    // the reader worker never reads the settings while the request worker may change them.
    struct DiscoveryInput {
        std::optional<std::string> termServer;
        std::optional<std::string> ssoUsername;
        std::optional<std::string> ssoPassword;
        std::optional<std::string> loadBalanceInfo;
    };

    // Whether a remote-desktop client is installed; when not, tells the user (alert and
    // download pages).
    bool findRemoteDesktopClient();
    // Shows a modal alert with an OK button on the main thread and waits for it.
    static void showAlert(const std::string& message);
    // The form of the settings query; absent (with a log line) when a value would break it.
    std::optional<std::string> bookmarkForm(const Json& credential) const;
    DiscoveryInput discoveryInput() const;
    // Ends the exchange from the reader: the close frame goes out, no later frame is
    // handled and the reader stops.
    void endExchange();

    std::shared_ptr<RdpBookmarkSetting> setting_;
    std::shared_ptr<Wss> wss_;
    std::shared_ptr<TcpLocal> localSSLProxy_;

    // The discovery's shared state: the reader worker writes, the request worker reads
    // after its wait.
    mutable std::mutex discoveryLock_;
    DiscoveryInput discoveryInput_;
    std::optional<std::string> discoveredServer_;
    bool discoveryOver_ = false;  // replies after the wait are not taken any more
    bool exchangeEnded_ = false;  // the agent closed the exchange: later frames are dropped
    int credentialRefusals_ = 0;
    std::atomic<bool> prompting_ = false;  // the reader worker is in a credential prompt
};

}  // namespace gantrel
