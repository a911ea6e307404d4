/*
 * Tests Https against a local fake appliance that serves TLS with its own CA file and answers each
 * path as its route says. One helper connects with that CA trusted; another opens a fresh
 * connection per GET and sets its wait, so no case shares a connection. The tests cover how raw
 * replies are read by their framing into HttpResponse, that the appliance receives the request
 * exactly as rendered, and that bad requests and connect targets are refused before the appliance
 * sees a request. They also cover certificate trust and pinning, and check that the line matchers
 * agree with three regular expressions on random and Unicode input.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>

#include "tests/support/FakeAppliance.h"
#include "tests/transport/TransportTestSupport.h"
#include "transport/Helper.h"
#include "transport/Https.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using test::elapsedSince;
using test::FakeAppliance;
using test::LogCapture;

class HttpsTest : public ::testing::Test {
  protected:
    // The appliance's CA must be trusted before connect; without it the connect fails as
    // untrusted, as a later test shows. EXPECT rather than ASSERT lets a failed connect still hand
    // back the object.
    std::shared_ptr<Https> connected(const FakeAppliance& appliance) {
        auto https = Https::https();
        https->addTrustedCAFile(appliance.caFile());
        EXPECT_TRUE(https->connect(appliance.host(), appliance.portText(), nullptr));
        return https;
    }
    // The timeout goes to setBlocking(false, timeout) and bounds each wait. Stalling cases pass a
    // short one so they end within the elapsed-time check.
    std::shared_ptr<HttpResponse> get(const std::string& path, uint32_t timeout = 120000) {
        auto https = connected(appliance_);
        https->setBlocking(false, timeout);
        return https->sendRequest(
            HttpRequest::httpRequestWithMethod("GET", appliance_.host(), path));
    }
    FakeAppliance appliance_;
};

// A fresh object is already non-blocking with a 120000 ms wait, so an exchange is bounded even if
// setBlocking is never called. It holds no socket yet (-1) and no TLS session.
TEST(HttpsDefaultsTest, AnExchangeIsTimedFromTheStart) {
    const auto https = Https::https();
    EXPECT_FALSE(https->blocking());
    EXPECT_EQ(https->timeout(), 120000u);
    EXPECT_NE(https->endpoint(), nullptr);
    EXPECT_EQ(https->sockfd(), -1);
    EXPECT_EQ(https->sslerr(), 0);
    EXPECT_EQ(https->ssl(), nullptr);
}

// Raw replies, each on its own connection, and what the response then holds.
TEST_F(HttpsTest, ReadsRepliesByTheirFraming) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        std::string reply;
        nlohmann::json ending;  // how the appliance ends: closes in order by default
        // False means sendRequest returns nullptr; no other field of the case is then checked.
        bool answered = true;
        uint64_t code = 200;
        std::string data;
        bool complete = true;
        Map headers = {};
        Map cookies = {};
        std::optional<std::string> contentType = std::nullopt;
        bool chunked = false;
        // Milliseconds of the connection's wait; only the stalling cases lower it.
        uint32_t timeout = 120000;
    };
    const std::string big(100000, 'b');
    const nlohmann::json abort = {{"closeMode", "abort"}};
    // The appliance sends the reply's bytes and then stays silent with the connection open, so
    // only the client's framing or its own bounds can end the read.
    const auto stall = [](const std::string& reply) {
        return nlohmann::json{{"stallAfter", reply.size()}};
    };
    // With Content-Length 0 and no type no body is read; with a type, the given 0 still means an
    // empty body. Neither case waits on the silent peer.
    const std::string silentEmpty = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
    const std::string typedEmpty =
        "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nContent-Type: text/html\r\n\r\n";
    // Promises 10 bytes, sends 3, then stalls: the 300 ms wait ends it with no reply.
    const std::string silentBody = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
    // The head never reaches its empty line, so the stall leaves no reply.
    const std::string silentHead = "HTTP/1.1 200 OK\r\nX-A: 1\r\n";
    // A peer that sends header bytes without end must not fill the memory: the head is
    // refused at its bound, long before the wait would end it.
    const std::string endlessLine = "HTTP/1.1 200 OK\r\nX-A: " + std::string(300 << 10, 'a');
    // Grows the head past 300 KiB in lines of about 1000 bytes, so the total crosses the head
    // bound while no single line does.
    std::string endlessHead = "HTTP/1.1 200 OK\r\n";
    for (int i = 0; endlessHead.size() < (300u << 10); ++i)
        endlessHead += "X-" + std::to_string(i) + ": " + std::string(1000, 'h') + "\r\n";
    // Worked cases: Content-Length:3 has no blank after the colon, fails the header pattern and is
    // ignored, so the body runs to the stream's end as abcdef. Set-Cookie in any letter case goes
    // to cookies, not headers. The lazy name=value; pattern keeps the blank after a semicolon in
    // the name (" path"), and gives e the text ;x=2. lone=1 has no semicolon and yields nothing.
    // Transfer-Encoding gzip, chunked is not chunked, so the length of 3 rules.
    const Case cases[] = {
        {"counted",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A: 1\r\n\r\nhello",
         {},
         true,
         200,
         "hello",
         true,
         {{"X-A", "1"}}},
        {"404 is the caller's to judge",
         "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
         {},
         true,
         404,
         ""},
        {"status line ends at the code", "HTTP/1.1 200\r\n\r\n", {}, false},
        {"code and one blank", "HTTP/1.1 200 \r\n\r\n", {}, false},
        {"lead text, any separator",
         "xHTTP/1x0 201 Created\r\nContent-Length: 0\r\n\r\n",
         {},
         true,
         201,
         ""},
        {"header names as received",
         "HTTP/1.1 200 OK\r\nX-A: 1\r\nX-A: 2\r\nx-a: 3\r\n\r\n",
         {},
         true,
         200,
         "",
         true,
         {{"X-A", "2"}, {"x-a", "3"}}},
        {"cookies",
         "HTTP/1.1 200 OK\r\nSet-Cookie: swap=abc; path=/; secure\r\n"
         "Set-Cookie: lone=1\r\nSET-COOKIE: e=;x=2;\r\n\r\n",
         {},
         true,
         200,
         "",
         true,
         {},
         {{"swap", "abc"}, {" path", "/"}, {"e", ";x=2"}}},
        {"length without blank, body to the end",
         "HTTP/1.1 200 OK\r\nContent-Length:3\r\nContent-Type: text/plain\r\n\r\nabcdef",
         {},
         true,
         200,
         "abcdef",
         true,
         {},
         {},
         "text/plain"},
        // Servers often leave the close alert out: the end of the stream ends the body.
        {"body to the end, no close alert",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nabcdef",
         abort,
         true,
         200,
         "abcdef",
         true,
         {},
         {},
         "text/plain"},
        {"length 0 and no type: no body read", silentEmpty, stall(silentEmpty), true, 200, ""},
        // A length that was sent is the body's, 0 included: no wait for the server's close.
        {"length 0 with a type, connection kept: whole at once",
         typedEmpty,
         stall(typedEmpty),
         true,
         200,
         "",
         true,
         {},
         {},
         "text/html",
         false,
         20000},
        // A body that is not read whole is no reply.
        {"negative length: no body read",
         "HTTP/1.1 200 OK\r\nContent-Length: -5\r\nContent-Type: a\r\n\r\nabc",
         {},
         false},
        {"chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n",
         {},
         true,
         200,
         "hello",
         true,
         {},
         {},
         std::nullopt,
         true},
        {"CHUNKED, extensions, 0x",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: CHUNKED\r\n\r\n"
         "3;ext=1\r\nabc\r\n0x2\r\nde\r\n0\r\n\r\n",
         {},
         true,
         200,
         "abcde",
         true,
         {},
         {},
         std::nullopt,
         true},
        {"another coding first is not chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\nabc",
         {},
         true,
         200,
         "abc"},
        {"chunked without its last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
         {},
         false},
        {"counted, cut short", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", {}, false},
        {"counted, large",
         "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big,
         {},
         true,
         200,
         big},
        {"head lines end CR CR LF", "HTTP/1.1 200 OK\r\nX-A: 1\r\r\n\r\r\n", {}, false},
        {"a header that is not UTF-8 is skipped",
         "HTTP/1.1 200 OK\r\nX-B: \xff\r\nContent-Length: 0\r\n\r\n",
         {},
         true,
         200,
         ""},
        {"body stalls",
         silentBody,
         stall(silentBody),
         false,
         0,
         "",
         false,
         {},
         {},
         std::nullopt,
         false,
         300},
        {"chunked, a size line without a number",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloX\r\n0\r\n",
         {},
         false},
        {"a header line without end",
         endlessLine,
         stall(endlessLine),
         false,
         0,
         "",
         false,
         {},
         {},
         std::nullopt,
         false,
         30000},
        {"header lines without end",
         endlessHead,
         stall(endlessHead),
         false,
         0,
         "",
         false,
         {},
         {},
         std::nullopt,
         false,
         30000},
        {"head stalls",
         silentHead,
         stall(silentHead),
         false,
         0,
         "",
         false,
         {},
         {},
         std::nullopt,
         false,
         300},
    };
    // Each case gets the route /i with its raw reply base64-encoded, so CR, LF and non-UTF-8 bytes
    // pass through the JSON untouched. A given ending object adds its closeMode or stallAfter.
    nlohmann::json routes = nlohmann::json::array();
    for (size_t i = 0; i < std::size(cases); ++i) {
        nlohmann::json reply =
            cases[i].ending.is_object() ? cases[i].ending : nlohmann::json::object();
        reply["rawBase64"] = base64Encode(cases[i].reply);
        routes.push_back({{"path", "/" + std::to_string(i)}, {"reply", reply}});
    }
    // All routes are set once, before any request is sent.
    appliance_.setRoutes(routes);

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.what);
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        const auto response = get("/" + std::to_string(i), c.timeout);
        // Nothing waits for a stream end it needs not (the connection's wait is 120 s).
        EXPECT_LT(elapsedSince(start), 30000ms);
        log.restore();
        // A mismatch here ends the whole test, since the checks below need a response.
        ASSERT_EQ(response != nullptr, c.answered);
        if (!response) continue;
        EXPECT_EQ(response->code(), c.code);
        EXPECT_EQ(response->data(), c.data);
        EXPECT_EQ(response->bodyComplete(), c.complete);
        // By the expected maps, headers() holds neither Content-Length, Content-Type,
        // Transfer-Encoding nor Set-Cookie: the type goes to contentType and cookies to cookies().
        EXPECT_EQ(response->headers(), c.headers);
        EXPECT_EQ(response->cookies(), c.cookies);
        EXPECT_EQ(response->contentType(), c.contentType);
        EXPECT_EQ(response->chunked(), c.chunked);
    }
}

TEST_F(HttpsTest, TheApplianceReceivesTheRequestAsRendered) {
    // The route answers the POST with a Set-Cookie, read back below through cookieValueForKey.
    appliance_.route("POST", "/cgi-bin/extendauthentication",
                     {{"setCookies", {"swap=c2Vzc2lvbg==; path=/; secure"}}});
    auto https = connected(appliance_);
    // The empty host is what makes sendRequest fill one in from the connection.
    auto request = HttpRequest::httpRequestWithMethod("POST", std::string(""),
                                                      "/cgi-bin/extendauthentication");
    request->appendCookieWithKey("XJPortal_1=", "false");
    request->appendToContent("x=1");
    const auto response = https->sendRequest(request);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->cookieValueForKey(std::string("swap")), "c2Vzc2lvbg==");

    // Waits until one request is recorded; each record holds the head, the body and the SNI name
    // the client sent.
    const auto seen = appliance_.waitForRequests(1);
    ASSERT_EQ(seen.size(), 1u);
    // An empty host is filled in: the port stays, as it is not 443.
    EXPECT_EQ(seen[0]["head"],
              "POST /cgi-bin/extendauthentication HTTP/1.1\r\nUser-Agent: Orvane Gantrel\r\n"
              "Host: 127.0.0.1:" +
                  appliance_.portText() +
                  "\r\n"
                  "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 3\r\n"
                  "Cache-Control: no-cache\r\nCookie: XJPortal_1==false;\r\n\r\n");
    EXPECT_EQ(seen[0]["body"], "x=1");
    // SNI carries the bare host, without the port that Host keeps.
    EXPECT_EQ(seen[0]["sni"], "127.0.0.1");
}

TEST_F(HttpsTest, RefusesValuesThatWouldChangeTheRequest) {
    auto https = connected(appliance_);
    auto request = HttpRequest::httpRequestWithMethod("GET", appliance_.host(), std::string("/"));
    // Cookie values are checked before sending; the log line names the field but never echoes its
    // value.
    request->appendCookieWithKey("swap", "a\r\nX-Injected: 1");
    LogCapture log;
    EXPECT_EQ(https->sendRequest(request), nullptr);
    EXPECT_EQ(https->error(), 1);
    EXPECT_TRUE(log.contains("Https||Request refused: its cookies holds a line break or NUL"));
    EXPECT_FALSE(log.contains("X-Injected"));
    // A null request is refused with the same error 1.
    EXPECT_EQ(https->sendRequest(nullptr), nullptr);
    EXPECT_EQ(https->error(), 1);

    struct Case {
        std::string host;
        std::string port;
    };
    // A line break or blank in the host, and an out-of-range, line-ended, non-numeric or empty
    // port: connect refuses each, leaves no socket, and logs both its refusal and the common
    // failure line.
    const Case bad[] = {{"127.0.0.1\r\nX: 1", appliance_.portText()},
                        {"127.0.0.1 x", appliance_.portText()},
                        {"127.0.0.1", "99999"},
                        {"127.0.0.1", appliance_.portText() + "\n"},
                        {"127.0.0.1", "https"},
                        {"127.0.0.1", ""}};
    for (const auto& c : bad) {
        SCOPED_TRACE(c.host + " " + c.port);
        auto refused = Https::https();
        refused->addTrustedCAFile(appliance_.caFile());
        EXPECT_FALSE(refused->connect(c.host, c.port, nullptr));
        EXPECT_EQ(refused->error(), 1);
        EXPECT_EQ(refused->sockfd(), -1);
    }
    EXPECT_EQ(log.count("Https||Connect refused"), std::size(bad));
    EXPECT_EQ(log.count("Https||Connect failed, (err-1), (sslerr-0)"), std::size(bad));
    // None of the refused targets reached the appliance.
    EXPECT_TRUE(appliance_.requests().empty());
}

TEST_F(HttpsTest, ASecondConnectReplacesTheFirst) {
    FakeAppliance other;
    other.route("GET", "/", {{"body", "other"}});
    auto https = connected(appliance_);
    // The second appliance has its own CA, which must be trusted too before the second connect.
    https->addTrustedCAFile(other.caFile());
    // Connecting again on the same object replaces the first connection, and httpHost follows the
    // new host.
    ASSERT_TRUE(https->connect(other.host(), other.portText(), nullptr));
    EXPECT_EQ(https->httpHost(), other.host());
    const auto response = https->sendRequest(
        HttpRequest::httpRequestWithMethod("GET", other.host(), std::string("/")));
    ASSERT_TRUE(response);
    EXPECT_EQ(response->data(), "other");
    // The first appliance saw nothing, so the request went only over the new connection.
    EXPECT_TRUE(appliance_.requests().empty());
}

TEST_F(HttpsTest, UntrustedApplianceIsRefusedBeforeTheRequest) {
    auto https = Https::https();
    LogCapture log;
    // With no CA file added, the certificate is untrusted. Connect fails with that error, leaves
    // no socket, and keeps the rejected certificate's fingerprint for the caller.
    EXPECT_FALSE(https->connect(appliance_.host(), appliance_.portText(), nullptr));
    EXPECT_EQ(https->error(), SocketErrorTlsCertificateUntrusted);
    EXPECT_EQ(https->rejectedCertificateFingerprint(), appliance_.fingerprint());
    EXPECT_EQ(https->sockfd(), -1);
    EXPECT_TRUE(log.contains("Https||Connect failed, (err-48)"));

    // Pinning that fingerprint for the host lets the next connect succeed without a CA, and clears
    // the stored rejected fingerprint.
    https->addTrustedCertificatePin(appliance_.host(), appliance_.fingerprint());
    EXPECT_TRUE(https->connect(appliance_.host(), appliance_.portText(), nullptr));
    EXPECT_FALSE(https->rejectedCertificateFingerprint());
}

// The status, header and cookie rules are those of three regular expressions; the matchers
// must find what a backtracking engine finds, on any line.
TEST(HttpsLineTest, MatchersAgreeWithTheExpressions) {
    // In ECMAScript syntax . matches no line end, so a CR or LF inside the line defeats each
    // pattern. The version's middle . accepts any one character, and the code must be three digits
    // with blanks around it.
    const std::regex status(R"(.+/\d.\d\s+(\d\d\d)\s+.+)", std::regex::icase);
    const std::regex header(R"((.+?):\s+(.+?)\r\n)", std::regex::icase);
    const std::regex cookie("(.+?)=(.+?);", std::regex::icase);
    // Random lines from this small alphabet hit the separators, blanks and line ends the patterns
    // depend on. The fixed seed makes every run test the same lines.
    const std::string alphabet = "HTP/1.20 \r\n:=;a\t";
    std::mt19937 random(7);
    Https https;
    for (int round = 0; round < 20000; ++round) {
        // A third of the lines start like a status line and a fifth end in CRLF, so matches are
        // common rather than rare.
        std::string line = round % 3 == 0 ? "HTTP/1.1 " : "";
        for (int i = static_cast<int>(random() % 24); i > 0; --i)
            line += alphabet[random() % alphabet.size()];
        if (round % 5 == 0) line += "\r\n";
        SCOPED_TRACE(line);

        std::smatch match;
        auto response = HttpResponse::httpResponse();
        const bool found = std::regex_search(line, match, status);
        // parseResponseCode takes the line by pointer and sets the code only on a match.
        ASSERT_EQ(https.parseResponseCode(response, &line), found);
        if (found) {
            ASSERT_EQ(response->code(), std::stoul(match[1]));
        }

        std::string key;
        std::string value;
        const bool matched = std::regex_search(line, match, header);
        ASSERT_EQ(https.parseHeader(line, key, value), matched);
        if (matched) {
            ASSERT_EQ(std::pair(key, value), std::pair(match[1].str(), match[2].str()));
        }

        std::map<std::string, std::string> expected;
        // A repeated name keeps its last value in the expected map, so parseCookies must overwrite
        // the same way.
        for (std::sregex_iterator it(line.begin(), line.end(), cookie), end; it != end; ++it)
            expected[(*it)[1]] = (*it)[2];
        https.parseCookies(response, line);
        ASSERT_EQ(response->cookies(), expected);
    }
}

TEST(HttpsLineTest, UnicodeLineEndsAndHugeLines) {
    Https https;
    std::string key;
    std::string value;
    // A line separator ends "." like a line feed; a no-break space is a blank.
    EXPECT_FALSE(https.parseHeader(std::string("K: a\u2028b\r\n"), key, value));
    // The two bytes of the no-break space count as one blank, leaving the value v.
    EXPECT_TRUE(https.parseHeader(std::string("K:\u00a0v\r\n"), key, value));
    EXPECT_EQ(value, "v");
    auto response = HttpResponse::httpResponse();
    // The separator sits where the version's middle character goes; since . may not match a line
    // end, the status match fails.
    const std::string separated = "HTTP/1\u20281 200 OK\r\n";
    EXPECT_FALSE(https.parseResponseCode(response, &separated));
    // Blank space is Unicode's: a vertical tab and a next-line character are blanks (and,
    // like every line end, never part of "." text).
    EXPECT_TRUE(https.parseHeader(std::string("K:\v\u0085v\r\n"), key, value));
    EXPECT_EQ(key, "K");
    EXPECT_EQ(value, "v");
    const std::string nextLine =
        "HTTP/1.1\u0085"
        "204\v No Content\r\n";
    // U+0085 is the blank after the version, and a vertical tab with a space is the blank after
    // the code, giving 204.
    EXPECT_TRUE(https.parseResponseCode(response, &nextLine));
    EXPECT_EQ(response->code(), 204u);

    // No stack or time blow-up on a line of several megabytes.
    const std::string huge = "X-Long: " + std::string(4 << 20, 'v') + "\r\n";
    // The 4 MiB value comes back whole.
    EXPECT_TRUE(https.parseHeader(huge, key, value));
    EXPECT_EQ(value.size(), 4u << 20);
    // The lazy pattern takes the first = as the name and everything up to the semicolon as the
    // value; the call must still report success on a line of a megabyte.
    const std::string pairs = std::string(1 << 20, '=') + ";";
    EXPECT_TRUE(https.parseCookies(response, pairs));
}

}  // namespace
}  // namespace gantrel
