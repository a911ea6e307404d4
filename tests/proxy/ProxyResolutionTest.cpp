/*
 * Tests how ProxyConfig picks the proxy for an appliance URL. The fixture writes a settings
 * document into a temporary folder and loads it, and getProxyInfoForURL's ProxyInfo is flattened
 * by resolvedFrom into comparable fields. The settings type chooses between a manual host, port
 * and bypass list, direct, a proxy auto-configuration script named by pacurl, and system settings
 * taken from the environment. The free functions are also tested alone: the script-answer parser,
 * the walk over ProxyEntry lists, bypass matching and URL parsing. Input that cannot be used is
 * expected to resolve to kDirect, with no proxy and no credentials.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "proxy/ProxyAutoConfiguration.h"
#include "proxy/ProxyConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

using test::LogCapture;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;
using Type = ProxyEntry::Type;

// A plain-value copy of a ProxyInfo, so that whole results compare with the defaulted == and are
// printed by operator<< when an expectation fails.
struct Resolved {
    bool enabled;
    std::optional<std::string> server, port, username, password;
    bool operator==(const Resolved&) const = default;
};

// Absent fields print as "-", so kDirect prints as "direct -:- user=- password=-".
std::ostream& operator<<(std::ostream& out, const Resolved& r) {
    return out << (r.enabled ? "proxy " : "direct ") << r.server.value_or("-") << ":"
               << r.port.value_or("-") << " user=" << r.username.value_or("-")
               << " password=" << r.password.value_or("-");
}

// The values are listed in the aggregate's member order: enabled, server, port, username,
// password.
Resolved resolvedFrom(const ProxyInfo& info) {
    return {info.proxyEnable(), info.proxyServer(), info.proxyServerPort(), info.username(),
            info.password()};
}

const Resolved kDirect{false, std::nullopt, std::nullopt, std::nullopt, std::nullopt};

// A model loaded from a settings document written to a folder of the test's own.
class Resolution : public testing::Test {
  protected:
    // Each call overwrites the same proxy.json and reloads it, so a later load within one test
    // replaces the earlier settings.
    ProxyConfig& load(const std::string& document) {
        writeFile(folder_ / "proxy.json", document);
        config_.loadProxyConfigFromFile(folder_ / "proxy.json");
        return config_;
    }
    std::string script(const std::string& name, const std::string& answerExpression) {
        const std::string path = folder_ / name;
        writeFile(path, "function FindProxyForURL(url, host) { " + answerExpression + " }");
        return "file://" + path;
    }
    // Resolves against whatever config_ loaded last.
    Resolved resolve(const std::string& url) {
        return resolvedFrom(*config_.getProxyInfoForURL(url));
    }

    TempDir folder_;
    ProxyConfig config_;
};

TEST_F(Resolution, ManualProxyWithItsCredentialsUnlessTheHostIsBypassed) {
    // The bypass list is a single comma-separated string that mixes the exact, "*." and
    // leading-dot forms.
    load(R"({"type":"manual","manual":{"hostname":"proxy.lan","port":"3128","username":"u",
             "password":"p","bypass":"skip.example, *.inner.example, .dot.example"}})");
    {
        LogCapture log;
        EXPECT_EQ(resolve("https://appliance.example"),
                  (Resolved{true, "proxy.lan", "3128", "u", "p"}));
        // The log line is matched with its leading tab and trailing newline, so both host and port
        // must appear as shown.
        EXPECT_NE(log.text().find("\tProxy address proxy.lan:3128\n"), std::string::npos)
            << log.text();
    }
    // Matching ignores host case, port and path, and the two domain forms match names at any depth
    // below the domain, for example b.c.dot.example.
    for (const char* bypassed : {"https://skip.example", "https://SKIP.Example:443/x",
                                 "https://a.inner.example", "https://b.c.dot.example"}) {
        LogCapture log;
        EXPECT_EQ(resolve(bypassed), kDirect) << bypassed;
        EXPECT_EQ(log.text(), "") << "no log line for a bypassed host";
    }
    EXPECT_TRUE(resolve("https://inner.example").enabled) << "the domain itself is not under it";
    // The exact entry skip.example does not match a name that merely ends with the same text.
    EXPECT_TRUE(resolve("https://notskip.example").enabled);
}

// A port that is no port never becomes another one (the resolver would wrap 70000 to 4464).
TEST_F(Resolution, ManualPortIsItsLeadingNumberAndZeroWhenThatIsNoPort) {
    // Each case pairs a port string with the expected port. Leading digits are kept, so "3128 "
    // gives "3128". Input that is non-numeric, negative, empty or above 65535 gives "0".
    const struct {
        const char* port;
        const char* resolved;
    } cases[] = {{"8080", "8080"}, {"65535", "65535"}, {"3128 ", "3128"}, {"x80", "0"},
                 {"70000", "0"},   {"-1", "0"},        {"", "0"}};
    for (const auto& c : cases) {
        // Loaded anew for each case, so each resolution sees only its own port.
        load(std::string(R"({"type":"manual","manual":{"hostname":"proxy.lan","port":")") + c.port +
             R"("}})");
        EXPECT_EQ(resolve("https://appliance.example").port, c.resolved) << c.port;
    }
}

TEST_F(Resolution, NoProxyForDirectUnknownTypesAndUnusableURLs) {
    // With type direct, the manual section is present but ignored.
    load(R"({"type":"direct","manual":{"hostname":"proxy.lan","port":"3128"}})");
    EXPECT_EQ(resolve("https://appliance.example"), kDirect);
    load(R"({"type":"manual","manual":{"hostname":"proxy.lan","port":"3128"}})");
    // These are an empty URL, one with no scheme, one with no host, a host with a space, and a
    // port above 65535.
    for (const char* bad : {"", "appliance.example", "https://", "https://a b", "https://h:99999"})
        EXPECT_EQ(resolve(bad), kDirect) << bad;
    {
        // Not without a word: an IPv6 address outside brackets is no URL's host.
        LogCapture log;
        EXPECT_EQ(resolve("https://2001:db8::1"), kDirect);
        EXPECT_NE(log.text().find("The proxy lookup cannot read the URL https://2001:db8::1; no "
                                  "proxy is used for it."),
                  std::string::npos)
            << log.text();
        // The bracketed form of the same address is accepted and reaches the manual proxy, so the
        // refusal above concerns only the unbracketed form.
        EXPECT_TRUE(resolve("https://[2001:db8::1]").enabled);
    }
    // An absent URL resolves direct, and so does a ProxyConfig that never loaded a document.
    EXPECT_EQ(resolvedFrom(*config_.getProxyInfoForURL(std::nullopt)), kDirect);
    ProxyConfig fresh;
    EXPECT_EQ(resolvedFrom(*fresh.getProxyInfoForURL("https://appliance.example")), kDirect);
}

TEST_F(Resolution, ScriptFromAFileTakesTheFirstHttpsProxyOfItsAnswer) {
    // The script answers DIRECT for hosts under .corp.example. Any other host gets DIRECT followed
    // by two PROXY entries.
    load(R"({"type":"pacurl","pacurl":")" +
         script("proxy.pac",
                R"(if (dnsDomainIs(host, ".corp.example")) return "DIRECT";
                   return "DIRECT; PROXY 127.0.0.1:3128; PROXY 127.0.0.1:3129";)") +
         R"(","manual":{"username":"u","password":"p"}})");
    // The leading DIRECT is passed over and the first PROXY is taken: port 3128, not 3129. The
    // manual credentials are not attached to a proxy that came from a script.
    EXPECT_EQ(resolve("https://appliance.example"),
              (Resolved{true, "127.0.0.1", "3128", std::nullopt, std::nullopt}));
    // Here the answer is DIRECT alone, so no proxy remains to take.
    EXPECT_EQ(resolve("https://portal.corp.example"), kDirect);
}

TEST_F(Resolution, ScriptThatFailsOrCannotBeHadGivesNoProxy) {
    // The cases are a script that throws, one with a syntax error, a file that does not exist, a
    // scheme other than file, and an empty URL. Every one of them must resolve direct.
    const struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"throws", script("throws.pac", "throw 'no answer';")},
        {"syntax", script("syntax.pac", "return 'PROXY a:1' +;")},
        {"missing", "file://" + (folder_ / "missing.pac")},
        {"unsupported scheme", "ftp://127.0.0.1/proxy.pac"},
        {"no URL", ""},
    };
    for (const auto& c : cases) {
        load(R"({"type":"pacurl","pacurl":")" + c.url + R"("})");
        EXPECT_EQ(resolve("https://appliance.example"), kDirect) << c.name;
    }
    {
        LogCapture log;
        // Calling the executor directly exposes more than resolution does. started is true because
        // the script ran, and the thrown text reaches both error and the log.
        const auto result =
            executeProxyAutoConfigurationURL(cases[0].url, "https://appliance.example");
        EXPECT_TRUE(result.started);
        ASSERT_TRUE(result.error);
        EXPECT_NE(result.error->find("no answer"), std::string::npos) << *result.error;
        EXPECT_NE(log.text().find("no answer"), std::string::npos) << log.text();
    }
    // With an unsupported scheme, the evaluation is never started.
    EXPECT_FALSE(executeProxyAutoConfigurationURL(cases[3].url, "https://a.example").started);
}

// The script engine is one for the whole process: workers that resolve at the same
// time must each get their own script's answer.
TEST_F(Resolution, WorkersEvaluatingAtOnceEachGetTheirOwnScriptsAnswer) {
    // Each worker gets its own settings document and a script that answers t<N>.lan on port
    // 3000+N. A different answer therefore shows that another worker's result leaked in.
    constexpr int kWorkers = 4;
    std::vector<std::string> documents;
    for (int t = 0; t < kWorkers; ++t) {
        const std::string name = "t" + std::to_string(t);
        documents.push_back(folder_ / (name + ".json"));
        writeFile(documents.back(),
                  R"({"type":"pacurl","pacurl":")" +
                      script(name + ".pac", "return 'DIRECT; PROXY " + name +
                                                ".lan:" + std::to_string(3000 + t) + "';") +
                      R"("})");
    }
    // Mismatches are counted in an atomic and checked once, after every worker has joined.
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t)
        workers.emplace_back([&, t] {
            const Resolved expected{true, "t" + std::to_string(t) + ".lan",
                                    std::to_string(3000 + t), std::nullopt, std::nullopt};
            for (int i = 0; i < 25; ++i) {
                // A fresh ProxyConfig on each pass, so every one of the 25 resolutions per worker
                // loads and runs its script again.
                ProxyConfig config;
                config.loadProxyConfigFromFile(documents[t]);
                if (!(resolvedFrom(*config.getProxyInfoForURL("https://appliance.example")) ==
                      expected))
                    ++wrong;
            }
        });
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(wrong, 0);
}

// Lists the system's services on this platform never give, walked all the same.
TEST_F(Resolution, WalkTakesHttpsAnywhereAndLetsLaterScriptsReplaceEarlierOnes) {
    // A pacurl document without a URL only supplies the manual credentials, which https entries
    // pick up.
    load(R"({"type":"pacurl","manual":{"username":"u","password":"p"}})");
    const auto first = ProxyEntry::script(script("first.pac", "return 'PROXY first.lan:1';"));
    const auto second =
        ProxyEntry::script(script("second.pac", "return 'DIRECT; PROXY second.lan:2';"));
    const auto failing = ProxyEntry::script(script("failing.pac", "throw 'x';"));
    const auto unusable = ProxyEntry::script("gopher://127.0.0.1/p.pac");
    const std::string url = "https://appliance.example";
    // Expected values given with two fields leave username and password as nullopt, so results
    // that come from scripts carry no credentials.
    const struct {
        const char* name;
        std::vector<ProxyEntry> entries;
        Resolved expected;
    } cases[] = {
        {"https after no proxy",
         {ProxyEntry::none(), ProxyEntry::other(), ProxyEntry::https("h.lan", 8080)},
         {true, "h.lan", "8080", "u", "p"}},
        {"two scripts: the second wins", {first, second}, {true, "second.lan", "2"}},
        {"failing script passed over", {failing, second}, {true, "second.lan", "2"}},
        {"unusable script ends the walk",
         {first, unusable, ProxyEntry::https("h.lan", 8080)},
         {true, "first.lan", "1"}},
        {"https entry after a script replaces it",
         {first, ProxyEntry::https("h.lan", 8080)},
         {true, "h.lan", "8080", "u", "p"}},
        {"nothing usable", {ProxyEntry::other(), ProxyEntry::none()}, kDirect},
    };
    // proxyInfoForEntries takes the entry list directly, in place of what a system lookup would
    // supply.
    for (const auto& c : cases)
        EXPECT_EQ(resolvedFrom(*config_.proxyInfoForEntries(c.entries, url)), c.expected) << c.name;
}

// libproxy reads the proxy environment variables when no desktop settings exist.
class SystemResolution : public Resolution {
  protected:
    void SetUp() override {
        // Unsets every proxy variable and the desktop-session markers, so the test sees only the
        // variables it sets itself.
        for (const char* name :
             {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "no_proxy", "NO_PROXY",
              "all_proxy", "ALL_PROXY", "ftp_proxy", "DESKTOP_SESSION", "XDG_CURRENT_DESKTOP",
              "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "PX_CONFIG_ORDER"})
            cleared_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    }
    // Kept for the fixture's lifetime, so the variables stay unset through the whole test.
    std::vector<std::unique_ptr<ScopedEnv>> cleared_;
};

TEST_F(SystemResolution, ProxyFromTheEnvironmentWithoutTheManualCredentials) {
    // A free loopback port makes the expected port known and keeps it distinct from the manual
    // "1".
    const int port = test::freeLoopbackPort();
    ScopedEnv https("https_proxy", "http://127.0.0.1:" + std::to_string(port));
    ScopedEnv none("no_proxy", "skip.example,.inner.example");
    // The manual host, port and credentials are present, but the system type uses none of them.
    load(R"({"type":"system","manual":{"hostname":"h","port":"1","username":"u","password":"p"}})");
    EXPECT_EQ(resolve("https://appliance.example"),
              (Resolved{true, "127.0.0.1", std::to_string(port), std::nullopt, std::nullopt}));
    // Names listed in no_proxy, in both exact and leading-dot form, resolve direct.
    EXPECT_EQ(resolve("https://skip.example"), kDirect);
    EXPECT_EQ(resolve("https://a.inner.example"), kDirect);
}

TEST_F(SystemResolution, NoSystemSettingsMeansNoProxy) {
    load(R"({"type":"system"})");
    EXPECT_EQ(resolve("https://appliance.example"), kDirect);
}

TEST(ProxyAutoConfigurationAnswer, EntriesInOrder) {
    using E = ProxyEntry;
    // Keywords are matched without regard to case, and surrounding spaces and a trailing ";" are
    // ignored. A bracketed IPv6 host loses its brackets, and a PROXY with no port gets 80. A PROXY
    // with a bad port, empty host or no argument, and any SOCKS, HTTPS or unknown keyword, becomes
    // other() and keeps its place. An empty answer gives no entries.
    const struct {
        const char* answer;
        std::vector<ProxyEntry> entries;
    } cases[] = {
        {"PROXY a.lan:8080; DIRECT", {E::https("a.lan", 8080), E::none()}},
        {"  direct ;proxy b.lan:1  ;", {E::none(), E::https("b.lan", 1)}},
        {"PROXY [::1]:3128", {E::https("::1", 3128)}},
        {"PROXY host.lan", {E::https("host.lan", 80)}},
        {"PROXY h:0; PROXY h:65536; PROXY h:x; PROXY :1; PROXY",
         {E::other(), E::other(), E::other(), E::other(), E::other()}},
        {"SOCKS s:1080; HTTPS t:443; DIRECTX", {E::other(), E::other(), E::other()}},
        {"", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseProxyAutoConfigurationAnswer(c.answer), c.entries) << c.answer;
}

TEST(Bypass, ExactNamesAndDomainForms) {
    // The last element is one string that contains a comma; it is not split, so neither a.example
    // nor b.example matches it.
    const std::vector<std::string> list = {"exact.example", "*.star.example", ".dot.example",
                                           "10.0.0.1", "a.example,b.example"};
    const struct {
        const char* host;
        bool excepted;
    } cases[] = {
        {"exact.example", true},
        {"EXACT.example", true},
        {"x.exact.example", false},
        {"a.star.example", true},
        {"a.b.star.example", true},
        {"star.example", false},
        {"x.dot.example", true},
        {"dot.example", false},
        {"10.0.0.1", true},
        {"10.0.0.10", false},
        {"a.example", false},
        {"b.example", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(hostIsExcepted(c.host, list), c.excepted) << c.host;
}

TEST(ParseURL, PartsAndRefusals) {
    // The scheme and host are lowercased, the user info is kept out of the host, and the path
    // keeps its query.
    const auto full = parseURL("HTTPS://user:pw@Host.Example:8443/a/b?c");
    ASSERT_TRUE(full);
    EXPECT_EQ(full->scheme, "https");
    EXPECT_EQ(full->host, "host.example");
    EXPECT_EQ(full->port, 8443);
    EXPECT_EQ(full->path, "/a/b?c");
    // The brackets are removed from an IPv6 host.
    const auto v6 = parseURL("http://[::1]:80");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host, "::1");
    // A file URL with an empty host still parses and keeps its absolute path.
    EXPECT_EQ(parseURL("file:///etc/p.pac")->path, "/etc/p.pac");
    // The refused URLs are: no scheme, an empty scheme, a scheme starting with a digit, an empty
    // host, an empty port, port 0 or 70000, a space, CR LF, an unclosed bracket, and a host with
    // several colons.
    for (const char* bad :
         {"host.example", "://x", "1http://x", "https://", "https://h:", "https://h:0",
          "https://h:70000", "https://a b", "https://h\r\n", "https://[::1", "https://a:b:c"})
        EXPECT_FALSE(parseURL(bad)) << bad;
}

}  // namespace
}  // namespace gantrel
