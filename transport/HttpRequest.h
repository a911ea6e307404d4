#pragma once

#include <memory>
#include <optional>
#include <string>

namespace gantrel {

// One HTTP/1.1 request to the appliance (or the CONNECT request to a proxy) and its text.
class HttpRequest {
  public:
    HttpRequest(std::optional<std::string> method, std::optional<std::string> host,
                std::optional<std::string> path, std::optional<std::string> version);
    // Every request of the agent is made this way (version "1.1").
    static std::shared_ptr<HttpRequest> httpRequestWithMethod(std::optional<std::string> method,
                                                              std::optional<std::string> host,
                                                              std::optional<std::string> path);
    static std::shared_ptr<HttpRequest> httpRequestWithMethod(std::optional<std::string> method,
                                                              std::optional<std::string> host,
                                                              std::optional<std::string> path,
                                                              std::optional<std::string> version);

    // Sets the host; an absent text leaves it unchanged.
    void changeHost(const std::optional<std::string>& host);
    // Adds "name=value;" to the Cookie line (with a blank before every later cookie).
    void appendCookieWithKey(const std::string& key, const std::string& value);
    // Adds the line "name: value"; nothing is merged or replaced. A name or value that
    // holds CR, LF or NUL marks the request unsound (fieldBreakingLines), since the joined
    // lines alone cannot tell an added line from an injected one.
    void appendHttpHeaderWithKey(const std::string& key, const std::string& value);
    void changeUserAgent(std::optional<std::string> userAgent) {
        userAgent_ = std::move(userAgent);
    }
    void appendToContent(const std::string& text) { content_ += text; }
    // The whole request: request line, fixed lines, Cookie, extra lines, empty line, body.
    std::string generateHttpRequestString() const;
    // The name of the first field whose value would break the request's lines (CR, LF or
    // NUL inside a line, or a content type or extra header that is not a header line, a
    // name and a colon, such as an empty line that would end the head); absent when every
    // line is sound. Such a request is never sent.
    std::optional<std::string> fieldBreakingLines() const;

    const std::optional<std::string>& host() const { return host_; }
    void setHost(std::optional<std::string> host) { host_ = std::move(host); }
    const std::optional<std::string>& method() const { return method_; }
    void setMethod(std::optional<std::string> method) { method_ = std::move(method); }
    const std::optional<std::string>& path() const { return path_; }
    void setPath(std::optional<std::string> path) { path_ = std::move(path); }
    const std::optional<std::string>& version() const { return version_; }
    void setVersion(std::optional<std::string> version) { version_ = std::move(version); }
    const std::optional<std::string>& contentType() const { return contentType_; }
    void setContentType(std::optional<std::string> contentType) {
        contentType_ = std::move(contentType);
    }
    const std::optional<std::string>& userAgent() const { return userAgent_; }
    void setUserAgent(std::optional<std::string> userAgent) { userAgent_ = std::move(userAgent); }
    const std::string& cookies() const { return cookies_; }
    void setCookies(std::string cookies) { cookies_ = std::move(cookies); }
    const std::string& appendHeader() const { return appendHeader_; }
    // Whole lines, each ending in CR LF.
    void setAppendHeader(std::string appendHeader) {
        appendHeader_ = std::move(appendHeader);
        headerValueBreaksLine_ = false;
    }
    const std::string& content() const { return content_; }
    void setContent(std::string content) { content_ = std::move(content); }

  private:
    std::optional<std::string> host_;
    std::optional<std::string> method_;
    std::optional<std::string> path_;
    std::optional<std::string> version_;
    std::optional<std::string> contentType_ = "Content-Type: application/x-www-form-urlencoded\r\n";
    std::optional<std::string> userAgent_ = "Orvane Gantrel";
    std::string cookies_;
    std::string appendHeader_;
    bool headerValueBreaksLine_ = false;  // an added name or value held CR, LF or NUL
    std::string content_;
};

}  // namespace gantrel
