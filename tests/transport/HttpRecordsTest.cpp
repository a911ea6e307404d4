/*
 * Tests the request and response record types on their own, with no connection. A request is built
 * through the static factory, changed, then rendered to exact text with its default headers in a
 * fixed order, a byte-counted Content-Length and a single cookie line. fieldBreakingLines must
 * name the one field whose value would add, end or break a line of the head. A response keeps
 * cookies and headers under their exact names, keeps the last value of a repeated header, and
 * ignores absent or empty input.
 */
#include <gtest/gtest.h>

#include "transport/HttpRequest.h"
#include "transport/HttpResponse.h"

namespace gantrel {
namespace {

// Fixes the whole layout: the default headers, then the cookie line, then the appended headers, an
// empty line and the body. Content-Length 3 is the length of x=1, and each cookie pair ends with a
// semicolon, the last one included.
TEST(HttpRequestTest, RendersThePostExampleByteForByte) {
    auto request = HttpRequest::httpRequestWithMethod("POST", std::string("192.0.2.10"),
                                                      std::string("/cgi-bin/extendauthentication"));
    request->appendCookieWithKey("a", "1");
    request->appendCookieWithKey("b", "2");
    request->appendHttpHeaderWithKey("Connection", "Keep-Alive");
    request->appendToContent("x=1");
    EXPECT_EQ(request->generateHttpRequestString(),
              "POST /cgi-bin/extendauthentication HTTP/1.1\r\n"
              "User-Agent: Orvane Gantrel\r\n"
              "Host: 192.0.2.10\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 3\r\n"
              "Cache-Control: no-cache\r\n"
              "Cookie: a=1; b=2;\r\n"
              "Connection: Keep-Alive\r\n"
              "\r\n"
              "x=1");
}

TEST(HttpRequestTest, RendersTheSmallestRequestAndCountsUtf8Bytes) {
    // With no content, the head still carries Content-Type and Content-Length 0, and the closing
    // empty line ends the text with nothing after it.
    auto get = HttpRequest::httpRequestWithMethod("GET", std::string("h"), std::string("/"));
    EXPECT_EQ(get->generateHttpRequestString(),
              "GET / HTTP/1.1\r\nUser-Agent: Orvane Gantrel\r\nHost: h\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 0\r\n"
              "Cache-Control: no-cache\r\n\r\n");

    // The fourth argument sets the version, so the status line reads HTTP/1.0.
    auto post = HttpRequest::httpRequestWithMethod("POST", std::string("h"), std::string("/"),
                                                   std::string("1.0"));
    // The a with diaeresis takes two bytes, so with b and c the length is 4: bytes are counted,
    // not characters.
    post->appendToContent(
        "\xC3\xA4"
        "bc");  // a with diaeresis, b, c
    // A key that already ends in = is kept as given, so the pair renders with two equals signs.
    post->appendCookieWithKey("XJPortal_7=", "false");
    // Passing nullopt leaves the host from the factory in place; the check below still finds Host:
    // h.
    post->changeHost(std::nullopt);
    const std::string text = post->generateHttpRequestString();
    // rfind at position 0 checks that the text starts with this status line.
    EXPECT_EQ(text.rfind("POST / HTTP/1.0\r\n", 0), 0u);
    EXPECT_NE(text.find("\r\nHost: h\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nContent-Length: 4\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\nCookie: XJPortal_7==false;\r\n"), std::string::npos);
}

TEST(HttpRequestTest, NamesTheFieldThatWouldBreakTheLines) {
    struct Case {
        const char* what;
        void (*change)(HttpRequest&);
        std::optional<std::string> field;
    };
    // Body bytes may hold CR, LF and NUL, and setAppendHeader takes several whole CRLF-ended
    // lines. A content type must be empty or exactly one named header line ending in CRLF;
    // anything else is blamed on its field.
    const Case cases[] = {
        {"sound", [](HttpRequest& r) { r.appendHttpHeaderWithKey("X-A", "b"); }, std::nullopt},
        {"body may hold anything", [](HttpRequest& r) { r.appendToContent("a\r\n\0b"); },
         std::nullopt},
        {"path", [](HttpRequest& r) { r.setPath("/a\r\nX-Evil: 1"); }, "path"},
        {"host NUL", [](HttpRequest& r) { r.setHost(std::string("h\0x", 3)); }, "host"},
        {"cookie value", [](HttpRequest& r) { r.appendCookieWithKey("swap", "a\nb"); }, "cookies"},
        {"header value", [](HttpRequest& r) { r.appendHttpHeaderWithKey("X-A", "b\rc"); },
         "extra headers"},
        {"header name", [](HttpRequest& r) { r.appendHttpHeaderWithKey("X\nA", "b"); },
         "extra headers"},
        // A value that carries a whole extra line still joins into whole lines.
        {"header value adding a line",
         [](HttpRequest& r) { r.appendHttpHeaderWithKey("X-A", "a\r\nInjected: 1"); },
         "extra headers"},
        {"header value with NUL",
         [](HttpRequest& r) { r.appendHttpHeaderWithKey("X-A", std::string("a\0b", 3)); },
         "extra headers"},
        {"whole lines set at once",
         [](HttpRequest& r) { r.setAppendHeader("X-A: 1\r\nX-B: 2\r\n"); }, std::nullopt},
        {"content type adding a line",
         [](HttpRequest& r) { r.setContentType("Content-Type: text/plain\r\nInjected: 1\r\n"); },
         "content type"},
        {"content type without its line end",
         [](HttpRequest& r) { r.setContentType("Content-Type: text/plain"); }, "content type"},
        {"no content type line", [](HttpRequest& r) { r.setContentType(""); }, std::nullopt},
        // An empty line ends the head: Content-Length would follow it as body bytes.
        {"content type of a bare line end", [](HttpRequest& r) { r.setContentType("\r\n"); },
         "content type"},
        {"content type without a name",
         [](HttpRequest& r) { r.setContentType(": text/plain\r\n"); }, "content type"},
        {"content type that is no header",
         [](HttpRequest& r) { r.setContentType("text/plain\r\n"); }, "content type"},
        {"extra headers with an empty line",
         [](HttpRequest& r) { r.setAppendHeader("X-A: 1\r\n\r\nX-B: 2\r\n"); }, "extra headers"},
        {"user agent", [](HttpRequest& r) { r.changeUserAgent("a\r\n"); }, "user agent"},
        {"method", [](HttpRequest& r) { r.setMethod("GET\n"); }, "method"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh, sound GET, so only its own change can be blamed.
        auto request =
            HttpRequest::httpRequestWithMethod("GET", std::string("h"), std::string("/"));
        c.change(*request);
        // nullopt means every line stays whole; otherwise the result is the name of the field to
        // blame.
        EXPECT_EQ(request->fieldBreakingLines(), c.field);
    }
}

// Cookie lookup is case-sensitive, and a nullopt key finds nothing. A header without a value is
// not stored, and a repeated header keeps its last value.
TEST(HttpResponseTest, RecordsKeepExactNamesAndIgnoreAbsentParts) {
    auto response = HttpResponse::httpResponse();
    response->setCookieValueForKey("swap", "abc");
    EXPECT_EQ(response->cookieValueForKey(std::string("swap")), "abc");
    EXPECT_EQ(response->cookieValueForKey(std::string("SWAP")), std::nullopt);
    EXPECT_EQ(response->cookieValueForKey(std::nullopt), std::nullopt);

    response->appendHeaderKey(std::string("X-A"), std::nullopt);
    EXPECT_TRUE(response->headers().empty());
    response->appendHeaderKey(std::string("X-A"), std::string("1"));
    response->appendHeaderKey(std::string("X-A"), std::string("2"));
    EXPECT_EQ(response->headers().at("X-A"), "2");

    // A zero length, a null pointer and nullopt each add nothing. A pointer with a length appends
    // that many bytes, and a string appends whole, giving ab then abc.
    response->writeContent("ab", 0);
    response->writeContent(nullptr, 3);
    response->writeContent(std::nullopt);
    EXPECT_EQ(response->data(), "");
    response->writeContent("ab", 2);
    response->writeContent(std::string("c"));
    EXPECT_EQ(response->data(), "abc");
}

}  // namespace
}  // namespace gantrel
