#include "transport/Socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>

namespace gantrel {

namespace {

timeval timevalOf(uint32_t milliseconds) {
    return {static_cast<time_t>(milliseconds / 1000),
            static_cast<suseconds_t>((milliseconds % 1000) * 1000)};
}

}  // namespace

void ignoreBrokenPipeSignal() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction current {};
        if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL)
            ::signal(SIGPIPE, SIG_IGN);
    });
}

Socket::Socket() {
    ignoreBrokenPipeSignal();
}

Socket::Socket(int sock) : sockfd_(sock) {
    ignoreBrokenPipeSignal();
}

Socket::~Socket() {
    Socket::close();
}

void Socket::setError(int error) {
    error_ = error;
    ++errorCount_;
}

bool Socket::create(int domain, int type) {
    if (sockfd_ != -1) return fail(SocketErrorAlreadyOpen);
    const int fd = ::socket(domain, type | SOCK_CLOEXEC, 0);
    sockfd_ = fd < 0 ? -1 : fd;
    if (fd < 0) {
        syserr_ = errno;
        return fail(SocketErrorCreateFailed);
    }
    return true;
}

bool Socket::bind(const sockaddr* name, socklen_t namelen) {
    if (!name || namelen == 0) return fail(SocketErrorBadArgument);
    if (sockfd_ == -1) return fail(SocketErrorNotOpen);
    if (::bind(sockfd_, name, namelen) != 0) {
        syserr_ = errno;
        return fail(SocketErrorBindFailed);
    }
    return true;
}

bool Socket::listen(int backlog) {
    if (backlog < 1) return fail(SocketErrorBadArgument);
    if (sockfd_ == -1) return fail(SocketErrorNotOpen);
    if (::listen(sockfd_, backlog) != 0) {
        syserr_ = errno;
        return fail(SocketErrorListenFailed);
    }
    return true;
}

int Socket::accept() {
    sockaddr_in address{};
    socklen_t length = 0;
    return accept(reinterpret_cast<sockaddr*>(&address), &length);
}

int Socket::accept(sockaddr* addr, socklen_t* addrlen) {
    if (!addr || !addrlen) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    if (sockfd_ == -1) {
        fail(SocketErrorNotOpen);
        return -1;
    }
    const int fd = ::accept4(sockfd_, addr, addrlen, SOCK_CLOEXEC);
    if (fd == -1) {
        syserr_ = errno;
        fail(SocketErrorAcceptFailed);
    }
    return fd;
}

bool Socket::connect(const sockaddr* name, socklen_t namelen, Deadline deadline) {
    if (!name || namelen == 0) return fail(SocketErrorBadArgument);
    if (sockfd_ == -1) return fail(SocketErrorNotOpen);
    if (!blocking_) return connectWithin(name, namelen, stepWait(deadline));
    if (::connect(sockfd_, name, namelen) != 0) {
        syserr_ = errno;
        return fail(SocketErrorConnectFailed);
    }
    return true;
}

// A peer that never answers the connection request would hold the caller as long as the
// system retries (minutes): the descriptor is made non-blocking for the connect only, and
// the wait for its outcome ends at the deadline.
bool Socket::connectWithin(const sockaddr* name, socklen_t namelen, uint32_t milliseconds) {
    const int flags = ::fcntl(sockfd_, F_GETFL);
    if (flags == -1 || ::fcntl(sockfd_, F_SETFL, flags | O_NONBLOCK) == -1) {
        syserr_ = errno;
        return fail(SocketErrorConnectFailed);
    }
    const auto restore = [&] { ::fcntl(sockfd_, F_SETFL, flags); };
    if (::connect(sockfd_, name, namelen) == 0) {
        restore();
        return true;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        syserr_ = errno;
        restore();
        return fail(SocketErrorConnectFailed);
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (true) {
        // Rounded up: a wait cut by a caller's deadline ends at it, never just before.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{sockfd_, POLLOUT, 0};
        const int result =
            left.count() > 0
                ? ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)))
                : 0;
        if (result > 0) break;
        if (result == 0) {
            restore();
            return fail(SocketErrorTimeout);
        }
        if (errno != EINTR) {
            syserr_ = errno;
            restore();
            return fail(SocketErrorConnectFailed);
        }
    }
    int outcome = 0;
    socklen_t length = sizeof outcome;
    if (::getsockopt(sockfd_, SOL_SOCKET, SO_ERROR, &outcome, &length) != 0) outcome = errno;
    restore();
    if (outcome != 0) {
        syserr_ = outcome;
        return fail(SocketErrorConnectFailed);
    }
    return true;
}

void Socket::close() {
    if (sockfd_ == -1) return;
    ::close(sockfd_);
    sockfd_ = -1;
}

// The one timed step of send and recv. In timed mode the call takes only what the
// descriptor has room or bytes for, so that it never blocks (a blocking send of a large
// buffer would wait for a peer that reads nothing); when there is nothing to take it waits
// at most `timeout` for the descriptor and tries again. Trying first bounds the step as a
// wait before it would, without a wait for every buffer of a stream that keeps moving.
template <typename Call>
int Socket::timedStep(const void* buf, int len, bool write, Call call) {
    if (!buf || len <= 0) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    if (sockfd_ == -1) {
        fail(SocketErrorNotOpen);
        return -1;
    }
    // The stretch without progress that `timeout` bounds; the exchange's bound may ask to
    // be looked at sooner, which ends a wait without a code.
    const auto stretchEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_);
    ssize_t moved = -1;
    while (true) {
        if (bound_ && !bound_->allows()) {
            fail(SocketErrorExchangeBoundPassed);
            return -1;
        }
        moved = call(blocking_ ? 0 : MSG_DONTWAIT);
        if (moved == -1 && !blocking_ && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left =
                std::max<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      stretchEnd - std::chrono::steady_clock::now())
                                      .count(),
                                  0);
            if (bound_) {
                const auto look = bound_->waitLimit(std::chrono::milliseconds(left)).count();
                if (look < left) {
                    pollfd entry{sockfd_, static_cast<short>(write ? POLLOUT : POLLIN), 0};
                    ::poll(&entry, 1, static_cast<int>(std::min<int64_t>(look, INT32_MAX)));
                    continue;
                }
            }
            const auto wait = static_cast<uint32_t>(std::min<int64_t>(left, UINT32_MAX));
            if (!(write ? waitWritable(wait) : waitReadable(wait))) return -1;
            continue;
        }
        break;
    }
    if (moved == -1) {
        syserr_ = errno;
        fail(SocketErrorIOFailed);
    }
    if (moved > 0 && !write && bound_) bound_->received(static_cast<uint64_t>(moved));
    return static_cast<int>(moved);
}

int Socket::send(const void* buf, int len) {
    return timedStep(buf, len, true, [&](int flags) {
        return ::send(sockfd_, buf, static_cast<size_t>(len), MSG_NOSIGNAL | flags);
    });
}

int Socket::recv(void* buf, int len) {
    return timedStep(buf, len, false, [&](int flags) {
        return ::recv(sockfd_, buf, static_cast<size_t>(len), flags);
    });
}

bool Socket::select(const timeval* timeout, bool read, bool write) {
    if (!timeout || (!read && !write)) return fail(SocketErrorBadArgument);
    if (sockfd_ == -1) return fail(SocketErrorNotOpen);
    pollfd entry{};
    entry.fd = sockfd_;
    entry.events = static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
    const timespec wait{timeout->tv_sec, static_cast<long>(timeout->tv_usec) * 1000};
    const int result = ::ppoll(&entry, 1, &wait, nullptr);
    if (result > 0) {
        if (entry.revents & POLLNVAL) {
            // What select reports as a bad descriptor: no code, only the reason.
            syserr_ = EBADF;
            return false;
        }
        // An error or hang-up counts as ready: the send or receive that follows reports it.
        if (entry.revents & (entry.events | POLLERR | POLLHUP)) return true;
        return fail(SocketErrorNotReady);
    }
    if (result == 0) return fail(SocketErrorTimeout);
    syserr_ = errno;
    if (errno == EINTR || errno == EAGAIN) return fail(SocketErrorInterrupted);
    return false;
}

bool Socket::waitWritable(uint32_t milliseconds) {
    const timeval wait = timevalOf(milliseconds);
    return select(&wait, false, true);
}

bool Socket::waitReadable(uint32_t milliseconds) {
    const timeval wait = timevalOf(milliseconds);
    return select(&wait, true, false);
}

void Socket::setBlocking(bool blocking, uint32_t timeout) {
    blocking_ = blocking;
    timeout_ = timeout;
}

uint32_t Socket::stepWait(Deadline deadline) const {
    if (!deadline) return timeout_;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    return static_cast<uint32_t>(std::clamp<int64_t>(left.count(), 0, timeout_));
}

int Socket::setOption(int level, int optname, const void* optval, socklen_t optlen) {
    if (sockfd_ == -1) {
        fail(SocketErrorNotOpen);
        return -1;
    }
    if (!optval || optlen == 0) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    return ::setsockopt(sockfd_, level, optname, optval, optlen);
}

int Socket::getOption(int level, int optname, void* optval, socklen_t* optlen) {
    if (sockfd_ == -1) {
        fail(SocketErrorNotOpen);
        return -1;
    }
    if (!optval || !optlen || *optlen == 0) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    return ::getsockopt(sockfd_, level, optname, optval, optlen);
}

}  // namespace gantrel
