#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the agent stages beside the files and folders it installs: temporary files
// ("<file>.orvane-gantrel-XXXXXX" beside their destination) and private unpack folders
// (".orvane-gantrel-unpack-XXXXXX" beside the folder they fill or replace).
//
// Each staged item is locked (flock, on the file itself or on the folder) by the agent
// that made it, for as long as it lives, and listed in this process so that an orderly
// end (a stop signal) removes it. An agent stopped without that chance (SIGKILL, a
// crash) leaves items nobody holds: the next request that uses the folder puts back or
// removes them before anything else (recoverFolder). Only what carries the agent's mark
// is taken: a temporary file by its name, an unpack folder by the mark written in it when
// it was made (kUnpackMark); a user's file or folder that only looks alike stays.
namespace gantrel::platform::staging {

// Between a temporary file's destination and mkostemp's six characters.
inline constexpr std::string_view kTemporaryInfix = ".orvane-gantrel-";
// How much longer than its destination's name a temporary file's name is.
inline constexpr size_t kTemporaryNameExtra = kTemporaryInfix.size() + 6;

inline constexpr std::string_view kUnpackFolderPrefix = ".orvane-gantrel-unpack-";
// Inside each unpack folder, written and flushed to the disk when the agent makes it,
// before anything else goes in: the folder's own device and inode ("dev:ino", read back
// by the inode alone: files::tagNames), so that a folder of that name without it (a
// user's), or with a copy of another folder's, is never taken for one the agent made,
// and the folder is still known after a reboot. The tools unpack into kUnpackContent
// beside it, never next to it, so no archive member can replace it.
inline constexpr std::string_view kUnpackMark = ".orvane-gantrel-unpack-mark";
// The folder inside an unpack folder that makeUnpackFolder hands out to be filled.
inline constexpr std::string_view kUnpackContent = "unpacked";
// Inside an unpack folder that holds the old copy of a folder being replaced by two
// renames: names the folder the copy belongs to, so that a stop between the renames can
// be put back. Written by the agent before the first rename; an archive unpacked into
// another unpack folder cannot pass for it (it also names this unpack folder's own inode).
inline constexpr std::string_view kOldCopyMarker = ".orvane-gantrel-old-copy";
// The old copy itself, beside the marker.
inline constexpr std::string_view kOldCopyName = "replaced";

// Whether `name` is `prefix` followed by mkstemp's or mkdtemp's six characters (letters and
// digits): the shape of every name the agent makes for its own files and folders.
bool isMadeName(std::string_view name, std::string_view prefix);

// A staged item's lock and its place in the process's list. Releasing it (destruction)
// unlocks the item and takes it off the list; it never removes the item.
class Hold {
  public:
    Hold() = default;
    ~Hold();
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&& other) noexcept;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    // The locked descriptor (the temporary file's own, open for writing).
    int fd() const { return fd_; }
    // Whether an orderly end removes the item (a temporary file put in place is kept
    // unless its owner says otherwise).
    void setRemovedAtEnd(bool removed);
    void release();

  private:
    friend Hold makeTemporaryFile(const std::string&, std::string&);
    friend bool commitTemporaryFile(Hold&, const std::string&, const std::string&);
    friend class Registrar;
    Hold(int fd, uint64_t id) : fd_(fd), id_(id) {}
    int fd_ = -1;
    uint64_t id_ = 0;
};

// A new empty file "<path>.orvane-gantrel-XXXXXX" (mode 0600, close-on-exec, open for
// writing), locked and listed; `name` is set to its name. An empty hold when it cannot be
// made, or the agent is ending.
Hold makeTemporaryFile(const std::string& path, std::string& name);
// Renames the held temporary file over `path`; it stays held (now under `path`) and is
// kept at an orderly end. False (errno says why) when the rename fails or the agent is
// ending: the temporary file is then still there, for its owner to remove.
bool commitTemporaryFile(Hold& hold, const std::string& temporary, const std::string& path);

// A new private unpack folder in `parent` (mode 0700, marked with kUnpackMark), locked
// and listed until removeUnpackFolder. Answers the empty folder inside it to fill
// (kUnpackContent); absent when it cannot be made, or the agent is ending.
std::optional<std::string> makeUnpackFolder(const std::string& parent);
// Removes the unpack folder that makeUnpackFolder answered `path` for, with everything in
// it (platform::removeTree), and only then lets its lock go; any other `path` is only removed.
// Its mark goes last, once all else is gone (an old copy's marker first): a removal stopped
// on the way leaves the folder marked for the next recoverFolder. False when something is
// left (logged).
bool removeUnpackFolder(const std::string& path);

// Puts `replacement` (a folder) where `target` is, whatever is there now: in one atomic
// exchange where the file system offers it, else by two renames through an unpack folder
// that names the old copy (kOldCopyMarker), so that a stop between them is put back by the
// next recoverFolder. What stood there is removed after, and kept in place whenever the
// replacement could not be put there. A replacement that makeUnpackFolder handed out
// leaves no unpack folder behind once in place. False when nothing was replaced.
bool replaceFolder(const std::string& replacement, const std::string& target);

// What a stopped agent left in `folder`, put back or removed. Every unpack folder that no
// running agent holds and that carries its mark (kUnpackMark, or the marker of an old
// copy) goes; one that holds the marked old copy of a folder now missing in `folder` gives
// that copy back first; so does one that a stop left with nothing to lose (empty, or
// holding only an empty mark: a stop right after the folder was made, or right before a
// removal's last step). So do the temporary files "<name>.orvane-gantrel-XXXXXX" of each
// of `downloads` and the files `leftovers` (a downloaded archive that is removed once
// unpacked) that nobody holds. Logs what it did; what cannot be removed is logged as such
// and not counted as removed.
void recoverFolder(const std::string& folder, const std::vector<std::string>& downloads,
                   const std::vector<std::string>& leftovers = {});

// The orderly end: no item is staged or swapped in from now on (a swap under way
// finishes first), the tools still running (platform/Spawn) are killed and reaped, and
// every listed item that its owner has not kept is removed. Safe from any thread, once or
// more.
void endAll();
bool ending();

}  // namespace gantrel::platform::staging
