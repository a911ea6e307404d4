// What a proxy auto-configuration script answers ("PROXY host:port; DIRECT"), which comes
// from a script fetched over the network, and the URLs and authorities the proxy layer
// splits. An HTTPS entry always names a host and a port a connection can reach.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/FuzzSupport.h"
#include "proxy/ProxyAutoConfiguration.h"
#include "proxy/ProxyServices.h"

using namespace gantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = fuzz::asText(data, size);

    size_t items = 1;
    for (const char c : text) items += c == ';';
    const auto entries = parseProxyAutoConfigurationAnswer(text);
    FUZZ_CHECK(entries.size() <= items);
    for (const ProxyEntry& entry : entries) {
        if (entry.type != ProxyEntry::Type::HTTPS) continue;
        FUZZ_CHECK(!entry.hostName.empty());
        FUZZ_CHECK(entry.port >= 1 && entry.port <= 65535);
        FUZZ_CHECK(entry.hostName.find_first_of(" \t;") == std::string::npos);
    }

    if (const auto url = parseURL(text)) {
        if (url->port) FUZZ_CHECK(*url->port >= 1 && *url->port <= 65535);
        for (const char c : url->host) FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
        FUZZ_CHECK(url->path.empty() || url->path.front() == '/');
    }
    if (const auto split = splitHostPort(text)) {
        FUZZ_CHECK(split->host.size() <= text.size());
        if (!split->bracketed) FUZZ_CHECK(split->host.find(':') == std::string_view::npos);
    }
    if (const auto port = parsePort(text)) FUZZ_CHECK(*port >= 1 && *port <= 65535);
    return 0;
}
