// The request URL as the browser hands it over: "halvorngantrel://" followed by the
// percent-encoded Base64 of a JSON object. Every byte of it is chosen by a web page.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/AppDelegate.h"
#include "agent/upgrade-helper/UpgradeHelper.h"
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

    // The upgrade path carries the request on: the agent writes it out for the helper, the
    // helper hands it to the new agent as a URL, and the new agent reads the same request.
    if (const auto written = jsonString(*request)) {
        const std::string encoded = base64Encode(*written);
        static const std::string package = fuzz::writeScratchFile("package.tgz", nullptr, 0);
        const auto given = UpgradeHelper::handover({"UpgradeRequest", encoded}, package.c_str());
        // The helper takes a request object, as the agent only ever hands over.
        FUZZ_CHECK(given.has_value() == request->is_object());
        if (given) FUZZ_CHECK(given->requestText == encoded);
        const auto again = AppDelegate::decodeUrlSchemePayload(UpgradeHelper::requestURL(encoded));
        FUZZ_CHECK(again && *again == *written);
        const auto reparsed = parseJSON(*again);
        FUZZ_CHECK(reparsed && *reparsed == *request);
    }
    return 0;
}
