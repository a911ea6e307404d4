// The appliance host a request names, any bytes at all: a host the agent takes is an
// ASCII DNS name without a final dot or an IPv6 literal without brackets, reads the same
// when taken again, and is the host the trust questions and the settings file compare (in
// lowercase).

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/ApplianceHost.h"
#include "agent/ApplianceTrust.h"
#include "fuzz/FuzzSupport.h"

using namespace gantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string requested(fuzz::asText(data, size));
    const ApplianceHost::Form form = ApplianceHost::fromRequest(requested);
    if (!form.usable()) {
        FUZZ_CHECK(form.host.empty());
        FUZZ_CHECK(!ApplianceTrust::normalizedHost(requested));
        for (const char c : form.refusal)
            FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 &&
                       static_cast<unsigned char>(c) < 0x7F);
        return 0;
    }
    FUZZ_CHECK(!form.host.empty() && form.host.size() <= ApplianceHost::kMaxNameBytes);
    FUZZ_CHECK(form.host.back() != '.');
    for (const char c : form.host)
        FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '_' || c == '.' || c == ':');
    const ApplianceHost::Form again = ApplianceHost::fromRequest(form.host);
    FUZZ_CHECK(again.usable() && again.host == form.host);
    const auto normal = ApplianceTrust::normalizedHost(requested);
    FUZZ_CHECK(normal && ApplianceTrust::normalizedHost(*normal) == normal);
    return 0;
}
