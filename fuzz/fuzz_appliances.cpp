// The user's trusted-appliance file, appliances.json: which hosts were confirmed and which
// certificates were pinned for them. Any text may stand in it; a host is confirmed only by
// its own entry, and every pin handed to a connection is a SHA-256 fingerprint.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/ApplianceTrust.h"
#include "fuzz/FuzzSupport.h"
#include "transport/Helper.h"

using namespace gantrel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("XDG_CONFIG_HOME", fuzz::scratchFolder().c_str(), 1);
    std::filesystem::create_directories(fuzz::scratchFolder() + "/orvane-gantrel");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::writeScratchFile("orvane-gantrel/appliances.json", data, size);
    FUZZ_CHECK(ApplianceTrust::settingsPath() ==
               fuzz::scratchFolder() + "/orvane-gantrel/appliances.json");

    // The hosts the file names, and a few it may not.
    std::vector<std::string> hosts{"vpn.example.com", "VPN.Example.com", "", "a b"};
    const auto document = parseJSON(fuzz::asText(data, size));
    if (const Json* appliances = member(document ? &*document : nullptr, "appliances");
        appliances && appliances->is_object())
        for (const auto& entry : appliances->items()) hosts.push_back(entry.key());

    for (const std::string& host : hosts) {
        const bool confirmed = ApplianceTrust::isHostConfirmed(host);
        const auto normal = ApplianceTrust::normalizedHost(host);
        if (!normal) FUZZ_CHECK(!confirmed);
        for (const std::string& pin : ApplianceTrust::pinnedCertificates(host)) {
            FUZZ_CHECK(normal);
            FUZZ_CHECK(pin.size() == 64);
            for (const char c : pin) FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
            FUZZ_CHECK(ApplianceTrust::normalizedFingerprint(
                           ApplianceTrust::displayFingerprint(pin)) == pin);
        }
    }
    return 0;
}
