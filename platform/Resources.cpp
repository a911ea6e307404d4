/*
 * Locates the agent's install tree and the folders beneath it. prefix() returns the test override
 * when one is set under the mutex; otherwise it derives the prefix from the running executable's
 * path. The share, lib and libexec folders are fixed suffixes of that prefix.
 */
#include "platform/Resources.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

namespace gantrel::platform::resources {

namespace fs = std::filesystem;

namespace {
std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}
std::string& overridePrefix() {
    static std::string value;
    return value;
}
}  // namespace

std::string executablePath() {
    std::error_code error;
    const fs::path path = fs::read_symlink("/proc/self/exe", error);
    // This yields an empty string when the link cannot be read.
    return error ? std::string() : path.string();
}

std::string prefix() {
    {
        const std::scoped_lock guard(lock());
        // Setting the override to an empty string returns to the executable-derived prefix.
        if (!overridePrefix().empty()) return overridePrefix();
    }
    return prefixOfExecutable(executablePath());
}

std::string prefixOfExecutable(const std::string& executable) {
    const fs::path folder = fs::path(executable).parent_path();
    std::error_code error;
    // The build tree keeps the agent at its top; an install keeps it in <prefix>/bin.
    if (fs::is_directory(folder / "share" / "orvane-gantrel", error)) return folder.string();
    return folder.parent_path().string();
}

std::string shareDir() {
    return prefix() + "/share/orvane-gantrel";
}
std::string libDir() {
    return prefix() + "/lib/orvane-gantrel";
}
std::string libexecDir() {
    return prefix() + "/libexec/orvane-gantrel";
}

std::string pathForResource(const std::string& name, const std::string& type) {
    // ("proxy", "json") gives <share>/proxy.json, and an empty type adds no extension. A missing
    // file, or one whose existence cannot be checked, yields an empty string.
    const std::string path = shareDir() + "/" + (type.empty() ? name : name + "." + type);
    std::error_code error;
    return fs::exists(path, error) ? path : std::string();
}

void setPrefixForTesting(const std::string& value) {
    const std::scoped_lock guard(lock());
    overridePrefix() = value;
}

}  // namespace gantrel::platform::resources
