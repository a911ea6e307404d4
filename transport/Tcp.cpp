/*
 * Resolves the endpoint's host and port, makes a stream descriptor of the resolved family and
 * connects it, logging when the wait runs out. sendAll and recvAll hand single sends and receives
 * to moveAll, which repeats interrupted waits and stops at any other failure.
 */
#include "transport/Tcp.h"

#include "log/AgentLog.h"

namespace gantrel {

Tcp::Tcp() : endpoint_(std::make_shared<EndPoint>()) {}

Tcp::Tcp(int sock) : Socket(sock) {}

bool Tcp::connect(const std::optional<std::string>& host, const std::optional<std::string>& port,
                  Deadline deadline) {
    if (!endpoint_ || !endpoint_->setAddress(host, port)) return false;
    if (!create(endpoint_->addr()->sa_family, SOCK_STREAM)) return false;
    // Only a timeout set by this connect writes the line; a code left from an earlier step never
    // does.
    const uint64_t mark = errorMark();
    if (Socket::connect(endpoint_->addr(), endpoint_->addrLen(), deadline)) return true;
    if (errorSetSince(mark) && error() == SocketErrorTimeout) logWaitTimeout("Tcp||connect");
    return false;
}

void Tcp::logWaitTimeout(const char* name) const {
    // Milliseconds truncated to whole seconds: 3000 logs 3, 2500 logs 2.
    AgentLog("%s func wait timeout (%d secs)", name, static_cast<int>(timeout() / 1000));
}

int Tcp::sendAll(const void* buf, int len) {
    // A null or empty buffer answers -1 without setting a code.
    if (!buf || len < 1) return -1;
    const char* bytes = static_cast<const char*>(buf);
    return moveAll(len, SocketErrorInterrupted, "Tcp||sendAll",
                   [&](int done) { return Socket::send(bytes + done, len - done); });
}

int Tcp::recvAll(void* buf, int len) {
    if (!buf || len < 1) return -1;
    char* bytes = static_cast<char*>(buf);
    return moveAll(len, SocketErrorInterrupted, "Tcp||recvAll",
                   [&](int done) { return recv(bytes + done, len - done); });
}

}  // namespace gantrel
