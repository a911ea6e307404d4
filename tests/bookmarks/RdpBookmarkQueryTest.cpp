#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "bookmarks/RdpBookmarkTask.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/LogCapture.h"
#include "transport/Helper.h"

namespace gantrel {
namespace {

using nlohmann::json;
using std::string;

// The settings query's form for each kind of "bookmarkid" the request may carry, as the
// fake appliance received it.
TEST(RdpBookmarkQuery, TheFormCarriesTheBookmarkIdAsTheRequestGaveIt) {
    struct Case {
        json bookmark;
        std::optional<string> body;  // none: the request is refused before any query
    };
    const Case cases[] = {
        {12, "method=native&bmId=12"},
        {-3, "method=native&bmId=-3"},
        {"12", "method=native&bmId=12"},
        // A fraction keeps its decimal text.
        {7.5, "method=native&bmId=7.5"},
        {-0.25, "method=native&bmId=-0.25"},
        {7.0, "method=native&bmId=7"},
        {1e20, "method=native&bmId=100000000000000000000"},
        {true, "method=native&bmId=1"},  // a truth value counts as a number
        // A text from the request cannot add fields of its own.
        {"7&tmpUsername=admin", "method=native&bmId=7%26tmpUsername=admin"},
        {"", std::nullopt},
        {json(), std::nullopt},
        {json::array({12}), std::nullopt},
    };
    test::FakeAppliance appliance;
    test::WorkerHarness harness;
    test::keepApplianceSettings("127.0.0.1", true, appliance.fingerprint());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bookmark.dump());
        json request = {
            {"action", 40}, {"host", "127.0.0.1"}, {"port", appliance.port()}, {"extendid", "rdp"}};
        if (!c.bookmark.is_null()) request["bookmarkid"] = c.bookmark;
        auto task = std::make_shared<RdpBookmarkTask>(std::make_shared<Json>(request));
        const size_t before = appliance.requests().size();
        test::LogCapture log;
        bool parsed = false;
        harness.run([&] {
            parsed = task->parseCommonParameters();
            if (!parsed) return;
            bool wanted = false;
            Json credential = Json::object();
            task->queryRDPBookmarkConfig(wanted, credential);
        });
        const string lines = log.text();
        log.restore();
        const auto seen = appliance.requests();
        if (!c.body) {
            EXPECT_FALSE(parsed);
            EXPECT_NE(lines.find("Cannot find the bookmark ID"), string::npos) << lines;
            EXPECT_EQ(seen.size(), before);  // not even the session lookup
            continue;
        }
        EXPECT_TRUE(parsed) << lines;
        if (!parsed || seen.empty()) continue;
        EXPECT_EQ(seen.back()["path"], "/cgi-bin/tscbookmark");
        EXPECT_EQ(seen.back()["body"], *c.body);
    }
}

// The tunnel request carries the session in clear; a session that is not Base64 or would
// break the request's lines names none, and no tunnel request is made.
TEST(RdpBookmarkQuery, TheTunnelRequestCarriesOnlyASessionThatKeepsItsLines) {
    auto task = std::make_shared<RdpBookmarkTask>(std::make_shared<Json>(Json::object()));
    auto setting = std::make_shared<RdpBookmarkSetting>();
    setting->setTermServer("10.1.2.3");
    setting->setTermServerPort("3389");
    task->setRdpBookmarkSetting(setting);
    task->setGantrelCode("code");

    task->setSessionIDBase64(base64Encode("session-ext"));
    EXPECT_EQ(task->tunnelNotifyString(nullptr),
              "CONNECT 10.1.2.3:3389 HTTP/1.0\r\nProxy-Authorization: session-ext\r\n"
              "X-SSLVPN-PROTOCOL: 2.0\r\nX-SSLVPN-SERVICE: RDP5-ACTIVEX\r\nGantrel-Code: code\r\n"
              "User-Agent: Halvorn Secure RDP ActiveX Client\r\n\r\n");

    test::LogCapture log;
    task->setSessionIDBase64(base64Encode("session\r\nX-Injected: 1"));
    EXPECT_FALSE(task->tunnelNotifyString(nullptr));
    task->setSessionIDBase64("not Base64!");
    EXPECT_FALSE(task->tunnelNotifyString(nullptr));
    const string lines = log.text();
    log.restore();
    EXPECT_TRUE(lines.find("The session identifier cannot be sent") != string::npos);
    EXPECT_TRUE(lines.find("The session identifier cannot be decoded") != string::npos);
}

}  // namespace
}  // namespace gantrel
