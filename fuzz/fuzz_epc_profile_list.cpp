// The allow and deny lists of endpoint-control profiles as the appliance sends them:
// "{" name ":[" policy ";" policy ... "]" "|" ... "}", with {[:;|]} and the backslash
// escaped by a backslash inside names and policies.
//
// Two runs per input: the input itself as a list text, and profiles built from the input,
// written in that format, which the parser must give back exactly (names as written,
// escapes included; policies decoded; empty policies left out).

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "epc/EpcProfileList.h"
#include "fuzz/FuzzSupport.h"

using namespace gantrel;

namespace {

std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (EpcProfileList::isCharNeedEncode(c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

struct ModelProfile {
    std::string name;  // as written
    std::vector<std::string> policies;
};

void checkListText(std::string_view text) {
    EpcProfileList list;
    list.parseProfileString(std::string(text));
    for (const auto& profile : list.profileList()) {
        FUZZ_CHECK(profile && profile->profileName());
        // Both arrays stay index for index the same policy.
        FUZZ_CHECK(profile->profilePolicys().size() == profile->orgProfilePolicys().size());
        for (size_t i = 0; i < profile->profilePolicys().size(); ++i) {
            FUZZ_CHECK(!profile->orgProfilePolicys()[i].empty());
            FUZZ_CHECK(profile->profilePolicys()[i] ==
                       EpcProfileList::decodePolicy(profile->orgProfilePolicys()[i]));
        }
    }
}

void checkRoundTrip(FuzzedDataProvider& input) {
    std::vector<ModelProfile> profiles;
    std::string text = "{";
    const size_t count = input.ConsumeIntegralInRange<size_t>(0, 6);
    for (size_t p = 0; p < count; ++p) {
        ModelProfile profile;
        profile.name = escaped(input.ConsumeRandomLengthString(24));
        if (p > 0) text += "|";
        text += profile.name + ":[";
        const size_t policies = input.ConsumeIntegralInRange<size_t>(0, 6);
        for (size_t i = 0; i < policies; ++i) {
            const std::string policy = input.ConsumeRandomLengthString(48);
            if (i > 0) text += ";";
            text += escaped(policy);
            if (!policy.empty()) profile.policies.push_back(policy);
        }
        text += "]";
        profiles.push_back(std::move(profile));
    }
    text += "}";

    EpcProfileList list;
    list.parseProfileString(text);
    FUZZ_CHECK(list.profileList().size() == profiles.size());
    for (size_t p = 0; p < profiles.size(); ++p) {
        const auto& parsed = *list.profileList()[p];
        FUZZ_CHECK(parsed.profileName() == profiles[p].name);
        FUZZ_CHECK(parsed.profilePolicys() == profiles[p].policies);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkListText(fuzz::asText(data, size));
    FuzzedDataProvider input(data, size);
    checkRoundTrip(input);
    return 0;
}
