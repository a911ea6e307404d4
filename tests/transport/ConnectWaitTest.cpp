// A peer that takes the connection and then says nothing must not hold a connect longer
// than the connection's own wait: not the TCP connect, not a proxy's CONNECT, not the TLS
// handshake.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "platform/Timing.h"
#include "tests/support/ProxyRecord.h"
#include "tests/support/SavedWaits.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/Https.h"
#include "transport/Wss.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using test::elapsedSince;
using test::LogCapture;
using test::LoopbackClient;
using test::LoopbackListener;
using timing = platform::timing::Wait;

// Takes every connection and holds it silent; as a proxy it first answers the CONNECT
// request (with `reply`), so that the silence falls into the TLS handshake through the
// tunnel.
// drop() shuts every connection, which also ends a connect that would otherwise hang.
class SilentPeer {
  public:
    explicit SilentPeer(std::string reply = "") : reply_(std::move(reply)) {
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentPeer() {
        stop_ = true;
        thread_.join();
        for (const int fd : taken_) ::close(fd);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    std::string portText() const { return listener_.portText(); }
    void drop() {
        const std::scoped_lock guard(lock_);
        for (const int fd : taken_) ::shutdown(fd, SHUT_RDWR);
    }

  private:
    void serve() {
        while (!stop_) {
            if (!readable(listener_.fd())) continue;
            const int fd = listener_.accept();
            if (fd < 0) continue;
            {
                const std::scoped_lock guard(lock_);
                taken_.push_back(fd);
            }
            if (!reply_.empty() && readHead(fd))
                (void)::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
    }
    static bool readable(int fd) {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, 50) == 1;
    }
    bool readHead(int fd) {
        std::string head;
        while (!stop_ && head.find("\r\n\r\n") == std::string::npos) {
            char byte = 0;
            if (!readable(fd)) continue;
            if (::recv(fd, &byte, 1, 0) != 1) return false;
            head.push_back(byte);
        }
        return !stop_;
    }

    const std::string reply_;
    LoopbackListener listener_;
    std::atomic<bool> stop_ = false;
    std::mutex lock_;
    std::vector<int> taken_;
    std::thread thread_;
};

// A listener whose queue is full: the system drops every further connection request
// unanswered, as an unreachable host would.
class FullListener {
  public:
    FullListener() : filler_(listener_.port()) {}
    std::string portText() const { return listener_.portText(); }

  private:
    LoopbackListener listener_{0};
    LoopbackClient filler_;
};

class ConnectWaitTest : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::timing::set(timing::HttpsExchange, 300ms);
        platform::timing::set(timing::WssExchange, 300ms);
    }

    test::SavedWaits waits_;
};

TEST_F(ConnectWaitTest, SilentPeersEndTheConnectWithinItsOwnWait) {
    SilentPeer silent;
    SilentPeer tunnel("HTTP/1.1 200 Connection established\r\n\r\n");
    // Whatever its headers say, a success for CONNECT has no body: the tunnel starts.
    SilentPeer tunnelWithBodyHeaders(
        "HTTP/1.1 200 Connection established\r\nContent-Type: text/html\r\n"
        "Content-Length: 5\r\n\r\n");
    FullListener full;
    struct Case {
        const char* what;
        std::string port;                  // the appliance's
        std::shared_ptr<ProxyInfo> proxy;  // none: direct
        bool wss;
        const char* line;
    };
    const Case cases[] = {
        {"TCP taken, no TLS answer", silent.portText(), nullptr, false,
         "Tls||startTLS func wait timeout (0 secs)"},
        {"connection request never answered", full.portText(), nullptr, false,
         "Tcp||connect func wait timeout (0 secs)"},
        {"proxy never answers the CONNECT", "443",
         test::proxyRecord("127.0.0.1", silent.portText()), false,
         "Tcp||recvAll func wait timeout (0 secs)"},
        {"tunnel opened, no TLS answer through it", "443",
         test::proxyRecord("127.0.0.1", tunnel.portText()), false,
         "Tls||startTLS func wait timeout (0 secs)"},
        {"tunnel opened with body headers, no TLS answer through it", "443",
         test::proxyRecord("127.0.0.1", tunnelWithBodyHeaders.portText()), false,
         "Tls||startTLS func wait timeout (0 secs)"},
        {"WebSocket, no TLS answer", silent.portText(), nullptr, true,
         "Tls||startTLS func wait timeout (0 secs)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Before the connect was bounded these waited for ever: dropping the peers' ends
        // turns such a hang into a failure.
        std::atomic<bool> done = false;
        std::thread guard([&] {
            const auto start = std::chrono::steady_clock::now();
            while (!done && elapsedSince(start) < 30s) std::this_thread::sleep_for(10ms);
            if (!done) {
                silent.drop();
                tunnel.drop();
                tunnelWithBodyHeaders.drop();
            }
        });
        LogCapture log;
        std::shared_ptr<Https> connection;
        bool connected = false;
        if (c.wss) {
            auto wss = Wss::wss();
            connection = wss;
            connected = wss->open(std::string("127.0.0.1"), c.port, std::string("/wsproxy"),
                                  c.proxy, std::nullopt, nullptr, nullptr);
        } else {
            connection = Https::https();
            connected = connection->connect(std::string("127.0.0.1"), c.port, c.proxy);
        }
        done = true;
        guard.join();
        log.restore();
        EXPECT_FALSE(connected);
        EXPECT_EQ(connection->error(), SocketErrorTimeout);
        EXPECT_EQ(connection->sockfd(), -1);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_EQ(log.count("func wait timeout"), 1u) << log.text();
        EXPECT_EQ(log.count("Https||Connect failed, (err-23), (sslerr-"), 1u) << log.text();
    }
}

}  // namespace
}  // namespace gantrel
