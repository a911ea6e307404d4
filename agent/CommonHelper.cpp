#include "agent/CommonHelper.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "platform/Folders.h"
#include "platform/Resources.h"
#include "transport/Helper.h"

namespace gantrel {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// Which Linux applications play the roles that the agent knows by bundle identifier.
// Most preferred first; "<bundle identifier>.desktop" is always tried after these.
const std::map<std::string, std::vector<std::string>>& bundleTable() {
    // Built once on first use and shared after; keys match exactly, so an identifier differing
    // only in case gets just "<id>.desktop".
    static const std::map<std::string, std::vector<std::string>> table{
        // The agent itself.
        {platform::resources::kBundleIdentifier, {"orvane-gantrel.desktop"}},
        // The remote-desktop client.
        {"com.microsoft.rdc.mac",
         {"org.remmina.Remmina.desktop", "remmina.desktop", "xfreerdp.desktop"}},
        {"com.microsoft.rdc.macos",
         {"org.remmina.Remmina.desktop", "remmina.desktop", "xfreerdp.desktop"}},
        // The Citrix client.
        {"com.citrix.receiver.nomas", {"wfica.desktop", "citrix-wfica.desktop"}},
        // The companion clients and the VPN client.
        {"Halvorn.SecureTandrel", {"halvorn-securetandrel.desktop"}},
        {"Halvorn.SecureOrsolen", {"halvorn-secureorsolen.desktop"}},
        {"com.halvorn.Ferrowick", {"halvorn-ferrowick.desktop"}},
    };
    return table;
}

// ---------------------------------------------------------------------------------------
// Desktop entries.

struct ApplicationsDir {
    std::string path;
    bool system = false;  // one of $XDG_DATA_DIRS, not the user's own
};

// With the default list the result is the data home's "applications", then
// "/usr/local/share/applications", then "/usr/share/applications"; trailing slashes are stripped
// first, so "/usr/share/" and "/usr/share" count as one folder and only the first place is kept.
std::vector<ApplicationsDir> applicationsDirs() {
    std::vector<ApplicationsDir> dirs;
    std::set<std::string> seen;
    auto add = [&](std::string dataDir, bool system) {
        if (dataDir.empty() || dataDir.front() != '/') return;  // XDG: relative ones are ignored
        while (dataDir.size() > 1 && dataDir.back() == '/') dataDir.pop_back();
        const std::string path = dataDir + "/applications";
        if (seen.insert(path).second) dirs.push_back({path, system});
    };
    add(platform::folders::dataHome(), false);
    const char* value = std::getenv("XDG_DATA_DIRS");
    std::string list = value && *value ? value : "/usr/local/share/:/usr/share/";
    size_t start = 0;
    // Using "<=" lets the piece after the last colon be read too; an empty piece, as from "a::b"
    // or a trailing colon, is dropped by add.
    while (start <= list.size()) {
        const size_t colon = std::min(list.find(':', start), list.size());
        add(list.substr(start, colon - start), true);
        start = colon + 1;
    }
    return dirs;
}

// The desktop file ID of a file under an applications folder: its path below the
// folder with each "/" made a "-".
std::string desktopFileID(const fs::path& root, const fs::path& file) {
    // Example: root "/usr/share/applications" and file "/usr/share/applications/kde/foo.desktop"
    // give "kde-foo.desktop".
    std::string id = file.lexically_relative(root).string();
    for (char& c : id)
        if (c == '/') c = '-';
    return id;
}

// Every desktop entry below one applications folder, by desktop file ID.
std::map<std::string, std::string> desktopEntries(const std::string& dir) {
    std::map<std::string, std::string> entries;
    std::error_code error;
    // An absent or unreadable folder sets error and gives an empty map; an error part-way stops
    // the walk but keeps what was found.
    fs::recursive_directory_iterator walk(dir, fs::directory_options::skip_permission_denied,
                                          error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        // An entry at depth five (counted from zero at the folder's top) is still looked at but
        // not descended into, which bounds the walk.
        if (walk.depth() > 4) walk.disable_recursion_pending();
        const fs::path& file = walk->path();
        if (file.extension() != ".desktop") continue;
        std::error_code statError;
        // is_regular_file follows symbolic links, so a link to a regular file counts; a stat error
        // just skips the file.
        if (!fs::is_regular_file(file, statError)) continue;
        // emplace keeps the first path met for an ID, and directory order is unspecified, so which
        // of two colliding files wins is not fixed.
        entries.emplace(desktopFileID(dir, file), file.string());
    }
    return entries;
}

// A name with a slash is checked as given; otherwise each $PATH folder is tried, a built-in list
// only when PATH is unset (a set but empty PATH finds nothing).
bool isExecutableProgram(const std::string& program) {
    if (program.empty()) return false;
    if (program.find('/') != std::string::npos) return ::access(program.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    const std::string list = path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= list.size()) {
        const size_t colon = std::min(list.find(':', start), list.size());
        const std::string dir = list.substr(start, colon - start);
        if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
        start = colon + 1;
    }
    return false;
}

enum class EntryState { Usable, Hidden, Unusable };

// Whether a desktop entry names an application that is there: an application entry,
// not hidden (the user's way of removing one), whose TryExec program exists.
EntryState desktopEntryState(const std::string& path) {
    // Hidden is tested before Type, so a hidden entry masks lower folders even if it is no
    // application; operator[] gives "" for an absent key, so a missing Type makes the entry
    // unusable.
    auto keys = CommonHelper::desktopEntryKeys(path);
    if (!keys) return EntryState::Unusable;
    if ((*keys)["Hidden"] == "true") return EntryState::Hidden;
    if ((*keys)["Type"] != "Application") return EntryState::Unusable;
    if (keys->count("TryExec") && !isExecutableProgram((*keys)["TryExec"]))
        return EntryState::Unusable;
    return EntryState::Usable;
}

struct FoundCopy {
    std::string url;
    bool system = false;
};

std::vector<FoundCopy> findCopies(const std::string& bundleID) {
    std::vector<FoundCopy> copies;
    if (bundleID.empty()) return copies;
    const auto dirs = applicationsDirs();
    std::vector<std::map<std::string, std::string>> entries;
    for (const ApplicationsDir& dir : dirs) entries.push_back(desktopEntries(dir.path));
    for (const std::string& id : CommonHelper::desktopEntryIDsForBundleID(bundleID)) {
        // The first folder that holds an ID decides whether it is hidden (XDG precedence).
        bool decided = false;
        for (size_t i = 0; i < dirs.size(); ++i) {
            const auto entry = entries[i].find(id);
            if (entry == entries[i].end()) continue;
            const EntryState state = desktopEntryState(entry->second);
            // Only a hidden entry in the first folder holding the ID removes that ID entirely;
            // once decided is set, even by an unusable first holder, a later hidden one is merely
            // not listed.
            if (state == EntryState::Hidden && !decided) break;
            decided = true;
            if (state == EntryState::Usable)
                copies.push_back({"file://" + urlEncode(entry->second), dirs[i].system});
        }
    }
    return copies;
}

}  // namespace

std::vector<std::string> CommonHelper::desktopEntryIDsForBundleID(const std::string& bundleID) {
    // Example: an identifier missing from the table gives just "<id>.desktop"; a table row gives
    // its names followed by "<id>.desktop" unless the row already holds it.
    std::vector<std::string> ids;
    if (const auto row = bundleTable().find(bundleID); row != bundleTable().end())
        ids = row->second;
    if (!bundleID.empty()) {
        const std::string own = bundleID + ".desktop";
        if (std::find(ids.begin(), ids.end(), own) == ids.end()) ids.push_back(own);
    }
    return ids;
}

std::optional<std::map<std::string, std::string>> CommonHelper::desktopEntryKeys(
    const std::string& path) {
    std::ifstream file(path);
    if (!file) return std::nullopt;
    std::string line;
    // inMain says whether the current group is "[Desktop Entry]": any other header switches it off
    // and a repeated main header on again; sawMain records that one appeared at all.
    bool inMain = false;
    bool sawMain = false;
    std::map<std::string, std::string> keys;
    while (std::getline(file, line)) {
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#') continue;
        if (text.front() == '[') {
            inMain = text == "[Desktop Entry]";
            sawMain = sawMain || inMain;
            continue;
        }
        if (!inMain) continue;
        const size_t equals = text.find('=');
        if (equals == std::string::npos) continue;
        // emplace keeps the first value of a repeated key; key and value are both trimmed, so
        // "Name = X" gives "Name" and "X".
        keys.emplace(trimmed(text.substr(0, equals)), trimmed(text.substr(equals + 1)));
    }
    if (!sawMain) return std::nullopt;
    return keys;
}

std::optional<std::vector<std::string>> CommonHelper::applicationURLsByBundleID(
    const std::string& bundleID) {
    std::vector<std::string> urls;
    for (FoundCopy& copy : findCopies(bundleID)) urls.push_back(std::move(copy.url));
    if (urls.empty()) return std::nullopt;
    return urls;
}

std::optional<std::string> CommonHelper::applicationURLByBundleID(const std::string& bundleID,
                                                                  bool mustInApplication) {
    // Copies arrive in preference order, so without mustInApplication the first one wins, even the
    // user's own; with it the user's copies are passed over.
    for (FoundCopy& copy : findCopies(bundleID))
        if (!mustInApplication || copy.system) return std::move(copy.url);
    return std::nullopt;
}

std::string CommonHelper::stringFromWchar(const char32_t* text) {
    std::string result;
    if (!text) return result;
    for (; *text; ++text) {
        char32_t c = *text;
        // Code points above U+10FFFF and surrogates, which UTF-8 cannot carry, become U+FFFD
        // (bytes EF BF BD).
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;  // not a character
        if (c < 0x80) {
            result.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            result.push_back(static_cast<char>(0xC0 | (c >> 6)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            result.push_back(static_cast<char>(0xE0 | (c >> 12)));
            result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            result.push_back(static_cast<char>(0xF0 | (c >> 18)));
            result.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            result.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return result;
}

}  // namespace gantrel
