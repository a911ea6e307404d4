#include <gtest/gtest.h>

#include "tests/support/FakeAppliance.h"
#include "tests/support/SavedWaits.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/Https.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using test::elapsedSince;
using test::LogCapture;

// Replies that never end, that announce more than the cap, or that trickle: each ends
// the exchange within its bound, closes the connection and says which bound in the log.
class HttpsBoundsTest : public ::testing::Test {
  protected:
    std::shared_ptr<Https> connected(uint32_t timeout = 120000) {
        auto https = Https::https();
        https->addTrustedCAFile(appliance_.caFile());
        https->setBlocking(false, timeout);
        EXPECT_TRUE(https->connect(appliance_.host(), appliance_.portText(), nullptr));
        return https;
    }
    // The one route of the table: each case replaces the one before.
    void serve(const std::string& path, const Json& reply) {
        appliance_.setRoutes(Json::array({{{"method", "GET"}, {"path", path}, {"reply", reply}}}));
    }
    std::shared_ptr<HttpRequest> get(const std::string& path) {
        return HttpRequest::httpRequestWithMethod("GET", appliance_.host(), path);
    }
    test::SavedWaits waits_;
    test::FakeAppliance appliance_;
};

const Json kText = {{"Content-Type", "text/plain"}};

TEST_F(HttpsBoundsTest, RepliesHeldInMemoryStopAtTheCapOrTheDeadline) {
    struct Case {
        const char* what;
        Json reply;
        bool answered;  // a head that passes the deadline gives none, as a body does
        int error;
        const char* line;
    };
    const std::string cap = "passes the cap of " + std::to_string(Https::kMaxReplyBody) + " bytes";
    const std::string deadline = "did not end within its deadline of 1500 ms";
    const Case cases[] = {
        {"endless to the end of the stream",
         {{"headers", kText}, {"framing", "close"}, {"generate", Json::object()}},
         false,
         SocketErrorMessageTooLarge,
         cap.c_str()},
        {"endless chunks",
         {{"framing", "chunked"}, {"generate", Json::object()}},
         false,
         SocketErrorMessageTooLarge,
         cap.c_str()},
        // Empty lines between chunks add nothing to the body but still count.
        {"endless empty lines of a chunked body",
         {{"framing", "none"},
          {"headers", {{"Transfer-Encoding", "chunked"}}},
          {"generate", {{"fill", "\r\n"}}}},
         false,
         SocketErrorMessageTooLarge,
         cap.c_str()},
        {"a length over the cap",
         {{"headers", {{"Content-Length", "10000000000"}}},
          {"framing", "none"},
          {"generate", Json::object()}},
         false,
         SocketErrorMessageTooLarge,
         cap.c_str()},
        // 400 bytes a second: every receive gets bytes long before its own wait ends.
        {"a trickling body",
         {{"headers", kText}, {"framing", "close"}, {"generate", {{"rate", 400}}}},
         false,
         SocketErrorExchangeBoundPassed,
         deadline.c_str()},
        {"a trickling head",
         {{"framing", "none"},
          {"headers", {{"X-A", std::string(100000, 'h')}}},
          {"generate", {{"rate", 400}}}},
         false,
         SocketErrorExchangeBoundPassed,
         deadline.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve("/cgi-bin/probe?token=secret", c.reply);
        // The deadline is the connection's wait: long for the cases of the cap.
        const bool timed = c.error == SocketErrorExchangeBoundPassed;
        auto https = connected(timed ? 1500 : 240000);
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        const auto response = https->sendRequest(get("/cgi-bin/probe?token=secret"));
        // Ended by the bound the line below names; the trickles would take minutes. The
        // margins are for a sanitizer build on a busy machine.
        EXPECT_LT(elapsedSince(start), timed ? 20000ms : 200000ms);
        ASSERT_EQ(response != nullptr, c.answered);
        if (response) {
            EXPECT_FALSE(response->bodyComplete());
        }
        EXPECT_EQ(https->error(), c.error);
        EXPECT_EQ(https->sockfd(), -1);
        log.restore();
        EXPECT_EQ(log.count("Https||The reply to GET /cgi-bin/probe?token " + std::string(c.line)),
                  1u)
            << log.text();
        EXPECT_FALSE(log.contains("secret"));
        EXPECT_FALSE(log.contains("func wait timeout")) << log.text();
    }
}

// A reply held in memory is given only whole: a body cut short is no reply, whatever cut
// it; a body without length or chunks ends whole where the appliance closes, with or
// without the TLS close alert.
TEST_F(HttpsBoundsTest, ARepliesBodyCutShortIsNoReply) {
    const std::string body = "X-FK-sslvpnnac-allow: {}\r\nX-FK-sslvpnnac-deny: {bad:[]}\r\n";
    const Json counted = {{"body", body}};
    const Json toTheEnd = {{"body", body}, {"headers", kText}, {"framing", "close"}};
    const auto with = [](Json reply, const Json& more) {
        reply.update(more);
        return reply;
    };
    struct Case {
        const char* what;
        Json reply;
        bool whole;
    };
    const Case cases[] = {
        {"short of its length, then closed", with(counted, {{"closeAfter", -20}}), false},
        {"short of its length, then reset",
         with(counted, {{"closeAfter", -20}, {"closeMode", "reset"}}), false},
        {"to the end of the stream, reset", with(toTheEnd, {{"closeMode", "reset"}}), false},
        {"chunked without its last chunk",
         with(counted, {{"framing", "chunked"}, {"closeAfter", -5}}), false},
        // 100 s at its rate: only the deadline ends it within the bound below.
        {"counted, past the deadline", {{"generate", {{"size", 40000}, {"rate", 400}}}}, false},
        {"to the end of the stream, closed with the alert", toTheEnd, true},
        {"to the end of the stream, closed without the alert",
         with(toTheEnd, {{"closeMode", "abort"}}), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve("/cgi-bin/sslvpnclient?getepcprofiles=portal", c.reply);
        auto https = connected(1500);
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        const auto response =
            https->sendRequest(get("/cgi-bin/sslvpnclient?getepcprofiles=portal"));
        EXPECT_LT(elapsedSince(start), 20000ms);
        log.restore();
        if (c.whole) {
            ASSERT_TRUE(response) << log.text();
            EXPECT_TRUE(response->bodyComplete());
            EXPECT_EQ(response->data(), body);
            continue;
        }
        EXPECT_EQ(response, nullptr) << response->data();
        EXPECT_EQ(https->sockfd(), -1);
        // One line says why: the deadline's own, or the cut.
        EXPECT_EQ(log.count("Https||The reply to GET /cgi-bin/sslvpnclient?getepcprofiles "), 1u)
            << log.text();
    }
}

TEST_F(HttpsBoundsTest, AStreamedBodyGoesToItsSinkWithinItsOwnCap) {
    const uint64_t size = Https::kMaxReplyBody + 12345;
    serve("/big", {{"generate", {{"size", size}}}});
    uint64_t received = 0;
    size_t largestPiece = 0;
    const Https::BodySink count = [&](const HttpResponse& reply, std::string_view piece) {
        EXPECT_EQ(reply.code(), 200u);
        received += piece.size();
        largestPiece = std::max(largestPiece, piece.size());
        return true;
    };
    auto https = connected();
    auto response = https->sendRequest(get("/big"), count, size);
    ASSERT_TRUE(response);
    EXPECT_TRUE(response->bodyComplete());
    EXPECT_TRUE(response->data().empty());
    EXPECT_EQ(received, size);

    // One byte more than the cap allows.
    received = 0;
    https = connected();
    LogCapture log;
    EXPECT_EQ(https->sendRequest(get("/big"), count, size - 1), nullptr);
    EXPECT_EQ(https->error(), SocketErrorMessageTooLarge);
    EXPECT_EQ(received, 0u);  // refused by its length, before a byte of the body
    log.restore();
    EXPECT_TRUE(log.contains("Https||The reply to GET /big passes the cap of " +
                             std::to_string(size - 1) + " bytes"));

    // Endless, without a length: stopped once the cap has passed.
    appliance_.addRoute(
        {{"path", "/endless"}, {"reply", {{"framing", "chunked"}, {"generate", Json::object()}}}});
    received = 0;
    https = connected();
    EXPECT_EQ(https->sendRequest(get("/endless"), count, 1 << 20), nullptr);
    EXPECT_EQ(https->error(), SocketErrorMessageTooLarge);
    EXPECT_LE(received, uint64_t{1} << 20);
    EXPECT_EQ(https->sockfd(), -1);

    // A sink that stops the reading: the reply is given, cut short.
    https = connected();
    response = https->sendRequest(
        get("/big"), [](const HttpResponse&, std::string_view) { return false; }, size);
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->bodyComplete());
    EXPECT_EQ(https->sockfd(), -1);
}

TEST_F(HttpsBoundsTest, AStreamedBodyEndsBelowTheFloorRateButNotAboveIt) {
    platform::timing::set(platform::timing::Wait::DownloadFloorWindow, 700ms);
    const auto sink = [](const HttpResponse&, std::string_view) { return true; };
    const auto paced = [](uint64_t rate, std::optional<uint64_t> size) {
        Json generate = {{"rate", rate}};
        if (size) generate["size"] = *size;
        return Json{{"headers", kText}, {"framing", "close"}, {"generate", generate}};
    };
    struct Case {
        const char* what;
        Json reply;
        bool ends;
    };
    const Case cases[] = {
        {"a quarter of the floor", paced(Https::kDownloadFloorRate / 4, std::nullopt), true},
        {"silent from the start", {{"stallAfter", 0}}, true},
        // Slow but above the floor: it takes several windows and still arrives whole.
        {"twice the floor", paced(Https::kDownloadFloorRate * 2, 4000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve("/slow", c.reply);
        auto https = connected();
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        const auto response = https->sendRequest(get("/slow"), sink, 1 << 20);
        log.restore();
        if (!c.ends) {
            ASSERT_TRUE(response);
            EXPECT_TRUE(response->bodyComplete());
            continue;
        }
        // Cut in its head: no reply; in its body: the reply, cut short.
        EXPECT_TRUE(!response || !response->bodyComplete());
        EXPECT_LT(elapsedSince(start), 20s);  // the peer would go on for an hour
        EXPECT_EQ(https->sockfd(), -1);
        EXPECT_EQ(https->error(), SocketErrorExchangeBoundPassed);
        EXPECT_TRUE(log.contains("Https||The reply to GET /slow stayed below " +
                                 std::to_string(Https::kDownloadFloorRate) +
                                 " bytes/s for 700 ms; the connection is closed"))
            << log.text();
    }
}

// Fast enough for every window, but not done when the whole-time bound passes.
TEST_F(HttpsBoundsTest, AStreamedBodyEndsAtItsWholeTimeBound) {
    platform::timing::set(platform::timing::Wait::DownloadFloorWindow, 500ms);
    platform::timing::set(platform::timing::Wait::DownloadLimit, 1500ms);
    serve("/package.tgz", {{"headers", kText},
                           {"framing", "close"},
                           {"generate", {{"rate", Https::kDownloadFloorRate * 8}}}});
    uint64_t received = 0;
    auto https = connected();
    LogCapture log;
    const auto start = std::chrono::steady_clock::now();
    const auto response = https->sendRequest(
        get("/package.tgz"),
        [&](const HttpResponse&, std::string_view piece) {
            received += piece.size();
            return true;
        },
        Https::kDownloadFloorRate * 8 * 4);  // four seconds' worth
    const auto took = elapsedSince(start);
    log.restore();
    EXPECT_GE(took, 1400ms);
    EXPECT_LT(took, 20s);  // the line below says which bound ended it
    ASSERT_TRUE(response);
    EXPECT_FALSE(response->bodyComplete());
    EXPECT_GT(received, Https::kDownloadFloorRate * 4);  // never below the floor
    EXPECT_EQ(https->error(), SocketErrorExchangeBoundPassed);
    EXPECT_EQ(https->sockfd(), -1);
    EXPECT_TRUE(
        log.contains("Https||The reply to GET /package.tgz did not end within its "
                     "deadline of 1500 ms; the connection is closed"))
        << log.text();
    EXPECT_FALSE(log.contains("bytes/s")) << log.text();
}

}  // namespace
}  // namespace gantrel
