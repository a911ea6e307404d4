#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent/Task.h"

namespace gantrel {

class TcpLocal;
class Tcp;
class Https;

// Base of the bookmark tasks: a loopback listener's accept loop, and the relay of each
// accepted local connection, unchanged, through a TLS connection to the appliance that a
// tunnel request opens. A subclass decides only what that request says.
//
// The task must be owned by a std::shared_ptr: each relay's worker holds it until it ends.
class BookmarkTask : public Task, public std::enable_shared_from_this<BookmarkTask> {
  public:
    // The bytes one relay moves in one step of one direction: four whole TLS records, so
    // that a stream costs few system calls per record.
    static constexpr int kRelayBufferSize = 65536;
    // The loopback listeners' host, first port and the number of ports tried.
    static constexpr std::string_view kListenHost = "127.0.0.1";
    static constexpr uint16_t kFirstListenPort = 8877;
    static constexpr uint16_t kListenPortRange = 100;

    using Task::Task;

    // The tunnel request sent first on the appliance connection of a relay whose local
    // connection came from the listener; none in the base (then nothing is relayed).
    virtual std::optional<std::string> tunnelNotifyString(
        const std::shared_ptr<TcpLocal>& listener);
    // The accept loop on the calling worker; returns when it ends, after setting
    // nativeAppActionStop. The caller clears that flag once, on the request worker, before
    // it starts the task's loops (a task may run several, one per listener, sharing the
    // relay count and the flags), and sets each listener's isAcceptOnce. The first loop to
    // end ends the others: none accepts once the flag is set. Only connections whose peer
    // belongs to the agent's own user are relayed.
    void nativeAppConnectionHandler(const std::shared_ptr<TcpLocal>& listener);
    // The request worker's wait for the end of the tunnel: until a loop has ended and no
    // relay of the task is active, so that a session still relayed keeps its request (and
    // with it the agent) alive. Once it returns, no connection is relayed any more.
    void waitForTunnelEnd() const;
    // Relays one accepted local connection (the descriptor is taken over) until either
    // side ends, then closes both.
    void nativeAppMessageExchangeHandlerWithSocket(int sock,
                                                   const std::shared_ptr<TcpLocal>& localProxy);
    // The computer's host name, or "macOS Gantrel" when it cannot be read.
    static std::string computerName();

    std::optional<std::string> gantrelCode() const;
    void setGantrelCode(std::optional<std::string> code);
    std::optional<std::string> bookmarkType() const;
    void setBookmarkType(std::optional<std::string> type);
    std::optional<std::string> bookmarkID() const;
    void setBookmarkID(std::optional<std::string> id);

    int64_t nativeAppMessageExchangeHandlerCount() const { return handlerCount_.load(); }
    void setNativeAppMessageExchangeHandlerCount(int64_t count) { handlerCount_.store(count); }
    bool nativeAppActionStop() const { return actionStop_.load(); }
    void setNativeAppActionStop(bool stop) { actionStop_.store(stop); }
    bool nativeAppActionTryStop() const { return actionTryStop_.load(); }
    // Arming the idle stop starts the idle end's time.
    void setNativeAppActionTryStop(bool tryStop);

  protected:
    // Whether a text may stand in a header line of a tunnel request (no CR, LF or NUL).
    static bool isHeaderValueSafe(const std::string& value);
    // Whether a tunnel request may name this target: a host without blanks or control
    // characters and a port of 1 to 65535 in digits. Logs why when it may not.
    static bool isTunnelTarget(const std::optional<std::string>& host,
                               const std::optional<std::string>& port);
    // The session identifier as a tunnel request's "Proxy-Authorization" carries it: the
    // decoded "swap" value, or none (with a log line) when it cannot be decoded or would
    // break the request's lines.
    std::optional<std::string> tunnelAuthorization() const;

  private:
    // The count and the try-stop flag change together, under relayLock_; no relay starts
    // once the stop flag is set (false then).
    bool relayStarted();
    void relayEnded();
    // Sets the stop flag under relayLock_, so that no relay starts after it.
    void tunnelStopped();
    // The stop flag is set and no relay is active.
    bool tunnelEnded() const;
    // When the idle stop was armed (the task's last relay ended); none while it is not.
    std::optional<std::chrono::steady_clock::time_point> idleSince() const;
    // Moves bytes both ways until a side ends or fails.
    void pump(Tcp& local, Https& appliance);

    mutable std::mutex textLock_;
    std::optional<std::string> gantrelCode_;
    std::optional<std::string> bookmarkType_;
    std::optional<std::string> bookmarkID_;

    mutable std::mutex relayLock_;
    std::atomic<int64_t> handlerCount_ = 0;
    std::atomic<bool> actionStop_ = false;
    std::atomic<bool> actionTryStop_ = false;
    // How many connections the task's loops have handed to relays: the limit on the wait
    // for a first connection holds only while it is 0.
    std::atomic<uint64_t> relaysStarted_ = 0;
    std::chrono::steady_clock::time_point idleSince_{};  // under relayLock_
};

}  // namespace gantrel
