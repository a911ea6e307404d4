#include "transport/Tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>

#include <algorithm>
#include <cctype>

#include "agent/AgentLog.h"

namespace gantrel {

namespace {

constexpr const char* kCipherList = "ALL:!aNULL:!eNULL:!EXP:!MD5:!RC4:!SEED:!LOW@STRENGTH";

std::string lowercase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::optional<std::string> certificateFingerprint(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0F]);
    }
    return text;
}

// True when a small write would not block now: a close alert must never hang a close.
bool writableNow(int fd) {
    pollfd entry{fd, POLLOUT, 0};
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) &&
           !(entry.revents & (POLLERR | POLLHUP | POLLNVAL));
}

}  // namespace

std::optional<std::string> normalizeFingerprint(const std::string& text) {
    std::string hex;
    for (const char c : text) {
        if (c == ':') continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
        hex.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    if (hex.size() != 64) return std::nullopt;
    return hex;
}

void TlsTrust::addPin(const std::string& host, const std::string& fingerprint) {
    if (const auto normalized = normalizeFingerprint(fingerprint))
        pins[lowercase(host)].push_back(*normalized);
}

bool TlsTrust::isPinned(const std::string& host, const std::string& fingerprint) const {
    const auto normalized = normalizeFingerprint(fingerprint);
    if (!normalized) return false;
    const std::string wanted = lowercase(host);
    for (const auto& [pinnedHost, fingerprints] : pins) {
        if (lowercase(pinnedHost) != wanted) continue;
        for (const auto& pinned : fingerprints)
            if (normalizeFingerprint(pinned) == normalized) return true;
    }
    return false;
}

Tls::~Tls() {
    Tls::close();
}

std::optional<std::string> Tls::tlsServerName() const {
    return endpoint() ? endpoint()->hostname() : std::nullopt;
}

void Tls::freeSession(bool sendCloseAlert) {
    if (!ssl_) return;
    SSL_CTX* context = SSL_get_SSL_CTX(ssl_);
    // No alert on a session that never finished its handshake or hit a fatal error.
    if (sendCloseAlert && !SSL_in_init(ssl_) && writableNow(sockfd())) {
        ERR_clear_error();
        SSL_shutdown(ssl_);
    }
    SSL_free(ssl_);  // also frees the socket BIO; the descriptor stays open
    ssl_ = nullptr;
    if (context) SSL_CTX_free(context);  // the reference startTLS made
    ERR_clear_error();
}

void Tls::close() {
    freeSession(true);
    Socket::close();
}

bool Tls::startTLS() {
    if (sockfd() == -1) return fail(SocketErrorNotOpen);
    rejectedFingerprint_.reset();
    rejectedReason_.reset();
    OPENSSL_init_ssl(0, nullptr);

    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return fail(SocketErrorTlsContextFailed);
    SSL_CTX_set_options(context, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_cipher_list(context, kCipherList);
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
    // The handshake runs to its end whatever the verification says; the result is judged
    // right after it, before a byte of the request goes out.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_default_verify_paths(context);
    for (const auto& file : trust_.caFiles) {
        if (SSL_CTX_load_verify_locations(context, file.c_str(), nullptr) != 1)
            AgentLog("Tls||Cannot read trusted certificates from %s", file.c_str());
    }

    BIO* bio = BIO_new(BIO_s_socket());
    if (bio) BIO_set_fd(bio, sockfd(), BIO_NOCLOSE);
    ssl_ = bio ? SSL_new(context) : nullptr;
    if (!ssl_) {
        if (bio) BIO_free(bio);
        SSL_CTX_free(context);
        ERR_clear_error();
        return fail(SocketErrorTlsSessionFailed);
    }
    const std::optional<std::string> serverName = tlsServerName();
    const bool named = serverName && !serverName->empty();
    if (named) {
        SSL_set_tlsext_host_name(ssl_, serverName->c_str());
        // Checked against the certificate's names (or its addresses for an IP literal).
        SSL_set1_host(ssl_, serverName->c_str());
    }
    SSL_set_bio(ssl_, bio, bio);  // the session owns the BIO from here on

    ERR_clear_error();
    int result = SSL_connect(ssl_);
    if (result != 1) {
        sslerr_ = SSL_get_error(ssl_, result);
        ERR_clear_error();
        result = SSL_connect(ssl_);
        if (result != 1) {
            sslerr_ = SSL_get_error(ssl_, result);
            freeSession(false);
            return fail(SocketErrorTlsHandshakeFailed);
        }
    }

    X509* peer = SSL_get1_peer_certificate(ssl_);
    const long verification = SSL_get_verify_result(ssl_);
    bool trusted = peer && verification == X509_V_OK;
    std::optional<std::string> fingerprint = certificateFingerprint(peer);
    if (!trusted && fingerprint && named) trusted = trust_.isPinned(*serverName, *fingerprint);
    X509_free(peer);
    if (trusted) return true;

    rejectedFingerprint_ = fingerprint;
    rejectedReason_ = peer ? X509_verify_cert_error_string(verification) : "no certificate";
    AgentLog("Tls||The certificate of %s is not trusted (%s), SHA-256 %s",
             named ? serverName->c_str() : "(no name)", rejectedReason_->c_str(),
             fingerprint ? fingerprint->c_str() : "none");
    freeSession(true);
    return fail(SocketErrorTlsCertificateUntrusted);
}

int Tls::send(const void* buf, int len) {
    if (!ssl_) return Socket::send(buf, len);
    if (!buf || len <= 0) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    if (!blocking() && !waitWritable(timeout())) return -1;
    ERR_clear_error();
    const int n = SSL_write(ssl_, buf, len);
    if (n > 0) return n;
    sslerr_ = SSL_get_error(ssl_, n);
    if (sslerr_ == SSL_ERROR_WANT_WRITE)
        setError(SocketErrorTlsWantWrite);
    else if (sslerr_ != SSL_ERROR_NONE)
        setError(SocketErrorTlsWriteFailed);
    return n;
}

int Tls::recv(void* buf, int len) {
    if (!ssl_) return Socket::recv(buf, len);
    if (!buf || len <= 0) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    // Decrypted bytes already held are read without waiting, and never more than those.
    const int pending = SSL_pending(ssl_);
    if (pending < 1 && !blocking() && !waitReadable(timeout())) return -1;
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, (pending >= 1 && pending < len) ? pending : len);
    if (n > 0) return n;
    sslerr_ = SSL_get_error(ssl_, n);
    if (sslerr_ == SSL_ERROR_WANT_READ)
        setError(SocketErrorTlsWantRead);
    else if (sslerr_ != SSL_ERROR_NONE)
        setError(SocketErrorTlsReadFailed);
    return n;
}

int Tls::sendAll(const void* buf, int len) {
    if (!ssl_) return Tcp::sendAll(buf, len);
    if (!buf || len <= 0) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    const char* bytes = static_cast<const char*>(buf);
    int sent = 0;
    while (sent < len) {
        const uint64_t mark = errorMark();
        const int n = send(bytes + sent, len - sent);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (!errorSetSince(mark)) return -1;
        if (error() == SocketErrorInterrupted || error() == SocketErrorTlsWantWrite) continue;
        if (error() == SocketErrorTimeout)
            AgentLog("Tls||sendAll func wait timeout (%d secs)",
                     static_cast<int>(timeout() / 1000));
        return -1;
    }
    return sent;
}

int Tls::recvAll(void* buf, int len) {
    if (!ssl_) return Tcp::recvAll(buf, len);
    if (!buf || len <= 0) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    char* bytes = static_cast<char*>(buf);
    int received = 0;
    while (received < len) {
        const uint64_t mark = errorMark();
        const int n = recv(bytes + received, len - received);
        if (n > 0) {
            received += n;
            continue;
        }
        if (!errorSetSince(mark)) return -1;
        if (error() == SocketErrorInterrupted || error() == SocketErrorTlsWantRead) continue;
        if (error() == SocketErrorTimeout)
            AgentLog("Tls||recvAll func wait timeout (%d secs)",
                     static_cast<int>(timeout() / 1000));
        return -1;
    }
    return received;
}

}  // namespace gantrel
