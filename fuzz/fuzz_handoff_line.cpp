// The message a later start of the agent sends to the running agent over the local
// socket: "open <url>\n" or "activate\n".

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/UrlHandoff.h"

using gantrel::platform::UrlHandoff;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view message = gantrel::fuzz::asText(data, size);
    const auto parsed = UrlHandoff::parseMessage(message);
    if (!parsed) return 0;
    if (!*parsed) {
        FUZZ_CHECK(message == "activate\n");
        return 0;
    }
    // A URL taken is the message's own text, starts with the scheme and holds no control
    // character (it goes on into the log and the request).
    const std::string& url = **parsed;
    FUZZ_CHECK(message == "open " + url + "\n");
    FUZZ_CHECK(url.rfind(UrlHandoff::kSchemePrefix, 0) == 0);
    for (const unsigned char c : url) FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    return 0;
}
