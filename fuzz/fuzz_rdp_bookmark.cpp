// The appliance's bookmark reply (a JSON object) as the RDP bookmark reads it, and the
// .rdp file made from it; the same bytes as a farm discovery reply. Whatever the reply holds, the
// file keeps one setting a line, each a setting of the agent's own list, none twice, and the file's
// name stays a file in its folder.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "bookmarks/RdpBookmarkSetting.h"
#include "bookmarks/RdpFile.h"
#include "bookmarks/RdpMessageReply.h"
#include "fuzz/FuzzSupport.h"
#include "transport/Helper.h"

using namespace gantrel;

namespace {

constexpr std::string_view kSettings[] = {
    "domain:s:",
    "full address:s:",
    "screen mode id:i:",
    "desktopwidth:i:",
    "desktopheight:i:",
    "session bpp:i:",
    "displayconnectionbar:i: ",
    "console/admin: ",
    "connect to console:i:",
    "administrative session:i:",
    "audiomode:i:",
    "audiocapturemode:i:",
    "camerastoredirect:s:",
    "keyboardhook:i:",
    "redirectclipboard:i:",
    "redirectprinters:i:",
    "redirectcomports:i:",
    "redirectsmartcards:i:",
    "redirectposdevices:i:",
    "drivestoredirect:s:",
    "remoteapplicationmode:i: ",
    "remoteapplicationprogram:s:",
    "remoteapplicationcmdline:s:",
    "alternate shell:s:",
    "shell working directory:s:",
    "disable wallpaper:i:",
    "disable full window drag:i:",
    "disable menu anims:i:",
    "disable themes:i:",
    "allow font smoothing:i:",
    "allow desktop composition:i:",
    "bitmapcachepersistenable:i:",
    "autoreconnection enabled:i:",
    "disable cursor setting:i:",
    "authentication level:i:",
    "prompt for credentials:i:",
    "negotiate security layer:i:",
    "compression:i:",
    "use multimon:i:",
    "span multimon:i:",
};

std::string_view settingOf(std::string_view line) {
    for (const std::string_view setting : kSettings)
        if (line.starts_with(setting)) return setting;
    return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto reply = parseJSON(fuzz::asText(data, size));
    const auto setting =
        RdpBookmarkSetting::rdpBookmarkSettingWithDictionary(reply ? &*reply : nullptr);
    FUZZ_CHECK(setting);

    const RdpMessageReply farm = RdpMessageReply::parse(fuzz::asText(data, size));
    if (farm.serverAddress()) FUZZ_CHECK(farm.kind() == RdpMessageReply::Kind::Address);

    const std::string path = rdpFilePath(setting->bookmarkName(), "/tmp");
    FUZZ_CHECK(path.starts_with("/tmp/") && path.ends_with("-SecurcRDP.rdp"));
    FUZZ_CHECK(path.find('/', 5) == std::string::npos);

    const auto text = rdpFileText(*setting, "127.0.0.1", "40001");
    if (!text) return 0;
    FUZZ_CHECK(!text->empty() && text->back() == '\n');
    std::set<std::string_view> seen;
    for (size_t start = 0; start < text->size();) {
        const size_t end = text->find('\n', start);
        const std::string_view line(text->data() + start, end - start);
        start = end + 1;
        const std::string_view name = settingOf(line);
        FUZZ_CHECK(!name.empty());
        FUZZ_CHECK(seen.insert(name).second);
        FUZZ_CHECK(line.find('\r') == std::string_view::npos);
        FUZZ_CHECK(line.find('\0') == std::string_view::npos);
    }
    return 0;
}
