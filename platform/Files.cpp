#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace gantrel::platform::files {

namespace {

// Closes the descriptor without losing the errno of the failure that ends the read.
void closeKeepingErrno(int fd) {
    const int failure = errno;
    ::close(fd);
    errno = failure;
}

// Writes every byte; false on a failure (errno says why).
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        bytes.remove_prefix(static_cast<size_t>(count));
    }
    return true;
}

// What a replacement gathers before it writes.
constexpr size_t kReplacementBuffer = 65536;

}  // namespace

namespace {

std::optional<std::string> readOpened(int fd, size_t limit, ReadFailure* failure) {
    const auto failed = [failure](ReadFailure why) {
        if (failure) *failure = why;
        return std::nullopt;
    };
    std::string bytes;
    char buffer[16384];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) {
            closeKeepingErrno(fd);
            return failed(ReadFailure::Read);
        }
        if (count == 0) break;
        bytes.append(buffer, static_cast<size_t>(count));
        if (bytes.size() > limit) {
            ::close(fd);
            errno = EFBIG;
            return failed(ReadFailure::TooLarge);
        }
    }
    ::close(fd);
    return bytes;
}

}  // namespace

std::optional<std::string> readWholeFile(const std::string& path, size_t limit,
                                         ReadFailure* failure) {
    if (failure) *failure = ReadFailure::None;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (failure) *failure = ReadFailure::Open;
        return std::nullopt;
    }
    return readOpened(fd, limit, failure);
}

std::optional<std::string> readRegularFile(const std::string& path, size_t limit,
                                           ReadFailure* failure) {
    if (failure) *failure = ReadFailure::None;
    // O_NONBLOCK makes the open of a FIFO without a writer return at once; the type is
    // then judged on what was opened, not on a name that may change meanwhile. Links are
    // followed (people keep their dotfiles as links): what counts is what they lead to.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (failure) *failure = ReadFailure::Open;
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        if (failure) *failure = ReadFailure::NotRegular;
        return std::nullopt;
    }
    return readOpened(fd, limit, failure);
}

std::optional<std::string> writeTemporaryBeside(const std::string& path, std::string_view bytes) {
    std::string temporary = path + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
    if (fd < 0) return std::nullopt;
    bool written = writeAll(fd, bytes) && ::fsync(fd) == 0;
    if (::close(fd) != 0) written = false;
    if (!written) {
        const int failure = errno;
        ::unlink(temporary.c_str());
        errno = failure;
        return std::nullopt;
    }
    return temporary;
}

bool replaceFile(const std::string& path, std::string_view bytes) {
    const auto temporary = writeTemporaryBeside(path, bytes);
    if (!temporary) return false;
    if (::rename(temporary->c_str(), path.c_str()) == 0) return true;
    const int failure = errno;
    ::unlink(temporary->c_str());
    errno = failure;
    return false;
}

FileReplacement::FileReplacement(const std::string& path)
    : path_(path), hold_(staging::makeTemporaryFile(path, temporary_)) {
    fd_ = hold_.fd();  // mode 0600, close-on-exec
    if (fd_ >= 0) buffer_.reserve(kReplacementBuffer);
}

FileReplacement::~FileReplacement() {
    const int failure = errno;
    discard();
    errno = failure;
}

void FileReplacement::discard() {
    if (fd_ < 0) return;
    ::unlink(temporary_.c_str());
    hold_.release();
    fd_ = -1;
}

bool FileReplacement::flush() {
    if (!ok()) return false;
    if (!writeAll(fd_, buffer_)) failed_ = true;
    buffer_.clear();
    return !failed_;
}

bool FileReplacement::write(std::string_view bytes) {
    if (!ok()) return false;
    if (buffer_.size() + bytes.size() > kReplacementBuffer && !flush()) return false;
    if (bytes.size() >= kReplacementBuffer) {
        if (!writeAll(fd_, bytes)) failed_ = true;
        return !failed_;
    }
    buffer_.append(bytes);
    return true;
}

bool FileReplacement::commit() {
    if (!flush() || ::fsync(fd_) != 0) {
        const int failure = errno;
        discard();
        errno = failure;
        return false;
    }
    // The descriptor stays open (its lock held) until the hold goes: the file is written
    // whole, and another run must not take it for one a stopped agent left.
    if (!staging::commitTemporaryFile(hold_, temporary_, path_)) {
        const int failure = errno;
        discard();
        errno = failure;
        return false;
    }
    fd_ = -1;
    return true;
}

std::string inodeTag(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {};
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

namespace {

// Some file systems flush no folder on request (EINVAL): what they keep is all there is.
bool syncOpenFolder(int fd) {
    return ::fsync(fd) == 0 || errno == EINVAL;
}

}  // namespace

int createDurably(int folderFd, const std::string& name, std::string_view bytes, bool lock) {
    const int fd =
        ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    if ((!lock || ::flock(fd, LOCK_EX | LOCK_NB) == 0) && writeAll(fd, bytes) && ::fsync(fd) == 0 &&
        syncOpenFolder(folderFd))
        return fd;
    const int failure = errno;
    ::unlinkat(folderFd, name.c_str(), 0);
    ::close(fd);
    errno = failure;
    return -1;
}

bool syncFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool synced = syncOpenFolder(fd);
    closeKeepingErrno(fd);
    return synced;
}

bool tagLineNames(std::string_view line, std::string_view title, int fd) {
    return line.size() > title.size() + 1 && line.substr(0, title.size()) == title &&
           line.back() == '\n' &&
           tagNames(line.substr(title.size(), line.size() - title.size() - 1), fd);
}

std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
        }
        ::closedir(listing);
    }
    return names;
}

bool tagNames(std::string_view tag, int fd) {
    const size_t colon = tag.find(':');
    if (colon == std::string_view::npos) return false;
    const auto number = [](std::string_view text, auto& value) {
        const char* end = text.data() + text.size();
        const auto [at, error] = std::from_chars(text.data(), end, value);
        return !text.empty() && error == std::errc() && at == end;
    };
    dev_t device = 0;
    ino_t inode = 0;
    struct stat info {};
    // The device is still read as a number: a tag of another form names nothing.
    return number(tag.substr(0, colon), device) && number(tag.substr(colon + 1), inode) &&
           ::fstat(fd, &info) == 0 && info.st_ino == inode;
}

}  // namespace gantrel::platform::files
