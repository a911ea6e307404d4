// Scripts fetched from a server: the fake appliance over HTTPS, and over plain HTTP.
#include <gtest/gtest.h>

#include "proxy/ProxyAutoConfiguration.h"
#include "proxy/ProxyConfig.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

using test::FakeAppliance;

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

}  // namespace
}  // namespace gantrel
