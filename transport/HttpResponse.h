#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace gantrel {

// What the appliance answered to one request: status code, headers, cookies and body.
class HttpResponse {
  public:
    HttpResponse() = default;
    static std::shared_ptr<HttpResponse> httpResponse() { return std::make_shared<HttpResponse>(); }

    // The value stored under exactly that cookie name.
    std::optional<std::string> cookieValueForKey(const std::optional<std::string>& key) const;
    // Appends to the body; absent or empty input is ignored.
    void writeContent(const std::optional<std::string>& content);
    void writeContent(const void* bytes, uint64_t length);
    // Stores the header when both texts are present.
    void appendHeaderKey(const std::optional<std::string>& key,
                         const std::optional<std::string>& value);

    bool chunked() const { return chunked_; }
    void setChunked(bool chunked) { chunked_ = chunked; }
    uint64_t code() const { return code_; }
    void setCode(uint64_t code) { code_ = code; }
    uint64_t contentLength() const { return contentLength_; }
    void setContentLength(uint64_t contentLength) {
        contentLength_ = contentLength;
        contentLengthSent_ = true;
    }
    // Whether the reply gave a length: then it is the body's length, 0 included, and the
    // body is never read to the stream's end.
    bool contentLengthSent() const { return contentLengthSent_; }
    const std::optional<std::string>& contentType() const { return contentType_; }
    void setContentType(std::optional<std::string> contentType) {
        contentType_ = std::move(contentType);
    }
    // Header names as received; content type, length, transfer encoding and cookies are
    // kept in their own fields instead.
    const std::map<std::string, std::string>& headers() const { return headers_; }
    void setHeaders(std::map<std::string, std::string> headers) { headers_ = std::move(headers); }
    const std::map<std::string, std::string>& cookies() const { return cookies_; }
    void setCookies(std::map<std::string, std::string> cookies) { cookies_ = std::move(cookies); }
    void setCookieValueForKey(const std::string& key, std::string value) {
        cookies_[key] = std::move(value);
    }
    const std::string& data() const { return data_; }
    void setData(std::string data) { data_ = std::move(data); }
    // Hands the body over without a copy, leaving it empty.
    std::string takeData() { return std::exchange(data_, std::string()); }

    // Whether the whole body arrived as the reply framed it: every counted byte, the last
    // chunk, or, for a body without a length, the peer's orderly end of the stream (with
    // TLS its close alert). A body cut short, a failed receive or a wait that ran out leave
    // it false. A reply without a body counts as complete.
    bool bodyComplete() const { return bodyComplete_; }
    void setBodyComplete(bool complete) { bodyComplete_ = complete; }

  private:
    bool chunked_ = false;
    uint64_t code_ = 0;
    uint64_t contentLength_ = 0;
    bool contentLengthSent_ = false;
    std::optional<std::string> contentType_;
    std::map<std::string, std::string> headers_;
    std::map<std::string, std::string> cookies_;
    std::string data_;
    bool bodyComplete_ = false;
};

}  // namespace gantrel
