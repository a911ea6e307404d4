#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transport/HttpRequest.h"
#include "transport/HttpResponse.h"
#include "transport/ProxyInfo.h"
#include "transport/Tls.h"

namespace gantrel {

// A TLS connection to the appliance, direct or through an HTTP proxy's CONNECT tunnel,
// that carries one request and its reply (or, once connected, a relayed conversation).
// Timed mode from the start: every send and receive waits at most 120 s (the
// HttpsExchange wait of platform/Timing.h).
class Https : public Tls {
  public:
    Https();
    static std::shared_ptr<Https> https() { return std::make_shared<Https>(); }

    using Tls::connect;
    // Opens the TLS session to host:port, through the proxy when proxyInfo is enabled
    // (CONNECT, with Basic credentials when both user name and password are present). The
    // TLS server name, and the name the certificate must carry, is always host. A host
    // with blanks, line breaks or control characters, or a port that is not digits up to
    // 65535, is refused with SocketErrorBadArgument. On failure the descriptor is closed
    // and error/sslerr/syserr tell why (SocketErrorProxyAuthRequired: the proxy wants
    // credentials). A refused certificate is not logged when the caller asks the user
    // about it (setAsksAboutRefusedCertificate): the caller logs the failure with
    // logConnectFailure once the request fails.
    bool connect(const std::optional<std::string>& host, const std::optional<std::string>& port,
                 const std::shared_ptr<ProxyInfo>& proxyInfo);
    // "Https||Connect failed, (err-%d), (sslerr-%d)" with the codes as they are.
    void logConnectFailure() const;
    bool connectProxy(const std::optional<std::string>& host,
                      const std::optional<std::string>& port,
                      const std::shared_ptr<ProxyInfo>& proxyInfo);
    // Sends the request and reads the reply: none when the request could not be sent (or
    // holds a line break inside a line: refused with a log line), or when no status line
    // and whole header block arrived. The status code is the caller's to judge; a body cut
    // short still gives the response, with bodyComplete() false.
    std::shared_ptr<HttpResponse> sendRequest(const std::shared_ptr<HttpRequest>& request);
    // Reads one line (up to CR LF) into recvBuff, one byte at a time; false when a receive
    // fails first or the line passes 256 KiB (a reply's whole head is bounded the same way).
    bool recvHeader();
    bool parseResponseCode(const std::shared_ptr<HttpResponse>& response, const std::string* data);
    bool parseHeader(const std::optional<std::string>& line, std::string& key, std::string& val);
    bool parseCookies(const std::shared_ptr<HttpResponse>& response,
                      const std::optional<std::string>& text);
    // True when the last chunk was reached.
    bool recvChunkedContent(const std::shared_ptr<HttpResponse>& response);
    // True when exactly length bytes were appended; length 0 reads to the end of the stream
    // and answers false.
    bool recvContent(const std::shared_ptr<HttpResponse>& response, int64_t length);

    const std::optional<std::string>& httpHost() const { return httpHost_; }
    void setHttpHost(std::optional<std::string> httpHost) { httpHost_ = std::move(httpHost); }
    const std::string& recvBuff() const { return recvBuff_; }
    void setRecvBuff(std::string recvBuff) { recvBuff_ = std::move(recvBuff); }

  protected:
    // The appliance host asked of connect, also through a proxy.
    std::optional<std::string> tlsServerName() const override {
        return httpHost_ ? httpHost_ : Tls::tlsServerName();
    }

  private:
    std::string hostLineFor() const;

    std::optional<std::string> httpHost_;
    std::string recvBuff_;
    std::optional<std::string> targetPort_;  // the port asked of connect
    bool streamEndedInOrder_ = false;        // how the last body without length ended
    bool lastChunkReached_ = false;          // the last chunked body ended with its size 0
};

}  // namespace gantrel
