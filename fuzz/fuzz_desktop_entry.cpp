// Desktop entries, which anyone who can write into an applications folder may place: the
// keys of the main group, the program and arguments of an Exec line (quotes, escapes and
// field codes), and the program the agent's own entry names.

#include <cstddef>
#include <cstdint>
#include <string>

#include "agent/AppDelegate.h"
#include "agent/CommonHelper.h"
#include "fuzz/FuzzSupport.h"
#include "launchers/CompanionClient.h"
#include "transport/Helper.h"

using namespace gantrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::writeScratchFile("entry.desktop", data, size);

    const auto keys = CommonHelper::desktopEntryKeys(path);
    if (keys)
        for (const auto& [key, value] : *keys) {
            FUZZ_CHECK(key == trimmed(key));
            FUZZ_CHECK(value == trimmed(value));
        }

    const auto command = CompanionClient::commandForDesktopEntry(path);
    if (command) {
        FUZZ_CHECK(keys && keys->count("Exec"));
        FUZZ_CHECK(!command->program.empty());
    }
    // Found by lookup, the same entry is named by its URL.
    const auto byURL = CompanionClient::commandForApplicationURL("file://" + urlEncode(path));
    FUZZ_CHECK(byURL.has_value() == command.has_value());
    if (command)
        FUZZ_CHECK(byURL->program == command->program && byURL->arguments == command->arguments);

    (void)AppDelegate::programOfDesktopEntry(path);
    return 0;
}
