#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bookmarks/BookmarkTask.h"
#include "platform/Timing.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/HttpProxy.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"
#include "tests/support/ProxyRecord.h"
#include "tests/support/SavedWaits.h"
#include "transport/TcpLocal.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using platform::timing::Wait;
using std::string;
using test::eventually;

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

string randomBytes(size_t count, unsigned seed) {
    std::mt19937_64 generator(seed);
    string data(count, '\0');
    for (size_t i = 0; i < count; i += 8) {
        const uint64_t value = generator();
        std::memcpy(data.data() + i, &value, std::min<size_t>(8, count - i));
    }
    return data;
}

// A TCP link between the agent and the appliance that, while told to, holds back the last
// byte of each piece the appliance sends for a while: the agent then holds part of a TLS
// record and must wait for the rest.
class SlowLink {
  public:
    explicit SlowLink(int appliancePort) : appliancePort_(appliancePort) {
        thread_ = std::thread([this] { serve(); });
    }
    ~SlowLink() {
        stop_ = true;
        thread_.join();
    }
    int port() const { return listener_.port(); }
    void holdLastByte(std::chrono::milliseconds hold) { holdMs_ = static_cast<int>(hold.count()); }

  private:
    void serve() {
        pollfd waiting{listener_.fd(), POLLIN, 0};
        while (!stop_ && ::poll(&waiting, 1, 50) != 1) {
        }
        if (stop_) return;
        const int agent = listener_.accept();
        const int appliance = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = test::LoopbackListener::loopback(appliancePort_);
        if (agent >= 0 && ::connect(appliance, reinterpret_cast<const sockaddr*>(&address),
                                    sizeof address) == 0) {
            std::vector<char> buffer(65536);
            while (!stop_) {
                pollfd entries[2] = {{agent, POLLIN, 0}, {appliance, POLLIN, 0}};
                if (::poll(entries, 2, 50) < 1) continue;
                const bool fromAgent = entries[0].revents != 0;
                const int from = fromAgent ? agent : appliance;
                const int to = fromAgent ? appliance : agent;
                const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                const int hold = fromAgent ? 0 : holdMs_.load();
                const size_t first = static_cast<size_t>(n) - (hold > 0 ? 1 : 0);
                ::send(to, buffer.data(), first, MSG_NOSIGNAL);
                if (hold > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(hold));
                    ::send(to, buffer.data() + first, 1, MSG_NOSIGNAL);
                }
            }
        }
        if (agent >= 0) ::close(agent);
        ::close(appliance);
    }

    int appliancePort_;
    test::LoopbackListener listener_;
    std::atomic<bool> stop_ = false;
    std::atomic<int> holdMs_ = 0;
    std::thread thread_;
};

// The processor time this process has used.
std::chrono::microseconds processorTime() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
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

    test::SavedWaits waits_;  // first made, last gone
    test::FakeAppliance appliance_;
    std::shared_ptr<TestTunnelTask> task_ = std::make_shared<TestTunnelTask>();
    std::shared_ptr<TcpLocal> listener_ = TcpLocal::tcpLocal();
    std::thread loop_;
};

// Sends the payload from a thread of its own while the echo is read back, so that
// neither side waits for the other to finish.
string echoThrough(test::LoopbackClient& client, const string& payload) {
    std::thread writer([&] { EXPECT_TRUE(client.send(payload)); });
    string echoed = client.receive(kEstablished.size() + payload.size());
    writer.join();
    return echoed;
}

TEST_F(BookmarkTunnel, RelaysALargePayloadByteForByteBothWaysAfterTheTunnelRequest) {
    test::LogCapture log;
    start();
    test::LoopbackClient client(listenerPort());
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

TEST_F(BookmarkTunnel, RelaysThroughARealProxyToTheAppliance) {
    test::HttpProxy proxy({.username = "alice", .password = "secret"});
    task_->setProxyInfo(test::proxyRecord(proxy.host(), proxy.portText(), "alice", "secret"));
    start();
    test::LoopbackClient client(listenerPort());
    const string payload = randomBytes(1 << 20, 2);
    const string echoed = echoThrough(client, payload);
    ASSERT_EQ(echoed.size(), kEstablished.size() + payload.size()) << proxy.log();
    EXPECT_TRUE(echoed.compare(kEstablished.size(), payload.size(), payload) == 0);
    EXPECT_EQ(proxy.connectTargets(), std::vector<string>{"127.0.0.1:" + appliance_.portText()});
    const auto seen = appliance_.waitForRequests(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "CONNECT");
    EXPECT_EQ(seen[0]["path"], "10.1.2.3:3389");
    client.close();
    EXPECT_TRUE(loopEnds());
}

// Many clients at once, each with a payload of its own, and the count of active relays
// seen from outside while they run.
TEST_F(BookmarkTunnel, RelaysManyParallelConnectionsEachByteForByte) {
    start();
    constexpr int kClients = 12;
    std::vector<std::unique_ptr<test::LoopbackClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<test::LoopbackClient>(listenerPort()));
        ASSERT_TRUE(clients.back()->connected());
    }
    EXPECT_TRUE(
        eventually([&] { return task_->nativeAppMessageExchangeHandlerCount() == kClients; }));
    EXPECT_FALSE(task_->nativeAppActionTryStop());
    std::vector<std::thread> workers;
    std::atomic<int> exact = 0;
    for (int i = 0; i < kClients; ++i) {
        workers.emplace_back([&, i] {
            const string payload = randomBytes(512 << 10, 100 + i);
            const string echoed = echoThrough(*clients[i], payload);
            if (echoed == kEstablished + payload) ++exact;
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(exact.load(), kClients);
    // The idle stop is armed only once the last of them has ended.
    for (int i = 0; i + 1 < kClients; ++i) clients[i]->close();
    EXPECT_TRUE(eventually([&] { return task_->nativeAppMessageExchangeHandlerCount() == 1; }));
    std::this_thread::sleep_for(400ms);  // longer than the idle end
    EXPECT_FALSE(task_->nativeAppActionTryStop());
    EXPECT_FALSE(task_->nativeAppActionStop());
    clients.back()->close();
    EXPECT_TRUE(relaysEnd());
    EXPECT_TRUE(loopEnds());
    EXPECT_TRUE(task_->nativeAppActionTryStop());
}

// The loop ends an idle time after the last relay ended, not before; a connection during
// the countdown starts it again.
TEST_F(BookmarkTunnel, EndsAnIdleTimeAfterTheLastRelayAndRestartsOnANewConnection) {
    // The second client comes a quarter into the countdown; the three quarters left are
    // for it to get there on a busy machine.
    platform::timing::set(Wait::BookmarkIdleEnd, 2000ms);
    start();
    {
        test::LoopbackClient first(listenerPort());
        EXPECT_EQ(first.receive(kEstablished.size()), kEstablished);
    }
    ASSERT_TRUE(relaysEnd());
    std::this_thread::sleep_for(500ms);
    {
        test::LoopbackClient second(listenerPort());
        EXPECT_EQ(second.receive(kEstablished.size()), kEstablished);
    }
    ASSERT_TRUE(relaysEnd());
    const auto idleFrom = std::chrono::steady_clock::now();
    EXPECT_TRUE(loopEnds());
    const auto idle = std::chrono::steady_clock::now() - idleFrom;
    // The countdown started again: without that, it would have ended within 1500 ms of
    // the first relay's end, at most 1000 ms after the second's.
    EXPECT_GE(idle, 1500ms);
    EXPECT_LT(idle, 15s);
}

TEST_F(BookmarkTunnel, GivesUpOnAFirstConnectionThatNeverComes) {
    platform::timing::set(Wait::BookmarkFirstConnection, 200ms);
    test::LogCapture log;
    start();
    EXPECT_TRUE(loopEnds(5s));
    EXPECT_EQ(task_->nativeAppMessageExchangeHandlerCount(), 0);
    log.restore();
    EXPECT_TRUE(log.contains("No connection came to the bookmark tunnel"));
}

// Part of a record from the appliance, the rest delayed: the relay waits for the rest
// instead of trying again and again, and the bytes then reach the client whole.
TEST_F(BookmarkTunnel, APartOfARecordIsAwaitedWithoutSpinning) {
    SlowLink link(std::stoi(appliance_.portText()));
    task_->setPort(std::to_string(link.port()));
    start();
    test::LoopbackClient client(listenerPort());
    ASSERT_EQ(client.receive(kEstablished.size()), kEstablished);
    link.holdLastByte(800ms);
    const auto before = processorTime();
    ASSERT_TRUE(client.send("ping"));
    EXPECT_EQ(client.receive(4), "ping");
    // Waiting costs next to nothing; trying again without a pause costs the whole time.
    EXPECT_LT(processorTime() - before, 300ms);
    link.holdLastByte(0ms);
    client.close();
    EXPECT_TRUE(relaysEnd());
    EXPECT_TRUE(loopEnds());
}

// Either peer ending half-way ends the relay: the other side sees its connection end.
TEST_F(BookmarkTunnel, APeerThatClosesHalfWayEndsTheRelay) {
    start();
    {
        task_->target = "close-after-1000:3389";
        test::LoopbackClient client(listenerPort());
        const string payload = randomBytes(1000, 3);
        ASSERT_TRUE(client.send(payload));
        EXPECT_EQ(client.receive(kEstablished.size() + 1000, 5s), kEstablished + payload);
        EXPECT_TRUE(client.endsWithin(5s));
        EXPECT_TRUE(relaysEnd());
    }
    {
        task_->target = "10.1.2.3:3389";
        test::LoopbackClient client(listenerPort());
        EXPECT_EQ(client.receive(kEstablished.size()), kEstablished);
        ASSERT_TRUE(client.send(randomBytes(100 << 10, 4)));
        client.close();  // without reading the echo
        EXPECT_TRUE(relaysEnd());
    }
    EXPECT_TRUE(loopEnds());
}

// The appliance cannot be reached: the client's connection ends at once, the loop goes on;
// under accept-once that was the one connection, and a later one is refused.
TEST_F(BookmarkTunnel, UnreachableApplianceClosesTheClientAndAcceptOnceRefusesLaterOnes) {
    test::LogCapture log;
    task_->setPort(std::to_string(test::freeLoopbackPort()));
    start(true);
    test::LoopbackClient first(listenerPort());
    EXPECT_TRUE(first.endsWithin(5s));
    EXPECT_TRUE(relaysEnd());
    test::LoopbackClient second(listenerPort());
    EXPECT_TRUE(second.endsWithin(5s));
    EXPECT_TRUE(loopEnds());
    log.restore();
    EXPECT_EQ(log.count("Connect Remote Server failed."), 1u);
    EXPECT_EQ(log.count("RDP Bookmark tunnel only accepts connection request once."), 1u);
}

// A tunnel request that is not one sound request head (a bare line break, a NUL, an
// empty line before its end that would smuggle a request after it) is never sent: the
// appliance sees no request and the client's connection ends.
TEST_F(BookmarkTunnel, ATunnelRequestThatWouldBreakItsLinesIsNotSent) {
    test::LogCapture log;
    start();
    for (const string& target : {string("10.1.2.3:3389\nX: y"), string("10.1.2.3\0:3389", 14),
                                 string("10.1.2.3:3389\r\n\r\nGET / HTTP/1.0")}) {
        task_->target = target;
        test::LoopbackClient client(listenerPort());
        EXPECT_TRUE(client.endsWithin(5s));
        EXPECT_TRUE(relaysEnd());
    }
    EXPECT_TRUE(loopEnds());
    EXPECT_TRUE(appliance_.requests().empty());
    log.restore();
    EXPECT_EQ(log.count("Notify SSL Tunnel Open failed."), 3u);
}

// Two listeners of one task (one loop each), the client using only the first: the session
// outlives the first-connection limit and is never cut by the unused listener's loop; the
// tunnel ends only once the relay has ended and the idle time has run out, and the
// request's wait lasts as long.
TEST_F(BookmarkTunnel, ASessionOnOneOfTwoListenersOutlivesTheFirstConnectionLimit) {
    platform::timing::set(Wait::BookmarkFirstConnection, 200ms);
    platform::timing::set(Wait::TunnelEndPoll, 10ms);
    auto unused = TcpLocal::tcpLocal();
    ASSERT_TRUE(
        listener_->startListen("127.0.0.1", static_cast<uint16_t>(test::freeLoopbackPort()), 100));
    ASSERT_TRUE(
        unused->startListen("127.0.0.1", static_cast<uint16_t>(test::freeLoopbackPort()), 100));
    // Armed once, before either loop starts.
    task_->setNativeAppActionStop(false);
    loop_ = std::thread(
        [task = task_, listener = listener_] { task->nativeAppConnectionHandler(listener); });
    test::LoopbackClient client(listenerPort());
    ASSERT_EQ(client.receive(kEstablished.size()), kEstablished);
    std::thread second(
        [task = task_, listener = unused] { task->nativeAppConnectionHandler(listener); });
    std::atomic<bool> waited = false;
    std::thread request([&] {
        task_->waitForTunnelEnd();
        waited = true;
    });

    std::this_thread::sleep_for(800ms);  // four times the first-connection limit
    EXPECT_FALSE(task_->nativeAppActionStop());
    EXPECT_FALSE(waited.load());
    const string payload = randomBytes(64 << 10, 5);
    ASSERT_TRUE(client.send(payload));
    EXPECT_EQ(client.receive(payload.size()), payload);

    client.close();
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(relaysEnd());
    EXPECT_TRUE(eventually([&] { return waited.load(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - closed, 250ms);  // the idle end, 300 ms
    request.join();
    second.join();
    EXPECT_TRUE(loopEnds());
    platform::timing::set(Wait::TunnelEndPoll, 500ms);
}

// Another user's program reaches the loopback listener too: its connection is closed at
// once, before anything reaches the appliance, and does not use up an accept-once tunnel;
// the user's own connection that follows is served.
TEST_F(BookmarkTunnel, AnotherUsersConnectionIsClosedAndTheUsersOwnIsServed) {
    if (!test::ForeignClient::canActAsAnotherUser()) GTEST_SKIP() << "needs root";
    test::LogCapture log;
    start(true);
    {
        test::ForeignClient nobody(listenerPort());
        ASSERT_TRUE(nobody.connected());
        EXPECT_EQ(nobody.outcome(20s), test::ForeignClient::Outcome::Ended);
    }
    test::LoopbackClient own(listenerPort());
    EXPECT_EQ(own.receive(kEstablished.size()), kEstablished);
    own.close();
    EXPECT_TRUE(relaysEnd());
    EXPECT_TRUE(loopEnds());
    EXPECT_EQ(appliance_.requests().size(), 1u) << appliance_.output();
    log.restore();
    EXPECT_EQ(log.count("A connection to the bookmark tunnel from another user (uid 65534) is "
                        "closed."),
              1u);
    EXPECT_EQ(log.count("only accepts connection request once"), 0u);
}

// Another user connecting more often than the listener waits (every 100 ms, waits of
// 200 ms) is refused each time, and moves neither limit: the tunnel ends by its deadline,
// counted from its start when no client came, or from the end of its last relay.
class BookmarkTunnelUnderRefusals : public BookmarkTunnel,
                                    public ::testing::WithParamInterface<bool> {};

TEST_P(BookmarkTunnelUnderRefusals, EndsByItsDeadlineWhileAnotherUserKeepsConnecting) {
    if (!test::ForeignClient::canActAsAnotherUser()) GTEST_SKIP() << "needs root";
    const bool relayFirst = GetParam();
    constexpr auto kLimit = 1000ms;
    platform::timing::set(Wait::BookmarkListenerWait, 200ms);
    platform::timing::set(relayFirst ? Wait::BookmarkIdleEnd : Wait::BookmarkFirstConnection,
                          kLimit);
    test::LogCapture log;
    start();
    auto from = std::chrono::steady_clock::now();
    if (relayFirst) {
        {
            test::LoopbackClient own(listenerPort());
            EXPECT_EQ(own.receive(kEstablished.size()), kEstablished);
        }
        ASSERT_TRUE(relaysEnd());
        from = std::chrono::steady_clock::now();
    }
    // 30 s of connections: a deadline the refusals moved would pass only after them, far
    // beyond the margin below that a busy machine may need.
    test::ForeignFlood nobody(listenerPort(), 300, 100ms);
    ASSERT_TRUE(loopEnds(25s));
    const auto took = std::chrono::steady_clock::now() - from;
    EXPECT_GE(took, kLimit - 50ms);
    EXPECT_LT(took, kLimit + 10s);
    log.restore();
    EXPECT_GE(log.count("from another user (uid 65534)"), 1u);
}

INSTANTIATE_TEST_SUITE_P(, BookmarkTunnelUnderRefusals, ::testing::Bool(), [](const auto& info) {
    return info.param ? "AfterTheLastRelay" : "BeforeAnyConnection";
});

// A flood of refused connections gives a few lines, not one each: the first with its uid,
// then at most one a period (50 ms here) with the number refused since, and the rest when
// the tunnel ends; the numbers add up to every connection refused.
TEST_F(BookmarkTunnel, AFloodOfRefusedConnectionsGivesAFewLinesThatCountThem) {
    if (!test::ForeignClient::canActAsAnotherUser()) GTEST_SKIP() << "needs root";
    constexpr auto kPeriod = 50ms;
    platform::timing::set(Wait::BookmarkRefusalLines, kPeriod);
    test::LogCapture log;
    start();
    const auto from = std::chrono::steady_clock::now();
    int64_t refused = -1;
    {
        test::ForeignFlood nobody(listenerPort(), 5000, 0ms);
        refused = nobody.closedWithin(20s);
    }
    ASSERT_GT(refused, 0);
    // The tunnel is still open: its end brings the last count.
    EXPECT_FALSE(task_->nativeAppActionStop());
    {
        test::LoopbackClient own(listenerPort());
        EXPECT_EQ(own.receive(kEstablished.size()), kEstablished);
    }
    ASSERT_TRUE(relaysEnd());
    ASSERT_TRUE(loopEnds());
    const auto took = std::chrono::steady_clock::now() - from;
    log.restore();

    EXPECT_EQ(log.count("A connection to the bookmark tunnel from another user (uid 65534) is "
                        "closed."),
              1u);
    const std::regex countLine(
        "The bookmark tunnel refused ([0-9]+) more connections \\(([0-9]+) in all\\)\\.");
    const string text = log.text();
    int64_t counted = 1;  // the first, logged as it stands
    int64_t lastTotal = 0;
    size_t lines = 0;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), countLine);
         it != std::sregex_iterator(); ++it, ++lines) {
        counted += std::stoll((*it)[1]);
        lastTotal = std::stoll((*it)[2]);
        EXPECT_EQ(lastTotal, counted);
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(took / kPeriod) + 1);
    EXPECT_EQ(counted, refused);
    EXPECT_EQ(lastTotal, refused);
}

// Two listeners of one task: the first loop to end ends the tunnel, and once the request's
// wait has ended a client of the other listener is never relayed.
TEST_F(BookmarkTunnel, NoConnectionIsRelayedOnceTheRequestsWaitHasEnded) {
    platform::timing::set(Wait::TunnelEndPoll, 10ms);
    auto other = TcpLocal::tcpLocal();
    ASSERT_TRUE(
        listener_->startListen("127.0.0.1", static_cast<uint16_t>(test::freeLoopbackPort()), 100));
    ASSERT_TRUE(
        other->startListen("127.0.0.1", static_cast<uint16_t>(test::freeLoopbackPort()), 100));
    task_->setNativeAppActionStop(false);
    loop_ = std::thread(
        [task = task_, listener = listener_] { task->nativeAppConnectionHandler(listener); });
    std::thread second(
        [task = task_, listener = other] { task->nativeAppConnectionHandler(listener); });
    std::atomic<bool> waited = false;
    std::thread request([&] {
        task_->waitForTunnelEnd();
        waited = true;
    });
    // The first listener fails: its loop ends, and the request stops waiting.
    ::shutdown(listener_->sockfd(), SHUT_RDWR);
    ASSERT_TRUE(eventually([&] { return waited.load(); }));
    request.join();
    {
        test::LoopbackClient late(std::stoi(*other->endpoint()->port()));
        EXPECT_EQ(late.receive(kEstablished.size(), 500ms), "");
    }
    second.join();
    loop_.join();
    EXPECT_EQ(task_->nativeAppMessageExchangeHandlerCount(), 0);
    EXPECT_TRUE(appliance_.requests().empty()) << appliance_.output();
}

}  // namespace
}  // namespace gantrel
