/*
 * Fills and queries a received reply: cookie lookup by exact name, body appends from text or raw
 * bytes, and header storage, each ignoring absent input.
 */
#include "transport/HttpResponse.h"

namespace gantrel {

std::optional<std::string> HttpResponse::cookieValueForKey(
    const std::optional<std::string>& key) const {
    if (!key) return std::nullopt;
    const auto found = cookies_.find(*key);
    if (found == cookies_.end()) return std::nullopt;
    return found->second;
}

void HttpResponse::writeContent(const std::optional<std::string>& content) {
    if (content) data_ += *content;
}

void HttpResponse::writeContent(const void* bytes, uint64_t length) {
    // Raw bytes are copied as given, NUL included.
    if (!bytes || length == 0) return;
    data_.append(static_cast<const char*>(bytes), length);
}

void HttpResponse::appendHeaderKey(const std::optional<std::string>& key,
                                   const std::optional<std::string>& value) {
    // A repeated name overwrites the earlier value; only the last survives.
    if (key && value) headers_[*key] = *value;
}

}  // namespace gantrel
