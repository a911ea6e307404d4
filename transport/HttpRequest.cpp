#include "transport/HttpRequest.h"

#include <string_view>

#include "transport/Helper.h"
#include "transport/UriHost.h"

namespace gantrel {

namespace {

// One header line without its CR LF: a name, a colon and the value, with no CR, LF or
// NUL. An empty line would end the request's head early: the lines after it (the length
// of the body among them) would reach the appliance as the body.
bool isHeaderLine(std::string_view line) {
    const size_t colon = line.find(':');
    return colon != std::string_view::npos && colon > 0 && !breaksLine(line) &&
           !hasBlankOrControl(line.substr(0, colon));
}

// Exactly one header line ending in CR LF.
bool isOneLine(std::string_view text) {
    return text.size() >= 2 && text.substr(text.size() - 2) == "\r\n" &&
           isHeaderLine(text.substr(0, text.size() - 2));
}

// Text made of whole header lines, each ending in CR LF.
bool isWholeLines(std::string_view text) {
    while (!text.empty()) {
        const size_t end = text.find("\r\n");
        if (end == std::string_view::npos || !isHeaderLine(text.substr(0, end))) return false;
        text.remove_prefix(end + 2);
    }
    return true;
}

}  // namespace

HttpRequest::HttpRequest(std::optional<std::string> method, std::optional<std::string> host,
                         std::optional<std::string> path, std::optional<std::string> version)
    : host_(std::move(host)),
      method_(std::move(method)),
      path_(std::move(path)),
      version_(std::move(version)) {}

std::shared_ptr<HttpRequest> HttpRequest::httpRequestWithMethod(std::optional<std::string> method,
                                                                std::optional<std::string> host,
                                                                std::optional<std::string> path) {
    return httpRequestWithMethod(std::move(method), std::move(host), std::move(path), "1.1");
}

std::shared_ptr<HttpRequest> HttpRequest::httpRequestWithMethod(
    std::optional<std::string> method, std::optional<std::string> host,
    std::optional<std::string> path, std::optional<std::string> version) {
    return std::make_shared<HttpRequest>(std::move(method), std::move(host), std::move(path),
                                         std::move(version));
}

void HttpRequest::changeHost(const std::optional<std::string>& host) {
    if (host) host_ = host;
}

void HttpRequest::appendCookieWithKey(const std::string& key, const std::string& value) {
    if (!cookies_.empty()) cookies_ += ' ';
    cookies_ += key;
    cookies_ += '=';
    cookies_ += value;
    cookies_ += ';';
}

void HttpRequest::appendHttpHeaderWithKey(const std::string& key, const std::string& value) {
    if (breaksLine(key) || breaksLine(value)) headerValueBreaksLine_ = true;
    appendHeader_ += key;
    appendHeader_ += ": ";
    appendHeader_ += value;
    appendHeader_ += "\r\n";
}

std::string HttpRequest::generateHttpRequestString() const {
    const auto text = [](const std::optional<std::string>& value) -> std::string_view {
        return value ? std::string_view(*value) : std::string_view();
    };
    std::string request;
    request.reserve(256 + cookies_.size() + appendHeader_.size() + content_.size());
    request.append(text(method_)).append(" ").append(text(path_)).append(" HTTP/");
    request.append(text(version_)).append("\r\n");
    request.append("User-Agent: ").append(text(userAgent_)).append("\r\n");
    request.append("Host: ").append(uriHost(text(host_))).append("\r\n");
    request.append(text(contentType_));
    request.append("Content-Length: ").append(std::to_string(content_.size())).append("\r\n");
    request.append("Cache-Control: no-cache\r\n");
    if (!cookies_.empty()) request.append("Cookie: ").append(cookies_).append("\r\n");
    request.append(appendHeader_);
    request.append("\r\n");
    request.append(content_);
    return request;
}

std::optional<std::string> HttpRequest::fieldBreakingLines() const {
    const std::pair<const char*, const std::optional<std::string>*> singleLines[] = {
        {"method", &method_},
        {"path", &path_},
        {"version", &version_},
        {"host", &host_},
        {"user agent", &userAgent_}};
    for (const auto& [name, value] : singleLines)
        if (*value && breaksLine(**value)) return name;
    if (breaksLine(cookies_)) return "cookies";
    // The content type is one whole line, name and line end included (empty: no line).
    if (contentType_ && !contentType_->empty() && !isOneLine(*contentType_)) return "content type";
    if (headerValueBreaksLine_ || !isWholeLines(appendHeader_)) return "extra headers";
    return std::nullopt;
}

}  // namespace gantrel
