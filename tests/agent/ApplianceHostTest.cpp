#include <gtest/gtest.h>

#include <string>

#include "agent/ApplianceHost.h"
#include "agent/Task.h"
#include "agent/UpgradeTask.h"
#include "log/AgentLog.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/LogCapture.h"

namespace gantrel {
namespace {

using std::string;

// Each host as a request names it, through a task: a host the agent may use is shown in
// the connect question as the agent uses it; any other is refused with its reason in the
// log, before any question and before anything is sent.
TEST(ApplianceHost, ARequestsHostReadsAsWhatTheAgentUsesOrIsRefused) {
    struct Case {
        string host;
        string used;     // empty: refused
        string refusal;  // a part of the log line's reason
    };
    const Case cases[] = {
        {"vpn.example", "vpn.example", ""},
        {"VPN.Example", "VPN.Example", ""},
        // The root's dot names the same host, and is no part of the form used.
        {"vpn.example.", "vpn.example", ""},
        {"vpn_1.example", "vpn_1.example", ""},
        {"192.0.2.7", "192.0.2.7", ""},
        {"10.0.0.1.", "10.0.0.1", ""},
        {"2001:db8::1", "2001:db8::1", ""},
        // As a URL writes it; one text for one address.
        {"[2001:DB8:0::1]", "2001:db8::1", ""},
        {"b\xC3\xBC"
         "cher.example",
         "xn--bcher-kva.example", ""},
        // The same name decomposed (u and a combining diaeresis).
        {"bu\xCC\x88"
         "cher.example",
         "xn--bcher-kva.example", ""},
        // A script whose letters carry marks.
        {"\xE0\xA4\xB9\xE0\xA4\xBF\xE0\xA4\xA8\xE0\xA5\x8D\xE0\xA4\xA6\xE0\xA5\x80.example",
         "xn--j2bd4cyah0f.example", ""},
        {"vpn_1.b\xC3\xBC"
         "cher.example",
         "vpn_1.xn--bcher-kva.example", ""},
        // A Cyrillic a in place of the Latin one.
        {"\xD0\xB0pple.example", "xn--pple-43d.example", ""},
        // Right-to-left override: reads as "vpn.example.com" backwards.
        {"\xE2\x80\xAEmoc.elpmaxe.npv.evil.example", "", "U+202E, a direction mark or isolate"},
        {"\xE2\x81\xA6vpn.example\xE2\x81\xA9", "", "U+2066, a direction mark or isolate"},
        {"vpn\xE2\x80\x8B.example", "", "U+200B, an invisible"},
        {"vpn.example\xE2\x80\xA8"
         "evil.example",
         "", "U+2028, a line or paragraph separator"},
        {"\xCC\x81vpn.example", "", "IDNA cannot"},
        {"vpn.example\xC2\xA0", "", "U+00A0, a blank"},
        {"a b", "", "it holds a blank"},
        {"a\r\nX-Evil: 1", "", "U+000D, a control character"},
        // Characters that IDNA maps away or into punctuation.
        {"a\xEF\xBC\x8F"
         "b.example",
         "", "U+FF0F, which IDNA turns into '/'"},
        {"a\xEF\xBC\xA0"
         "b.example",
         "", "U+FF20, which IDNA turns into '@'"},
        {"a\xEF\xBC\xBF"
         "b.example",
         "", "U+FF3F, which IDNA turns into '_'"},
        {"vpn\xE3\x80\x82"
         "example",
         "", "U+3002, which IDNA turns into a dot"},
        {"b\xC3\xBC_cher.example", "", "'_' in a label in Unicode"},
        // What a resolver reads as another address.
        {"010.0.0.1", "", "reads as a number"},
        {"192.168.010.020", "", "reads as a number"},
        {"2130706433", "", "reads as a number"},
        {"127.1", "", "reads as a number"},
        {"0x7f.0.0.1", "", "reads as a number"},
        {"vpn.0x", "", "reads as a number"},
        {"192.0.2.256", "", "reads as a number"},
        {"[vpn.example]", "", "in brackets"},
        {"vpn..example", "", "empty label"},
        {"vpn.example..", "", "empty label"},
        {"fe80::1%eth0", "", "it holds ':'"},
        {string("::1\0evil.example", 16), "", "it holds ':'"},
        {string(254, 'a'), "", "longer than 253"},
        {"\xFF.example", "", "not valid UTF-8"},
    };
    test::WorkerHarness user;  // nobody answers a question: the safe answer
    for (const Case& c : cases) {
        SCOPED_TRACE(loggable(c.host, 80));
        user.setAnswers(nlohmann::json::object());
        test::LogCapture log;
        // Action 24 needs no session: the connect question is the first thing after the host.
        Task task(std::make_shared<Json>(Json{{"action", 24}, {"host", c.host}}));
        user.run([&] { task.parseCommonParameters(); });
        const auto alerts = user.journal("alert");
        if (c.used.empty()) {
            EXPECT_FALSE(task.server());
            EXPECT_TRUE(alerts.empty());
            EXPECT_NE(log.text().find(c.refusal), string::npos) << log.text();
            EXPECT_NE(log.text().find("Nothing is sent."), string::npos) << log.text();
            continue;
        }
        EXPECT_EQ(task.server(), c.used);
        ASSERT_EQ(alerts.size(), 1u);
        string shown = c.used;
        for (char& ch : shown) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(alerts[0]["messageText"], "Connect to the appliance " + shown + "?");
    }
}

// The version check takes the host by the same rule: a refused one fails the check, so
// no upgrade question and no action follow.
TEST(ApplianceHost, TheVersionCheckRefusesTheSameHosts) {
    test::WorkerHarness user;
    test::LogCapture log;
    UpgradeTask task(std::make_shared<Json>(
        Json{{"action", 40}, {"host", "\xE2\x80\xAEvpn.example"}, {"helperversion", "99.0.0"}}));
    user.run([&] { task.handleURLSchemeRequest(1000); });
    EXPECT_EQ(task.taskStatus(), TaskStatusFailed);
    EXPECT_TRUE(user.journal("alert").empty());
    EXPECT_NE(log.text().find("is refused: it holds U+202E"), string::npos) << log.text();
}

}  // namespace
}  // namespace gantrel
