#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Staging.h"

// Whole files read and written in one piece. Nothing throws or logs; on a failure errno
// holds the system's reason.
namespace gantrel::platform::files {

// Which step of a read failed.
enum class ReadFailure { None, Open, Read, TooLarge, NotRegular };

// The file's bytes; absent when it cannot be opened or read, or holds more than `limit`
// bytes (then `failure`, when given, says which).
std::optional<std::string> readWholeFile(const std::string& path,
                                         size_t limit = std::numeric_limits<size_t>::max(),
                                         ReadFailure* failure = nullptr);

// The same for a file that must be a plain file: a link is followed, and whatever is not a
// regular file once opened (a FIFO, a device, a folder) fails at once with NotRegular,
// never holding the reader until a writer comes.
std::optional<std::string> readRegularFile(const std::string& path,
                                           size_t limit = std::numeric_limits<size_t>::max(),
                                           ReadFailure* failure = nullptr);

// A new file beside `path` holding the bytes, readable and writable by the user alone
// (mode 0600, close-on-exec) and flushed to the disk; its name, or absent when it could
// not be written whole (nothing is left behind then).
std::optional<std::string> writeTemporaryBeside(const std::string& path, std::string_view bytes);

// What marks the file or folder open at `fd` as that very one: its device and inode,
// "dev:ino"; empty when it cannot be read.
std::string inodeTag(int fd);

// A new file `name` in the folder open at `folderFd` (never over anything there, never
// through a link; mode 0600), holding `bytes`, locked (flock) first when `lock` is set, and
// on the disk with its folder's entry for it (the file, then the folder) before this
// answers: a mark that a recovery after a power cut must find. Its descriptor, open for
// reading and writing, or -1 (errno says why; nothing is left).
int createDurably(int folderFd, const std::string& name, std::string_view bytes, bool lock);

// Puts the folder's entries on the disk (fsync of the folder itself).
bool syncFolder(const std::string& path);

// Whether a tag read back (inodeTag's form) names the file or folder open at `fd`. Only
// the inode counts: the device number of one and the same file system is not stable from
// one boot to the next (device-mapper minors, disks found in another order), and a mark
// must still name its folder after the crash or power cut it exists for. A tag copied to
// another place names another inode there, and so still counts for nothing.
bool tagNames(std::string_view tag, int fd);
// Whether `line` is `title`, a tag and a line break, the tag naming the file or folder open
// at `fd` (tagNames): the form of every mark and record's first line.
bool tagLineNames(std::string_view line, std::string_view title, int fd);

// The names in a folder, "." and ".." left out; empty when it cannot be read.
std::vector<std::string> namesIn(const std::string& folder);

// Replaces the file in one step through such a temporary file and a rename: a reader
// meets the old content or the new one whole, and a write that fails (a full disk) leaves
// the old file as it was.
bool replaceFile(const std::string& path, std::string_view bytes);

// The same replacement for a file written piece by piece, so that a large file need not
// be held whole in memory first: the pieces go, a buffer at a time, into a new file
// beside `path` (mode 0600, close-on-exec), which commit() flushes to the disk and renames
// over `path`. Without a commit, or when a step fails, nothing is left behind and the old
// file stays as it was. The new file is a staged item (platform/Staging.h): locked while
// the object lives, and removed by an orderly end of the agent before its commit.
class FileReplacement {
  public:
    explicit FileReplacement(const std::string& path);
    ~FileReplacement();
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;

    // The new file is open and every piece so far was written.
    bool ok() const { return fd_ >= 0 && !failed_; }
    bool write(std::string_view bytes);
    // Puts the file in place; false (errno says why) when it could not be.
    bool commit();
    // After a commit: the file's lock, for a caller that keeps the file held (and may
    // have it removed at an orderly end) until it is done with it.
    staging::Hold takeHold() { return std::move(hold_); }

  private:
    bool flush();
    void discard();

    std::string path_;
    std::string temporary_;
    staging::Hold hold_;
    int fd_ = -1;
    bool failed_ = false;
    std::string buffer_;
};

}  // namespace gantrel::platform::files
