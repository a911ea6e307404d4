#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>

#include "transport/ExchangeBound.h"
#include "transport/SocketError.h"

namespace gantrel {

// One stream socket descriptor and the system calls on it. Nothing throws or logs: each
// operation answers a flag, a descriptor or a count and leaves the reason of a failure in
// `error` (SocketError) and, where a system call failed, errno in `syserr`.
//
// The descriptor stays in the system's blocking mode. In timed mode (`blocking` false)
// every send and receive first waits at most `timeout` ms for the descriptor, and so does
// connecting; accepting waits as long as the system does. Waits use poll, so any descriptor
// number works.
class Socket {
  public:
    using Clock = std::chrono::steady_clock;
    // The end of a whole operation of several steps; absent: each step has its own wait.
    using Deadline = std::optional<Clock::time_point>;

    Socket();
    // Takes ownership of an open descriptor.
    explicit Socket(int sock);
    virtual ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;

    // Makes the descriptor (close-on-exec, so launched programs never inherit it).
    bool create(int domain, int type);
    bool bind(const sockaddr* name, socklen_t namelen);
    bool listen(int backlog);
    // Waits as long as the system does; the peer's address is not kept.
    int accept();
    int accept(sockaddr* addr, socklen_t* addrlen);
    // In timed mode the wait for the peer's answer ends after `timeout`, or at the deadline
    // when that comes sooner (SocketErrorTimeout); otherwise it waits as long as the system
    // does.
    bool connect(const sockaddr* name, socklen_t namelen, Deadline deadline = std::nullopt);
    virtual void close();
    // One send or receive; a partial count is returned as such. recv answers 0 when the
    // peer ended the stream (no code set). In timed mode the call after the wait takes what
    // the descriptor has room or bytes for, so it never blocks beyond the wait.
    virtual int send(const void* buf, int len);
    virtual int recv(void* buf, int len);
    // The wait: true when the descriptor is ready in one of the asked directions.
    virtual bool select(const timeval* timeout, bool read, bool write);
    bool waitWritable(uint32_t milliseconds);
    bool waitReadable(uint32_t milliseconds);
    void setBlocking(bool blocking, uint32_t timeout);
    // The wait of a step that starts now: `timeout`, or what is left before the deadline
    // when that is sooner (0 once it has passed).
    uint32_t stepWait(Deadline deadline) const;
    // Bounds the exchange under way as a whole (absent: only the wait before each step).
    // Once the bound has passed, every send and receive fails with
    // SocketErrorExchangeBoundPassed; in timed mode no wait runs past the bound's next look.
    void setExchangeBound(std::optional<ExchangeBound> bound) { bound_ = std::move(bound); }
    const std::optional<ExchangeBound>& exchangeBound() const { return bound_; }
    // Results of setsockopt/getsockopt; -1 on failure.
    int setOption(int level, int optname, const void* optval, socklen_t optlen);
    int getOption(int level, int optname, void* optval, socklen_t* optlen);

    bool blocking() const { return blocking_; }
    void setBlocking(bool blocking) { blocking_ = blocking; }
    int sockfd() const { return sockfd_; }
    void setSockfd(int sockfd) { sockfd_ = sockfd; }
    uint32_t timeout() const { return timeout_; }
    void setTimeout(uint32_t timeout) { timeout_ = timeout; }
    int error() const { return error_; }
    void setError(int error);
    int syserr() const { return syserr_; }
    void setSyserr(int syserr) { syserr_ = syserr; }

  protected:
    // Every code set raises this count, so a loop can tell whether the step it repeats set
    // a code of its own (the end of a stream sets none and must not make it spin).
    uint64_t errorMark() const { return errorCount_; }
    bool errorSetSince(uint64_t mark) const { return errorCount_ != mark; }
    bool fail(int code) {
        setError(code);
        return false;
    }
    // The exchange's bound, for the steps of a subclass; null without one.
    ExchangeBound* boundOfExchange() { return bound_ ? &*bound_ : nullptr; }

  private:
    bool connectWithin(const sockaddr* name, socklen_t namelen, uint32_t milliseconds);
    template <typename Call>
    int timedStep(const void* buf, int len, bool write, Call call);

    bool blocking_ = true;
    int sockfd_ = -1;
    uint32_t timeout_ = 3000;
    std::optional<ExchangeBound> bound_;
    // Atomic: a WebSocket's reader waits on the connection while a sender may fail on it.
    std::atomic<int> error_ = 0;
    std::atomic<int> syserr_ = 0;
    std::atomic<uint64_t> errorCount_ = 0;
};

// Ignores SIGPIPE for the process (once, and only while it has its default action), so that
// a write to a closed peer costs that write its error code, never the process.
void ignoreBrokenPipeSignal();

}  // namespace gantrel
