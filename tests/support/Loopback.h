#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/TestSupport.h"

namespace gantrel::test {

// A plain listening socket on 127.0.0.1 with a port of the system's choice.
class LoopbackListener {
  public:
    explicit LoopbackListener(int backlog = 16) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = loopback(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(fd_, backlog);
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackListener() { ::close(fd_); }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    int port() const { return port_; }
    std::string portText() const { return std::to_string(port_); }
    // The next connection's descriptor (the caller closes it).
    int accept() const { return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(port));
        return address;
    }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// What a client program does: a plain TCP connection to a port on 127.0.0.1.
class LoopbackClient {
  public:
    explicit LoopbackClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const sockaddr_in address = LoopbackListener::loopback(port);
        connected_ =
            ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    ~LoopbackClient() { close(); }
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void shutdownSending() { ::shutdown(fd_, SHUT_WR); }
    // All of data; false when the connection takes less.
    bool send(const std::string& data) {
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Up to count bytes, fewer when the stream ends or nothing comes for the time given.
    std::string receive(size_t count,
                        std::chrono::milliseconds quiet = std::chrono::milliseconds(10000)) {
        std::string data;
        std::vector<char> buffer(65536);
        while (data.size() < count) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(quiet.count())) != 1) break;
            const ssize_t n =
                ::recv(fd_, buffer.data(), std::min(buffer.size(), count - data.size()), 0);
            if (n <= 0) break;
            data.append(buffer.data(), static_cast<size_t>(n));
        }
        return data;
    }
    // True when the stream ends (after whatever is still unread) within the time.
    bool endsWithin(std::chrono::milliseconds time) {
        std::vector<char> buffer(65536);
        const auto until = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < until) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 50) != 1) continue;
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n <= 0) return true;
        }
        return false;
    }

  private:
    int fd_;
    bool connected_ = false;
};

}  // namespace gantrel::test
