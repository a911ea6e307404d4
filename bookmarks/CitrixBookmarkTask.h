#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bookmarks/BookmarkTask.h"
#include "bookmarks/ConnectionFile.h"

namespace gantrel {

class TcpLocal;

// The lines of an ICA file: its text held once and split at each line feed only as the
// lines are read, so that a file of many short lines costs no more memory than its text.
// A carriage return before a line feed stays at the end of its line; a text that ends
// with a line feed has a last, empty line, and an empty text is one empty line.
class IcaFileLines {
  public:
    explicit IcaFileLines(std::string text) : text_(std::move(text)) {}
    // The lines given, none of which holds a line feed.
    IcaFileLines(std::initializer_list<std::string_view> lines);

    // Calls visit with each line, in order.
    template <typename Visit>
    void forEach(Visit&& visit) const {
        std::string_view rest(text_);
        while (true) {
            const size_t feed = rest.find('\n');
            visit(rest.substr(0, feed));
            if (feed == std::string_view::npos) return;
            rest.remove_prefix(feed + 1);
        }
    }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

// A Citrix bookmark of the portal (action 70): the ICA file the appliance holds for the
// request's token, rewritten so that the Citrix client connects to two loopback listeners
// instead of the real servers, handed to the client, and each of the client's
// connections relayed through a tunnel to the appliance that names the real server.
class CitrixBookmarkTask : public BookmarkTask {
  public:
    // The Citrix client's bundle identifier (found through its desktop entries).
    static constexpr std::string_view kCitrixClientBundleID = "com.citrix.receiver.nomas";
    // The client maker's public download page: used when the appliance names none.
    static constexpr std::string_view kDefaultDownloadURL =
        "https://www.citrix.com/downloads/workspace-app/linux/";

    using BookmarkTask::BookmarkTask;

    static std::shared_ptr<Task> initWithURLSchemeRequestParameters(RequestDictionary request) {
        return std::make_shared<CitrixBookmarkTask>(std::move(request));
    }

    // The token, the common keys and the download address; false when the token or the
    // common keys are missing.
    bool parseCommonParameters() override;
    // The whole bookmark on the request worker; the outcome is left in taskStatus.
    void handleURLSchemeRequest(int64_t action) override;
    // The tunnel request for a connection from the listener: the real server that the
    // listener's line named. None (the connection is then closed) when that target is not
    // a host and port a request may name, or the session cannot be decoded or sent.
    std::optional<std::string> tunnelNotifyString(
        const std::shared_ptr<TcpLocal>& listener) override;

    // The appliance's Citrix client download address; none on any failure.
    std::optional<std::string> queryCitrixDownloadURL();
    // The ICA file's lines (split at each line feed); none on any failure.
    std::optional<IcaFileLines> queryICAFileContent();
    // Rewrites the lines to point at the listeners, records the real targets and writes
    // the .ica file, line by line as it is made; its path, or none when it cannot be
    // written.
    std::optional<std::string> generateICAFile(const IcaFileLines& lines);

    const std::optional<std::string>& citrixDownloadURL() const { return citrixDownloadURL_; }
    void setCitrixDownloadURL(std::optional<std::string> url) {
        citrixDownloadURL_ = std::move(url);
    }
    const std::optional<std::string>& icaToken() const { return icaToken_; }
    void setIcaToken(std::optional<std::string> token) { icaToken_ = std::move(token); }
    const std::optional<std::string>& termServerForAddress() const { return termServerForAddress_; }
    void setTermServerForAddress(std::optional<std::string> host) {
        termServerForAddress_ = std::move(host);
    }
    const std::optional<std::string>& termServerPortForAddress() const {
        return termServerPortForAddress_;
    }
    void setTermServerPortForAddress(std::optional<std::string> port) {
        termServerPortForAddress_ = std::move(port);
    }
    const std::optional<std::string>& termServerForCGPAddress() const {
        return termServerForCGPAddress_;
    }
    void setTermServerForCGPAddress(std::optional<std::string> host) {
        termServerForCGPAddress_ = std::move(host);
    }
    const std::optional<std::string>& termServerPortForCGPAddress() const {
        return termServerPortForCGPAddress_;
    }
    void setTermServerPortForCGPAddress(std::optional<std::string> port) {
        termServerPortForCGPAddress_ = std::move(port);
    }
    const std::shared_ptr<TcpLocal>& localProxyForAddress() const { return localProxyForAddress_; }
    void setLocalProxyForAddress(std::shared_ptr<TcpLocal> listener) {
        localProxyForAddress_ = std::move(listener);
    }
    const std::shared_ptr<TcpLocal>& localProxyForCGPAddress() const {
        return localProxyForCGPAddress_;
    }
    void setLocalProxyForCGPAddress(std::shared_ptr<TcpLocal> listener) {
        localProxyForCGPAddress_ = std::move(listener);
    }
    // Where the .ica file is written ("/tmp").
    const std::string& icaFileFolder() const { return icaFileFolder_; }
    void setIcaFileFolder(std::string folder) { icaFileFolder_ = std::move(folder); }

  private:
    // The client is missing: the alert, then its download page in the browser.
    void offerClientDownload();

    std::optional<std::string> citrixDownloadURL_;
    std::optional<std::string> icaToken_;
    std::optional<std::string> termServerForAddress_;
    std::optional<std::string> termServerPortForAddress_;
    std::optional<std::string> termServerForCGPAddress_;
    std::optional<std::string> termServerPortForCGPAddress_;
    std::shared_ptr<TcpLocal> localProxyForAddress_;
    std::shared_ptr<TcpLocal> localProxyForCGPAddress_;
    std::string icaFileFolder_{kConnectionFileFolder};
};

}  // namespace gantrel
