#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string_view>

namespace gantrel {

// Puts an unpacked agent package (bin/, share/, lib/, libexec/ at its top) into an
// install tree, file by file through renames within the tree. Either every file of
// the package is in place, or every step taken is undone and the tree is as it was.
//
// The tree's own files that the package replaces wait in a folder of the tree's top,
// ".orvane-gantrel-replaced-XXXXXX", beside the install's record (InstallRecord): each step is
// written there, and flushed to the disk, before it is taken, so that an install stopped
// at any moment (a logout, a kill, a power cut) is put right by the next recovery. The
// record's first line names the folder's own inode: a folder of that name without such a
// record, or with a record that does not read back whole, is never touched.
class PackageInstall {
  public:
    PackageInstall() = delete;

    static constexpr std::string_view kAsideFolderPrefix = ".orvane-gantrel-replaced-";

    // Where an entry of the package (a path relative to its top) goes in a tree, also
    // relative. In the build tree's layout (the agent at the top, beside share/) the
    // programs of bin/ sit at the top; "bin" itself then maps to the empty path.
    static std::filesystem::path placeInTree(const std::filesystem::path& relative,
                                             bool programsAtTop);

    // Installs the unpacked package `staged` into `tree` (both on one file system);
    // false, with a log line and the tree as it was, when a step fails or a stop signal
    // has come (platform::arrivedStopSignal).
    static bool install(const std::filesystem::path& staged, const std::filesystem::path& tree,
                        bool programsAtTop);

    // Puts right what stopped installs left in `tree`: an install whose record says every
    // file was placed is finished (the replaced files go), any other is undone (each
    // replaced file goes back, what was placed and the folders made go, in reverse order);
    // then the record and its folder go. A record that a running install holds (locked), or
    // that does not read back whole, is left alone, with a log line; so is whatever cannot
    // be put right, for the next run. Logs what it did. False when an install's record is
    // still there to be acted on (held by a running install, or not all put right): nothing
    // may be installed over it, or acting on it later would undo steps over what that
    // install placed. A folder with nothing in it to lose (empty, or holding only an empty
    // record: a stop right after the folder was made, or before its last removal step) goes
    // too, while the caller holds the tree (`treeHeld`): an install makes its folder only then.
    static bool recover(const std::filesystem::path& tree, bool treeHeld = true);

    // Tests: called right after each change that an install or a recovery makes to the
    // disk once its record is there, so that a test can stop the process at that point.
    static void setChangeHookForTesting(std::function<void()> hook);
};

}  // namespace gantrel
