#include "agent/Archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string_view>
#include <system_error>

#include "agent/ArchiveListing.h"
#include "log/AgentLog.h"
#include "platform/Staging.h"
#include "platform/Timing.h"
#include "platform/ToolRun.h"
#include "transport/DirectoryLocations.h"

namespace gantrel {

namespace fs = std::filesystem;

std::optional<std::string> Archive::tarListingRefusal(std::string_view listing, int64_t skip) {
    return ArchiveListing::tarRefusal(listing, skip);
}

namespace {

// Every symbolic link in the unpacked tree must resolve inside it.
std::optional<std::string> linkOutside(const fs::path& root) {
    std::error_code error;
    const fs::path top = fs::canonical(root, error);
    if (error) return root.string();
    fs::recursive_directory_iterator walk(top, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        std::error_code linkError;
        if (!walk->is_symlink(linkError)) continue;
        const fs::path link = walk->path();
        const fs::path target = fs::read_symlink(link, linkError);
        if (linkError || target.is_absolute()) return link.string();
        const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, linkError);
        if (linkError) return link.string();
        const auto relative = resolved.lexically_relative(top);
        if (relative.empty() || *relative.begin() == "..") return link.string();
    }
    if (error) return root.string();
    return std::nullopt;
}

// Files and folders keep their modes, but never set-user-ID, set-group-ID or a write
// bit for everyone (the agent may run as root). Answers why not, naming the member: one
// that is not a file, a folder or a link, a folder that cannot be read, or a mode that
// cannot be set (names escaped for the log).
std::optional<std::string> tidyModes(const fs::path& root) {
    std::error_code error;
    // The walk fails on a folder it cannot read (mode 000) as it goes into it: the last
    // member seen.
    std::string last = root.string();
    fs::recursive_directory_iterator walk(root, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const std::string path = walk->path().string();
        last = path;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return loggablePath(path) + " cannot be read";
        if (S_ISLNK(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
            return loggablePath(path) + " is not a plain file, folder or link";
        const mode_t mode = st.st_mode & 07777;
        const mode_t kept = mode & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_IWOTH);
        if (kept != mode && ::chmod(path.c_str(), kept) != 0)
            return "the mode of " + loggablePath(path) + " cannot be set";
    }
    if (error) return "the folder " + loggablePath(last) + " cannot be read";
    return std::nullopt;
}

// Moves everything in from into to: a folder into an existing folder is merged, any
// other entry replaces what was there (a link there is replaced, never followed).
bool moveInto(const fs::path& from, const fs::path& to) {
    std::error_code error;
    for (fs::directory_iterator entry(from, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path target = to / entry->path().filename();
        const fs::file_status existing = fs::symlink_status(target, error);
        if (error && error != std::errc::no_such_file_or_directory) return false;
        error.clear();
        if (fs::exists(existing)) {
            const bool bothFolders =
                fs::is_directory(existing) && !entry->is_symlink() && entry->is_directory();
            if (bothFolders) {
                if (!moveInto(entry->path(), target)) return false;
                continue;
            }
            // A folder that holds anything is never thrown away to make room.
            if (!fs::remove(target, error)) return false;
        }
        fs::rename(entry->path(), target, error);
        if (error) return false;
    }
    return !error;
}

// A fresh private folder inside the destination, so that the final moves are renames.
// It is held while it lives, and removed by an orderly end or by the next run's recovery.
std::optional<fs::path> makeStagingFolder(const std::string& toPath) {
    const auto folder = platform::staging::makeUnpackFolder(toPath);
    if (!folder) return std::nullopt;
    return fs::path(*folder);
}

void removeStaging(const fs::path& staging) {
    platform::staging::removeUnpackFolder(staging.string());
}

bool prepareDestination(const std::string& toPath) {
    if (toPath.empty()) return false;
    return DirectoryLocations::createFullDirectoryAtPath(toPath);
}

constexpr const char* kTar = "/usr/bin/tar";
constexpr const char* kUnzip = "/usr/bin/unzip";
// unzip needs a file it can seek in, by name: its standard input, the archive's one open
// file, reopened through the process's own descriptor (the same file, never the path).
constexpr const char* kUnzipInput = "/proc/self/fd/0";

// The archive, opened once by its path: every run of a tool over it (the listing, the
// zip's totals, the unpacking) reads this one open file as its standard input and never
// the path again. What is unpacked is then exactly what was listed and judged, even when
// another download is renamed over the path between the runs.
class ArchiveFile {
  public:
    // Opens the archive, never through a link, and takes only a plain file (a FIFO put
    // there is not waited on); logs why not.
    explicit ArchiveFile(const std::string& path) : path_(path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0) {
            const std::string why = std::error_code(errno, std::system_category()).message();
            AgentLog("The archive %s cannot be read: %s.", loggablePath(path).c_str(), why.c_str());
            return;
        }
        struct stat info {};
        const int flags = ::fcntl(fd, F_GETFL);
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || flags < 0 ||
            ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
            AgentLog("The archive %s cannot be read: it is not a plain file.",
                     loggablePath(path).c_str());
            ::close(fd);
            return;
        }
        fd_ = fd;
        size_ = static_cast<uint64_t>(info.st_size);
    }
    ~ArchiveFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    ArchiveFile(const ArchiveFile&) = delete;
    ArchiveFile& operator=(const ArchiveFile&) = delete;

    explicit operator bool() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }
    // The descriptor at the archive's start for the next run (the runs share its offset,
    // which the one before moved); -1 after the reason was logged.
    int rewound() const {
        if (::lseek(fd_, 0, SEEK_SET) == 0) return fd_;
        AgentLog("The archive %s cannot be read again from its start.",
                 loggablePath(path_).c_str());
        return -1;
    }
    // How far the runs since the last rewind have read into it.
    uint64_t readSoFar() const {
        const off_t at = ::lseek(fd_, 0, SEEK_CUR);
        return at < 0 ? 0 : static_cast<uint64_t>(at);
    }

  private:
    std::string path_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

using ToolArguments = std::function<std::vector<std::string>(const std::string& staging)>;

// Every run of an archive tool ends by this deadline, however slowly it reads or lists.
std::chrono::steady_clock::time_point toolDeadline() {
    return std::chrono::steady_clock::now() +
           platform::timing::get(platform::timing::Wait::ArchiveToolLimit);
}

long long toolLimitMs() {
    return static_cast<long long>(
        platform::timing::get(platform::timing::Wait::ArchiveToolLimit).count());
}

// Runs the tool over the archive's open file, read from its start.
std::optional<platform::ToolRun> runOver(const ArchiveFile& archive, const char* tool,
                                         const std::vector<std::string>& arguments,
                                         const platform::ToolLineReader& onLine = nullptr,
                                         size_t maxLineLength = platform::kKeptToolText) {
    const int input = archive.rewound();
    if (input < 0) return std::nullopt;
    return platform::runTool(tool, arguments, toolDeadline(), onLine, maxLineLength, input);
}

// Lists the archive with the tool and judges each member as it is listed; the tool is
// stopped at the first member that is refused. Whether it may be unpacked; logs why not.
// The tool's complaint for the log is its errors (unzip's, its output and errors).
bool listingAccepted(const ArchiveFile& archive, ArchiveListing::Kind kind, int64_t skip,
                     const char* tool, const std::vector<std::string>& arguments) {
    const std::string shown = loggablePath(archive.path());  // the archive, as logged
    ArchiveListing judge(kind, skip);
    std::optional<std::string> refusal;
    std::string said;  // unzip says on its output what it cannot read
    const auto listing = runOver(
        archive, tool, arguments,
        [&](std::string_view line) {
            if (kind == ArchiveListing::Kind::Zip && said.size() < platform::kKeptToolText)
                said.append(line).push_back('\n');
            refusal = judge.take(line);
            return !refusal;
        },
        ArchiveListing::kMaxLineLength);
    if (!listing) return false;
    if (listing->lineTooLong)
        refusal = "a member listed in more than " + std::to_string(ArchiveListing::kMaxLineLength) +
                  " bytes";
    if (!refusal && listing->deadlinePassed) {
        AgentLog("The archive %s was not unpacked: its listing did not end within %lld ms.",
                 shown.c_str(), toolLimitMs());
        return false;
    }
    if (!refusal && !listing->succeeded()) {
        AgentLog("The archive %s cannot be read: %s", shown.c_str(),
                 platform::toolComplaint(said + listing->errors).c_str());
        return false;
    }
    if (!refusal) refusal = judge.finish();
    if (!refusal) return true;
    AgentLog("The archive %s was not unpacked: it holds %s.", shown.c_str(), refusal->c_str());
    // How much of it was read: a bomb is refused long before its whole listing is.
    if (listing->stopped || listing->lineTooLong) {
        const auto count = [](uint64_t value) { return static_cast<unsigned long long>(value); };
        if (kind == ArchiveListing::Kind::Tar)
            AgentLog(
                "Its listing was stopped after %llu member(s) listed in %llu bytes, with %llu of "
                "the archive's %llu bytes read.",
                count(judge.members()), count(judge.listingBytes()), count(archive.readSoFar()),
                count(archive.size()));
        else
            AgentLog("Its listing was stopped after %llu member(s) listed in %llu bytes.",
                     count(judge.members()), count(judge.listingBytes()));
    }
    return false;
}

// The steps after an archive's listing was accepted, for both archive kinds: the
// destination made, the tool run with the arguments for a fresh private folder in it,
// and the modes of what it unpacked tidied. Answers that private folder, or absent
// after the reason was logged and nothing is left behind. The tool's complaint for the
// log is its errors (with `outputComplains`, its output and errors).
std::optional<fs::path> unpackIntoStaging(const ArchiveFile& archive, const std::string& toPath,
                                          const char* tool, const ToolArguments& arguments,
                                          bool outputComplains) {
    const std::string shown = loggablePath(archive.path());  // the archive, as logged
    if (!prepareDestination(toPath)) {
        AgentLog("The folder %s cannot be made.", loggablePath(toPath).c_str());
        return std::nullopt;
    }
    const auto staging = makeStagingFolder(toPath);
    if (!staging) {
        AgentLog("No private folder can be made in %s.", loggablePath(toPath).c_str());
        return std::nullopt;
    }
    const auto unpacked = runOver(archive, tool, arguments(staging->string()));
    if (!unpacked) {
        removeStaging(*staging);
        return std::nullopt;
    }
    if (unpacked->deadlinePassed) {
        AgentLog("Unpacking the archive %s failed: it did not end within %lld ms.", shown.c_str(),
                 toolLimitMs());
        removeStaging(*staging);
        return std::nullopt;
    }
    if (!unpacked->succeeded()) {
        AgentLog("Unpacking the archive %s failed: %s", shown.c_str(),
                 platform::toolComplaint(outputComplains ? unpacked->output + unpacked->errors
                                                         : unpacked->errors)
                     .c_str());
        removeStaging(*staging);
        return std::nullopt;
    }
    if (auto odd = tidyModes(*staging)) {
        AgentLog("The archive %s was not unpacked: %s.", shown.c_str(), odd->c_str());
        removeStaging(*staging);
        return std::nullopt;
    }
    return staging;
}

// The same, and then everything unpacked moved into the destination.
bool unpackIntoPlace(const ArchiveFile& archive, const std::string& toPath, const char* tool,
                     const ToolArguments& arguments, bool outputComplains) {
    const std::string shown = loggablePath(archive.path());  // the archive, as logged
    const auto staging = unpackIntoStaging(archive, toPath, tool, arguments, outputComplains);
    if (!staging) return false;
    if (auto link = linkOutside(*staging)) {
        AgentLog("The archive %s was not unpacked: a link leads outside (%s).", shown.c_str(),
                 loggablePath(*link).c_str());
        removeStaging(*staging);
        return false;
    }
    const bool moved = moveInto(*staging, toPath);
    if (!moved)
        AgentLog("The archive %s could not be moved into %s.", shown.c_str(),
                 loggablePath(toPath).c_str());
    removeStaging(*staging);
    return moved;
}

// Puts `replacement` where `target` is, whatever is there now (a folder goes whole, a
// link is replaced and never followed). What was there is thrown away after, and kept
// whenever the replacement could not be put in its place.
bool replaceWhole(const fs::path& replacement, const fs::path& target) {
    return platform::staging::replaceFolder(replacement.string(), target.string());
}

// Whether the listed tar archive may be unpacked with the skip count; logs why not.
bool tarAccepted(const ArchiveFile& archive, int64_t skip) {
    // -P shows the names as stored: without it tar would hide a leading "/".
    return listingAccepted(archive, ArchiveListing::Kind::Tar, skip, kTar,
                           {"-P", "--quoting-style=c", "--numeric-owner", "-tvzf", "-"});
}

ToolArguments tarArguments(int64_t skip) {
    return [skip](const std::string& staging) {
        std::vector<std::string> arguments{"xzf", "-", "-C", staging, "--no-same-owner"};
        if (skip >= 1) {
            arguments.push_back("--strip-components");
            arguments.push_back(std::to_string(skip));
        }
        return arguments;
    };
}

}  // namespace

bool Archive::unTarFromPath(const std::string& path, const std::string& toPath, int64_t skip) {
    if (path.empty()) return false;
    const ArchiveFile archive(path);
    if (!archive || !tarAccepted(archive, skip)) return false;
    return unpackIntoPlace(archive, toPath, kTar, tarArguments(skip), false);
}

bool Archive::unTarReplacingFolder(const std::string& path, const std::string& folderPath,
                                   int64_t skip) {
    fs::path folder = fs::path(folderPath).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing "/"
    if (path.empty() || folder.filename().empty()) return false;
    const ArchiveFile archive(path);
    if (!archive || !tarAccepted(archive, skip)) return false;
    // Unpacked beside the folder, so that the swap is a rename on one file system.
    const auto staging =
        unpackIntoStaging(archive, folder.parent_path().string(), kTar, tarArguments(skip), false);
    if (!staging) return false;
    bool taken = false;
    if (auto link = linkOutside(*staging)) {
        AgentLog("The archive %s was not unpacked: a link leads outside (%s).",
                 loggablePath(path).c_str(), loggablePath(*link).c_str());
    } else if (::chmod(staging->c_str(), 0700) != 0) {
        // The archive's "./" may have given the private folder a mode of its own.
        AgentLog("The archive %s was not unpacked: %s cannot be kept private.",
                 loggablePath(path).c_str(), loggablePath(staging->string()).c_str());
    } else {
        taken = replaceWhole(*staging, folder);
        if (!taken)
            AgentLog("The archive %s unpacked could not replace %s.", loggablePath(path).c_str(),
                     loggablePath(folder.string()).c_str());
    }
    if (!taken) removeStaging(*staging);
    return taken;
}

bool Archive::unTarFolderFromPath(const std::string& path, const std::string& toPath,
                                  const std::string& folder,
                                  const std::function<bool(const std::string&)>& accept) {
    if (path.empty() || folder.empty() || folder == "." || ArchiveListing::unsafeName(folder) ||
        folder.find('/') != std::string::npos)
        return false;
    const ArchiveFile archive(path);
    if (!archive || !tarAccepted(archive, 0)) return false;
    const auto staging = unpackIntoStaging(archive, toPath, kTar, tarArguments(0), false);
    if (!staging) return false;
    const fs::path unpacked = *staging / folder;
    std::error_code error;
    bool taken = false;
    if (!fs::is_directory(fs::symlink_status(unpacked, error))) {
        AgentLog("The archive %s holds no folder %s.", loggablePath(path).c_str(),
                 loggablePath(folder).c_str());
    } else if (auto link = linkOutside(unpacked)) {
        // Only the folder is kept: a link to anything beside it would lead out of it.
        AgentLog("The archive %s was not unpacked: a link leads outside %s (%s).",
                 loggablePath(path).c_str(), loggablePath(folder).c_str(),
                 loggablePath(*link).c_str());
    } else if (!accept || accept(unpacked.string())) {
        taken = replaceWhole(unpacked, fs::path(toPath) / folder);
        if (!taken)
            AgentLog("The folder %s from the archive %s could not replace the one in %s.",
                     loggablePath(folder).c_str(), loggablePath(path).c_str(),
                     loggablePath(toPath).c_str());
    }
    removeStaging(*staging);
    return taken;
}

bool Archive::unZipFromPath(const std::string& path, const std::string& toPath) {
    if (path.empty()) return false;
    const ArchiveFile archive(path);
    if (!archive ||
        !listingAccepted(archive, ArchiveListing::Kind::Zip, 0, kUnzip, {"-Z1", kUnzipInput}))
        return false;
    // The sizes the zip's directory gives, as for a tar archive: "unzip -Zt" sums them.
    const auto totals = runOver(archive, kUnzip, {"-Zt", kUnzipInput});
    if (!totals) return false;
    const auto total =
        totals->succeeded() ? ArchiveListing::zipTotal(totals->output) : std::nullopt;
    if (!total) {
        AgentLog("The archive %s cannot be read: %s", loggablePath(path).c_str(),
                 totals->deadlinePassed
                     ? ("it was not read within " + std::to_string(toolLimitMs()) + " ms").c_str()
                     : platform::toolComplaint(totals->output + totals->errors).c_str());
        return false;
    }
    if (*total > kLargestUnpackedTotal) {
        AgentLog(
            "The archive %s was not unpacked: it holds members of %llu bytes in all, more than "
            "the %llu an archive may unpack to.",
            loggablePath(path).c_str(), static_cast<unsigned long long>(*total),
            static_cast<unsigned long long>(kLargestUnpackedTotal));
        return false;
    }
    return unpackIntoPlace(
        archive, toPath, kUnzip,
        [](const std::string& staging) {
            return std::vector<std::string>{"-o", "-q", kUnzipInput, "-d", staging};
        },
        true);
}

}  // namespace gantrel
