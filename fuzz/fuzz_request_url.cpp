// The request URL as the browser hands it over: "halvorngantrel://" followed by the
// percent-encoded Base64 of a JSON object. Every byte of it is chosen by a web page.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/AppDelegate.h"
#include "fuzz/FuzzSupport.h"
#include "transport/Helper.h"

using namespace gantrel;

namespace {

size_t depth(const Json& value) {
    size_t deepest = 0;
    if (value.is_structured())
        for (const Json& item : value) deepest = std::max(deepest, depth(item));
    return value.is_structured() ? deepest + 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The same bytes as the JSON text itself: nothing deeper than the bound is taken.
    if (const auto direct = parseJSON(fuzz::asText(data, size)))
        FUZZ_CHECK(depth(*direct) <= kMaxJsonDepth);

    const std::string url(fuzz::asText(data, size));
    const auto text = AppDelegate::decodeUrlSchemePayload(url);
    if (!text) return 0;
    FUZZ_CHECK(isValidUtf8(*text));
    const auto request = parseJSON(*text);
    if (!request) return 0;
    FUZZ_CHECK(request->is_object() || request->is_array());

    // The keys every task reads, by the common rules for numbers, truth values and texts.
    for (const char* key : {"action", "host", "port", "helperversion", "extendid", "csrf",
                            "useragent", "bmname", "ssouser", "loginname"}) {
        const Json* value = member(&*request, key);
        (void)integerValue(value);
        (void)boolValue(value);
        (void)textMember(&*request, key);
    }

    // The upgrade path carries the request on to the helper: written out, then read back
    // it must be the same request.
    if (const auto written = jsonString(*request)) {
        const std::string encoded = base64Encode(*written);
        const auto again = parseJSON(*base64Decode(encoded));
        FUZZ_CHECK(again && *again == *request);
    }
    return 0;
}
