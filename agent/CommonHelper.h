#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gantrel {

// How the agent finds other programs on the computer: through their desktop entries.
class CommonHelper {
  public:
    CommonHelper() = delete;

    // Every installed copy as a "file://" URL of its desktop entry: by desktop-entry ID,
    // most preferred first, and for each ID the user's own entry before the system's,
    // in search-path order; absent when none.
    static std::optional<std::vector<std::string>> applicationURLsByBundleID(
        const std::string& bundleID);
    // The first copy; with mustInApplication only a copy in a system application
    // folder (one of $XDG_DATA_DIRS), never one in the user's own folder.
    static std::optional<std::string> applicationURLByBundleID(const std::string& bundleID,
                                                               bool mustInApplication);

    // The desktop-entry IDs that play the role of an application's bundle identifier
    // on Linux, most preferred first (the table, then "<bundle identifier>.desktop").
    static std::vector<std::string> desktopEntryIDsForBundleID(const std::string& bundleID);
    // The keys of a desktop entry's "[Desktop Entry]" group, trimmed (the first of a key
    // counts); absent when the file cannot be read or has no such group.
    static std::optional<std::map<std::string, std::string>> desktopEntryKeys(
        const std::string& path);

    // A zero-terminated UTF-32 text as UTF-8; absent input gives the empty text.
    static std::string stringFromWchar(const char32_t* text);
};

}  // namespace gantrel
