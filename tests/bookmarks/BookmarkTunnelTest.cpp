#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bookmarks/BookmarkTask.h"
#include "platform/Timing.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/HttpProxy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ProxyRecord.h"
#include "transport/TcpLocal.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using platform::timing::Wait;
using std::string;

const string kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";
const string kSession = "c2Vzc2lvbi1zZWNyZXQ=-not-in-the-log";

// A bookmark task whose tunnel request names a target chosen by the test (the fake
// appliance's tunnel end reads faults from the target's host name).
class TestTunnelTask : public BookmarkTask {
  public:
    std::optional<string> tunnelNotifyString(const std::shared_ptr<TcpLocal>&) override {
        return request(target, kSession);
    }
    static string request(const string& target, const string& session) {
        return "CONNECT " + target + " HTTP/1.0\r\nProxy-Authorization: " + session +
               "\r\nX-SSLVPN-PROTOCOL: 2.0\r\nX-SSLVPN-SERVICE: RDP5-ACTIVEX\r\n"
               "User-Agent: Test Client\r\n\r\n";
    }
    string target = "10.1.2.3:3389";
};

// What the outside client does: a plain TCP connection to the listener.
class LocalClient {
  public:
    explicit LocalClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~LocalClient() { close(); }
    bool connected() const { return connected_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void shutdownSending() { ::shutdown(fd_, SHUT_WR); }
    bool sendAll(const string& data) {
        for (size_t done = 0; done < data.size();) {
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<size_t>(n);
        }
        return true;
    }
    // Up to count bytes, fewer when the stream ends or nothing comes for the time given.
    string receive(size_t count, std::chrono::milliseconds quiet = 10s) {
        string data;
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

string randomBytes(size_t count, unsigned seed) {
    std::mt19937_64 generator(seed);
    string data(count, '\0');
    for (size_t i = 0; i < count; i += 8) {
        const uint64_t value = generator();
        std::memcpy(data.data() + i, &value, std::min<size_t>(8, count - i));
    }
    return data;
}

template <typename Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// One tunnel: a task aimed at the fake appliance, its listener and its accept loop, with
// the waits shrunk (listener 20 ms, idle end 300 ms, tunnel pause 50 ms).
class BookmarkTunnel : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::timing::set(Wait::BookmarkListenerWait, 20ms);
        platform::timing::set(Wait::BookmarkIdleEnd, 300ms);
        platform::timing::set(Wait::BookmarkFirstConnection, 20s);
        platform::timing::setMicros(Wait::RelayPumpWait, 20000us);
        platform::timing::set(Wait::TunnelOpenPause, 50ms);
        test::keepApplianceSettings("127.0.0.1", true, appliance_.fingerprint());
        task_->setServer("127.0.0.1");
        task_->setPort(appliance_.portText());
    }
    void TearDown() override {
        if (loop_.joinable()) {
            // A test that failed early: end the loop through its idle path.
            EXPECT_TRUE(eventually([&] { return task_->nativeAppActionStop(); }, 30s));
            loop_.join();
        }
        platform::timing::set(Wait::BookmarkListenerWait, 2000ms);
        platform::timing::set(Wait::BookmarkIdleEnd, 60000ms);
        platform::timing::set(Wait::BookmarkFirstConnection, 600000ms);
        platform::timing::setMicros(Wait::RelayPumpWait, 2000200us);
        platform::timing::set(Wait::TunnelOpenPause, 5000ms);
    }

    void start(bool acceptOnce = false) {
        ASSERT_TRUE(listener_->startListen("127.0.0.1",
                                           static_cast<uint16_t>(test::freeLoopbackPort()), 100));
        listener_->setIsAcceptOnce(acceptOnce);
        task_->setNativeAppActionStop(false);
        loop_ = std::thread(
            [task = task_, listener = listener_] { task->nativeAppConnectionHandler(listener); });
    }
    int listenerPort() const { return std::stoi(*listener_->endpoint()->port()); }
    bool loopEnds(std::chrono::milliseconds limit = 10s) {
        if (!eventually([&] { return task_->nativeAppActionStop(); }, limit)) return false;
        loop_.join();
        return true;
    }
    bool relaysEnd() {
        return eventually([&] { return task_->nativeAppMessageExchangeHandlerCount() == 0; });
    }

    test::FakeAppliance appliance_;
    std::shared_ptr<TestTunnelTask> task_ = std::make_shared<TestTunnelTask>();
    std::shared_ptr<TcpLocal> listener_ = TcpLocal::tcpLocal();
    std::thread loop_;
};

// Sends the payload from a thread of its own while the echo is read back, so that
// neither side waits for the other to finish.
string echoThrough(LocalClient& client, const string& payload) {
    std::thread writer([&] { EXPECT_TRUE(client.sendAll(payload)); });
    string echoed = client.receive(kEstablished.size() + payload.size());
    writer.join();
    return echoed;
}

TEST_F(BookmarkTunnel, RelaysALargePayloadByteForByteBothWaysAfterTheTunnelRequest) {
    test::LogCapture log;
    start();
    LocalClient client(listenerPort());
    ASSERT_TRUE(client.connected());
    const string payload = randomBytes(16 << 20, 1);
    const string echoed = echoThrough(client, payload);
    ASSERT_EQ(echoed.size(), kEstablished.size() + payload.size()) << appliance_.output();
    // The appliance's answer to the tunnel request reaches the client unchanged, first.
    EXPECT_EQ(echoed.substr(0, kEstablished.size()), kEstablished);
    EXPECT_TRUE(echoed.compare(kEstablished.size(), payload.size(), payload) == 0);

    const auto seen = appliance_.waitForRequests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["head"], TestTunnelTask::request("10.1.2.3:3389", kSession));

    client.close();
    EXPECT_TRUE(relaysEnd());
    EXPECT_TRUE(loopEnds());
    log.restore();
    EXPECT_FALSE(log.contains(kSession));
}

}  // namespace
}  // namespace gantrel
