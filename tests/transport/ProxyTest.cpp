/*
 * Checks that Https::connect reaches a TLS appliance through an HTTP proxy by a CONNECT tunnel. A
 * fake appliance serves TLS and records each request with the server name it was given. HttpProxy
 * helpers, or a plain-text recorder, play the proxy, and proxyRecord builds the proxy settings
 * passed to connect. The tests compare connect's boolean result, error(), the captured log and the
 * exact CONNECT head sent, and check that a disabled record bypasses the proxy.
 */
#include <gtest/gtest.h>

#include "tests/support/FakeAppliance.h"
#include "tests/support/HttpProxy.h"
#include "tests/support/ProxyRecord.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/Https.h"

namespace gantrel {
namespace {

using test::FakeAppliance;
using test::HttpProxy;
using test::LogCapture;
using test::proxyRecord;

// The appliance host is "localhost" and the proxy "127.0.0.1", so that the two names
// differ: the TLS server name and the certificate check must name the appliance.
TEST(ProxyTest, TunnelsThroughARealProxy) {
    // One route serves every tunnelled case; the check after the loop counts the requests it saw
    // across all of them.
    FakeAppliance appliance;
    appliance.route("GET", "/", {{"body", "through"}});
    HttpProxy open;
    // Three proxies with different rules: one asks for nothing, one for a user name and password,
    // and one allows CONNECT only to port 443, so a tunnel to the appliance's own port is refused.
    HttpProxy guarded({.username = "alice", .password = "s3cret"});
    HttpProxy strict({.connectPorts = {443}});
    struct Case {
        const char* what;
        const HttpProxy& proxy;
        std::optional<std::string> username;
        std::optional<std::string> password;
        int error;  // 0: connected
    };
    // Only two cases connect, which is why exactly two requests reach the appliance at the end.
    const Case cases[] = {
        {"no authentication asked", open, std::nullopt, std::nullopt, 0},
        {"right credentials", guarded, "alice", "s3cret", 0},
        {"no credentials", guarded, std::nullopt, std::nullopt, 101},
        {"user name only", guarded, "alice", std::nullopt, 101},
        // tinyproxy answers wrong credentials with 401, which is no request for them.
        {"wrong password", guarded, "alice", "wrong", 100},
        {"port not allowed", strict, std::nullopt, std::nullopt, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh Https per case, so no error code or socket carries over from the case before.
        auto https = Https::https();
        https->addTrustedCAFile(appliance.caFile());
        LogCapture log;
        const bool connected =
            https->connect("localhost", appliance.portText(),
                           proxyRecord(c.proxy.host(), c.proxy.portText(), c.username, c.password));
        // Restored right after connect, so that only connect's lines are in the capture; count and
        // text are still read from it afterwards.
        log.restore();
        // Printing error() on a mismatch shows which failure happened when the outcome is wrong.
        ASSERT_EQ(connected, c.error == 0) << https->error();
        if (!connected) {
            EXPECT_EQ(https->error(), c.error);
            // A failed connect leaves no descriptor behind: sockfd is back to -1.
            EXPECT_EQ(https->sockfd(), -1);
            // Exactly one failure line, carrying the same code as error().
            EXPECT_EQ(log.count("Https||Connect failed, (err-" + std::to_string(c.error) + ")"), 1u)
                << log.text();
            // The password never reaches the log, even when the proxy refused it.
            EXPECT_FALSE(log.contains("s3cret"));
            continue;
        }
        const auto response = https->sendRequest(
            HttpRequest::httpRequestWithMethod("GET", std::string("localhost"), std::string("/")));
        ASSERT_TRUE(response);
        EXPECT_EQ(response->data(), "through");
        // The proxy's last CONNECT target names the appliance host and port, not the proxy's own
        // address.
        EXPECT_EQ(c.proxy.connectTargets().back(), "localhost:" + appliance.portText());
    }
    const auto seen = appliance.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Each request carried the appliance's name as the TLS server name, though the tunnel went
    // through 127.0.0.1.
    for (const auto& request : seen) EXPECT_EQ(request["sni"], "localhost");
}

TEST(ProxyTest, CertificateMustNameTheApplianceNotTheProxy) {
    FakeAppliance proxyNamed({.names = {"127.0.0.1"}});
    HttpProxy proxy;
    auto https = Https::https();
    https->addTrustedCAFile(proxyNamed.caFile());
    LogCapture log;
    EXPECT_FALSE(https->connect("localhost", proxyNamed.portText(),
                                proxyRecord(proxy.host(), proxy.portText())));
    EXPECT_EQ(https->error(), SocketErrorTlsCertificateUntrusted);
    // The rejected certificate's fingerprint is kept for the caller and matches the fake
    // appliance's own.
    EXPECT_EQ(https->rejectedCertificateFingerprint(), proxyNamed.fingerprint());
}

TEST(ProxyTest, DisabledProxyIsIgnored) {
    FakeAppliance appliance;
    HttpProxy proxy;
    auto info = proxyRecord(proxy.host(), proxy.portText(), "alice", "s3cret");
    // The record still carries a host and credentials; only the enable flag is off.
    info->setProxyEnable(false);
    auto https = Https::https();
    https->addTrustedCAFile(appliance.caFile());
    ASSERT_TRUE(https->connect(appliance.host(), appliance.portText(), info));
    // The endpoint is the appliance itself, and the proxy saw no CONNECT at all.
    EXPECT_EQ(https->endpoint()->port(), appliance.portText());
    EXPECT_TRUE(proxy.connectTargets().empty());
}

// A plain fake appliance stands in for the proxy, to see the CONNECT request byte for byte.
TEST(ProxyTest, ConnectRequestAsSent) {
    // Plain text, so the recorder reads the CONNECT head exactly as sent.
    FakeAppliance recorder({.tls = false});
    // Every CONNECT gets a 407 with an empty body, so each connect fails after its head was sent
    // and recorded.
    recorder.addRoute({{"method", "CONNECT"},
                       {"replies",
                        {{{"raw",
                           "HTTP/1.1 407 Proxy Authentication Required\r\n"
                           "Content-Length: 0\r\n\r\n"}}}}});
    struct Case {
        std::optional<std::string> username;
        std::optional<std::string> password;
        std::string authorization;  // the line, or empty when none is sent
    };
    // Empty strings still produce a header line; a missing half of the credentials sends none at
    // all.
    const Case cases[] = {
        {"alice", "s3cret", "Proxy-Authorization: Basic YWxpY2U6czNjcmV0\r\n"},
        {"", "", "Proxy-Authorization: Basic Og==\r\n"},
        {"alice", std::nullopt, ""},
        {std::nullopt, "s3cret", ""},
    };
    for (const auto& c : cases) {
        auto https = Https::https();
        LogCapture log;
        EXPECT_FALSE(https->connect(
            "appliance.test", "4433",
            proxyRecord(recorder.host(), recorder.portText(), c.username, c.password)));
        // Each case ends with code 101 after the 407 reply, with or without credentials.
        EXPECT_EQ(https->error(), 101);
    }
    // Waits for all four heads, which arrive in case order, so seen[i] matches cases[i].
    const auto seen = recorder.waitForRequests(std::size(cases));
    ASSERT_EQ(seen.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(seen[i]["head"],
                  "CONNECT appliance.test:4433 HTTP/1.1\r\n"
                  "User-Agent: Orvane Gantrel\r\n"
                  "Host: appliance.test:4433\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: 0\r\n"
                  "Cache-Control: no-cache\r\n"
                  "Connection: Keep-Alive\r\n"
                  "Proxy-Connection: Keep-Alive\r\n" +
                      cases[i].authorization + "\r\n");
    }

    // A proxy that closes without a status line: false, and the receive set no code.
    FakeAppliance silent({.tls = false});
    // The reply is empty, so the proxy closes without any status line.
    silent.addRoute({{"method", "CONNECT"}, {"reply", {{"raw", ""}}}});
    auto https = Https::https();
    LogCapture log;
    EXPECT_FALSE(
        https->connect("appliance.test", "4433", proxyRecord(silent.host(), silent.portText())));
    // error() stays 0, and the log line shows both codes as 0, unlike the 407 cases.
    EXPECT_EQ(https->error(), 0);
    EXPECT_TRUE(log.contains("Https||Connect failed, (err-0), (sslerr-0)"));
}

}  // namespace
}  // namespace gantrel
