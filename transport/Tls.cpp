#include "transport/Tls.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>

#include "log/AgentLog.h"
#include "transport/Helper.h"

namespace gantrel {

namespace {

// What a session that reads ahead takes from the descriptor at most in one receive: four
// whole records.
constexpr size_t kReadAheadBuffer = 4 * (16384 + 256 + 5);

constexpr const char* kCipherList = "ALL:!aNULL:!eNULL:!EXP:!MD5:!RC4:!SEED:!LOW@STRENGTH";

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

using detail::TlsIo;

// Waits for the descriptor inside a timed step; true when the step may try again. The
// stretch without progress ends after the step's timeout (or at the handshake's deadline);
// the exchange's bound may end it sooner.
bool waitInsideStep(BIO* bio, TlsIo& io, short events) {
    const auto stretchEnd =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(io.timeout);
    while (true) {
        if (io.bound && !io.bound->allows()) {
            io.boundPassed = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        int64_t wait = std::max<int64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(stretchEnd - now).count(), 0);
        if (io.deadline) {
            // Rounded up, so that a handshake cut by a caller's deadline ends at it.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*io.deadline - now);
            wait = std::clamp<int64_t>(left.count(), 0, wait);
        }
        bool lookSooner = false;
        if (io.bound) {
            const auto look = io.bound->waitLimit(std::chrono::milliseconds(wait)).count();
            lookSooner = look < wait;
            wait = look;
        }
        pollfd entry{io.fd, events, 0};
        const int result = ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(wait, INT32_MAX)));
        if (result > 0) return true;
        if (result == 0 && lookSooner) continue;
        if (result == 0) {
            io.timedOut = true;
        } else if (errno == EINTR || errno == EAGAIN) {
            io.interrupted = true;
        } else {
            return false;  // the step fails with the system's reason
        }
        break;
    }
    BIO_set_flags(bio,
                  (events == POLLIN ? BIO_FLAGS_READ : BIO_FLAGS_WRITE) | BIO_FLAGS_SHOULD_RETRY);
    return false;
}

// The session's transport: the socket calls of OpenSSL's socket BIO (the descriptor is
// never closed by the library), except that a step in timed mode never blocks for longer
// than the connection's timeout without progress, also inside a record or after records
// that carry no data (session tickets), and that no write raises SIGPIPE.
int ioRead(BIO* bio, char* buffer, int length) {
    auto& io = *static_cast<TlsIo*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!buffer || length <= 0) return 0;
    const int flags = io.mode == TlsIo::Mode::Blocking ? 0 : MSG_DONTWAIT;
    while (true) {
        const ssize_t n = ::recv(io.fd, buffer, static_cast<size_t>(length), flags);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
            return 0;
        }
        const bool again = errno == EAGAIN || errno == EWOULDBLOCK;
        if (io.mode == TlsIo::Mode::Timed && again) {
            if (waitInsideStep(bio, io, POLLIN)) continue;
            return -1;
        }
        if (again || errno == EINTR) BIO_set_retry_read(bio);
        return -1;
    }
}

int ioWrite(BIO* bio, const char* buffer, int length) {
    auto& io = *static_cast<TlsIo*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    if (!buffer || length <= 0) return 0;
    if (io.gather) {
        io.gathered.append(buffer, static_cast<size_t>(length));
        return length;
    }
    const int flags = MSG_NOSIGNAL | (io.mode == TlsIo::Mode::Blocking ? 0 : MSG_DONTWAIT);
    while (true) {
        const ssize_t n = ::send(io.fd, buffer, static_cast<size_t>(length), flags);
        if (n >= 0) return static_cast<int>(n);
        const bool again = errno == EAGAIN || errno == EWOULDBLOCK;
        if (io.mode == TlsIo::Mode::Timed && again) {
            if (waitInsideStep(bio, io, POLLOUT)) continue;
            return -1;
        }
        if (again || errno == EINTR) BIO_set_retry_write(bio);
        return -1;
    }
}

// Sends what a write gathered: in timed mode each stretch without progress waits at most
// the step's timeout. False when it could not all go out.
bool flushGathered(TlsIo& io) {
    const std::string& bytes = io.gathered;
    const int flags = MSG_NOSIGNAL | (io.mode == TlsIo::Mode::Blocking ? 0 : MSG_DONTWAIT);
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::send(io.fd, bytes.data() + done, bytes.size() - done, flags);
        if (n >= 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) continue;
        if (io.mode != TlsIo::Mode::Timed || (errno != EAGAIN && errno != EWOULDBLOCK))
            return false;
        pollfd entry{io.fd, POLLOUT, 0};
        const int result =
            ::poll(&entry, 1, static_cast<int>(std::min<uint32_t>(io.timeout, INT32_MAX)));
        if (result == 0) {
            io.timedOut = true;
            return false;
        }
        if (result < 0 && errno != EINTR) return false;
    }
    return true;
}

long ioControl(BIO* bio, int command, long, void* pointer) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
        case BIO_C_GET_FD:
            if (pointer) *static_cast<int*>(pointer) = static_cast<TlsIo*>(BIO_get_data(bio))->fd;
            return static_cast<TlsIo*>(BIO_get_data(bio))->fd;
        case BIO_CTRL_GET_CLOSE:
            return BIO_NOCLOSE;
        default:
            return 0;
    }
}

const BIO_METHOD* ioMethod() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* made = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "gantrel socket");
        if (!made) return made;
        BIO_meth_set_read(made, ioRead);
        BIO_meth_set_write(made, ioWrite);
        BIO_meth_set_ctrl(made, ioControl);
        BIO_meth_set_create(made, [](BIO* bio) {
            BIO_set_init(bio, 1);
            return 1;
        });
        return made;
    }();
    return method;
}

// What a context's trust store was read from, as a key: the trust files' names and what
// stat says of each (a file rewritten in place is read again), and the system store's
// location, which the environment may move.
std::string trustKey(const std::vector<std::string>& caFiles) {
    std::string key;
    const auto add = [&key](const char* path) {
        key.append(path ? path : "-");
        struct stat info {};
        if (path && ::stat(path, &info) == 0) {
            key.append("|").append(std::to_string(info.st_dev)).append(":");
            key.append(std::to_string(info.st_ino)).append(":");
            key.append(std::to_string(info.st_size)).append(":");
            key.append(std::to_string(info.st_mtim.tv_sec)).append(".");
            key.append(std::to_string(info.st_mtim.tv_nsec));
        }
        key.push_back('\n');
    };
    const char* file = std::getenv(X509_get_default_cert_file_env());
    add(file ? file : X509_get_default_cert_file());
    const char* folder = std::getenv(X509_get_default_cert_dir_env());
    add(folder ? folder : X509_get_default_cert_dir());
    for (const auto& caFile : caFiles) add(caFile.c_str());
    return key;
}

SSL_CTX* newContext(const std::vector<std::string>& caFiles) {
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    if (!context) return nullptr;
    SSL_CTX_set_options(context, SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_cipher_list(context, kCipherList);
    SSL_CTX_set_mode(context, SSL_MODE_AUTO_RETRY);
    // The handshake runs to its end whatever the verification says; the result is judged
    // right after it, before a byte of the request goes out.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // The system's trust store, where the environment or the library says it is: its
    // file, and its folder of certificates found by their subject's hash. (The library's
    // own default adds a second look into that folder that reads the whole folder for
    // every certificate it does not know, a self-signed appliance's for one, on every
    // connection; the hash look finds the same certificates.)
    const char* systemFile = std::getenv(X509_get_default_cert_file_env());
    const char* systemFolder = std::getenv(X509_get_default_cert_dir_env());
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_file()))
        X509_LOOKUP_load_file(lookup, systemFile ? systemFile : X509_get_default_cert_file(),
                              X509_FILETYPE_PEM);
    if (X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()))
        X509_LOOKUP_add_dir(lookup, systemFolder ? systemFolder : X509_get_default_cert_dir(),
                            X509_FILETYPE_PEM);
    ERR_clear_error();  // a store that is missing is no failure: nothing is trusted by it
    for (const auto& file : caFiles) {
        if (SSL_CTX_load_verify_locations(context, file.c_str(), nullptr) != 1)
            AgentLog("Tls||Cannot read trusted certificates from %s", loggablePath(file).c_str());
    }
    return context;
}

// The context of a new session, with a reference for the caller. Reading the system's
// trust store is most of what setting up a connection costs, and a context per connection
// holds a copy of it: so every session of the process with the same trusted files shares
// one context. Pins and the verification result stay per session.
SSL_CTX* sharedContext(const std::vector<std::string>& caFiles) {
    static std::mutex lock;
    // Kept for the life of the process, never destroyed at exit: the contexts stay
    // reachable (no leak report) and a session closing during exit finds its context.
    static auto& contexts = *new std::map<std::string, SSL_CTX*>;
    const std::string key = trustKey(caFiles);
    std::lock_guard<std::mutex> guard(lock);
    auto found = contexts.find(key);
    if (found == contexts.end()) {
        SSL_CTX* made = newContext(caFiles);
        if (!made) return nullptr;
        // A few sets of trusted files at most in a real run; tests make many.
        if (contexts.size() >= 16) {
            for (auto& [name, context] : contexts) SSL_CTX_free(context);
            contexts.clear();
        }
        found = contexts.emplace(key, made).first;
    }
    SSL_CTX_up_ref(found->second);
    return found->second;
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
        // ASCII only, whatever the locale.
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
            hex.push_back(c);
        else if (c >= 'A' && c <= 'F')
            hex.push_back(static_cast<char>(c - 'A' + 'a'));
        else
            return std::nullopt;
    }
    if (hex.size() != 64) return std::nullopt;
    return hex;
}

void TlsTrust::addPin(const std::string& host, const std::string& fingerprint) {
    if (const auto normalized = normalizeFingerprint(fingerprint))
        pins[lowercased(host)].push_back(*normalized);
}

bool TlsTrust::isPinned(const std::string& host, const std::string& fingerprint) const {
    const auto normalized = normalizeFingerprint(fingerprint);
    if (!normalized) return false;
    const std::string wanted = lowercased(host);
    for (const auto& [pinnedHost, fingerprints] : pins) {
        if (lowercased(pinnedHost) != wanted) continue;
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
        io_.start(detail::TlsIo::Mode::NoWait, 0);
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

bool Tls::startTLS(Deadline deadline) {
    if (sockfd() == -1) return fail(SocketErrorNotOpen);
    freeSession(false);  // a session started before is released, not leaked
    rejectedFingerprint_.reset();
    rejectedReason_.reset();
    OPENSSL_init_ssl(0, nullptr);

    SSL_CTX* context = sharedContext(trust_.caFiles);
    if (!context) return fail(SocketErrorTlsContextFailed);

    // In timed mode a peer that never finishes the handshake cannot hold the caller: the
    // whole handshake has the connection's own wait, or what is left before the deadline.
    io_.fd = sockfd();
    const bool timed = !blocking();
    const uint32_t wait = stepWait(deadline);
    io_.start(timed ? detail::TlsIo::Mode::Timed : detail::TlsIo::Mode::Blocking, wait);
    if (timed) io_.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait);
    const BIO_METHOD* method = ioMethod();
    BIO* bio = method ? BIO_new(method) : nullptr;
    if (bio) BIO_set_data(bio, &io_);
    ssl_ = bio ? SSL_new(context) : nullptr;
    if (!ssl_) {
        if (bio) BIO_free(bio);
        SSL_CTX_free(context);
        ERR_clear_error();
        return fail(SocketErrorTlsSessionFailed);
    }
    if (bulk_) {
        // Each receive takes whatever the descriptor holds, several records at once,
        // rather than a record's header and then its body; the session's buffers are
        // given back whenever they are empty, so that an idle connection holds none.
        SSL_set_read_ahead(ssl_, 1);
        SSL_set_default_read_buffer_len(ssl_, kReadAheadBuffer);
        SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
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
    if (result != 1 && !io_.timedOut) {
        sslerr_ = SSL_get_error(ssl_, result);
        ERR_clear_error();
        result = SSL_connect(ssl_);
    }
    if (result != 1) {
        sslerr_ = SSL_get_error(ssl_, result);
        freeSession(false);
        if (io_.timedOut) {
            AgentLog("Tls||startTLS func wait timeout (%d secs)",
                     static_cast<int>(timeout() / 1000));
            return fail(SocketErrorTimeout);
        }
        return fail(SocketErrorTlsHandshakeFailed);
    }
    io_.deadline.reset();

    X509* peer = SSL_get1_peer_certificate(ssl_);
    const long verification = SSL_get_verify_result(ssl_);
    // Without a name the certificate cannot be checked against the host: never trusted.
    bool trusted = named && peer && verification == X509_V_OK;
    std::optional<std::string> fingerprint = certificateFingerprint(peer);
    if (!trusted && fingerprint && named) trusted = trust_.isPinned(*serverName, *fingerprint);
    X509_free(peer);
    if (trusted) return true;

    rejectedFingerprint_ = fingerprint;
    rejectedReason_ = !peer                       ? "no certificate"
                      : verification != X509_V_OK ? X509_verify_cert_error_string(verification)
                                                  : "no server name to check it against";
    if (!asksAboutRefused_)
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
    // In timed mode the write is tried first: the session's transport waits at most
    // `timeout` only when the descriptor has no room, which is the same bound as a wait
    // before it without a system call for every record.
    if (!startStep()) return -1;
    ERR_clear_error();
    if (bulk_) {
        // A whole buffer of records in one system call rather than one call per record.
        io_.gather = true;
        io_.gathered.reserve(static_cast<size_t>(len) + 4096);
    }
    const int n = SSL_write(ssl_, buf, len);
    if (bulk_) {
        io_.gather = false;
        const bool flushed = n > 0 && flushGathered(io_);
        const int failure = errno;
        std::string().swap(io_.gathered);  // an idle session holds no buffer
        if (n > 0 && !flushed) {
            sslerr_ = SSL_ERROR_SYSCALL;
            if (io_.timedOut) {
                setError(SocketErrorTimeout);
            } else {
                setSyserr(failure);
                setError(SocketErrorTlsWriteFailed);
            }
            return -1;
        }
    }
    if (n > 0) return n;
    sslerr_ = SSL_get_error(ssl_, n);
    setStepError(SSL_ERROR_WANT_WRITE, SocketErrorTlsWantWrite, SocketErrorTlsWriteFailed);
    return n;
}

bool Tls::startStep() {
    io_.start(blocking() ? detail::TlsIo::Mode::Blocking : detail::TlsIo::Mode::Timed, timeout());
    io_.bound = boundOfExchange();
    if (io_.bound && !io_.bound->allows()) return fail(SocketErrorExchangeBoundPassed);
    return true;
}

void Tls::setStepError(int wantKind, int wantCode, int failedCode) {
    if (io_.boundPassed) {
        setError(SocketErrorExchangeBoundPassed);
    } else if (io_.timedOut) {
        setError(SocketErrorTimeout);
    } else if (io_.interrupted) {
        setSyserr(EINTR);
        setError(SocketErrorInterrupted);
    } else if (sslerr_ == wantKind) {
        setError(wantCode);
    } else if (sslerr_ != SSL_ERROR_NONE) {
        setError(failedCode);
    }
}

bool Tls::transportEnded() const {
    const BIO* bio = ssl_ ? SSL_get_rbio(ssl_) : nullptr;
    return bio && BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
}

int Tls::recv(void* buf, int len) {
    if (!ssl_) return Socket::recv(buf, len);
    if (!buf || len <= 0) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    // Decrypted bytes already held are read without waiting, and never more than those.
    // Otherwise the read is tried first, as a write is: the transport waits at most
    // `timeout` only when the descriptor has nothing (and records read ahead are taken
    // without any wait).
    const int pending = SSL_pending(ssl_);
    if (!startStep()) return -1;
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, (pending >= 1 && pending < len) ? pending : len);
    if (n > 0) {
        if (io_.bound) io_.bound->received(static_cast<uint64_t>(n));
        return n;
    }
    sslerr_ = SSL_get_error(ssl_, n);
    setStepError(SSL_ERROR_WANT_READ, SocketErrorTlsWantRead, SocketErrorTlsReadFailed);
    return n;
}

int Tls::sendAll(const void* buf, int len) {
    if (!ssl_) return Tcp::sendAll(buf, len);
    if (!buf || len <= 0) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    const char* bytes = static_cast<const char*>(buf);
    return moveAll(len, SocketErrorTlsWantWrite, "Tls||sendAll",
                   [&](int done) { return send(bytes + done, len - done); });
}

int Tls::recvAll(void* buf, int len) {
    if (!ssl_) return Tcp::recvAll(buf, len);
    if (!buf || len <= 0) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    char* bytes = static_cast<char*>(buf);
    return moveAll(len, SocketErrorTlsWantRead, "Tls||recvAll",
                   [&](int done) { return recv(bytes + done, len - done); });
}

}  // namespace gantrel
