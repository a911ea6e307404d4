/*
 * Resolves the agent's standard folders and tests whether a path can be written, creating missing
 * folders on the way; filesystem calls report through error_code, never by exception.
 * findOrCreateDirectory maps a kind and domain to a base folder, appends an optional component and
 * creates the result; applicationSupportDirectory calls it for the agent's own folder and logs the
 * reason when it fails.
 */
#include "transport/DirectoryLocations.h"

#include <unistd.h>

#include <filesystem>

#include "log/AgentLog.h"
#include "platform/Folders.h"
#include "platform/Resources.h"

namespace gantrel::DirectoryLocations {

namespace fs = std::filesystem;

std::optional<std::string> findOrCreateDirectory(uint64_t kind, uint64_t domain,
                                                 const std::optional<std::string>& component,
                                                 std::string* error) {
    // Only the user domain with ApplicationSupportDirectory or DownloadsDirectory gives a base;
    // any other pair leaves it empty and fails below.
    std::string base;
    if (domain == UserDomainMask && kind == ApplicationSupportDirectory)
        base = platform::folders::dataHome();
    else if (domain == UserDomainMask && kind == DownloadsDirectory)
        base = platform::folders::downloads();
    if (base.empty()) {
        if (error)
            *error = "No path found for directory in domain. (NSSearchPathDirectory " +
                     std::to_string(kind) + ", NSSearchPathDomainMask " + std::to_string(domain) +
                     ")";
        return std::nullopt;
    }
    fs::path path(base);
    if (component) path /= *component;
    std::error_code failure;
    fs::create_directories(path, failure);
    // create_directories makes nothing when the path already exists, so is_directory decides; one
    // error_code carries a failure from either call into the message.
    if (failure || !fs::is_directory(path, failure)) {
        if (error)
            *error = "Cannot create \"" + path.string() +
                     "\": " + (failure ? failure.message() : std::string("not a folder"));
        return std::nullopt;
    }
    if (error) error->clear();
    return path.string();
}

std::optional<std::string> applicationSupportDirectory() {
    std::string error;
    auto path = findOrCreateDirectory(ApplicationSupportDirectory, UserDomainMask,
                                      std::string(platform::resources::kExecutableName), &error);
    if (!path)
        AgentLog("Unable to find or create application support directory:\n%s",
                 loggablePath(error).c_str());
    return path;
}

bool createFullDirectoryAtPath(const std::string& path) {
    std::error_code failure;
    fs::create_directories(path, failure);
    return fs::is_directory(path, failure);
}

bool canWriteAtPath(const std::string& path) {
    std::error_code failure;
    // The symlink_status test counts a dangling link as existing; access then follows it, so such
    // a link reports not writable.
    if (fs::exists(fs::symlink_status(path, failure)) || fs::exists(path, failure))
        return ::access(path.c_str(), W_OK) == 0;
    const fs::path parent = fs::path(path).parent_path();
    // A bare name such as "report.txt" has no parent part, so the current directory is tested.
    if (parent.empty()) return ::access(".", W_OK) == 0;
    // Whether a file can be made inside: a folder that is writable.
    createFullDirectoryAtPath(parent.string());
    return fs::is_directory(parent, failure) && ::access(parent.c_str(), W_OK) == 0;
}

}  // namespace gantrel::DirectoryLocations
