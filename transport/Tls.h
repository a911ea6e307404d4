#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transport/Tcp.h"

typedef struct ssl_st SSL;

namespace gantrel {

// What a TLS session trusts besides the system's trust store: extra CA files (PEM) and
// certificates pinned for a host by the SHA-256 fingerprint of the certificate.
struct TlsTrust {
    std::vector<std::string> caFiles;
    // Host (compared without regard to case) -> fingerprints (hex, any case, colons allowed).
    std::map<std::string, std::vector<std::string>> pins;

    void addCAFile(std::string path) { caFiles.push_back(std::move(path)); }
    void addPin(const std::string& host, const std::string& fingerprint);
    bool isPinned(const std::string& host, const std::string& fingerprint) const;
};

// The fingerprint as this layer reports it: 64 lowercase hex digits without separators.
// Absent when the text is not a SHA-256 fingerprint ("AB:CD:..." and "abcd..." are).
std::optional<std::string> normalizeFingerprint(const std::string& text);

namespace detail {
// How the session's own reads and writes on the descriptor may wait: as long as the system
// does (every step in blocking mode), at most the connection's timeout for each stretch
// without progress (a step in timed mode) and, for the handshake, until its deadline, or
// not at all (the close alert).
struct TlsIo {
    enum class Mode { Blocking, Timed, NoWait };
    int fd = -1;
    Mode mode = Mode::Blocking;
    uint32_t timeout = 0;
    std::optional<std::chrono::steady_clock::time_point> deadline;  // the whole handshake's
    bool timedOut = false;           // a timed wait inside the step ran out
    bool interrupted = false;        // a timed wait inside the step was interrupted
    ExchangeBound* bound = nullptr;  // the exchange's, for a send or receive
    bool boundPassed = false;        // the exchange's bound ended the step
    // While a write gathers, its records are kept here and sent together after it.
    bool gather = false;
    std::string gathered;

    void start(Mode stepMode, uint32_t milliseconds) {
        mode = stepMode;
        timeout = milliseconds;
        deadline.reset();
        timedOut = false;
        interrupted = false;
        bound = nullptr;
        boundPassed = false;
    }
};
}  // namespace detail

// A TLS client session over the object's own connected descriptor (OpenSSL). Before
// startTLS and after close the object behaves as its Tcp base.
//
// The server's certificate must verify: its chain against the system's trust store (and
// the trust's CA files) and its name against the server name, or the certificate must be
// pinned for the server name; a session without a server name trusts no certificate.
// Otherwise startTLS fails with SocketErrorTlsCertificateUntrusted and
// rejectedCertificateFingerprint tells which certificate was refused, so that a caller can
// ask the user and pin it.
//
// In timed mode the whole handshake ends within `timeout`, or by the deadline startTLS is
// given when that comes sooner (SocketErrorTimeout and the line "Tls||startTLS func wait
// timeout"), and a send or receive waits at most `timeout` for
// each stretch without progress (nothing to read yet, the rest of a record, data after a
// session ticket, room for a write); a wait that runs out fails the step with
// SocketErrorTimeout. In blocking mode the handshake waits as long as the system does.
// Sessions share one context per set of trusted files, so the system's trust store is
// read once per process.
class Tls : public Tcp {
  public:
    Tls() = default;
    ~Tls() override;

    int send(const void* buf, int len) override;
    int recv(void* buf, int len) override;
    int sendAll(const void* buf, int len) override;
    int recvAll(void* buf, int len) override;
    // Ends the session (the close alert is sent when it can go out at once), then closes
    // the descriptor.
    void close() override;
    // Runs the client handshake on the connected descriptor and checks the certificate.
    bool startTLS(Deadline deadline = std::nullopt);

    // Whether the next session carries a long-lived stream of bulk data (a relayed
    // conversation; set before startTLS): each receive takes whatever the descriptor
    // holds (records are read ahead), the records of one send go out in one system call,
    // and the session holds no buffers while they are empty. Such a session may hold bytes
    // that SSL_pending does not count (SSL_has_pending does); recv never waits while it
    // does. A send whose records could not all go out leaves the session unusable.
    void setBulkStream(bool bulk) { bulk_ = bulk; }

    SSL* ssl() const { return ssl_; }
    int sslerr() const { return sslerr_; }
    // Whether the session's transport has met the peer's end of stream: the peer closed
    // its side, with or without the TLS close alert (a reset or a wait that ran out is no
    // such end).
    bool transportEnded() const;
    void setSslerr(int sslerr) { sslerr_ = sslerr; }

    const TlsTrust& trust() const { return trust_; }
    void setTrust(TlsTrust trust) { trust_ = std::move(trust); }
    void addTrustedCAFile(std::string path) { trust_.addCAFile(std::move(path)); }
    void addTrustedCertificatePin(const std::string& host, const std::string& fingerprint) {
        trust_.addPin(host, fingerprint);
    }
    // The refused certificate's SHA-256 fingerprint (64 lowercase hex digits) and the
    // verifier's reason, after the last startTLS failed with
    // SocketErrorTlsCertificateUntrusted; absent otherwise.
    const std::optional<std::string>& rejectedCertificateFingerprint() const {
        return rejectedFingerprint_;
    }
    const std::optional<std::string>& rejectedCertificateReason() const { return rejectedReason_; }
    // The caller asks the user about a certificate that does not verify and logs the
    // refusal itself once the answer is known: until then it is no failure, and this
    // layer writes no line of it.
    void setAsksAboutRefusedCertificate(bool asks) { asksAboutRefused_ = asks; }
    bool asksAboutRefusedCertificate() const { return asksAboutRefused_; }

  protected:
    // The name sent as the server name and checked against the certificate: the host the
    // endpoint resolved.
    virtual std::optional<std::string> tlsServerName() const;

  private:
    void freeSession(bool sendCloseAlert);
    // Readies the session's transport for one send or receive; false (with the code) when
    // the exchange's bound has already passed.
    bool startStep();
    // The code of a failed library step: a wait inside it that ran out or was interrupted
    // counts as the wait before the step would (23, 24); otherwise the library's kind
    // decides (wantKind: repeat with wantCode; none: no code; any other: failedCode).
    void setStepError(int wantKind, int wantCode, int failedCode);

    int sslerr_ = 0;
    SSL* ssl_ = nullptr;
    TlsTrust trust_;
    std::optional<std::string> rejectedFingerprint_;
    std::optional<std::string> rejectedReason_;
    detail::TlsIo io_;
    bool bulk_ = false;
    bool asksAboutRefused_ = false;
};

}  // namespace gantrel
