#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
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

// How a client socket reaches 127.0.0.1: as an IPv4 socket, or as a dual-stack IPv6 socket
// that names the address ::ffff:127.0.0.1 (what many programs' default sockets do).
enum class ClientFamily { V4, V6Mapped };

// The address of a port on 127.0.0.1 as a socket of the family connects to it.
struct LoopbackAddress {
    LoopbackAddress(int port, ClientFamily family) {
        if (family == ClientFamily::V4) {
            const sockaddr_in v4 = LoopbackListener::loopback(port);
            std::memcpy(&storage, &v4, sizeof v4);
            size = sizeof v4;
            domain = AF_INET;
            return;
        }
        sockaddr_in6 v6{};
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &v6.sin6_addr);
        std::memcpy(&storage, &v6, sizeof v6);
        size = sizeof v6;
        domain = AF_INET6;
    }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&storage); }

    sockaddr_storage storage{};
    socklen_t size = 0;
    int domain = AF_INET;
};

// What a client program does: a plain TCP connection to a port on 127.0.0.1.
class LoopbackClient {
  public:
    explicit LoopbackClient(int port, ClientFamily family = ClientFamily::V4) {
        const LoopbackAddress address(port, family);
        fd_ = ::socket(address.domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
        connected_ = ::connect(fd_, address.address(), address.size) == 0;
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
    int fd_ = -1;
    bool connected_ = false;
};

// A client program of another user: a child process that drops to that user (nobody by
// default) before it makes its socket, so that the kernel counts the socket as that
// user's, then connects to a port on 127.0.0.1 and holds the connection until it ends or
// the object goes. Only root can make one (see canActAsAnotherUser).
class ForeignClient {
  public:
    // What the child saw of its connection.
    enum class Outcome { Ended, Data, Open, Failed };

    static bool canActAsAnotherUser() { return ::geteuid() == 0; }

    explicit ForeignClient(int port, uid_t uid = 65534, ClientFamily family = ClientFamily::V4) {
        int report[2] = {-1, -1};
        int hold[2] = {-1, -1};
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
        const LoopbackAddress address(port, family);
        child_ = ::fork();
        if (child_ == 0) {
            // Only system calls from here on: the parent has other threads.
            ::close(report[0]);
            ::close(hold[1]);
            char word = 'F';
            const gid_t gid = static_cast<gid_t>(uid);
            if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
                const int fd = ::socket(address.domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
                if (fd >= 0 && ::connect(fd, address.address(), address.size) == 0) {
                    (void)!::write(report[1], "C", 1);
                    pollfd entries[2] = {{fd, POLLIN, 0}, {hold[0], POLLIN, 0}};
                    word = 'O';
                    if (::poll(entries, 2, 30000) > 0 && entries[0].revents != 0) {
                        char byte = 0;
                        word = ::recv(fd, &byte, 1, 0) > 0 ? 'D' : 'E';
                    }
                }
            }
            (void)!::write(report[1], &word, 1);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        report_ = report[0];
        hold_ = hold[1];
    }
    ~ForeignClient() {
        if (hold_ >= 0) ::close(hold_);
        if (report_ >= 0) ::close(report_);
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    ForeignClient(const ForeignClient&) = delete;
    ForeignClient& operator=(const ForeignClient&) = delete;

    // Whether the child's connection was made (waits for its word, at most 10 s).
    bool connected() { return next(std::chrono::seconds(10)) == 'C'; }
    // What became of the connection within the time: ended by the listener's side with no
    // byte, a byte arrived, or still open.
    Outcome outcome(std::chrono::milliseconds within) {
        switch (next(within)) {
            case 'E':
                return Outcome::Ended;
            case 'D':
                return Outcome::Data;
            case 0:
            case 'O':
                return Outcome::Open;
            default:
                return Outcome::Failed;
        }
    }

  private:
    // The child's next word; 0 when none came in time.
    char next(std::chrono::milliseconds within) {
        if (report_ < 0) return 'F';
        pollfd entry{report_, POLLIN, 0};
        char word = 0;
        if (::poll(&entry, 1, static_cast<int>(within.count())) == 1 &&
            ::read(report_, &word, 1) != 1)
            word = 'F';
        return word;
    }

    pid_t child_ = -1;
    int report_ = -1;
    int hold_ = -1;
};

// Another user's program that connects again and again: a child process that drops to
// that user (nobody by default), then makes up to `count` connections to a port on
// 127.0.0.1, one at a time, each held until the listener's side closes it (at most 2 s)
// and followed by a pause of `interval`. It stops when the object goes. Only root can make
// one (see ForeignClient::canActAsAnotherUser).
class ForeignFlood {
  public:
    ForeignFlood(int port, int count, std::chrono::milliseconds interval, uid_t uid = 65534) {
        int report[2] = {-1, -1};
        int hold[2] = {-1, -1};
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return;
        const LoopbackAddress address(port, ClientFamily::V4);
        const int pause = static_cast<int>(interval.count());
        child_ = ::fork();
        if (child_ == 0) {
            // Only system calls from here on: the parent has other threads.
            ::close(report[0]);
            ::close(hold[1]);
            int64_t closed = -1;
            const gid_t gid = static_cast<gid_t>(uid);
            if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0) {
                closed = 0;
                for (int made = 0; made < count; ++made) {
                    const int fd = ::socket(address.domain, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    if (fd >= 0 && ::connect(fd, address.address(), address.size) == 0) {
                        pollfd entry{fd, POLLIN, 0};
                        char byte = 0;
                        if (::poll(&entry, 1, 2000) == 1 && ::recv(fd, &byte, 1, 0) == 0) ++closed;
                    }
                    if (fd >= 0) ::close(fd);
                    pollfd parent{hold[0], POLLIN, 0};
                    if (pause > 0 && ::poll(&parent, 1, pause) != 0) break;
                }
            }
            (void)!::write(report[1], &closed, sizeof closed);
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(hold[0]);
        report_ = report[0];
        hold_ = hold[1];
    }
    ~ForeignFlood() {
        if (hold_ >= 0) ::close(hold_);
        if (report_ >= 0) ::close(report_);
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            ::waitpid(child_, nullptr, 0);
        }
    }
    ForeignFlood(const ForeignFlood&) = delete;
    ForeignFlood& operator=(const ForeignFlood&) = delete;

    // How many of its connections the listener's side closed, once the child has made them
    // all; -1 when it has not within the time, or could not act as the user.
    int64_t closedWithin(std::chrono::milliseconds within) {
        if (report_ < 0) return -1;
        pollfd entry{report_, POLLIN, 0};
        int64_t closed = -1;
        if (::poll(&entry, 1, static_cast<int>(within.count())) != 1 ||
            ::read(report_, &closed, sizeof closed) != static_cast<ssize_t>(sizeof closed))
            return -1;
        return closed;
    }

  private:
    pid_t child_ = -1;
    int report_ = -1;
    int hold_ = -1;
};

}  // namespace gantrel::test
