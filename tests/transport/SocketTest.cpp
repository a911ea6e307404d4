/*
 * Tests Socket, the wrapper over one descriptor that records a failed call's outcome as an error()
 * code and the system errno as syserr(). Each call checks its arguments and descriptor before
 * reaching the system. A successful call leaves the previous code in place, so callers reset it
 * with setError. The tests cover defaults, argument checks, create and close, refused and broken
 * connections, SIGPIPE handling, and the timed waits behind non-blocking receives, including
 * descriptors above 1023 and a wait interrupted by a signal.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <thread>

#include "tests/transport/TransportTestSupport.h"
#include "transport/Socket.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using test::elapsedSince;
using test::LoopbackListener;

// Both the default constructor and the one wrapping a descriptor start out blocking, with a 3000
// time-out and no codes.
TEST(SocketTest, NewObjectHoldsTheDefaults) {
    Socket fresh;
    EXPECT_EQ(fresh.sockfd(), -1);
    EXPECT_TRUE(fresh.blocking());
    EXPECT_EQ(fresh.timeout(), 3000u);
    EXPECT_EQ(fresh.error(), 0);
    EXPECT_EQ(fresh.syserr(), 0);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    ::close(pair[1]);
    // The wrapped end only has to be a valid descriptor; its peer is already closed.
    Socket wrapped(pair[0]);
    EXPECT_EQ(wrapped.sockfd(), pair[0]);
    EXPECT_TRUE(wrapped.blocking());
    EXPECT_EQ(wrapped.timeout(), 3000u);
}

// Each operation's checks, in the order the operation makes them.
TEST(SocketTest, OperationsFailWithTheirCodes) {
    // Any well-formed address will do, since every case fails in a check before a connection is
    // made.
    const sockaddr_in address = LoopbackListener::loopback(1);
    const auto* name = reinterpret_cast<const sockaddr*>(&address);
    char buffer[4] = {};
    socklen_t length = sizeof address;
    sockaddr_in peer{};
    const timeval wait{0, 0};
    int value = 1;
    struct Case {
        const char* what;
        // When open is false, the case meets the descriptor check unless an argument check comes
        // first.
        bool open;  // with a descriptor
        std::function<bool(Socket&)> call;
        int code;
    };
    // Cases without a descriptor that still expect 1 show the argument check coming before the
    // descriptor check: bind, send and recv test their pointer or length first. The not-listening
    // and not-connected cases need a real descriptor to get past the earlier checks.
    const Case cases[] = {
        {"bind without descriptor", false, [&](Socket& s) { return s.bind(name, length); }, 27},
        {"bind null address", false, [&](Socket& s) { return s.bind(nullptr, length); }, 1},
        {"bind length 0", true, [&](Socket& s) { return s.bind(name, 0); }, 1},
        {"listen without descriptor", false, [](Socket& s) { return s.listen(5); }, 27},
        {"listen backlog 0", true, [](Socket& s) { return s.listen(0); }, 1},
        {"accept without descriptor", false,
         [&](Socket& s) { return s.accept(reinterpret_cast<sockaddr*>(&peer), &length) >= 0; }, 27},
        {"accept null length", true,
         [&](Socket& s) { return s.accept(reinterpret_cast<sockaddr*>(&peer), nullptr) >= 0; }, 1},
        {"accept not listening", true, [](Socket& s) { return s.accept() >= 0; }, 30},
        {"connect without descriptor", false, [&](Socket& s) { return s.connect(name, length); },
         27},
        {"connect null address", true, [&](Socket& s) { return s.connect(nullptr, length); }, 1},
        {"send without descriptor", false, [&](Socket& s) { return s.send(buffer, 1) >= 0; }, 27},
        {"send null buffer", false, [](Socket& s) { return s.send(nullptr, 1) >= 0; }, 1},
        {"send length 0", false, [&](Socket& s) { return s.send(buffer, 0) >= 0; }, 1},
        {"send not connected", true, [&](Socket& s) { return s.send(buffer, 1) >= 0; }, 32},
        {"recv without descriptor", false, [&](Socket& s) { return s.recv(buffer, 1) >= 0; }, 27},
        {"recv negative length", false, [&](Socket& s) { return s.recv(buffer, -1) >= 0; }, 1},
        {"recv null buffer", true, [](Socket& s) { return s.recv(nullptr, 4) >= 0; }, 1},
        {"select without descriptor", false,
         [&](Socket& s) { return s.select(&wait, true, false); }, 27},
        {"select without time-out", true, [](Socket& s) { return s.select(nullptr, true, false); },
         1},
        {"select without direction", true, [&](Socket& s) { return s.select(&wait, false, false); },
         1},
        {"setOption without descriptor", false,
         [&](Socket& s) {
             // setOption and getOption return an int, 0 on success, unlike the boolean calls, so
             // the lambda compares with 0.
             return s.setOption(SOL_SOCKET, SO_KEEPALIVE, &value, sizeof value) == 0;
         },
         27},
        {"setOption null value", true,
         [](Socket& s) { return s.setOption(SOL_SOCKET, SO_KEEPALIVE, nullptr, 4) == 0; }, 1},
        {"getOption without descriptor", false,
         [&](Socket& s) { return s.getOption(SOL_SOCKET, SO_KEEPALIVE, &value, &length) == 0; },
         27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Socket socket;
        if (c.open) {
            ASSERT_TRUE(socket.create(AF_INET, SOCK_STREAM));
        }
        // Reset for each case because accept and getOption may write into length, and a later case
        // reads it.
        length = sizeof address;
        // Every Socket here is new, so the code seen can only come from this call.
        EXPECT_FALSE(c.call(socket));
        EXPECT_EQ(socket.error(), c.code);
    }
}

TEST(SocketTest, CreateTwiceKeepsTheFirstDescriptorAndCloseIsIdempotent) {
    Socket socket;
    ASSERT_TRUE(socket.create(AF_INET, SOCK_STREAM));
    const int first = socket.sockfd();
    EXPECT_NE(::fcntl(first, F_GETFD) & FD_CLOEXEC, 0);  // never inherited by launched programs
    EXPECT_FALSE(socket.create(AF_INET, SOCK_STREAM));
    // The second create fails with code 26 and keeps the first descriptor.
    EXPECT_EQ(socket.error(), 26);
    EXPECT_EQ(socket.sockfd(), first);
    socket.close();
    EXPECT_EQ(socket.sockfd(), -1);
    // A second close on a closed socket does nothing.
    socket.close();
    EXPECT_EQ(socket.error(), 26);  // close sets no code

    Socket fresh;
    fresh.close();
    // Closing a socket that was never opened sets no code either.
    EXPECT_EQ(fresh.error(), 0);
    // An invalid family reaches the system call: code 21, with errno kept in syserr.
    EXPECT_FALSE(fresh.create(-1, SOCK_STREAM));
    EXPECT_EQ(fresh.error(), 21);
    EXPECT_EQ(fresh.syserr(), EAFNOSUPPORT);
    EXPECT_EQ(fresh.sockfd(), -1);
}

TEST(SocketTest, RefusedConnectKeepsItsCodeThroughLaterSuccess) {
    int refusedPort;
    {
        // The listener's port is taken and then released, so a connect to it is refused as long as
        // nothing else binds it in between.
        LoopbackListener closed;
        refusedPort = closed.port();
    }
    Socket socket;
    ASSERT_TRUE(socket.create(AF_INET, SOCK_STREAM));
    sockaddr_in address = LoopbackListener::loopback(refusedPort);
    EXPECT_FALSE(socket.connect(reinterpret_cast<sockaddr*>(&address), sizeof address));
    // A refused connect gives code 31, with ECONNREFUSED.
    EXPECT_EQ(socket.error(), 31);
    EXPECT_EQ(socket.syserr(), ECONNREFUSED);

    LoopbackListener listener;
    // Neither close nor the next create clears the code.
    socket.close();
    ASSERT_TRUE(socket.create(AF_INET, SOCK_STREAM));
    address = LoopbackListener::loopback(listener.port());
    ASSERT_TRUE(socket.connect(reinterpret_cast<sockaddr*>(&address), sizeof address));
    EXPECT_EQ(socket.send("x", 1), 1);
    // A successful connect and send still leave the stale 31 in error().
    EXPECT_EQ(socket.error(), 31);
}

TEST(SocketTest, PeerEndAndBrokenPipe) {
    LoopbackListener listener;
    Socket socket;
    ASSERT_TRUE(socket.create(AF_INET, SOCK_STREAM));
    sockaddr_in address = LoopbackListener::loopback(listener.port());
    ASSERT_TRUE(socket.connect(reinterpret_cast<sockaddr*>(&address), sizeof address));
    ::close(listener.accept());

    char buffer[16];
    // A marker code, showing that reading the end of the stream leaves the code as it was.
    socket.setError(7);
    EXPECT_EQ(socket.recv(buffer, sizeof buffer), 0);  // the end of the stream sets no code
    EXPECT_EQ(socket.error(), 7);

    // Writing on: the first send may still pass, then the reset peer makes it fail. The
    // process must survive (no SIGPIPE), with code 32.
    int result = 0;
    // Up to 100 sends, 5 ms apart, give the peer's reset time to arrive; the loop stops at the
    // first failure.
    for (int i = 0; i < 100 && result >= 0; ++i) {
        result = socket.send(buffer, sizeof buffer);
        if (result >= 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(socket.error(), 32);
    EXPECT_TRUE(socket.syserr() == EPIPE || socket.syserr() == ECONNRESET) << socket.syserr();

    // The process ignores SIGPIPE, so a write to a broken connection returns an error instead of
    // ending the test.
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);  // for TLS writes, which cannot pass a flag
}

TEST(SocketTest, TimedWaits) {
    int pair[2];
    // A connected Unix pair gives a readable peer without any network.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Socket socket(pair[0]);
    Socket peer(pair[1]);
    char buffer[8];

    socket.setBlocking(false, 0);  // polls once
    auto start = std::chrono::steady_clock::now();
    // Nothing was sent, so the single poll finds no data: -1 with code 23, in well under a second.
    EXPECT_EQ(socket.recv(buffer, sizeof buffer), -1);
    EXPECT_EQ(socket.error(), 23);
    EXPECT_LT(elapsedSince(start), 1000ms);

    socket.setTimeout(150);
    start = std::chrono::steady_clock::now();
    // The time-out is in milliseconds: with 150, the wait lasts at least about 140 ms before
    // failing with 23.
    EXPECT_FALSE(socket.waitReadable(socket.timeout()));
    EXPECT_EQ(socket.error(), 23);
    EXPECT_GE(elapsedSince(start), 140ms);

    // A fresh pair has room in its buffer, so it is writable at once.
    EXPECT_TRUE(socket.waitWritable(150));
    ASSERT_EQ(peer.send("abc", 3), 3);
    EXPECT_EQ(socket.recv(buffer, sizeof buffer), 3);
}

TEST(SocketTest, WaitServesDescriptorsAbove1023) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // Moves the descriptor to 1500 or above, past what an fd_set of 1024 bits can hold, so the
    // wait must serve such descriptors.
    const int high = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high, 1500) << "descriptor limit too low for this test";
    ::close(pair[0]);
    Socket socket(high);
    Socket peer(pair[1]);
    // 50 ms of waiting per receive: the first finds nothing and fails with 23, the second reads
    // the five bytes.
    socket.setBlocking(false, 50);
    char buffer[8];
    EXPECT_EQ(socket.recv(buffer, sizeof buffer), -1);
    EXPECT_EQ(socket.error(), 23);
    ASSERT_EQ(peer.send("hello", 5), 5);
    EXPECT_EQ(socket.recv(buffer, sizeof buffer), 5);
}

TEST(SocketTest, WaitInterruptedBySignalAsksForRepeat) {
    struct sigaction handler {};
    // An empty handler with sa_flags left zero, without SA_RESTART, so the signal interrupts the
    // wait with EINTR instead of ending the process.
    handler.sa_handler = [](int) {};
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    Socket socket(pair[0]);
    Socket peer(pair[1]);
    const pthread_t waiter = ::pthread_self();
    std::atomic<bool> done = false;
    // Signals this thread every 20 ms until the wait is over, so that a signal lands during the
    // wait even if the first one arrives before it starts.
    std::thread interrupter([&] {
        while (!done) {
            ::pthread_kill(waiter, SIGUSR1);
            std::this_thread::sleep_for(20ms);
        }
    });
    // A 10 s wait that the signal ends early; the wait reports the interruption instead of
    // resuming.
    const bool ready = socket.waitReadable(10000);
    done = true;
    interrupter.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_FALSE(ready);
    // Code 24 with EINTR tells the caller to repeat the wait.
    EXPECT_EQ(socket.error(), 24);
    EXPECT_EQ(socket.syserr(), EINTR);
}

}  // namespace
}  // namespace gantrel
