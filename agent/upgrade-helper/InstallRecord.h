#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gantrel {

// One step of an install in its tree (paths relative to the tree), and what undoes it.
struct InstallStep {
    enum class Kind { MadeFolder, SetAside, Placed } kind;
    std::filesystem::path place;
    std::string saved;  // SetAside: the name under which the tree's own file waits
};

// The record of one install, kept in the folder of the files it sets aside. Its first line
// names that folder's own device and inode ("orvane-gantrel install record 1 dev:ino", read
// back by the inode alone, so that a reboot that numbers the device anew leaves it known); then
// one line a step, written before the step is taken: "folder <path>", "aside <path> <n>",
// "placed <path>", and "all-placed" once every file is in place. A path is relative to the
// tree, with every byte other than letters, digits and "-._/+,=@~" written as "%XX".
struct InstallRecord {
    static constexpr std::string_view kName = "record";
    // Never written nor read past this size (a package of some tens of thousands of files
    // fits).
    static constexpr size_t kMaxBytes = 16 * 1024 * 1024;

    std::vector<InstallStep> steps;
    bool allPlaced = false;

    // The record's steps, read back whole; absent (with `why`) for anything that is not a
    // record the install of the folder open at `folderFd` wrote. A last line without its
    // line break is a step that was being written down and so was never taken.
    static std::optional<InstallRecord> parse(std::string_view text, int folderFd,
                                              std::string& why);
};

// The record being written: each line is on the disk before the step it names is taken.
class InstallRecordWriter {
  public:
    InstallRecordWriter() = default;
    InstallRecordWriter(const InstallRecordWriter&) = delete;
    InstallRecordWriter& operator=(const InstallRecordWriter&) = delete;
    ~InstallRecordWriter();

    // A new record in `folder` (open at `folderFd`), locked for as long as this install
    // runs; false (errno says why) when it cannot be made, and then nothing is left.
    bool create(const std::filesystem::path& folder, int folderFd);
    // Writes the step down and onto the disk; false (errno says why) when it cannot be,
    // or the record would pass kMaxBytes.
    bool append(const InstallStep& step);
    bool appendAllPlaced();

  private:
    bool appendLine(std::string line);
    int fd_ = -1;
    size_t size_ = 0;
};

}  // namespace gantrel
