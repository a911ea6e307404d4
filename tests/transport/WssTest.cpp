#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/Timing.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/HttpProxy.h"
#include "tests/support/ProxyRecord.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/Helper.h"
#include "transport/Wss.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using test::elapsedSince;
using test::FakeAppliance;
using test::LogCapture;
using timing = platform::timing::Wait;
using Close = std::pair<uint16_t, std::optional<std::string>>;

// A server frame as the fake appliance sends it (unmasked).
std::string frame(int opcode, const std::string& payload, bool fin = true) {
    std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    const size_t n = payload.size();
    if (n <= 125) {
        out += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
        out += static_cast<char>(126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    } else {
        out += static_cast<char>(127);
        for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    }
    return out + payload;
}

// The query that makes the fake appliance write these bytes right after the upgrade.
std::string sending(const std::string& bytes) {
    std::string text = base64Encode(bytes);
    for (auto& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return "&send=" + text;
}

template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit = 30s) {
    const auto start = std::chrono::steady_clock::now();
    while (!predicate()) {
        if (elapsedSince(start) > limit) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class WssTest : public ::testing::Test {
  protected:
    // Readers still ending (their connection dropped without a close) finish before the
    // next test, so none outlives the test program.
    void TearDown() override {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (Wss::runningReaders() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(10ms);
        EXPECT_EQ(Wss::runningReaders(), 0);
    }

    void SetUp() override {
        platform::timing::set(timing::WssExchange, 200ms);
        platform::timing::set(timing::WssStopPoll, 100ms);
    }

    std::shared_ptr<Wss> make() {
        auto wss = Wss::wss();
        wss->addTrustedCAFile(appliance_.caFile());
        return wss;
    }
    // Opens "/wsproxy?bmID=-3389" plus the query, recording what the handlers get.
    bool open(const std::shared_ptr<Wss>& wss, const std::string& query,
              const std::shared_ptr<ProxyInfo>& proxy = nullptr, const std::string& host = "") {
        return wss->open(
            host.empty() ? appliance_.host() : host, appliance_.portText(),
            "/wsproxy?bmID=-3389" + query, proxy, std::string("c2Vzc2lvbg=="),
            [this](const std::string& data) {
                const std::scoped_lock lock(mutex_);
                messages_.push_back(data);
            },
            [this](uint16_t code, const std::optional<std::string>& reason) {
                const std::scoped_lock lock(mutex_);
                closes_.emplace_back(code, reason);
            });
    }
    std::vector<std::string> messages() {
        const std::scoped_lock lock(mutex_);
        return messages_;
    }
    std::vector<Close> closes() {
        const std::scoped_lock lock(mutex_);
        return closes_;
    }
    // The frames the appliance received from the client so far.
    std::vector<nlohmann::json> clientFrames() {
        std::vector<nlohmann::json> frames;
        for (const auto& record : appliance_.requests())
            if (record.value("ws", "") == "frame") frames.push_back(record);
        return frames;
    }

    FakeAppliance appliance_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
    std::vector<Close> closes_;
};

TEST(WssDefaultsTest, FreshConnectionHasItsDefaultsAndARandomKey) {
    const auto a = Wss::wss();
    const auto b = Wss::wss();
    EXPECT_FALSE(a->blocking());
    EXPECT_EQ(a->timeout(), 3000u);
    EXPECT_TRUE(a->stopRunning());
    EXPECT_FALSE(a->wssRunning());
    EXPECT_EQ(a->maxDataSize(), 0x2000000u);
    EXPECT_EQ(a->clientSecKey().size(), 24u);
    EXPECT_EQ(base64DecodeBytes(a->clientSecKey()).value_or("").size(), 16u);
    // Created within the same second, two connections still get different keys.
    EXPECT_NE(a->clientSecKey(), b->clientSecKey());
    EXPECT_EQ(a->globalUUID(), "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
}

TEST_F(WssTest, UpgradeRequestCarriesTheHandshakeAndSessionCookie) {
    auto wss = make();
    ASSERT_TRUE(open(wss, "")) << appliance_.output();
    EXPECT_FALSE(wss->stopRunning());
    EXPECT_TRUE(wss->wssRunning());
    const auto seen = appliance_.waitForRequests(1);
    ASSERT_GE(seen.size(), 1u);
    const std::string head = seen[0]["head"];
    const std::string expected =
        "GET /wsproxy?bmID=-3389 HTTP/1.1\r\n"
        "User-Agent: Orvane Gantrel\r\n"
        "Host: 127.0.0.1\r\n"  // the host as asked, without the port
        "Content-Type: application/x-www-form-urlencoded\r\n"
        "Content-Length: 0\r\n"
        "Cache-Control: no-cache\r\n"
        "Cookie: swap=c2Vzc2lvbg==;\r\n"
        "Upgrade: websocket\r\n"
        "Connection: keep-alive, Upgrade\r\n"
        "Sec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Protocol: binary\r\n"
        "Sec-WebSocket-Key: " +
        wss->clientSecKey() +
        "\r\n"
        "Origin: https://127.0.0.1\r\n\r\n";
    EXPECT_EQ(head, expected);
    wss->close();
    EXPECT_FALSE(wss->wssRunning());
    EXPECT_EQ(wss->sockfd(), -1);
}

// What the 101 reply must hold, and the line a refusal writes.
TEST_F(WssTest, HandshakeRepliesAreJudged) {
    struct Case {
        std::string query;
        bool opens;
        std::string line;
    };
    const Case cases[] = {
        {"&status=200", false, "Websocket open failed, response code (200)"},
        {"&accept=bad", false, "Websocket open failed, \"Sec-WebSocket-Accept\" value invalid"},
        {"&accept=none", false, "Websocket open failed, \"Sec-WebSocket-Accept\" value invalid"},
        {"&accept=lower", false, "Websocket open failed, \"Sec-WebSocket-Accept\" value invalid"},
        {"&connection=keep-alive,%20Upgrade", false,
         "Websocket open failed, \"Connection\" value invalid (keep-alive, Upgrade)"},
        {"&upgrade=h2c", false, "Websocket open failed, \"Upgrade\" value invalid (h2c)"},
        {"&connection=uPgRaDe&upgrade=WebSocket", true, ""},
        {"&connection=-&upgrade=-", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        LogCapture log;
        auto wss = make();
        EXPECT_EQ(open(wss, c.query), c.opens);
        EXPECT_EQ(wss->wssRunning(), c.opens);
        EXPECT_EQ(wss->stopRunning(), !c.opens);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        wss->close();
    }
}

// A 101 ends at its header block whatever body headers it carries: the frames that follow
// are the conversation's, and the open does not wait for a body.
TEST_F(WssTest, ASwitchingProtocolsReplyHasNoBody) {
    const std::string frames = frame(1, "hello") + frame(8, "\x03\xE8");
    for (const char* extra :
         {"Content-Type:%20text/plain", "Content-Length:%205", "Transfer-Encoding:%20chunked"}) {
        SCOPED_TRACE(extra);
        {
            const std::scoped_lock lock(mutex_);
            messages_.clear();
            closes_.clear();
        }
        auto wss = make();
        ASSERT_TRUE(open(wss, std::string("&extra=") + extra + sending(frames)));
        EXPECT_TRUE(waitUntil([&] { return !closes().empty(); }));
        EXPECT_EQ(messages(), std::vector<std::string>{"hello"});
        EXPECT_EQ(closes(), (std::vector<Close>{{1000, std::nullopt}}));
        wss->close();
    }
}

TEST_F(WssTest, FailedConnectAnswersFalse) {
    auto wss = Wss::wss();  // the appliance's CA is not trusted
    LogCapture log;
    EXPECT_FALSE(open(wss, ""));
    EXPECT_EQ(wss->error(), SocketErrorTlsCertificateUntrusted);
    EXPECT_FALSE(wss->wssRunning());
}

// Frames of every length class go out whole and masked; the echoes come back as messages.
TEST_F(WssTest, FramesOfEachLengthClassAreSentMaskedAndEchoed) {
    auto wss = make();
    ASSERT_TRUE(open(wss, ""));
    struct Case {
        size_t length;
        int written;  // header + masking key + payload
    };
    const Case cases[] = {{0, 6},
                          {125, 2 + 4 + 125},
                          {126, 4 + 4 + 126},
                          {65535, 4 + 4 + 65535},
                          {65536, 10 + 4 + 65536},
                          {200000, 10 + 4 + 200000}};
    std::vector<std::string> sent;
    for (const auto& c : cases) {
        std::string payload(c.length, '\0');
        for (size_t i = 0; i < c.length; ++i) payload[i] = static_cast<char>('a' + i % 26);
        EXPECT_EQ(wss->send(2, payload.data(), static_cast<int32_t>(payload.size())), c.written);
        sent.push_back(payload);
    }
    ASSERT_TRUE(waitUntil([&] { return messages().size() == sent.size(); }));
    EXPECT_EQ(messages(), sent);
    const auto frames = clientFrames();
    ASSERT_EQ(frames.size(), sent.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_TRUE(frames[i]["fin"]);
        EXPECT_TRUE(frames[i]["masked"]);
        EXPECT_EQ(frames[i]["opcode"], 2);
        EXPECT_EQ(base64DecodeBytes(frames[i]["payloadBase64"].get<std::string>()).value_or("?"),
                  sent[i]);
    }

    // The text form: the bytes up to the NUL; none is an empty close frame of 6 bytes,
    // which the appliance answers with its own close frame.
    EXPECT_EQ(wss->send(1, "hello"), 2 + 4 + 5);
    EXPECT_EQ(wss->send(8, nullptr), 6);
    ASSERT_TRUE(waitUntil([&] { return !wss->wssRunning(); }));
    EXPECT_EQ(messages().back(), "hello");
    EXPECT_EQ(closes(), (std::vector<Close>{{0, std::nullopt}}));
    EXPECT_TRUE(wss->stopRunning());
}

TEST_F(WssTest, SendRefusesBadArgumentsBeforeWritingAnything) {
    auto wss = make();
    ASSERT_TRUE(open(wss, "&after=hold"));
    wss->setMaxDataSize(10);
    const std::string ten(10, 'x');
    EXPECT_EQ(wss->send(1, ten.data(), 10), 16);
    struct Case {
        const void* data;
        int32_t len;
        int error;
    };
    const Case cases[] = {{ten.data(), 11, SocketErrorMessageTooLarge},
                          {ten.data(), -1, SocketErrorMessageTooLarge},
                          {nullptr, 1, SocketErrorBadArgument}};
    for (const auto& c : cases) {
        EXPECT_EQ(wss->send(1, c.data, c.len), -1);
        EXPECT_EQ(wss->error(), c.error);
    }
    EXPECT_EQ(wss->send(1, "last"), 10);
    ASSERT_TRUE(waitUntil([&] { return clientFrames().size() == 2; }));
    std::this_thread::sleep_for(100ms);
    const auto frames = clientFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]["length"], 10);
    EXPECT_EQ(frames[1]["length"], 4);
}

// What the server's frames turn into. Each case's frames end in a close frame unless it
// says the reader keeps running.
TEST_F(WssTest, ServerFramesBecomeMessagesAndCloses) {
    struct Case {
        const char* what;
        std::string bytes;
        std::vector<std::string> messages;
        std::vector<Close> closes;
        bool keepsRunning = false;
        std::string line = "";
        int chunks = 0;  // the appliance's write size (0: all at once)
    };
    const std::string b256(256, 'q');
    const Case cases[] = {
        {"16-bit length", frame(2, b256) + frame(8, "\x03\xE8"), {b256}, {{1000, std::nullopt}}},
        {"fragments joined, ping between them",
         frame(1, "frag", false) + frame(9, "ping") + frame(0, "ment", false) + frame(0, "s") +
             frame(8,
                   "\x03\xE8"
                   "bye"),
         {"fragments"},
         {{1000, "bye"}}},
        {"empty message", frame(1, "") + frame(8, ""), {""}, {{0, std::nullopt}}},
        {"headers split over receives",
         frame(1, std::string(126, 'z')) + frame(8, "\x03\xE9"),
         {std::string(126, 'z')},
         {{1001, std::nullopt}},
         false,
         "",
         3},
        {"bytes after the close frame of the same receive are still read",
         frame(8, "\x03\xE8") + frame(1, "late"),
         {"late"},
         {{1000, std::nullopt}}},
        {"one-byte close payload is refused",
         frame(8, "x") + frame(1, "after"),
         {"after"},
         {},
         true,
         "Websocket handle close frame failed."},
        {"ping and pong are dropped", frame(9, "p") + frame(10, "q"), {}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            const std::scoped_lock lock(mutex_);
            messages_.clear();
            closes_.clear();
        }
        LogCapture log;
        auto wss = make();
        std::string query = sending(c.bytes) + "&after=hold";
        if (c.chunks) query += "&sendChunks=" + std::to_string(c.chunks);
        const size_t framesBefore = clientFrames().size();
        ASSERT_TRUE(open(wss, query));
        if (c.keepsRunning) {
            ASSERT_TRUE(waitUntil([&] { return messages().size() == c.messages.size(); }));
            std::this_thread::sleep_for(300ms);  // more than one wait of the reader
            EXPECT_TRUE(wss->wssRunning());
            EXPECT_FALSE(wss->stopRunning());
        } else {
            ASSERT_TRUE(waitUntil([&] { return !wss->wssRunning(); }));
            EXPECT_TRUE(wss->stopRunning());
        }
        EXPECT_EQ(messages(), c.messages);
        EXPECT_EQ(closes(), c.closes);
        if (!c.line.empty()) {
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
        wss->close();
        // The client answers nothing by itself: no pong, no close frame.
        EXPECT_EQ(clientFrames().size(), framesBefore);
    }
}

TEST_F(WssTest, ReaderEndsWhenTheStreamEnds) {
    struct Case {
        const char* after;
        std::optional<int> code;
        std::string bytes = frame(1, "one");
    };
    // The last case ends in the middle of a frame: that message is dropped.
    const std::string halfway = frame(1, "one") + frame(1, "cut short").substr(0, 5);
    for (const auto& c : {Case{"close", SocketErrorTlsReadFailed}, Case{"abort", std::nullopt},
                          Case{"close", SocketErrorTlsReadFailed, halfway}}) {
        SCOPED_TRACE(c.after);
        LogCapture log;
        auto wss = make();
        ASSERT_TRUE(open(wss, sending(c.bytes) + "&after=" + c.after));
        ASSERT_TRUE(waitUntil([&] { return !wss->wssRunning(); }));
        EXPECT_FALSE(wss->stopRunning());
        EXPECT_TRUE(closes().empty());
        EXPECT_TRUE(log.contains("Websocket running issue (")) << log.text();
        if (c.code) {
            EXPECT_TRUE(log.contains("Websocket running issue (" + std::to_string(*c.code) + ")"))
                << log.text();
        }
        wss->close();
    }
    EXPECT_EQ(messages(), (std::vector<std::string>{"one", "one", "one"}));
}

// A peer announcing a payload beyond any sensible message ends the reader at once,
// instead of making it collect bytes until the memory runs out.
TEST_F(WssTest, OversizedFrameEndsTheReader) {
    LogCapture log;
    auto wss = make();
    std::string header = "\x82\x7F";
    header += std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8);
    // Within the bound per frame, but the fragments together pass it.
    const std::string fragments = frame(2, std::string(100, 'a'), false) +
                                  std::string("\x80\x7F\0\0\0\0\x01\xFF\xFF\xFF", 10);
    for (const auto& bytes : {header, fragments}) {
        ASSERT_TRUE(open(wss, sending(bytes) + "&after=hold"));
        ASSERT_TRUE(waitUntil([&] { return !wss->wssRunning(); }));
        EXPECT_EQ(wss->error(), SocketErrorMessageTooLarge);
        EXPECT_FALSE(wss->stopRunning());
        wss->close();
    }
    EXPECT_EQ(log.count("Websocket frame refused"), 2u) << log.text();
    EXPECT_TRUE(messages().empty());
}

TEST_F(WssTest, CloseStopsAWaitingReaderWithinItsWaits) {
    // The close's polls are far longer than the reader's wait of 200 ms, so that a reader
    // that notices in time does so on any machine.
    platform::timing::set(timing::WssStopPoll, 1000ms);
    auto wss = make();
    ASSERT_TRUE(open(wss, "&after=hold"));
    std::this_thread::sleep_for(50ms);
    const auto start = std::chrono::steady_clock::now();
    wss->close();
    const auto took = elapsedSince(start);
    EXPECT_FALSE(wss->wssRunning());
    EXPECT_TRUE(wss->stopRunning());
    EXPECT_EQ(wss->sockfd(), -1);
    EXPECT_GE(took, 1000ms);  // at least one poll
    EXPECT_LT(took, 5000ms);  // the reader noticed before the close's five polls ran out
    // The appliance sees the connection end.
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& r : appliance_.requests())
            if (r.value("ws", "") == "end") return true;
        return false;
    }));
}

// The farm discovery answers messages from its handler and may end the conversation there.
TEST_F(WssTest, HandlerMaySendAndClose) {
    // Were the close to wait for its own reader, it would take five of these polls.
    platform::timing::set(timing::WssStopPoll, 2000ms);
    auto wss = make();
    std::weak_ptr<Wss> weak = wss;
    std::atomic<int> rounds = 0;
    ASSERT_TRUE(wss->open(
        appliance_.host(), appliance_.portText(), "/wsproxy?bmID=-3389", nullptr, std::nullopt,
        [&](const std::string& data) {
            auto self = weak.lock();
            if (!self) return;
            if (++rounds < 20) {
                self->send(1, (data + "+").c_str());
            } else {
                const auto start = std::chrono::steady_clock::now();
                self->close();  // from the reader itself: no wait for itself
                EXPECT_LT(elapsedSince(start), 2000ms);
            }
        },
        nullptr));
    EXPECT_EQ(wss->send(1, "m"), 7);
    ASSERT_TRUE(waitUntil([&] { return !wss->wssRunning(); }));
    EXPECT_EQ(rounds.load(), 20);
    EXPECT_EQ(wss->sockfd(), -1);  // released by the reader as it left
    const auto seen = appliance_.waitForRequests(1);
    EXPECT_EQ(std::string(seen[0]["head"]).find("Cookie:"), std::string::npos);
}

// Released by every user while the server stays silent: the reader ends by itself.
TEST_F(WssTest, ReaderEndsWhenNobodyHoldsTheConnection) {
    auto wss = make();
    ASSERT_TRUE(open(wss, "&after=hold"));
    wss.reset();
    ASSERT_TRUE(waitUntil([&] {
        for (const auto& r : appliance_.requests())
            if (r.value("ws", "") == "end") return true;
        return false;
    }));
}

TEST_F(WssTest, ConversationThroughARealProxy) {
    test::HttpProxy proxy({.username = "alice", .password = "s3cret"});
    auto wss = make();
    ASSERT_TRUE(open(wss, "", test::proxyRecord(proxy.host(), proxy.portText(), "alice", "s3cret"),
                     "localhost"))
        << appliance_.output();
    EXPECT_EQ(wss->send(1, "through"), 13);
    ASSERT_TRUE(waitUntil([&] { return messages().size() == 1; }));
    EXPECT_EQ(messages()[0], "through");
    EXPECT_EQ(wss->send(8, nullptr), 6);
    ASSERT_TRUE(waitUntil([&] { return !wss->wssRunning(); }));
    EXPECT_EQ(proxy.connectTargets().back(), "localhost:" + appliance_.portText());
    const auto seen = appliance_.waitForRequests(1);
    EXPECT_EQ(seen[0]["sni"], "localhost");
}

}  // namespace
}  // namespace gantrel
