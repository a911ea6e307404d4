#include "transport/Https.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <climits>
#include <string_view>
#include <vector>

#include "log/AgentLog.h"
#include "platform/Timing.h"
#include "transport/Helper.h"
#include "transport/UriHost.h"

namespace gantrel {

namespace {

constexpr int kBodyPiece = 1024;
// Bounds of what a reply's head may take: far above any real header line or block, far
// below what would exhaust the memory when a peer sends header bytes without end.
constexpr size_t kMaxLine = 256 << 10;
constexpr size_t kMaxHead = 256 << 10;

// Reply lines are matched as Unicode text, with the classes a regular-expression engine
// gives "." (anything but a line end), "\s" and "\d". The matchers walk the text once per
// candidate instead of backtracking, so a huge line cannot exhaust the stack.
struct CodePoints {
    std::string_view bytes;
    std::vector<char32_t> cp;
    std::vector<size_t> at;  // byte offset of each code point; at[size] = bytes.size()

    size_t size() const { return cp.size(); }
    std::string slice(size_t from, size_t to) const {
        return std::string(bytes.substr(at[from], at[to] - at[from]));
    }
};

// Absent for text that is not valid UTF-8.
std::optional<CodePoints> decode(std::string_view bytes) {
    if (!isValidUtf8(bytes)) return std::nullopt;
    CodePoints text{bytes, {}, {}};
    text.cp.reserve(bytes.size());
    text.at.reserve(bytes.size() + 1);
    for (size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t value = length == 1   ? lead
                         : length == 2 ? (lead & 0x1F)
                         : length == 3 ? (lead & 0x0F)
                                       : (lead & 0x07);
        for (size_t k = 1; k < length; ++k)
            value = (value << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        text.cp.push_back(value);
        text.at.push_back(i);
        i += length;
    }
    text.at.push_back(bytes.size());
    return text;
}

bool isLineEnd(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029;
}

// "\s": Unicode's White_Space.
bool isBlank(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == ' ' || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool isDigit(char32_t c) {
    return c >= '0' && c <= '9';
}

// The end of the run of non-line-end characters that starts at i.
std::vector<size_t> lineRunEnds(const CodePoints& text) {
    std::vector<size_t> ends(text.size() + 1, text.size());
    for (size_t i = text.size(); i-- > 0;) ends[i] = isLineEnd(text.cp[i]) ? i : ends[i + 1];
    return ends;
}

// ".+/\d.\d\s+(\d\d\d)\s+.+", first match: the code when the slash at p starts one.
std::optional<uint64_t> statusCodeAfterSlash(const CodePoints& text, size_t p) {
    const auto& c = text.cp;
    const size_t n = text.size();
    if (c[p] != '/' || p + 3 >= n || !isDigit(c[p + 1]) || isLineEnd(c[p + 2]) ||
        !isDigit(c[p + 3]))
        return std::nullopt;
    size_t r = p + 4;
    while (r < n && isBlank(c[r])) ++r;
    if (r == p + 4 || r + 3 > n || !isDigit(c[r]) || !isDigit(c[r + 1]) || !isDigit(c[r + 2]))
        return std::nullopt;
    const size_t s = r + 3;
    size_t t = s;
    while (t < n && isBlank(c[t])) ++t;
    if (t == s) return std::nullopt;
    // The blanks give back characters until one that is not a line end follows them.
    for (size_t u = s + 1; u <= t && u < n; ++u) {
        if (!isLineEnd(c[u]))
            return static_cast<uint64_t>((c[r] - '0') * 100 + (c[r + 1] - '0') * 10 +
                                         (c[r + 2] - '0'));
    }
    return std::nullopt;
}

std::optional<uint64_t> matchStatusCode(const CodePoints& text) {
    const size_t n = text.size();
    for (size_t start = 0; start < n;) {
        size_t end = start;
        while (end < n && !isLineEnd(text.cp[end])) ++end;
        // The greedy lead takes the last slash of the first run that gives a match.
        for (size_t p = end; p-- > start + 1;)
            if (const auto code = statusCodeAfterSlash(text, p)) return code;
        start = end + 1;
    }
    return std::nullopt;
}

// "(.+?):\s+(.+?)\r\n", first match.
bool matchHeader(const CodePoints& text, std::string& key, std::string& value) {
    const auto& c = text.cp;
    const size_t n = text.size();
    const std::vector<size_t> runEnd = lineRunEnds(text);
    for (size_t start = 0; start < n;) {
        const size_t end = runEnd[start];
        for (size_t p = start + 1; p < end; ++p) {
            if (c[p] != ':') continue;
            size_t r = p + 1;
            while (r < n && isBlank(c[r])) ++r;
            if (r == p + 1) continue;
            for (size_t e = r; e >= p + 2; --e) {
                if (e < n && !isLineEnd(c[e])) {
                    const size_t f = runEnd[e];
                    if (f + 1 < n && c[f] == '\r' && c[f + 1] == '\n') {
                        key = text.slice(start, p);
                        value = text.slice(e, f);
                        return true;
                    }
                }
                if (e == p + 2) break;
            }
        }
        start = end + 1;
    }
    return false;
}

// "(.+?)=(.+?);", every match in turn.
std::vector<std::pair<std::string, std::string>> matchCookies(const CodePoints& text) {
    const auto& c = text.cp;
    const size_t n = text.size();
    const std::vector<size_t> runEnd = lineRunEnds(text);
    std::vector<size_t> nextSemicolon(n + 1, n);
    for (size_t i = n; i-- > 0;) nextSemicolon[i] = c[i] == ';' ? i : nextSemicolon[i + 1];
    std::vector<std::pair<std::string, std::string>> pairs;
    size_t position = 0;
    while (position < n) {
        bool matched = false;
        for (size_t start = position; start < n && !matched;) {
            const size_t end = runEnd[start];
            for (size_t p = start + 1; p < end; ++p) {
                if (c[p] != '=' || p + 2 > end) continue;
                const size_t q = nextSemicolon[p + 2];
                if (q >= end) continue;
                pairs.emplace_back(text.slice(start, p), text.slice(p + 1, q));
                position = q + 1;
                matched = true;
                break;
            }
            if (!matched) start = end + 1;
        }
        if (!matched) break;
    }
    return pairs;
}

bool isSpaceByte(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The hexadecimal number at the start of a chunk-size line (blanks and "0x" allowed,
// anything after ignored), saturating at 32 bits; absent without one.
std::optional<uint32_t> leadingHex(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && isSpaceByte(text[i])) ++i;
    const auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (i + 2 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
        hexValue(text[i + 2]) >= 0)
        i += 2;
    if (i >= text.size() || hexValue(text[i]) < 0) return std::nullopt;
    uint64_t value = 0;
    for (; i < text.size() && hexValue(text[i]) >= 0; ++i)
        value =
            std::min<uint64_t>(value * 16 + static_cast<uint64_t>(hexValue(text[i])), UINT32_MAX);
    return static_cast<uint32_t>(value);
}

// Host names never hold blanks or control characters; such a text would change the
// request line of the CONNECT request or the Host line.
bool isSoundHost(const std::string& host) {
    return !hasBlankOrControl(host);
}

bool isSoundPort(const std::string& port) {
    if (port.empty()) return false;
    unsigned value = 0;
    for (const char c : port) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

}  // namespace

Https::Https() {
    using platform::timing::Wait;
    setBlocking(false, static_cast<uint32_t>(platform::timing::get(Wait::HttpsExchange).count()));
}

bool Https::connect(const std::optional<std::string>& host, const std::optional<std::string>& port,
                    const std::shared_ptr<ProxyInfo>& proxyInfo, Deadline deadline) {
    if (sockfd() != -1) Tls::close();
    httpHost_ = host;
    targetPort_ = port;
    const bool connected = [&] {
        if (host && !isSoundHost(*host)) {
            AgentLog("Https||Connect refused: the host name holds a blank or control character");
            return fail(SocketErrorBadArgument);
        }
        if (port && !isSoundPort(*port)) {
            AgentLog("Https||Connect refused: the port is not a number from 0 to 65535");
            return fail(SocketErrorBadArgument);
        }
        if (proxyInfo && proxyInfo->proxyEnable()) {
            if (!Tcp::connect(proxyInfo->proxyServer(), proxyInfo->proxyServerPort(), deadline))
                return false;
            if (!connectProxy(host, port, proxyInfo, deadline)) return false;
        } else if (!Tcp::connect(host, port, deadline)) {
            return false;
        }
        return Tls::startTLS(deadline);
    }();
    if (!connected) {
        if (error() != SocketErrorTlsCertificateUntrusted || !asksAboutRefusedCertificate())
            logConnectFailure();
        Tls::close();
    }
    return connected;
}

bool Https::connectInTheClear(const std::optional<std::string>& host,
                              const std::optional<std::string>& port) {
    if (sockfd() != -1) Tls::close();
    httpHost_ = host;
    targetPort_ = port;
    if (Tcp::connect(host, port)) return true;
    Tls::close();
    return false;
}

void Https::logConnectFailure() const {
    AgentLog("Https||Connect failed, (err-%d), (sslerr-%d)", error(), sslerr());
}

bool Https::connectProxy(const std::optional<std::string>& host,
                         const std::optional<std::string>& port,
                         const std::shared_ptr<ProxyInfo>& proxyInfo, Deadline deadline) {
    const std::string target = uriHost(host.value_or("")) + ":" + port.value_or("");
    const auto request = HttpRequest::httpRequestWithMethod("CONNECT", target, target);
    request->appendHttpHeaderWithKey("Connection", "Keep-Alive");
    request->appendHttpHeaderWithKey("Proxy-Connection", "Keep-Alive");
    if (proxyInfo && proxyInfo->username() && proxyInfo->password()) {
        request->appendHttpHeaderWithKey(
            "Proxy-Authorization",
            "Basic " + base64Encode(*proxyInfo->username() + ":" + *proxyInfo->password()));
    }
    const auto response = sendRequest(request, deadline);
    if (!response) return false;
    if (response->code() == 200) return true;
    if (response->code() == 407) return fail(SocketErrorProxyAuthRequired);
    return fail(SocketErrorProxyRefused);
}

std::string Https::hostLineFor() const {
    // The host and port this connection was asked for (the endpoint names the proxy when
    // there is one); the port is left out when it is 443.
    std::optional<std::string> host = httpHost_;
    std::optional<std::string> port = targetPort_;
    if (!host && endpoint()) {
        host = endpoint()->hostname();
        port = endpoint()->port();
    }
    const std::string name = uriHost(host.value_or(""));
    const std::string portText = port.value_or("");
    const int64_t number = leadingInteger(portText);
    if (number == 443 && !portText.empty() && portText[0] >= '0' && portText[0] <= '9') return name;
    return name + ":" + portText;
}

namespace {

// The request as the log names it: the method and the target with its query's values left
// out (a value may be a token).
std::string describeRequest(const HttpRequest& request) {
    const std::string target = request.path().value_or("");
    const size_t question = target.find('?');
    std::string text = request.method().value_or("") + " " + target.substr(0, question);
    if (question == std::string::npos) return text;
    std::string_view query = std::string_view(target).substr(question + 1);
    char separator = '?';
    while (true) {
        const size_t amp = query.find('&');
        const std::string_view field = query.substr(0, amp);
        text.push_back(separator);
        text.append(field.substr(0, field.find('=')));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
        separator = '&';
    }
    return text;
}

}  // namespace

std::shared_ptr<HttpResponse> Https::sendRequest(const std::shared_ptr<HttpRequest>& request,
                                                 Deadline deadline) {
    reading_ = Reading{request ? describeRequest(*request) : "", kMaxReplyBody};
    setExchangeBound(ExchangeBound::within(std::chrono::milliseconds(stepWait(deadline))));
    auto response = exchange(request);
    setExchangeBound(std::nullopt);
    reading_.reset();
    return response;
}

std::shared_ptr<HttpResponse> Https::sendRequest(const std::shared_ptr<HttpRequest>& request,
                                                 const BodySink& sink, uint64_t maxBody) {
    reading_ = Reading{request ? describeRequest(*request) : "", maxBody};
    reading_->sink = &sink;
    using platform::timing::Wait;
    setExchangeBound(ExchangeBound::within(platform::timing::get(Wait::DownloadLimit),
                                           kDownloadFloorRate,
                                           platform::timing::get(Wait::DownloadFloorWindow)));
    auto response = exchange(request);
    setExchangeBound(std::nullopt);
    reading_.reset();
    return response;
}

bool Https::countBody(uint64_t bytes) {
    if (!reading_) return true;
    reading_->wire += bytes;
    if (reading_->wire <= reading_->cap) return true;
    if (!reading_->overCap) {
        reading_->overCap = true;
        AgentLog(
            "Https||The reply to %s passes the cap of %llu bytes; reading stops and the "
            "connection is closed",
            reading_->what.c_str(), static_cast<unsigned long long>(reading_->cap));
    }
    fail(SocketErrorMessageTooLarge);
    return false;
}

bool Https::takeBody(HttpResponse& response, const char* bytes, size_t length) {
    if (!reading_) {
        response.writeContent(bytes, length);
        return true;
    }
    if (!countBody(length)) return false;
    if (!reading_->sink) {
        response.writeContent(bytes, length);
        return true;
    }
    if ((*reading_->sink)(response, std::string_view(bytes, length))) return true;
    reading_->sinkStopped = true;
    return false;
}

void Https::logBoundPassed() const {
    const auto& bound = exchangeBound();
    if (!bound || !reading_) return;
    if (bound->passed() == ExchangeBound::Passed::Deadline) {
        AgentLog(
            "Https||The reply to %s did not end within its deadline of %lld ms; the "
            "connection is closed",
            reading_->what.c_str(), static_cast<long long>(bound->total().count()));
    } else if (bound->passed() == ExchangeBound::Passed::LowSpeed) {
        AgentLog(
            "Https||The reply to %s stayed below %llu bytes/s for %lld ms; the connection "
            "is closed",
            reading_->what.c_str(), static_cast<unsigned long long>(bound->floorRate()),
            static_cast<long long>(bound->window().count()));
    }
}

std::shared_ptr<HttpResponse> Https::exchange(const std::shared_ptr<HttpRequest>& request) {
    if (!request) {
        fail(SocketErrorBadArgument);
        return nullptr;
    }
    if (sockfd() == -1) {
        fail(SocketErrorNotOpen);
        return nullptr;
    }
    if (!request->host() || request->host()->empty()) request->changeHost(hostLineFor());
    if (const auto field = request->fieldBreakingLines()) {
        AgentLog("Https||Request refused: its %s holds a line break or NUL", field->c_str());
        fail(SocketErrorBadArgument);
        return nullptr;
    }
    const std::string text = request->generateHttpRequestString();
    if (text.size() > static_cast<size_t>(INT_MAX)) {
        fail(SocketErrorBadArgument);
        return nullptr;
    }
    // A bound that passed, or a body over its cap, ends the exchange as a whole: nothing
    // more is read from this peer.
    const auto stopped = [this]() -> std::shared_ptr<HttpResponse> {
        const auto& bound = exchangeBound();
        if (bound && bound->passed() != ExchangeBound::Passed::None) {
            logBoundPassed();
            Tls::close();
        } else if (reading_ && reading_->overCap) {
            Tls::close();
        }
        return nullptr;
    };
    if (sendAll(text.data(), static_cast<int>(text.size())) < 0) return stopped();

    const auto response = HttpResponse::httpResponse();
    if (!recvHeader() || !parseResponseCode(response, &recvBuff_)) return stopped();
    size_t headSize = recvBuff_.size();
    while (true) {
        if (!recvHeader()) return stopped();
        if (recvBuff_ == "\r\n") break;
        headSize += recvBuff_.size();
        if (headSize > kMaxHead) {
            AgentLog("Https||Reply refused: its header block passes %d bytes",
                     static_cast<int>(kMaxHead));
            return nullptr;
        }
        std::string key;
        std::string value;
        // A line that is not UTF-8 or not a header is passed over (parseHeader checks both).
        if (!parseHeader(recvBuff_, key, value)) continue;
        if (equalsIgnoringCase(key, "content-length")) {
            response->setContentLength(static_cast<uint64_t>(leadingInteger(value)));
        } else if (equalsIgnoringCase(key, "transfer-encoding")) {
            if (equalsIgnoringCase(value, "chunked")) response->setChunked(true);
        } else if (equalsIgnoringCase(key, "content-type")) {
            response->setContentType(value);
        } else if (equalsIgnoringCase(key, "set-cookie")) {
            parseCookies(response, value);
        } else {
            response->appendHeaderKey(key, value);
        }
    }

    // A download's body outcome is kept in bodyComplete for its caller; a reply held in
    // memory is given only whole. An informational reply (the WebSocket's 101) and a proxy's
    // success for CONNECT end at their header block whatever it says: the bytes after it belong to
    // the next protocol.
    const bool held = !reading_ || !reading_->sink;
    const uint64_t kind = response->code() / 100;
    const bool bodiless = kind == 1 || (kind == 2 && request->method() == "CONNECT");
    if (reading_) reading_->inBody = true;
    bool complete = true;
    if (bodiless) {
        // no body
    } else if (response->chunked()) {
        complete = recvChunkedContent(response) && lastChunkReached_;
    } else if (response->contentLengthSent()) {
        // A length over the cap is refused before a byte of the body is read (a negative
        // one reads no body at all). A length of 0 is an empty body, whole at once: a
        // server that keeps the connection open sends nothing more.
        const auto length = static_cast<int64_t>(response->contentLength());
        if (length > 0 && !countBody(static_cast<uint64_t>(length))) return stopped();
        if (reading_) reading_->wire = 0;
        if (length != 0) complete = recvContent(response, length);
    } else if (response->contentType() || untypedBodyReadToEnd_) {
        recvContent(response, 0);
        // Servers often close without the TLS close alert, and a reply held in memory is
        // whole then; a download is not, since a cut package would be installed.
        complete = streamEndedInOrder_ || (held && streamClosedByPeer_);
    }
    if (reading_ && reading_->sinkStopped) {
        Tls::close();
        complete = false;
    } else if (!complete) {
        // Over the cap there is no reply; a download cut by the time bound is one that
        // ended early, given with what arrived, as one cut by a receive's own wait.
        if (reading_ && reading_->overCap) return stopped();
        const auto& bound = exchangeBound();
        const bool boundPassed = bound && bound->passed() != ExchangeBound::Passed::None;
        if (boundPassed) {
            logBoundPassed();
            Tls::close();
        }
        // A reply held in memory that is not whole is no reply: what is missing may be
        // what decides (a policy list cut before its last line reads as a shorter list).
        if (held) {
            if (!boundPassed)
                AgentLog(
                    "Https||The reply to %s ended before its whole body arrived; it counts "
                    "as no reply and the connection is closed",
                    reading_ ? reading_->what.c_str() : "");
            Tls::close();
            return nullptr;
        }
    }
    response->setBodyComplete(complete);
    return response;
}

bool Https::recvHeader() {
    recvBuff_.clear();
    bool armed = false;  // the last byte was a CR that may start the line end
    while (true) {
        char byte = 0;
        if (recvAll(&byte, 1) <= 0) return false;
        // The framing of a chunked body counts against the body's cap: endless empty lines
        // add nothing to the body but must end too.
        if (reading_ && reading_->inBody && !countBody(1)) return false;
        if (recvBuff_.size() == kMaxLine) {
            AgentLog("Https||Reply refused: a line passes %d bytes", static_cast<int>(kMaxLine));
            return false;
        }
        recvBuff_.push_back(byte);
        if (armed) {
            if (byte == '\n') return true;
            armed = false;
        } else if (byte == '\r') {
            armed = true;
        }
    }
}

bool Https::parseResponseCode(const std::shared_ptr<HttpResponse>& response,
                              const std::string* data) {
    if (!response || !data) return false;
    const auto text = decode(*data);
    if (!text) return false;
    const auto code = matchStatusCode(*text);
    if (!code) return false;
    response->setCode(*code);
    return true;
}

bool Https::parseHeader(const std::optional<std::string>& line, std::string& key,
                        std::string& val) {
    if (!line) return false;
    const auto text = decode(*line);
    return text && matchHeader(*text, key, val);
}

bool Https::parseCookies(const std::shared_ptr<HttpResponse>& response,
                         const std::optional<std::string>& text) {
    if (!response || !text) return false;
    const auto points = decode(*text);
    if (!points) return false;
    const auto pairs = matchCookies(*points);
    for (const auto& [name, value] : pairs) response->setCookieValueForKey(name, value);
    return !pairs.empty();
}

bool Https::recvChunkedContent(const std::shared_ptr<HttpResponse>& response) {
    lastChunkReached_ = false;
    if (!response) return false;
    if (!recvHeader()) return false;
    while (true) {
        if (recvBuff_ != "\r\n") {
            const auto size = leadingHex(recvBuff_);
            if (!size || *size == 0) {
                // A line without a size also ends the body, but not as its last chunk.
                lastChunkReached_ = size.has_value();
                return true;  // the trailer is not read
            }
            if (!recvContent(response, *size)) return false;
        }
        if (!recvHeader()) return false;
    }
}

bool Https::recvContent(const std::shared_ptr<HttpResponse>& response, int64_t length) {
    streamEndedInOrder_ = false;
    streamClosedByPeer_ = false;
    if (!response || length < 0) return false;
    char buffer[kBodyPiece];
    if (length > 0) {
        for (int64_t rest = length; rest > 0;) {
            const int piece = static_cast<int>(std::min<int64_t>(rest, kBodyPiece));
            if (recvAll(buffer, piece) <= 0) return false;
            if (!takeBody(*response, buffer, static_cast<size_t>(piece))) return false;
            rest -= piece;
        }
        return true;
    }
    while (true) {
        const uint64_t mark = errorMark();
        const int n = recv(buffer, kBodyPiece);
        if (n > 0) {
            if (!takeBody(*response, buffer, static_cast<size_t>(n))) return false;
            continue;
        }
        // An orderly end: the plain stream's end, or the TLS close alert. A TLS stream that
        // stops without its alert may have been cut.
        streamEndedInOrder_ =
            n == 0 && (!errorSetSince(mark) || (ssl() && sslerr() == SSL_ERROR_ZERO_RETURN));
        streamClosedByPeer_ = streamEndedInOrder_ || transportEnded();
        return false;
    }
}

}  // namespace gantrel
