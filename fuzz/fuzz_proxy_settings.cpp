// The user's proxy settings file, proxy.json. Any text may stand in it (the user edits it,
// an older agent wrote it); reading it never fails the agent, and what the model read is
// written back and read again unchanged. Only "direct" and "manual" answer proxies here:
// "system" asks the desktop and "pacurl" fetches a script, neither of which reads this file
// any further.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "proxy/ProxyConfig.h"

using namespace gantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::writeScratchFile("proxy.json", data, size);
    ProxyConfig config;
    config.loadProxyConfigFromFile(path);

    const auto type = config.proxyType();
    if (type == "direct" || type == "manual") {
        for (const char* url : {"https://vpn.example.com/", "https://a.b.example.com:8443/x",
                                "https://10.0.0.1/", "https://[::1]/"}) {
            const auto info = config.getProxyInfoForURL(std::string(url));
            FUZZ_CHECK(info);
        }
    }

    // Written back and read again, the settings are the same.
    const std::string copy = fuzz::scratchFolder() + "/proxy-copy.json";
    ::unlink(copy.c_str());
    config.saveProxyConfigToFile(copy);
    FUZZ_CHECK(::access(copy.c_str(), F_OK) == 0);
    ProxyConfig again;
    again.loadProxyConfigFromFile(copy);
    FUZZ_CHECK(again.proxyType() == config.proxyType());
    if (config.proxyType() == "manual") {
        FUZZ_CHECK(again.hostname() == config.hostname());
        FUZZ_CHECK(again.port() == config.port());
        FUZZ_CHECK(again.username() == config.username());
        FUZZ_CHECK(again.password() == config.password());
        FUZZ_CHECK(again.bypasses() == config.bypasses());
    }
    if (config.proxyType() == "pacurl") FUZZ_CHECK(again.pacURL() == config.pacURL());
    return 0;
}
