#include "bookmarks/BookmarkTask.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "bookmarks/TunnelRefusals.h"
#include "log/AgentLog.h"
#include "platform/MainLoop.h"
#include "platform/PeerOwner.h"
#include "platform/Timing.h"
#include "transport/Helper.h"
#include "transport/Https.h"
#include "transport/TcpLocal.h"

namespace gantrel {

namespace {

using platform::timing::Wait;
using Clock = std::chrono::steady_clock;

uint32_t milliseconds(Wait wait) {
    const auto value = platform::timing::get(wait).count();
    return static_cast<uint32_t>(value < 0 ? 0 : value > UINT32_MAX ? UINT32_MAX : value);
}

// A relayed conversation is a stream of whole records and screen updates written in one
// piece each: no reason to hold small segments back.
void sendWithoutDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// A tunnel request must be one request head: lines ended by CR LF, no NUL, and the empty
// line only at its end, so that no value it carries can add a line or end it early.
bool isWellFormedHead(const std::string& text) {
    if (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) return false;
    if (text.find("\r\n\r\n") != text.size() - 4) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0') return false;
        if (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n')) return false;
        if (c == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
    }
    return true;
}

// Every user of the computer can reach a loopback listener, and the tunnel carries the
// user's session: only the user's own programs are served.
bool fromOwnUser(int sock, TunnelRefusals& refusals) {
    const std::optional<uid_t> owner = platform::peerOwner(sock);
    if (!owner) {
        refusals.refused(TunnelRefusals::Reason::OwnerUnknown);
        return false;
    }
    if (*owner != ::geteuid()) {
        refusals.refused(TunnelRefusals::Reason::OtherUser, *owner);
        return false;
    }
    return true;
}

// A wait on the listener that ends by the deadline: whole milliseconds, rounded up so that
// the deadline has passed when it ends, and at most one listener wait.
uint32_t waitUntil(Clock::time_point deadline, Clock::time_point now, uint32_t most) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left <= 0 ? 0 : left >= most ? most : static_cast<uint32_t>(left);
}

}  // namespace

std::optional<std::string> BookmarkTask::tunnelNotifyString(const std::shared_ptr<TcpLocal>&) {
    return std::nullopt;
}

bool BookmarkTask::isHeaderValueSafe(const std::string& value) {
    return !breaksLine(value);
}

bool BookmarkTask::isTunnelTarget(const std::optional<std::string>& host,
                                  const std::optional<std::string>& port) {
    // An absent host is no host (isEmpty is false for an absent text).
    if (!host || host->empty() || hasBlankOrControl(*host)) {
        AgentLog(
            "The tunnel target's host is empty or holds blanks or control characters; "
            "the connection is refused.");
        return false;
    }
    if (!port || !isPortText(*port)) {
        AgentLog(
            "The tunnel target's port is not a number from 1 to 65535; the connection "
            "is refused.");
        return false;
    }
    return true;
}

std::optional<std::string> BookmarkTask::tunnelAuthorization() const {
    const auto session = base64Decode(sessionIDBase64().value_or(""));
    if (!session) {
        AgentLog("The session identifier cannot be decoded for the tunnel request.");
        return std::nullopt;
    }
    if (!isHeaderValueSafe(*session)) {
        AgentLog("The session identifier cannot be sent in a tunnel request.");
        return std::nullopt;
    }
    return session;
}

bool BookmarkTask::relayStarted() {
    std::lock_guard<std::mutex> lock(relayLock_);
    if (actionStop_.load()) return false;
    handlerCount_.fetch_add(1);
    actionTryStop_.store(false);
    relaysStarted_.fetch_add(1);
    return true;
}

void BookmarkTask::tunnelStopped() {
    std::lock_guard<std::mutex> lock(relayLock_);
    actionStop_.store(true);
}

bool BookmarkTask::tunnelEnded() const {
    std::lock_guard<std::mutex> lock(relayLock_);
    return actionStop_.load() && handlerCount_.load() == 0;
}

void BookmarkTask::relayEnded() {
    std::lock_guard<std::mutex> lock(relayLock_);
    if (handlerCount_.fetch_sub(1) == 1) {
        actionTryStop_.store(true);
        idleSince_ = Clock::now();
    }
}

void BookmarkTask::setNativeAppActionTryStop(bool tryStop) {
    std::lock_guard<std::mutex> lock(relayLock_);
    actionTryStop_.store(tryStop);
    if (tryStop) idleSince_ = Clock::now();
}

std::optional<Clock::time_point> BookmarkTask::idleSince() const {
    std::lock_guard<std::mutex> lock(relayLock_);
    if (!actionTryStop_.load()) return std::nullopt;
    return idleSince_;
}

void BookmarkTask::nativeAppConnectionHandler(const std::shared_ptr<TcpLocal>& listener) {
    if (!listener) {
        tunnelStopped();
        return;
    }
    const uint32_t wait = milliseconds(Wait::BookmarkListenerWait);
    const auto idleEnd = platform::timing::get(Wait::BookmarkIdleEnd);
    // Both limits are deadlines on the clock, which only a served connection moves: any
    // local program can connect to the listener, and one that is refused must not keep
    // the tunnel (and with it the agent) alive.
    //
    // An outside client that never connects must not hold the request for ever. The limit
    // is the task's, not this loop's: once any loop of the task has relayed, only the idle
    // end closes the tunnel, so a listener the client never uses cannot cut the session on
    // the other. The idle end runs from the end of the task's last relay, whichever loop
    // started it.
    const Clock::time_point firstConnectionBy =
        Clock::now() + platform::timing::get(Wait::BookmarkFirstConnection);
    TunnelRefusals refusals(platform::timing::get(Wait::BookmarkRefusalLines));
    bool first = true;

    // The first loop of the task to end ends the tunnel: the others stop accepting, so that
    // no connection is relayed once the request has stopped waiting for its tunnel.
    while (!actionStop_.load()) {
        const Clock::time_point now = Clock::now();
        refusals.tick(now);
        std::optional<Clock::time_point> deadline;
        if (const auto idle = idleSince()) {
            deadline = *idle + idleEnd;
            if (now >= *deadline) break;
        } else if (relaysStarted_.load() == 0) {
            deadline = firstConnectionBy;
            if (now >= *deadline) {
                AgentLog("No connection came to the bookmark tunnel; it is closed.");
                break;
            }
        }
        // Cleared first, so that a failed wait that sets no code of its own is told
        // apart from one that ran out or was interrupted.
        listener->setError(0);
        if (!listener->waitReadable(deadline ? waitUntil(*deadline, now, wait) : wait)) {
            const int code = listener->error();
            if (code != SocketErrorTimeout && code != SocketErrorInterrupted) break;
            continue;
        }
        const int sock = listener->accept();
        if (sock < 0) break;
        // Before anything reaches the appliance; another user's connection does not count
        // as the one an accept-once tunnel serves.
        if (!fromOwnUser(sock, refusals)) {
            ::close(sock);
            continue;
        }
        if (!first && listener->isAcceptOnce()) {
            refusals.refused(TunnelRefusals::Reason::AcceptOnce);
            ::close(sock);
            continue;
        }
        first = false;
        std::shared_ptr<BookmarkTask> self = weak_from_this().lock();
        if (!self) {
            // Only a task owned by a shared pointer can outlive its request for its relays.
            AgentLog("The bookmark tunnel cannot relay: its task is not shared.");
            ::close(sock);
            continue;
        }
        if (!relayStarted()) {
            AgentLog("The bookmark tunnel has ended; a late connection to it is closed.");
            ::close(sock);
            break;
        }
        try {
            platform::runInBackground([self, listener, sock] {
                self->nativeAppMessageExchangeHandlerWithSocket(sock, listener);
                self->relayEnded();
            });
        } catch (const std::system_error&) {
            AgentLog("No worker could be started for a bookmark connection; it is closed.");
            ::close(sock);
            relayEnded();
        }
    }
    refusals.end();
    tunnelStopped();
}

void BookmarkTask::waitForTunnelEnd() const {
    while (!tunnelEnded()) std::this_thread::sleep_for(platform::timing::get(Wait::TunnelEndPoll));
}

void BookmarkTask::nativeAppMessageExchangeHandlerWithSocket(
    int sock, const std::shared_ptr<TcpLocal>& localProxy) {
    auto appliance = Https::https();
    addPinnedCertificates(*appliance);
    appliance->setBulkStream(true);
    if (!appliance->connect(server(), port(), proxyInfo())) {
        AgentLog("Connect Remote Server failed.");
        if (sock >= 0) ::close(sock);
        return;
    }
    // From here on the local connection is closed once, with this object.
    auto local = Tcp::tcpWithSock(sock);
    local->setBlocking(false, milliseconds(Wait::RelayLocalTimeout));
    sendWithoutDelay(local->sockfd());
    sendWithoutDelay(appliance->sockfd());

    const std::optional<std::string> notify = tunnelNotifyString(localProxy);
    if (notify && !isWellFormedHead(*notify)) {
        AgentLog(
            "The tunnel request would break its header lines (CR, LF or NUL in a value); "
            "it is not sent.");
        AgentLog("Notify SSL Tunnel Open failed.");
        return;
    }
    const int sent = notify && !notify->empty()
                         ? appliance->sendAll(notify->data(), static_cast<int>(notify->size()))
                         : -1;
    if (sent < 1) {
        AgentLog("Notify SSL Tunnel Open failed.");
        return;
    }
    // The appliance's answer is not read: it reaches the local client with the rest.
    std::this_thread::sleep_for(platform::timing::get(Wait::TunnelOpenPause));
    pump(*local, *appliance);
}

// Both sides are served in every pass, the local one first, one buffer at a time each, so
// that neither direction can starve the other (a client that keeps sending while the
// appliance answers would otherwise fill both ends and stall). The appliance side is read
// without waiting: the TLS session may have taken a record that holds no data for us (a
// session ticket) or only part of one, and the local side must not wait on it.
//
// The buffer is held only while bytes move: a relay idle for a moment gives it back, so
// that an idle session costs little memory.
void BookmarkTask::pump(Tcp& local, Https& appliance) {
    std::unique_ptr<char[]> buffer;
    const int size = kRelayBufferSize;
    bool streaming = false;  // the last pass filled a whole buffer
    // The session holds only part of a record: nothing but new bytes on the descriptor
    // can complete it, so it is waited for like any other.
    bool partial = false;
    const uint32_t applianceTimeout = appliance.timeout();
    const auto pumpWait = platform::timing::getMicros(Wait::RelayPumpWait);
    const timespec waitTime{static_cast<time_t>(pumpWait.count() / 1000000),
                            static_cast<long>(pumpWait.count() % 1000000) * 1000};
    static constexpr timespec kNoWait{0, 0};
    static constexpr timespec kIdleRelease{0, 50'000'000};  // 50 ms

    while (true) {
        // Bytes the TLS session already holds (decrypted, or records read ahead) make no
        // descriptor readable.
        const bool held = !partial && SSL_has_pending(appliance.ssl()) == 1;
        pollfd entries[2] = {{local.sockfd(), POLLIN, 0}, {appliance.sockfd(), POLLIN, 0}};
        // While a stream fills whole buffers the next bytes are most likely there already.
        int ready = 0;
        if (held) {
            ready = ::ppoll(entries, 2, &kNoWait, nullptr);
        } else if (streaming || !buffer) {
            ready = ::ppoll(entries, 2, &waitTime, nullptr);
        } else {
            // A conversation's next message usually comes within a moment: the buffer
            // goes only once the relay has been idle a little while.
            ready = ::ppoll(entries, 2, &kIdleRelease, nullptr);
            if (ready == 0) {
                buffer.reset();
                ready = ::ppoll(entries, 2, &waitTime, nullptr);
            }
        }
        streaming = false;
        if (ready < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return;
        }
        if ((entries[0].revents | entries[1].revents) & POLLNVAL) return;
        const short readable = POLLIN | POLLHUP | POLLERR;
        if (!buffer && (held || ready > 0)) {
            buffer.reset(new (std::nothrow) char[kRelayBufferSize]);
            if (!buffer) {
                AgentLog("No memory is left for a bookmark relay; the connection is closed.");
                return;
            }
        }
        char* const bytes = buffer.get();

        if (entries[0].revents & readable) {
            const int n = local.recv(bytes, size);
            if (n < 1) return;
            streaming = n == size;
            appliance.setTimeout(applianceTimeout);
            if (appliance.sendAll(bytes, n) < 1) return;
        }
        if (held || (entries[1].revents & readable)) {
            // A read that takes only what is there: no data yet is no failure.
            appliance.setTimeout(0);
            appliance.setError(0);
            int filled = appliance.recv(bytes, size);
            if (filled < 1) {
                if (appliance.error() != SocketErrorTimeout) return;
                partial = true;
                continue;
            }
            partial = false;
            // One read gives one record at most; the records the session read ahead go
            // out together, in one send.
            while (filled < size && SSL_has_pending(appliance.ssl()) == 1) {
                appliance.setError(0);
                const int n = appliance.recv(bytes + filled, size - filled);
                if (n < 1) {
                    if (appliance.error() != SocketErrorTimeout) {
                        local.sendAll(bytes, filled);
                        return;
                    }
                    partial = true;
                    break;
                }
                filled += n;
            }
            if (local.sendAll(bytes, filled) < 1) return;
            streaming = streaming || filled == size;
        }
    }
}

std::string BookmarkTask::computerName() {
    std::vector<char> name(HOST_NAME_MAX + 2, '\0');
    if (::gethostname(name.data(), name.size() - 1) != 0) {
        AgentLog("Get computer name failed.");
        return "macOS Gantrel";
    }
    return std::string(name.data());
}

std::optional<std::string> BookmarkTask::gantrelCode() const {
    std::lock_guard<std::mutex> lock(textLock_);
    return gantrelCode_;
}

void BookmarkTask::setGantrelCode(std::optional<std::string> code) {
    std::lock_guard<std::mutex> lock(textLock_);
    gantrelCode_ = std::move(code);
}

std::optional<std::string> BookmarkTask::bookmarkType() const {
    std::lock_guard<std::mutex> lock(textLock_);
    return bookmarkType_;
}

void BookmarkTask::setBookmarkType(std::optional<std::string> type) {
    std::lock_guard<std::mutex> lock(textLock_);
    bookmarkType_ = std::move(type);
}

std::optional<std::string> BookmarkTask::bookmarkID() const {
    std::lock_guard<std::mutex> lock(textLock_);
    return bookmarkID_;
}

void BookmarkTask::setBookmarkID(std::optional<std::string> id) {
    std::lock_guard<std::mutex> lock(textLock_);
    bookmarkID_ = std::move(id);
}

}  // namespace gantrel
