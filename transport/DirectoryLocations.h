#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Folders of the agent: the Application Support folder, and whether a file can be written.
namespace gantrel::DirectoryLocations {

// Standard folder kinds and domains, numbered as callers have always passed them.
enum SearchPathDirectory : uint64_t { ApplicationSupportDirectory = 14, DownloadsDirectory = 15 };
enum SearchPathDomainMask : uint64_t { UserDomainMask = 1 };

// The standard folder (with the component appended), created with its parents.
// Absent on failure, with the reason in *error when given.
std::optional<std::string> findOrCreateDirectory(uint64_t kind, uint64_t domain,
                                                 const std::optional<std::string>& component,
                                                 std::string* error);

// The agent's own folder in the user's application-support folder, created when
// missing; on failure the reason goes straight to standard error.
std::optional<std::string> applicationSupportDirectory();

// Creates the folder and its missing parents; true also when it exists.
bool createFullDirectoryAtPath(const std::string& path);

// Whether a file at the path can be written: an existing one must be writable; for a
// missing one its folder is created (with parents) and must be writable.
bool canWriteAtPath(const std::string& path);

}  // namespace gantrel::DirectoryLocations
