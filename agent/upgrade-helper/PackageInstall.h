#pragma once

#include <filesystem>

namespace gantrel {

// Puts an unpacked agent package (bin/, share/, lib/, libexec/ at its top) into an
// install tree, file by file through renames within the tree. Either every file of
// the package is in place, or every step taken is undone and the tree is as it was.
class PackageInstall {
  public:
    PackageInstall() = delete;

    // Where an entry of the package (a path relative to its top) goes in a tree, also
    // relative. In the build tree's layout (the agent at the top, beside share/) the
    // programs of bin/ sit at the top; "bin" itself then maps to the empty path.
    static std::filesystem::path placeInTree(const std::filesystem::path& relative,
                                             bool programsAtTop);

    // Installs the unpacked package `staged` into `tree` (both on one file system);
    // false, with a log line and the tree as it was, when a step fails.
    static bool install(const std::filesystem::path& staged, const std::filesystem::path& tree,
                        bool programsAtTop);
};

}  // namespace gantrel
