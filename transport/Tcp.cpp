#include "transport/Tcp.h"

#include "agent/AgentLog.h"

namespace gantrel {

Tcp::Tcp() : endpoint_(std::make_shared<EndPoint>()) {}

Tcp::Tcp(int sock) : Socket(sock) {}

bool Tcp::connect(const std::optional<std::string>& host, const std::optional<std::string>& port) {
    if (!endpoint_ || !endpoint_->setAddress(host, port)) return false;
    if (!create(endpoint_->addr()->sa_family, SOCK_STREAM)) return false;
    return Socket::connect(endpoint_->addr(), endpoint_->addrLen());
}

int Tcp::sendAll(const void* buf, int len) {
    if (!buf || len < 1) return -1;
    const char* bytes = static_cast<const char*>(buf);
    int sent = 0;
    while (sent < len) {
        const uint64_t mark = errorMark();
        const int n = Socket::send(bytes + sent, len - sent);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (!errorSetSince(mark)) return -1;
        if (error() == SocketErrorInterrupted) continue;
        if (error() == SocketErrorTimeout)
            AgentLog("Tcp||sendAll func wait timeout (%d secs)",
                     static_cast<int>(timeout() / 1000));
        return -1;
    }
    return sent;
}

int Tcp::recvAll(void* buf, int len) {
    if (!buf || len < 1) return -1;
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
        if (error() == SocketErrorInterrupted) continue;
        if (error() == SocketErrorTimeout)
            AgentLog("Tcp||recvAll func wait timeout (%d secs)",
                     static_cast<int>(timeout() / 1000));
        return -1;
    }
    return received;
}

}  // namespace gantrel
