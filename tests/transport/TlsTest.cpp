#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <thread>

#include "tests/support/FakeAppliance.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/Tls.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using test::elapsedSince;
using test::FakeAppliance;
using test::LogCapture;

std::string colonFingerprint(const std::string& hex) {
    std::string text;
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (i) text += ':';
        text += static_cast<char>(std::toupper(hex[i]));
        text += static_cast<char>(std::toupper(hex[i + 1]));
    }
    return text;
}

// A request line and an empty header block, enough for the fake appliance.
bool sendGet(Tls& tls, const std::string& path) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n";
    return tls.sendAll(request.data(), static_cast<int>(request.size())) ==
           static_cast<int>(request.size());
}

TEST(TlsTest, TrustsAVerifiedOrPinnedCertificateOnly) {
    FakeAppliance appliance;
    FakeAppliance otherNames({.names = {"other.test"}});
    struct Case {
        const char* what;
        const FakeAppliance& server;
        bool trustCA;
        std::optional<std::pair<std::string, std::string>> pin;  // host, fingerprint
        bool trusted;
        bool unnamed = false;  // no server name to check the certificate against
    };
    const std::string print = appliance.fingerprint();
    const Case cases[] = {
        {"chain and address verify", appliance, true, std::nullopt, true},
        {"unknown CA", appliance, false, std::nullopt, false},
        {"unknown CA, pinned (colon form)", appliance, false,
         std::pair{std::string("127.0.0.1"), colonFingerprint(print)}, true},
        {"pinned for another host", appliance, false, std::pair{std::string("192.0.2.1"), print},
         false},
        {"pinned another certificate", appliance, false,
         std::pair{std::string("127.0.0.1"), std::string(64, 'a')}, false},
        {"names do not match", otherNames, true, std::nullopt, false},
        {"names do not match, pinned", otherNames, true,
         std::pair{std::string("127.0.0.1"), otherNames.fingerprint()}, true},
        {"chain verifies, no name to check", otherNames, true, std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tls tls;
        if (c.trustCA) tls.addTrustedCAFile(c.server.caFile());
        if (c.pin) tls.addTrustedCertificatePin(c.pin->first, c.pin->second);
        ASSERT_TRUE(tls.connect(std::string("127.0.0.1"), c.server.portText()));
        if (c.unnamed) tls.endpoint()->setHostname(std::nullopt);
        LogCapture log;
        const bool started = tls.startTLS();
        log.restore();
        EXPECT_EQ(started, c.trusted);
        if (c.trusted) {
            EXPECT_NE(tls.ssl(), nullptr);
            EXPECT_EQ(tls.error(), 0);
            EXPECT_FALSE(tls.rejectedCertificateFingerprint());
            continue;
        }
        EXPECT_EQ(tls.error(), SocketErrorTlsCertificateUntrusted);
        EXPECT_EQ(tls.rejectedCertificateFingerprint(), c.server.fingerprint());
        EXPECT_TRUE(tls.rejectedCertificateReason());
        EXPECT_EQ(tls.ssl(), nullptr);
        EXPECT_NE(tls.sockfd(), -1);  // the caller closes it
        EXPECT_TRUE(log.contains(c.server.fingerprint())) << log.text();
    }
    // Nothing went out before the certificate was judged.
    EXPECT_TRUE(appliance.requests().empty());
}

TEST(TlsTest, ASecondStartReplacesTheSession) {
    FakeAppliance appliance;
    Tls tls;
    tls.addTrustedCAFile(appliance.caFile());
    ASSERT_TRUE(tls.connect(std::string("127.0.0.1"), appliance.portText()));
    ASSERT_TRUE(tls.startTLS());
    // The first session is released (a leak otherwise); the server takes no second
    // handshake inside the first session.
    EXPECT_FALSE(tls.startTLS());
    EXPECT_EQ(tls.error(), 43);
    EXPECT_EQ(tls.ssl(), nullptr);
}

TEST(TlsTest, PlainServerFailsTheHandshakeWith43) {
    FakeAppliance plain({.tls = false});
    Tls tls;
    tls.setSslerr(-7);
    EXPECT_FALSE(tls.startTLS());
    EXPECT_EQ(tls.error(), 27);
    EXPECT_EQ(tls.sslerr(), -7);

    ASSERT_TRUE(tls.connect(std::string("127.0.0.1"), plain.portText()));
    EXPECT_FALSE(tls.startTLS());
    EXPECT_EQ(tls.error(), 43);
    EXPECT_TRUE(tls.sslerr() == SSL_ERROR_SSL || tls.sslerr() == SSL_ERROR_SYSCALL) << tls.sslerr();
    EXPECT_EQ(tls.ssl(), nullptr);
    EXPECT_NE(tls.sockfd(), -1);
    EXPECT_FALSE(tls.rejectedCertificateFingerprint());
    tls.close();
    tls.close();
    EXPECT_EQ(tls.sockfd(), -1);
}

class TlsSessionTest : public ::testing::Test {
  protected:
    void connect(Tls& tls) {
        tls.addTrustedCAFile(appliance_.caFile());
        ASSERT_TRUE(tls.connect(std::string("127.0.0.1"), appliance_.portText()));
        ASSERT_TRUE(tls.startTLS());
    }
    FakeAppliance appliance_;
};

TEST_F(TlsSessionTest, PendingBytesAreReadWithoutWaiting) {
    // One record of 13 bytes, then silence.
    appliance_.route("GET", "/pending", {{"raw", "0123456789abc"}, {"stallAfter", 13}});
    Tls tls;
    connect(tls);
    ASSERT_TRUE(sendGet(tls, "/pending"));
    // A wait far longer than the bound below, so that a wait cannot pass for none.
    tls.setBlocking(false, 120000);
    char buffer[10];
    ASSERT_EQ(tls.recv(buffer, 10), 10);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tls.recv(buffer, 10), 3);  // capped at what is held, no wait
    EXPECT_LT(elapsedSince(start), 30000ms);
    EXPECT_EQ(std::string(buffer, 3), "abc");

    // Nothing held and nothing arriving: the timed loop gives up with its line.
    tls.setTimeout(1200);
    LogCapture log;
    EXPECT_EQ(tls.recvAll(buffer, 10), -1);
    EXPECT_EQ(tls.error(), 23);
    EXPECT_EQ(log.count("Tls||recvAll func wait timeout (1 secs)"), 1u) << log.text();
    EXPECT_EQ(appliance_.requests().at(0)["sni"], "127.0.0.1");
}

// A server that answers nothing and reads nothing more after the request. Whatever the
// session takes in on its own (a TLS 1.3 server sends its session tickets after the
// handshake) and whatever the socket buffers hold, each timed loop ends after its wait.
TEST_F(TlsSessionTest, TimedLoopsGiveUpOnAStalledServer) {
    appliance_.route("GET", "/silent", {{"raw", ""}, {"stallAfter", 0}});
    Tls tls;
    connect(tls);
    ASSERT_TRUE(sendGet(tls, "/silent"));
    std::this_thread::sleep_for(100ms);  // whatever the server sends on its own is here
    tls.setBlocking(false, 1000);
    test::HangGuard guard(tls.sockfd(), 20s);
    LogCapture log;
    char buffer[10];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tls.recvAll(buffer, sizeof buffer), -1);
    EXPECT_GE(elapsedSince(start), 900ms);
    EXPECT_EQ(tls.error(), 23);
    EXPECT_EQ(log.count("Tls||recvAll func wait timeout (1 secs)"), 1u) << log.text();

    const std::string block(64 << 20, 'x');
    tls.setError(0);
    EXPECT_EQ(tls.sendAll(block.data(), static_cast<int>(block.size())), -1);
    EXPECT_FALSE(guard.stop()) << "a step blocked";
    EXPECT_EQ(tls.error(), 23);
    EXPECT_EQ(log.count("Tls||sendAll func wait timeout (1 secs)"), 1u) << log.text();
}

TEST_F(TlsSessionTest, CloseAlertEndsTheStream) {
    appliance_.route("GET", "/bye", {{"raw", "x"}});  // then the close alert
    Tls tls;
    connect(tls);
    ASSERT_TRUE(sendGet(tls, "/bye"));
    char buffer[10];
    ASSERT_EQ(tls.recv(buffer, 10), 1);
    EXPECT_EQ(tls.recv(buffer, 10), 0);
    EXPECT_EQ(tls.sslerr(), SSL_ERROR_ZERO_RETURN);
    EXPECT_EQ(tls.error(), 47);

    Tls second;
    connect(second);
    ASSERT_TRUE(sendGet(second, "/bye"));
    LogCapture log;
    EXPECT_EQ(second.recvAll(buffer, 10), -1);
    EXPECT_FALSE(log.contains("timeout"));
    second.close();
    second.close();
}

TEST_F(TlsSessionTest, LoopArgumentsAndBrokenConnection) {
    appliance_.route("GET", "/drop", {{"raw", ""}, {"closeMode", "abort"}});
    Tls tls;
    ASSERT_TRUE(tls.connect(std::string("127.0.0.1"), appliance_.portText()));
    tls.setError(9);
    EXPECT_EQ(tls.sendAll("x", 0), -1);  // without a session: the TCP loop, no code
    EXPECT_EQ(tls.error(), 9);
    tls.addTrustedCAFile(appliance_.caFile());
    ASSERT_TRUE(tls.startTLS());
    EXPECT_EQ(tls.sendAll("x", 0), -1);
    EXPECT_EQ(tls.error(), 1);

    // The peer drops the connection: writing on fails with 46, and the process lives.
    ASSERT_TRUE(sendGet(tls, "/drop"));
    const std::string block(16384, 'z');
    int result = 0;
    for (int i = 0; i < 200 && result >= 0; ++i) {
        result = tls.sendAll(block.data(), static_cast<int>(block.size()));
        if (result >= 0) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(result, -1);
    EXPECT_EQ(tls.error(), 46);
}

}  // namespace
}  // namespace gantrel
