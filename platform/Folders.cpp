/*
 * Works out the user's standard folders and login name from the environment, falling back to the
 * home folder and then the password database. Each XDG base folder is taken from its variable only
 * when that variable holds an absolute path; otherwise a fixed path under home() is used. The
 * download folder is read from the user-dirs.dirs file under configHome().
 */
#include "platform/Folders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace gantrel::platform::folders {

namespace {

// An unset variable and one set to the empty string both come back empty, so callers cannot tell
// them apart.
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

// XDG asks that relative values be ignored.
std::string xdgOr(const char* name, const char* fallbackUnderHome) {
    std::string value = env(name);
    // For example, XDG_CONFIG_HOME="cfg" is relative and ignored, giving "/home/u/.config" when
    // home() is "/home/u".
    if (!value.empty() && value.front() == '/') return value;
    return home() + "/" + fallbackUnderHome;
}

const passwd* passwordEntry() {
    // The buffer and entry are per-thread statics, so the returned pointer stays valid until the
    // same thread calls again. An entry larger than 16384 bytes makes getpwuid_r fail, and null is
    // returned.
    static thread_local std::vector<char> buffer(16384);
    static thread_local passwd entry;
    passwd* result = nullptr;
    // When the uid has no entry, getpwuid_r succeeds but leaves result null.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) != 0) return nullptr;
    return result;
}

}  // namespace

std::string home() {
    std::string value = env("HOME");
    if (!value.empty()) return value;
    const passwd* entry = passwordEntry();
    return entry && entry->pw_dir ? std::string(entry->pw_dir) : std::string("/");
}

std::string stateHome() {
    return xdgOr("XDG_STATE_HOME", ".local/state");
}
std::string dataHome() {
    return xdgOr("XDG_DATA_HOME", ".local/share");
}
std::string configHome() {
    return xdgOr("XDG_CONFIG_HOME", ".config");
}
std::string runtimeDir() {
    return env("XDG_RUNTIME_DIR");
}

std::string downloads() {
    // ~/.config/user-dirs.dirs holds lines like XDG_DOWNLOAD_DIR="$HOME/Downloads".
    std::ifstream file(configHome() + "/user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOWNLOAD_DIR=";
    while (std::getline(file, line)) {
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // Dropping the five characters of "$HOME" turns "$HOME/Downloads" into
        // "/home/u/Downloads". A line that is still not absolute is skipped, and the first
        // absolute match wins.
        if (value.rfind("$HOME", 0) == 0) value = home() + value.substr(5);
        if (!value.empty() && value.front() == '/') return value;
    }
    return home() + "/Downloads";
}

std::string userName() {
    const passwd* entry = passwordEntry();
    // The database name comes before $USER. When neither is available, the numeric uid such as
    // "1000" is used.
    if (entry && entry->pw_name) return entry->pw_name;
    std::string value = env("USER");
    return value.empty() ? std::to_string(getuid()) : value;
}

}  // namespace gantrel::platform::folders
