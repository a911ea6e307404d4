// Scripts fetched from a server: the fake appliance over HTTPS, and over plain HTTP.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/Timing.h"
#include "proxy/ProxyAutoConfiguration.h"
#include "proxy/ProxyConfig.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SavedWaits.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

using test::FakeAppliance;
using namespace std::chrono_literals;

const std::string kScript =
    "function FindProxyForURL(url, host) {\n"
    "  if (host == 'direct.example') return 'DIRECT';\n"
    "  return 'DIRECT; PROXY 127.0.0.1:3128';\n"
    "}\n";

const nlohmann::json kScriptReply = {
    {"status", 200},
    {"headers", {{"Content-Type", "application/x-ns-proxy-autoconfig"}}},
    {"body", kScript}};

// The record a model loaded with this script URL gives for the URL.
std::shared_ptr<ProxyInfo> resolveWith(const std::string& scriptURL, const std::string& url) {
    test::TempDir folder;
    test::writeFile(folder / "proxy.json",
                    nlohmann::json{{"type", "pacurl"}, {"pacurl", scriptURL}}.dump());
    ProxyConfig config;
    config.loadProxyConfigFromFile(folder / "proxy.json");
    return config.getProxyInfoForURL(url);
}

TEST(PacFetch, ScriptServedOverHttpsIsFetchedWithTheCertificateChecked) {
    FakeAppliance appliance;
    appliance.route("GET", "/proxy.pac", kScriptReply);
    // Neither a length nor a type: the script is what comes before the server closes.
    appliance.route("GET", "/bare.pac", {{"status", 200}, {"body", kScript}, {"framing", "close"}});
    const std::string scriptURL = "https://127.0.0.1:" + appliance.portText() + "/proxy.pac";
    {
        test::ScopedEnv trust("SSL_CERT_FILE", appliance.caFile());
        const auto info = resolveWith(scriptURL, "https://appliance.example");
        EXPECT_TRUE(info->proxyEnable());
        EXPECT_EQ(info->proxyServer(), "127.0.0.1");
        EXPECT_EQ(info->proxyServerPort(), "3128");
        EXPECT_FALSE(resolveWith(scriptURL, "https://direct.example")->proxyEnable());
        const auto requests = appliance.requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_EQ(requests[0]["method"], "GET");
        EXPECT_EQ(requests[0]["path"], "/proxy.pac");
        const std::string head = requests[0]["head"];
        EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + appliance.portText() + "\r\n"),
                  std::string::npos)
            << head;
        const std::string bareURL = "https://127.0.0.1:" + appliance.portText() + "/bare.pac";
        EXPECT_TRUE(resolveWith(bareURL, "https://appliance.example")->proxyEnable());
    }
    test::TempDir empty;
    test::ScopedEnv untrusted("SSL_CERT_FILE", empty / "none.pem");
    const auto result = executeProxyAutoConfigurationURL(scriptURL, "https://appliance.example");
    EXPECT_TRUE(result.started);
    EXPECT_TRUE(result.error) << "a server whose certificate does not verify gives no script";
}

TEST(PacFetch, ScriptServedOverPlainHttp) {
    FakeAppliance::Options plain;
    plain.tls = false;
    FakeAppliance server(plain);
    server.route("GET", "/proxy.pac", kScriptReply);
    // Plain HTTP servers often give neither a length nor a type: the script is what comes
    // before the server closes.
    server.route("GET", "/bare.pac", {{"status", 200}, {"body", kScript}, {"framing", "close"}});
    server.route("GET", "/missing.pac", {{"status", 404}, {"body", "no"}});
    server.route("GET", "/short.pac", {{"status", 200}, {"body", kScript}, {"closeAfter", 90}});
    const std::string base = "http://127.0.0.1:" + server.portText();

    const auto info = resolveWith(base + "/proxy.pac#fragment", "https://appliance.example");
    EXPECT_TRUE(info->proxyEnable());
    EXPECT_EQ(info->proxyServerPort(), "3128");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string head = requests[0]["head"];
    EXPECT_EQ(head.rfind("GET /proxy.pac HTTP/1.0\r\n", 0), 0u) << head;
    EXPECT_NE(head.find("\r\nHost: 127.0.0.1:" + server.portText() + "\r\n"), std::string::npos)
        << head;

    const auto bare = executeProxyAutoConfigurationURL(base + "/bare.pac", "https://a.example");
    EXPECT_FALSE(bare.error) << bare.error.value_or("");
    EXPECT_TRUE(resolveWith(base + "/bare.pac", "https://a.example")->proxyEnable());

    for (const char* path : {"/missing.pac", "/short.pac"}) {
        const auto result = executeProxyAutoConfigurationURL(base + path, "https://a.example");
        EXPECT_TRUE(result.started) << path;
        EXPECT_TRUE(result.error) << path;
        EXPECT_FALSE(resolveWith(base + path, "https://a.example")->proxyEnable()) << path;
    }
    const int closed = test::freeLoopbackPort();
    const auto refused = executeProxyAutoConfigurationURL(
        "http://127.0.0.1:" + std::to_string(closed) + "/p.pac", "https://a.example");
    EXPECT_TRUE(refused.started);
    ASSERT_TRUE(refused.error);
    EXPECT_NE(refused.error->find("cannot connect"), std::string::npos) << *refused.error;
}

// A server that trickles its reply, in the head or in the body, holds the fetch no longer
// than the exchange's deadline, and one that sends without end is cut at the cap: either
// way the script gives no answer.
TEST(PacFetch, ATricklingOrEndlessServerEndsTheFetchWithinItsBounds) {
    test::SavedWaits waits;
    const nlohmann::json script = {{"Content-Type", "application/x-ns-proxy-autoconfig"}};
    nlohmann::json padded = script;
    padded["X-Padding"] = std::string(200, 'p');
    struct Case {
        const char* path;
        nlohmann::json reply;
        std::chrono::milliseconds deadline;  // the HttpsExchange wait
        const char* line;
    };
    const Case cases[] = {
        // About 26 s for the head alone, a byte every 100 ms.
        {"/head.pac",
         {{"headers", padded}, {"framing", "close"}, {"generate", {{"rate", 10}}}},
         1000ms,
         "did not end within its deadline of 1000 ms"},
        {"/body.pac",
         {{"headers", script}, {"framing", "close"}, {"generate", {{"rate", 2000}}}},
         1000ms,
         "did not end within its deadline of 1000 ms"},
        {"/endless.pac",
         {{"headers", script}, {"framing", "close"}, {"generate", nlohmann::json::object()}},
         30000ms,
         "passes the cap of 4194304 bytes"},
    };
    FakeAppliance::Options plain;
    plain.tls = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto server = std::make_unique<FakeAppliance>(plain);
        server->route("GET", c.path, c.reply);
        const std::string base = "http://127.0.0.1:" + server->portText();
        platform::timing::set(platform::timing::Wait::HttpsExchange, c.deadline);
        test::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        auto fetch = std::async(std::launch::async, [&] {
            return executeProxyAutoConfigurationURL(base + c.path, "https://a.example");
        });
        const bool ended = fetch.wait_for(c.deadline + 15s) == std::future_status::ready;
        const auto took = std::chrono::steady_clock::now() - start;
        // A fetch that did not end is ended by the server's end, so that the test does.
        if (!ended) server.reset();
        const auto result = fetch.get();
        log.restore();
        EXPECT_TRUE(ended) << "the fetch was still running after " << (c.deadline + 15s).count()
                           << " ms";
        if (!ended) continue;
        // Ended by its own bound (the line below says which), well before the trickles end:
        // the margin is for a sanitizer build on a busy machine.
        EXPECT_LT(took, c.deadline + 10s);
        EXPECT_TRUE(result.started);
        EXPECT_TRUE(result.error);
        EXPECT_TRUE(result.proxies.empty());
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_TRUE(log.contains("The proxy auto-configuration script cannot be fetched"))
            << log.text();
    }
}

}  // namespace
}  // namespace gantrel
