// The appliance host of a request, end to end: the built agent, headless, against the fake
// appliance, whose certificate the system trusts. Whatever spelling the request uses, the
// host has one form from the question on: the one resolved, sent as SNI, in the Host
// header and the proxy's CONNECT line, checked against the certificate and kept.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tests/e2e/AgentRun.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/HttpProxy.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::string;

bool ipv6Loopback() {
    const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    const bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return bound;
}

TEST(ApplianceHostEndToEnd, TheHostHasOneFormFromTheQuestionToTheWire) {
    struct Case {
        string requested;
        string listen;     // the appliance's address
        string certified;  // the certificate's one name
        bool proxied;      // through a manual HTTPS proxy
        string shown;      // in the question and the settings
        string hostLine;   // the Host header's value
        string sni;
    };
    const Case cases[] = {
        {"localhost.", "127.0.0.1", "localhost", false, "localhost", "localhost", "localhost"},
        {"[::1]", "::1", "::1", false, "::1", "[::1]", "::1"},
        {"0:0::1", "::1", "::1", true, "::1", "[::1]", "::1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.requested);
        if (c.listen == "::1" && !ipv6Loopback()) {
            ADD_FAILURE() << "this machine has no IPv6 loopback";
            continue;
        }
        test::FakeAppliance appliance({.names = {c.certified}, .host = c.listen});
        test::TempDir home;
        std::optional<test::HttpProxy> proxy;
        string proxySettings = R"({"type": "direct"})";
        if (c.proxied) {
            proxy.emplace();
            proxySettings =
                json{{"type", "manual"},
                     {"manual", {{"hostname", proxy->host()}, {"port", proxy->portText()}}}}
                    .dump();
        }
        test::writeFile(home / "config/orvane-gantrel/proxy.json", proxySettings);
        const string question = "Connect to the appliance " + c.shown + "?";
        test::writeFile(home / "answers.json", json{{"alerts", {{question, "Allow"}}}}.dump());

        const json request = {{"action", 60},
                              {"host", c.requested},
                              {"port", appliance.port()},
                              {"extendid", "e"},
                              {"helperversion", "0.0.1"}};
        test::Process agent(
            GANTREL_AGENT_BINARY, {test::agentURL(request)},
            test::agentEnvironment(home, {{"SSL_CERT_FILE", appliance.caFile()},
                                          {"SSL_CERT_DIR", std::nullopt},
                                          {"ORVANE_GANTREL_ANSWERS", home / "answers.json"}}));
        ASSERT_EQ(agent.wait(60s), 0);
        const string log = test::readFile(home / "state/OrvaneGantrel.log");

        // One question, with the form used, and no certificate question: the certificate
        // was checked for that very name.
        const auto alerts = test::journalRecords(home / "journal.jsonl", "alert");
        ASSERT_EQ(alerts.size(), 1u) << log;
        EXPECT_EQ(alerts[0]["messageText"], question);

        const auto seen = appliance.requests("path", "/cgi-bin/extendauthentication");
        ASSERT_FALSE(seen.empty()) << log << appliance.output();
        const string head = seen[0]["head"];
        EXPECT_NE(head.find("\r\nHost: " + c.hostLine + "\r\n"), string::npos) << head;
        EXPECT_EQ(seen[0]["sni"], c.sni);
        if (proxy) {
            const auto targets = proxy->connectTargets();
            ASSERT_FALSE(targets.empty()) << proxy->log();
            EXPECT_EQ(targets[0], c.hostLine + ":" + appliance.portText());
        }

        const json kept =
            json::parse(test::readFile(home / "config/orvane-gantrel/appliances.json"));
        EXPECT_EQ(kept["appliances"][c.shown]["confirmed"], true) << kept.dump();
        EXPECT_EQ(kept["appliances"].size(), 1u) << kept.dump();
    }
}

}  // namespace
}  // namespace gantrel
