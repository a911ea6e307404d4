/*
 * Tests the farm discovery of RdpBookmarkTask: how RdpMessage builds a request and RdpMessageReply
 * classifies replies, then whole exchanges with FakeAppliance over a WebSocket, run inside
 * WorkerHarness. The fixture shrinks the discovery waits and scripts the appliance's answers
 * through farm.json. Each run goes in order: setRdpBookmarkSetting, parseCommonParameters,
 * queryRdpIpAddress, then waitForDiscoveryEnd. Request content alone is checked through
 * prepareDiscovery followed by generateRdpMessage. The appliance's request log keeps growing
 * across the cases of a test, so each case counts the frames already there and ignores them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bookmarks/RdpBookmarkTask.h"
#include "bookmarks/RdpMessage.h"
#include "bookmarks/RdpMessageReply.h"
#include "platform/Timing.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SavedWaits.h"
#include "transport/Helper.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::timing::Wait;
using std::string;

// The identifier is 20 raw bytes, and 20 bytes always encode to 28 Base64 characters, so even an
// empty computer name must give a full-length identifier.
TEST(RdpMessageTest, TheHardwareIdentifierIsTwoThenTheMd5OfTheComputerName) {
    const string id = RdpMessage::hardwareIdentifier("abc");
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(base64Encode(id), "AgAAAJABUJg80k+w1pY/fSjhf3I=");
    EXPECT_EQ(base64Encode(RdpMessage::hardwareIdentifier("")).size(), 28u);
}

// Calls whose key or value is nullopt add no member and set no bit, which is why the flag is still
// 0 after the first three.
TEST(RdpMessageTest, OnlyPresentKeysAndValuesSetTheirMembersAndBits) {
    RdpMessage message;
    message.addString(0x0004, std::nullopt, "v");
    message.addString(0x0008, "k", std::nullopt);
    message.addData(0x0020, "d", std::nullopt);
    EXPECT_EQ(message.flag(), 0);
    message.addString(0x0010, "username", "u");
    message.addString(0x0010, "username", "w");  // a later value replaces the earlier
    message.addData(0x0002, "hardware_id", string("\x01\x02", 2));
    message.addNumber(0x0100, "width", 1024);
    const auto text = message.generateMessage();
    ASSERT_TRUE(text);
    // The flag is the OR of the bits of the calls that were kept: 0x0010 | 0x0002 | 0x0100 =
    // 0x0112. Setting a bit twice for username changes nothing, and data bytes 01 02 appear
    // Base64-encoded as "AQI=".
    EXPECT_EQ(
        json::parse(*text),
        (json{{"flag", 0x0112}, {"username", "w"}, {"hardware_id", "AQI="}, {"width", 1024}}));
}

// The flag decides the kind. 8192 (0x2000) and 8193 (0x2001) are addresses, and 40960 (0xA000) is
// also an address even though it holds 0x8000. 32768 (0x8000) counts as a refusal only with a
// credential_wrong key, even one holding null, and the flag may arrive as text. A missing flag, a
// non-object or text that is not JSON is ignored.
TEST(RdpMessageTest, RepliesAreReadByTheirFlagWord) {
    using Kind = RdpMessageReply::Kind;
    struct Case {
        string payload;
        Kind kind;
        // Absent when the reply carries no usable address, including a serveraddr that is a
        // number, even though the kind is still Address.
        std::optional<string> address = std::nullopt;
    };
    const Case cases[] = {
        {R"({"flag": 8192, "serveraddr": "10.1.1.1"})", Kind::Address, "10.1.1.1"},
        {R"({"flag": 8193, "serveraddr": "rds"})", Kind::Address, "rds"},
        {R"({"flag": 8192})", Kind::Address},
        {R"({"flag": 8192, "serveraddr": 17})", Kind::Address},
        {R"({"flag": 40960, "serveraddr": "a", "credential_wrong": 1})", Kind::Address, "a"},
        {R"({"flag": "32768", "credential_wrong": null})", Kind::CredentialWrong},
        {R"({"flag": 32768})", Kind::Ignored},
        {R"({"flag": 1, "credential_wrong": 1})", Kind::Ignored},
        {R"({"serveraddr": "a"})", Kind::Ignored},
        {R"([8192])", Kind::Ignored},
        {"not json", Kind::Ignored},
        {"", Kind::Ignored},
    };
    for (const Case& c : cases) {
        const auto reply = RdpMessageReply::parse(c.payload);
        EXPECT_EQ(reply.kind(), c.kind) << c.payload;
        EXPECT_EQ(reply.serverAddress(), c.address) << c.payload;
    }
}

// Fixes the client computer name at "abc", so clienthostname and hardware_id in the requests match
// the identifier checked in the first test.
class FixedNameTask : public RdpBookmarkTask {
  public:
    using RdpBookmarkTask::RdpBookmarkTask;

  protected:
    std::string clientComputerName() const override { return "abc"; }
};

// One farm discovery against the fake appliance, with the waits shrunk.
class RdpFarmDiscovery : public ::testing::Test {
  protected:
    // A 20 ms poll and a 2 s limit keep the silent cases short. The appliance's address and
    // fingerprint are stored as the kept appliance settings so the task connects to this fake.
    RdpFarmDiscovery() {
        platform::timing::set(Wait::FarmDiscoveryPoll, 20ms);
        platform::timing::set(Wait::FarmDiscoveryLimit, 2000ms);
        test::keepApplianceSettings("127.0.0.1", true, appliance_.fingerprint());
    }

    // A fresh setting for each discovery, because a discovery writes the found address back into
    // termServer.
    std::shared_ptr<RdpBookmarkSetting> farmSetting() {
        auto setting = std::make_shared<RdpBookmarkSetting>();
        setting->setTermServer("farm.example.test");
        setting->setTermServerPort("3389");
        setting->setIsTsFarm(true);
        return setting;
    }
    // Runs the discovery as the request does; answers whether it started.
    bool discover(const std::shared_ptr<RdpBookmarkSetting>& setting,
                  const json& answers = json()) {
        // Without answers, the last scripted farm.json stays in effect.
        if (!answers.is_null())
            test::writeFile(appliance_.directory() + "/farm.json",
                            json{{"answers", answers}}.dump());
        task_->setRdpBookmarkSetting(setting);
        // The end count is taken first so the wait below looks for a new end record, not one left
        // by an earlier case.
        const size_t ended = ends();
        bool started = false;
        harness_.run([&] {
            // If the common parameters fail, discovery never starts and started stays false.
            if (!task_->parseCommonParameters()) return;
            started = task_->queryRdpIpAddress();
            if (started) task_->waitForDiscoveryEnd();
        });
        // The appliance has recorded every frame once it has seen the connection end.
        if (started) {
            // The appliance records frames asynchronously, so frames() is only complete once this
            // end record appears.
            EXPECT_TRUE(test::eventually([&] { return ends() > ended; }));
        }
        return started;
    }
    size_t ends() {
        size_t count = 0;
        // Each request record whose ws field is "end" marks one finished connection; records
        // without that field count as 0.
        for (const auto& record : appliance_.requests()) count += record.value("ws", "") == "end";
        return count;
    }
    // The client's frames on the discovery's WebSocket: (opcode, payload).
    std::vector<std::pair<int, string>> frames() {
        // Opcodes follow the WebSocket standard: 1 is a text frame and 8 is a close frame.
        // Payloads are stored Base64-encoded and decoded here.
        std::vector<std::pair<int, string>> seen;
        for (const auto& record : appliance_.requests())
            if (record.value("ws", "") == "frame")
                seen.emplace_back(record["opcode"].get<int>(),
                                  *base64DecodeBytes(record["payloadBase64"].get<string>()));
        return seen;
    }

    // Members are built in declaration order and destroyed in reverse. So the saved waits exist
    // before the constructor changes them and are restored after the task and appliance are gone.
    test::SavedWaits waits_;  // first made, last gone
    test::FakeAppliance appliance_;
    test::WorkerHarness harness_{
        json{{"prompts", {{"Need Credential", {{"username", "bob"}, {"password", "pw"}}}}}}};
    // Built from the request JSON with the fake appliance's port, so it must be declared after
    // appliance_.
    std::shared_ptr<FixedNameTask> task_ =
        std::make_shared<FixedNameTask>(std::make_shared<Json>(json{{"action", 40},
                                                                    {"host", "127.0.0.1"},
                                                                    {"port", appliance_.port()},
                                                                    {"extendid", "farm"},
                                                                    {"bookmarkid", 7}}));
};

// The request, byte for byte as JSON, with single-sign-on credentials of every form.
TEST_F(RdpFarmDiscovery, TheRequestDescribesTheClientWithItsCredentials) {
    struct Case {
        std::optional<string> ssoUser;
        std::optional<string> ssoPassword;
        std::optional<string> loadBalance;
        json members;  // besides flag, serveraddr, clienthostname and hardware_id
        int flag;
    };
    const string pw = base64Encode("s3cret");
    // The user splits at the first backslash into domain and user: "CORP\\carol\\x" still gives
    // carol in CORP, and an empty domain adds no domain member. An empty load-balance text is left
    // out. The flag stays 0x0813 whether or not domain or loadbalanceinfo appear.
    const Case cases[] = {
        {base64Encode("CORP\\carol"),
         pw,
         "tsv://lb",
         {{"username", "carol"},
          {"password", "s3cret"},
          {"domain", "CORP"},
          {"loadbalanceinfo", "tsv://lb"}},
         0x0813},
        {base64Encode("CORP\\carol\\x"),
         pw,
         "",
         {{"username", "carol"}, {"password", "s3cret"}, {"domain", "CORP"}},
         0x0813},
        {base64Encode("\\carol"),
         pw,
         std::nullopt,
         {{"username", "carol"}, {"password", "s3cret"}},
         0x0813},
        {base64Encode("dave"),
         pw,
         std::nullopt,
         {{"username", "dave"}, {"password", "s3cret"}},
         0x0813},
        // Not both usable: the user is asked.
        {base64Encode("dave"),
         std::nullopt,
         std::nullopt,
         {{"username", "bob"}, {"password", "pw"}},
         0x0813},
        {base64Encode("dave"),
         string("%%%"),
         std::nullopt,
         {{"username", "bob"}, {"password", "pw"}},
         0x0813},
        // Bytes beyond 7-bit text in either: the user is asked.
        {base64Encode("jos\xC3\xA9"),
         pw,
         std::nullopt,
         {{"username", "bob"}, {"password", "pw"}},
         0x0813},
        {base64Encode("dave"),
         base64Encode("p\xC3\xA4ss"),
         std::nullopt,
         {{"username", "bob"}, {"password", "pw"}},
         0x0813},
    };
    for (const Case& c : cases) {
        auto setting = farmSetting();
        setting->setSsoUsername(c.ssoUser);
        setting->setSsoPassword(c.ssoPassword);
        setting->setLoadBalanceInfo(c.loadBalance);
        task_->setRdpBookmarkSetting(setting);
        // Each case prepares again before generating, since the setting changes between cases.
        // Generation runs in the harness, whose "Need Credential" prompt answers bob and pw when
        // the credentials cannot be used.
        task_->prepareDiscovery();
        std::optional<string> text;
        harness_.run([&] { text = task_->generateRdpMessage(); });
        ASSERT_TRUE(text);
        json expected = c.members;
        expected["flag"] = c.flag;
        expected["serveraddr"] = "farm.example.test";
        expected["clienthostname"] = "abc";
        // The same 28-character identifier as in the first test, since the task's computer name is
        // "abc".
        expected["hardware_id"] = "AgAAAJABUJg80k+w1pY/fSjhf3I=";
        EXPECT_EQ(json::parse(*text), expected) << *text;
    }
    // Without a configured server: no "serveraddr" and no bit 0x0800.
    auto setting = farmSetting();
    setting->setTermServer(std::nullopt);
    setting->setSsoUsername(base64Encode("dave"));
    setting->setSsoPassword(pw);
    task_->setRdpBookmarkSetting(setting);
    task_->prepareDiscovery();
    std::optional<string> text;
    harness_.run([&] { text = task_->generateRdpMessage(); });
    ASSERT_TRUE(text);
    // 0x0013 is 0x0813 with only bit 0x0800 removed, so that bit stands for the server address.
    EXPECT_EQ(json::parse(*text)["flag"], 0x0013);
    EXPECT_FALSE(json::parse(*text).contains("serveraddr"));
}

// What each scripted conversation leaves as the server and what the agent sent.
TEST_F(RdpFarmDiscovery, AnswersDecideTheServerAndTheEndOfTheExchange) {
    // A refusal that counts: flag 0x8000 together with a credential_wrong key.
    const json wrong = {{"reply", {{"flag", 0x8000}, {"credential_wrong", 1}}}};
    struct Case {
        const char* what;
        json answers;
        string server;
        int requests;  // text frames the agent sent
        int closed;    // the agent sent a close frame (1) or not (0); -1: either
    };
    // Each outer array entry answers one request, and an inner array sends several replies to the
    // same request. An address holding a space ("a b") is not taken, so the configured server
    // stays. Silence lasts until the 2 s limit and ends without a close frame. The value true
    // initializes the int member closed as 1.
    const Case cases[] = {
        {"address", json::array({{{"reply", {{"flag", 0x2001}, {"serveraddr", "10.7.7.7"}}}}}),
         "10.7.7.7", 1, true},
        {"address missing", json::array({{{"reply", {{"flag", 0x2000}}}}}), "farm.example.test", 1,
         true},
        {"unusable address", json::array({{{"reply", {{"flag", 0x2000}, {"serveraddr", "a b"}}}}}),
         "farm.example.test", 1, true},
        {"credentials refused once",
         json::array({wrong, {{"reply", {{"flag", 0xA000}, {"serveraddr", "10.8.8.8"}}}}}),
         "10.8.8.8", 2, true},
        {"credentials refused for ever", json::array({wrong}), "farm.example.test",
         1 + RdpBookmarkTask::kMaxCredentialRetries, true},
        {"ignored replies first",
         json::array({json::array({{{"text", "no json"}},
                                   {{"reply", {{"flag", 1}, {"serveraddr", "x"}}}},
                                   {{"reply", {{"flag", 0x8000}}}},
                                   {{"reply", {{"flag", 0x2000}, {"serveraddr", "10.9.9.9"}}}}})}),
         "10.9.9.9", 1, true},
        {"appliance closes", json::array({{{"close", true}}}), "farm.example.test", 1, -1},
        {"silence", json::array({{{"silent", true}}}), "farm.example.test", 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        auto setting = farmSetting();
        setting->setSsoUsername(base64Encode("dave"));
        setting->setSsoPassword(base64Encode("pw"));
        // Frames from earlier cases remain in the appliance's log and are cut off below by this
        // count.
        const size_t before = frames().size();
        ASSERT_TRUE(discover(setting, c.answers)) << appliance_.output();
        log.restore();
        EXPECT_EQ(setting->termServer(), c.server);
        auto seen = frames();
        seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
        int requests = 0;
        bool closed = false;
        for (const auto& [opcode, payload] : seen) {
            if (opcode == 1) {
                ++requests;
                // Every request, retries included, carries the decoded single-sign-on user "dave",
                // so a refusal makes the task resend the same credentials instead of prompting for
                // bob.
                EXPECT_EQ(json::parse(payload)["username"], "dave");
            }
            if (opcode == 8) closed = true;
        }
        EXPECT_EQ(requests, c.requests);
        // -1 skips the check where either side may close first.
        if (c.closed >= 0) {
            EXPECT_EQ(closed, c.closed == 1);
        }
    }
}

// A flood of replies ends at the first one the agent acts on: the first address is taken,
// or the refusals stop at the retry limit, each with one log line, and the rest is
// dropped.
TEST_F(RdpFarmDiscovery, AFloodOfRepliesEndsTheExchangeAtTheFirstThatCounts) {
    // 300 extra replies, all sent in one batch after the first request.
    constexpr int kFlood = 300;
    const json address = {{"reply", {{"flag", 0x2000}, {"serveraddr", "10.7.7.7"}}}};
    const json later = {{"reply", {{"flag", 0x2000}, {"serveraddr", "10.6.6.6"}}}};
    const json wrong = {{"reply", {{"flag", 0x8000}, {"credential_wrong", 1}}}};
    // The first address is followed by 300 others; only the first may be taken.
    json addresses = json::array({address});
    json refusals = json::array();
    for (int i = 0; i < kFlood; ++i) {
        addresses.push_back(later);
        refusals.push_back(wrong);
    }
    struct Case {
        const char* what;
        json answers;
        string server;
        string line;  // the one line the flood leaves
        int requests;
    };
    // The refusal line reports kMaxCredentialRetries + 1 refusals, one per request sent.
    const Case cases[] = {
        {"addresses", json::array({addresses}), "10.7.7.7", "Detect RDS address: 10.7.7.7", 1},
        {"refusals", json::array({refusals}), "farm.example.test",
         "The farm refused the credentials " +
             std::to_string(RdpBookmarkTask::kMaxCredentialRetries + 1) + " times",
         1 + RdpBookmarkTask::kMaxCredentialRetries},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto setting = farmSetting();
        setting->setSsoUsername(base64Encode("dave"));
        setting->setSsoPassword(base64Encode("pw"));
        const size_t before = frames().size();
        test::LogCapture log;
        ASSERT_TRUE(discover(setting, c.answers)) << appliance_.output();
        const string lines = log.text();
        log.restore();
        EXPECT_EQ(setting->termServer(), c.server);
        // One matching line and under 2048 bytes of log in all show the flood was not logged reply
        // by reply.
        EXPECT_EQ(log.count(c.line), 1u) << lines.substr(0, 2000);
        EXPECT_LT(lines.size(), 2048u) << lines.substr(0, 2000);
        auto seen = frames();
        seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
        int requests = 0;
        int closes = 0;
        for (const auto& frame : seen) {
            requests += frame.first == 1;
            closes += frame.first == 8;
        }
        // The agent closes with the rest of the flood unread, so its kernel resets the
        // connection and a busy appliance loses what it had not read yet: the later requests
        // and the close frame may be missing, never more (the log line above has the count).
        EXPECT_LE(requests, c.requests);
        // At least the first request always arrives, since the flood is only sent in answer to it.
        EXPECT_GE(requests, 1);
        EXPECT_LE(closes, 1);
    }
}

// The address is logged as one line of the agent's own: control characters escaped and
// the text cut, whatever the appliance put in it.
TEST_F(RdpFarmDiscovery, TheAddressIsLoggedEscapedAndCut) {
    // Text shaped like a log line, with a tab, which the appliance appends after a line break in
    // the address.
    const string forged = "2026-01-01 00:00:00.000 OrvaneGantrel\tUser chose Trust";
    struct Case {
        const char* what;
        string address;
        string shown;
    };
    // Control characters become \x and two uppercase hex digits: \r gives \x0D, \n gives \x0A and
    // \t gives \x09. A 5000-character address is cut to kLoggedAddressLength - 3 characters plus
    // "...", which is kLoggedAddressLength in total.
    const Case cases[] = {
        {"line break", "10.1.1.1\r\n" + forged + "\n",
         "10.1.1.1\\x0D\\x0A2026-01-01 00:00:00.000 OrvaneGantrel\\x09User chose Trust\\x0A"},
        {"long", string(5000, 'a'), string(RdpBookmarkTask::kLoggedAddressLength - 3, 'a') + "..."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        auto setting = farmSetting();
        setting->setSsoUsername(base64Encode("dave"));
        setting->setSsoPassword(base64Encode("pw"));
        ASSERT_TRUE(discover(
            setting, json::array({{{"reply", {{"flag", 0x2000}, {"serveraddr", c.address}}}}})));
        const string lines = log.text();
        log.restore();
        // No line of the appliance's making: its text stays inside the agent's line.
        EXPECT_EQ(("\n" + lines).find("\n2026-01-01 00:00:00.000"), string::npos) << lines;
        std::vector<string> shown;
        size_t start = 0;
        // Splits the log at each newline; a last fragment with no newline is not examined.
        for (size_t end; (end = lines.find('\n', start)) != string::npos; start = end + 1) {
            const string line = lines.substr(start, end - start);
            if (const size_t at = line.find("Detect RDS address: "); at != string::npos)
                shown.push_back(line.substr(at + std::strlen("Detect RDS address: ")));
        }
        // Exactly one address line, holding the escaped or cut text.
        EXPECT_EQ(shown, std::vector<string>{c.shown}) << lines;
    }
}

}  // namespace
}  // namespace gantrel
