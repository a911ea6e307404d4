/*
 * Tests EndPoint address resolution and the Tcp and TcpLocal classes built on Socket. EndPoint
 * keeps the host and port texts with the first resolved address, Tcp connects to it and moves
 * whole buffers with sendAll and recvAll, and TcpLocal listens on the first free port of a range.
 * Real loopback sockets are used throughout, and the log capture checks the lines written when a
 * timed loop gives up or a port range runs out.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tests/transport/TransportTestSupport.h"
#include "transport/Tcp.h"
#include "transport/TcpLocal.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using test::elapsedSince;
using test::LogCapture;
using test::LoopbackListener;

// addrLen is the size of the first result: 16 bytes for IPv4, 28 for IPv6.
TEST(EndPointTest, ResolvesTheFirstAddress) {
    struct Case {
        const char* host;
        const char* port;
        socklen_t addrLen;
        bool ipv6;
        uint16_t portNumber;
        const char* ipAddress;
    };
    const Case cases[] = {
        {"127.0.0.1", "8877", 16, false, 8877, "127.0.0.1"},
        {"::1", "8877", 28, true, 8877, "::1"},
        {"127.0.0.1", "https", 16, false, 0, "127.0.0.1"},  // a service name has no number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.host) + " " + c.port);
        EndPoint endpoint;
        ASSERT_TRUE(endpoint.setAddress(std::string(c.host), std::string(c.port)));
        EXPECT_EQ(endpoint.addrLen(), c.addrLen);
        EXPECT_EQ(endpoint.isIPv6(), c.ipv6);
        EXPECT_EQ(endpoint.portNumber(), c.portNumber);
        EXPECT_EQ(endpoint.ipAddress(), c.ipAddress);
    }
    // A service name still resolves to its number inside the address, though portNumber stays 0.
    EndPoint https;
    ASSERT_TRUE(https.setAddress(std::string("127.0.0.1"), std::string("https")));
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(https.addr())->sin_port), 443);
}

TEST(EndPointTest, FailedResolutionDropsTheAddressAndKeepsTheTexts) {
    EndPoint endpoint;
    // A missing host fails at once and leaves no address.
    EXPECT_FALSE(endpoint.setAddress(std::nullopt, std::string("1")));
    EXPECT_EQ(endpoint.addrLen(), 0u);
    ASSERT_TRUE(endpoint.setAddress(std::string("127.0.0.1"), std::string("8877")));
    // A failed resolution clears the address and port number but keeps the texts of the last
    // successful call.
    EXPECT_FALSE(endpoint.setAddress(std::string("::1"), std::string("no-such-service")));
    EXPECT_EQ(endpoint.addr(), nullptr);
    EXPECT_EQ(endpoint.addrLen(), 0u);
    EXPECT_EQ(endpoint.portNumber(), 0);
    EXPECT_EQ(endpoint.hostname(), "127.0.0.1");
    EXPECT_EQ(endpoint.port(), "8877");

    Tcp tcp;
    tcp.setError(5);
    // A connect that cannot resolve leaves the code at 5 and opens no descriptor.
    EXPECT_FALSE(tcp.connect(std::string("127.0.0.1"), std::string("no-such-service")));
    EXPECT_EQ(tcp.error(), 5);
    EXPECT_EQ(tcp.sockfd(), -1);
    // Wrapping no descriptor gives an object with no endpoint.
    EXPECT_EQ(Tcp::tcpWithSock(-1)->endpoint(), nullptr);
}

TEST(TcpTest, LoopsMoveExactlyTheBytesOrFail) {
    LoopbackListener listener;
    Tcp tcp;
    ASSERT_TRUE(tcp.connect(std::string("127.0.0.1"), listener.portText()));
    auto peer = Tcp::tcpWithSock(listener.accept());

    // 1 MiB crosses the socket buffers, so both loops run more than one step.
    std::string sent(1 << 20, '\0');
    // Multiplying by 7 gives a pattern that changes byte to byte, so a dropped or misplaced chunk
    // shows in the comparison.
    for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
    std::string received(sent.size(), '\0');
    // The reader runs on its own thread because the sender blocks once the socket buffers fill.
    std::thread reader([&] {
        EXPECT_EQ(peer->recvAll(received.data(), static_cast<int>(received.size())),
                  static_cast<int>(received.size()));
    });
    EXPECT_EQ(tcp.sendAll(sent.data(), static_cast<int>(sent.size())),
              static_cast<int>(sent.size()));
    reader.join();
    EXPECT_EQ(received, sent);

    tcp.setError(9);
    // A zero length and a null buffer each fail with -1 before any I/O.
    EXPECT_EQ(tcp.sendAll(sent.data(), 0), -1);
    EXPECT_EQ(tcp.recvAll(nullptr, 10), -1);
    EXPECT_EQ(tcp.error(), 9);  // bad arguments set no code here

    // 40 of 100 bytes, then the end of the stream: -1 without a time-out line.
    LogCapture log;
    ASSERT_EQ(peer->sendAll(sent.data(), 40), 40);
    peer->close();
    char buffer[100];
    // recvAll keeps the 40 bytes it got in the buffer but reports -1, since the peer closed short
    // of 100.
    EXPECT_EQ(tcp.recvAll(buffer, sizeof buffer), -1);
    EXPECT_EQ(tcp.error(), 9);
    EXPECT_EQ(std::string(buffer, 40), sent.substr(0, 40));
    EXPECT_FALSE(log.contains("timeout"));
}

// A peer that neither sends nor reads: each timed loop gives up after its wait, with its line.
TEST(TcpTest, TimedLoopsGiveUpOnASilentPeer) {
    LoopbackListener listener;
    Tcp tcp;
    ASSERT_TRUE(tcp.connect(std::string("127.0.0.1"), listener.portText()));
    const int peer = listener.accept();
    // 1200 ms of waiting per loop, which the log line shows as 1 whole second.
    tcp.setBlocking(false, 1200);
    test::HangGuard guard(tcp.sockfd(), 20s);
    LogCapture log;
    char buffer[10];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp.recvAll(buffer, sizeof buffer), -1);
    EXPECT_GE(elapsedSince(start), 1100ms);
    EXPECT_EQ(tcp.error(), 23);
    EXPECT_EQ(log.count("Tcp||recvAll func wait timeout (1 secs)"), 1u) << log.text();

    // More than the socket buffers of both ends hold: the send that fills them must not
    // block beyond the wait.
    const std::string block(64 << 20, 'x');
    tcp.setError(0);
    start = std::chrono::steady_clock::now();
    // 64 MiB fills both ends' buffers while the peer never reads, so sendAll returns -1 after its
    // wait instead of blocking.
    EXPECT_EQ(tcp.sendAll(block.data(), static_cast<int>(block.size())), -1);
    EXPECT_FALSE(guard.stop()) << "the send blocked";
    EXPECT_EQ(tcp.error(), 23);
    EXPECT_EQ(log.count("Tcp||sendAll func wait timeout (1 secs)"), 1u) << log.text();
    ::close(peer);
}

// A run of three free ports, held by the test: callers pass fixed ranges, tests must not.
class ListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Up to 50 tries for a free port whose next two ports are free too; candidates above 65000
        // are skipped, so base_ + 2 stays a valid port.
        for (int attempt = 0; attempt < 50 && base_ == 0; ++attempt) {
            const int candidate = test::freeLoopbackPort();
            if (candidate > 65000) continue;
            TcpLocal probe[3];
            bool free = true;
            for (int i = 0; i < 3 && free; ++i)
                free = probe[i].startListen(std::string("127.0.0.1"), candidate + i);
            // Only a run where all three ports bound becomes the base.
            if (free) base_ = static_cast<uint16_t>(candidate);
        }
        ASSERT_NE(base_, 0) << "no three free ports in a row";
    }
    uint16_t base_ = 0;
};

TEST_F(ListenerTest, SkipsTakenPortsAndReportsAFullRange) {
    TcpLocal first;
    TcpLocal second;
    ASSERT_TRUE(first.startListen(std::string("127.0.0.1"), base_));
    ASSERT_TRUE(second.startListen(std::string("127.0.0.1"), static_cast<uint16_t>(base_ + 1)));

    TcpLocal listener;
    // With the first two ports taken and a range of 100, the listener moves on to base_ + 2.
    ASSERT_TRUE(listener.startListen(std::string("127.0.0.1"), base_, 100));
    EXPECT_EQ(listener.endpoint()->port(), std::to_string(base_ + 2));
    EXPECT_EQ(listener.endpoint()->hostname(), "127.0.0.1");
    Tcp client;
    EXPECT_TRUE(client.connect(std::string("127.0.0.1"), std::to_string(base_ + 2)));
    const int accepted = listener.accept();
    EXPECT_GE(accepted, 0);
    Tcp wrapped(accepted);

    LogCapture log;
    TcpLocal full;
    // A range of 2 covers only the two taken ports: code 28 with EADDRINUSE, and one log line
    // naming 2.
    EXPECT_FALSE(full.startListen(std::string("127.0.0.1"), base_, 2));
    EXPECT_EQ(full.error(), 28);
    EXPECT_EQ(full.syserr(), EADDRINUSE);
    // Ranges 0 and 1 both fail on the taken base port, and each logs the line with 1, so a range
    // of 0 is logged as 1.
    for (const uint16_t range : {0, 1}) {
        TcpLocal once;
        EXPECT_FALSE(once.startListen(std::string("127.0.0.1"), base_, range));
    }
    EXPECT_EQ(log.count("Too much listen request to handle, 2"), 1u) << log.text();
    EXPECT_EQ(log.count("Too much listen request to handle, 1"), 2u) << log.text();

    TcpLocal zero;
    zero.setError(0);
    // Port 0 and a missing host are both refused with code 1, before any socket exists.
    EXPECT_FALSE(zero.startListen(std::string("127.0.0.1"), 0, 100));
    EXPECT_EQ(zero.error(), 1);
    EXPECT_EQ(zero.sockfd(), -1);
    EXPECT_FALSE(zero.startListen(std::nullopt, base_, 100));
    EXPECT_EQ(zero.error(), 1);
}

}  // namespace
}  // namespace gantrel
