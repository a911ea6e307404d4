#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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
    // logConnectFailure once the request fails. With a deadline, each step (the TCP
    // connect, the proxy's CONNECT exchange, the handshake) gets what is left of it when it
    // starts, at most the connection's wait.
    bool connect(const std::optional<std::string>& host, const std::optional<std::string>& port,
                 const std::shared_ptr<ProxyInfo>& proxyInfo, Deadline deadline = std::nullopt);
    // The same exchanges in the clear (a document served over http:): a TCP connection to
    // host:port, with no TLS session; the reading and its bounds are the same.
    bool connectInTheClear(const std::optional<std::string>& host,
                           const std::optional<std::string>& port);
    // Whether a reply with neither length, chunks nor a type has a body up to the peer's
    // end, as any web server's reply has (a document fetched from one); the appliance's
    // replies without a type carry none. Off by default.
    void setUntypedBodyReadToEnd(bool read) { untypedBodyReadToEnd_ = read; }
    // "Https||Connect failed, (err-%d), (sslerr-%d)" with the codes as they are.
    void logConnectFailure() const;
    bool connectProxy(const std::optional<std::string>& host,
                      const std::optional<std::string>& port,
                      const std::shared_ptr<ProxyInfo>& proxyInfo,
                      Deadline deadline = std::nullopt);
    // The most a reply held in memory may carry after its head, framing included: far
    // above any real reply of the appliance, far below what would exhaust the memory.
    static constexpr uint64_t kMaxReplyBody = 4 << 20;
    // The floor rate of a streamed reply (a download), in bytes per second over each
    // window of the DownloadFloorWindow wait of platform/Timing.h.
    static constexpr uint64_t kDownloadFloorRate = 1024;

    // Sends the request and reads the reply into memory: none when the request could not
    // be sent (or holds a line break inside a line: refused with a log line), when no
    // status line and whole header block arrived, when the body passes kMaxReplyBody, or
    // when the body did not arrive whole (short of its length, chunks without the last
    // one, or ended by a deadline, a wait or a connection error; a body without length or
    // chunks is whole where the peer closes, with or without the TLS close alert). The
    // whole exchange ends within the connection's wait (`timeout`), or by the deadline
    // when that comes sooner, however the peer trickles. The cap and this deadline stop
    // the reading at once, close the connection and say so in the log, as does a body cut
    // short. The status code is the caller's to judge.
    std::shared_ptr<HttpResponse> sendRequest(const std::shared_ptr<HttpRequest>& request,
                                              Deadline deadline = std::nullopt);

    // Takes each piece of a streamed body as it arrives, with the reply's head; false
    // stops the reading.
    using BodySink = std::function<bool(const HttpResponse& reply, std::string_view piece)>;
    // The same exchange for a body too large to hold (a download): the body goes to the
    // sink piece by piece and never into the response. Instead of the whole exchange's
    // deadline, it ends when fewer than kDownloadFloorRate bytes a second arrive over a
    // whole DownloadFloorWindow, or when DownloadLimit has passed; the body may carry at
    // most maxBody bytes. These end it as sendRequest's bounds do. A body cut short, or
    // stopped by the sink, gives the response with bodyComplete() false; a body without
    // length or chunks is whole only where the peer's end comes in order (the TLS close
    // alert).
    std::shared_ptr<HttpResponse> sendRequest(const std::shared_ptr<HttpRequest>& request,
                                              const BodySink& sink, uint64_t maxBody);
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
    // How the body of the exchange under way is taken.
    struct Reading {
        std::string what;  // the request, for the log: method and target without values
        uint64_t cap = 0;  // the most the body may carry, framing included
        uint64_t wire = 0;
        const BodySink* sink = nullptr;  // none: into the response
        bool inBody = false;
        bool overCap = false;
        bool sinkStopped = false;
    };

    std::string hostLineFor() const;
    std::shared_ptr<HttpResponse> exchange(const std::shared_ptr<HttpRequest>& request);
    // Counts body bytes against the cap; false (with the log line, once) past it.
    bool countBody(uint64_t bytes);
    // Hands received body bytes on; false when the reading must stop.
    bool takeBody(HttpResponse& response, const char* bytes, size_t length);
    void logBoundPassed() const;

    std::optional<Reading> reading_;

    std::optional<std::string> httpHost_;
    std::string recvBuff_;
    std::optional<std::string> targetPort_;  // the port asked of connect
    bool streamEndedInOrder_ = false;        // how the last body without length ended
    bool streamClosedByPeer_ = false;        // ... in order or without the TLS close alert
    bool lastChunkReached_ = false;          // the last chunked body ended with its size 0
    bool untypedBodyReadToEnd_ = false;
};

}  // namespace gantrel
