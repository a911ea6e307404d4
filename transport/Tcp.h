#pragma once

#include <memory>
#include <optional>
#include <string>

#include "transport/EndPoint.h"
#include "transport/Socket.h"

namespace gantrel {

// A stream connection made by host name and port, with loops that move exactly the
// given number of bytes.
class Tcp : public Socket {
  public:
    // A new connection object with an empty endpoint.
    Tcp();
    // Wraps an accepted descriptor; it has no endpoint of its own.
    explicit Tcp(int sock);

    static std::shared_ptr<Tcp> tcp() { return std::make_shared<Tcp>(); }
    static std::shared_ptr<Tcp> tcpWithSock(int sock) { return std::make_shared<Tcp>(sock); }

    using Socket::connect;
    // Resolves and connects to the first address (no code set when resolving fails). In
    // timed mode a peer that does not answer within `timeout` (or by the deadline, when
    // that comes sooner) fails it with SocketErrorTimeout and the line
    // "Tcp||connect func wait timeout".
    bool connect(const std::optional<std::string>& host, const std::optional<std::string>& port,
                 Deadline deadline = std::nullopt);
    // Send or receive exactly len bytes; the length, or -1. A wait that runs out writes a log
    // line; an interrupted wait is repeated; the end of the stream is a failure.
    virtual int sendAll(const void* buf, int len);
    virtual int recvAll(void* buf, int len);

    const std::shared_ptr<EndPoint>& endpoint() const { return endpoint_; }
    void setEndpoint(std::shared_ptr<EndPoint> endpoint) { endpoint_ = std::move(endpoint); }

  protected:
    // The loop of sendAll and recvAll: repeats `step` (one send or receive of the rest,
    // from the offset it is given) until len bytes have moved. An interrupted wait and
    // `retryCode` repeat the step; a wait that runs out writes the line "<name> func wait
    // timeout"; any other failure, or a step that moves nothing and sets no code (the end
    // of the stream), ends the loop. A template, so that the step is called directly:
    // these loops carry every byte of a relay.
    template <typename Step>
    int moveAll(int len, int retryCode, const char* name, Step&& step) {
        int moved = 0;
        while (moved < len) {
            const uint64_t mark = errorMark();
            const int n = step(moved);
            if (n > 0) {
                moved += n;
                continue;
            }
            if (!errorSetSince(mark)) return -1;
            if (error() == SocketErrorInterrupted || error() == retryCode) continue;
            if (error() == SocketErrorTimeout) logWaitTimeout(name);
            return -1;
        }
        return moved;
    }

  private:
    void logWaitTimeout(const char* name) const;

    std::shared_ptr<EndPoint> endpoint_;
};

}  // namespace gantrel
