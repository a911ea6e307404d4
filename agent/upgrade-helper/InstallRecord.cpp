/*
 * Writes and reads back the record of one install, a line per step. InstallRecordWriter::create
 * makes a fresh record, locks it and writes a title line that carries the aside folder's inode
 * tag. append and appendAllPlaced then each add one line, forced onto the disk before they return,
 * so the caller takes a step only once its line is stored. InstallRecord::parse checks the title
 * against the open folder and turns each finished line back into a step, refusing anything the
 * writer would not have written. encodePath and decodePath undo each other for paths that stay
 * inside the tree.
 */
#include "agent/upgrade-helper/InstallRecord.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "platform/Files.h"

namespace gantrel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecordTitle = "orvane-gantrel install record 1 ";
constexpr std::string_view kMadeFolder = "folder";
constexpr std::string_view kSetAside = "aside";
constexpr std::string_view kPlaced = "placed";
constexpr std::string_view kAllPlaced = "all-placed";

// A path goes into the record byte by byte: letters, digits and a few marks as they are,
// every other byte (a blank, a line break, "%") as "%XX", so that each line reads back
// as the path it was written for.
bool plainByte(unsigned char c) {
    // For example "a b" keeps "a" and "b" and writes the blank as "%20".
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::strchr("-._/+,=@~", c) != nullptr;
}

std::string encodePath(const fs::path& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (const unsigned char c : path.string()) {
        // strchr matches the string's own terminator when c is 0, so plainByte(0) is true; this
        // test is what still writes a NUL byte as "%00".
        if (c != '\0' && plainByte(c)) {
            text.push_back(static_cast<char>(c));
        } else {
            text.push_back('%');
            text.push_back(kHex[c >> 4]);
            text.push_back(kHex[c & 15]);
        }
    }
    return text;
}

// Only upper-case hex digits are accepted, because encodePath writes only those; "%2f" fails.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A path relative to the tree that stays inside it: no leading "/", no "." or ".." and
// no empty part; absent for anything else.
std::optional<fs::path> decodePath(std::string_view text) {
    std::string path;
    for (size_t at = 0; at < text.size(); ++at) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (c == '%') {
            // A "%" needs two more characters: in "a%2" the mark is at 1 and 1 + 2 >= 3, so the
            // line is refused.
            if (at + 2 >= text.size()) return std::nullopt;
            const int high = hexValue(text[at + 1]);
            const int low = hexValue(text[at + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            path.push_back(static_cast<char>(high * 16 + low));
            at += 2;
        } else if (plainByte(c)) {
            path.push_back(static_cast<char>(c));
        } else {
            // A raw byte that encodePath would have escaped, such as a blank, makes the line
            // unreadable, so each path has only one spelling.
            return std::nullopt;
        }
    }
    // A leading "/" would make tree / path replace the tree, and a decoded "%00" cannot be passed
    // to a system call.
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos)
        return std::nullopt;
    size_t start = 0;
    for (;;) {
        const size_t end = path.find('/', start);
        const std::string_view part =
            std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        // "a//b" and a trailing "a/" both give an empty part and are refused.
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return fs::path(path);
}

// Saved names are the install's decimal counters, at most 10 digits.
bool savedName(std::string_view text) {
    return !text.empty() && text.size() <= 10 &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::optional<InstallRecord> InstallRecord::parse(std::string_view text, int folderFd,
                                                  std::string& why) {
    const size_t titleEnd = text.find('\n');
    if (titleEnd == std::string_view::npos ||
        !platform::files::tagLineNames(text.substr(0, titleEnd + 1), kRecordTitle, folderFd)) {
        why = "its first line does not name this folder";
        return std::nullopt;
    }
    text.remove_prefix(titleEnd + 1);
    InstallRecord record;
    std::set<std::string> saved;
    size_t number = 1;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        // A last line with no line break is dropped: that step was still being written down and
        // was never taken.
        if (end == std::string_view::npos) break;
        const std::string_view line = text.substr(0, end);
        text.remove_prefix(end + 1);
        ++number;
        // Set before every check so that each early return carries it; cleared once all lines
        // read.
        why = "line " + std::to_string(number) + " is not a step";
        // No line may follow "all-placed".
        if (record.allPlaced) return std::nullopt;
        if (line == kAllPlaced) {
            record.allPlaced = true;
            continue;
        }
        const size_t space = line.find(' ');
        if (space == std::string_view::npos) return std::nullopt;
        const std::string_view verb = line.substr(0, space);
        std::string_view rest = line.substr(space + 1);
        InstallStep step{InstallStep::Kind::Placed, {}, {}};
        if (verb == kSetAside) {
            const size_t second = rest.find(' ');
            if (second == std::string_view::npos) return std::nullopt;
            step.kind = InstallStep::Kind::SetAside;
            step.saved = std::string(rest.substr(second + 1));
            rest = rest.substr(0, second);
            // Each set-aside file has its own name in the folder, so a repeated name is refused.
            if (!savedName(step.saved) || !saved.insert(step.saved).second) return std::nullopt;
        } else if (verb == kMadeFolder) {
            step.kind = InstallStep::Kind::MadeFolder;
        } else if (verb != kPlaced) {
            return std::nullopt;
        }
        const auto place = decodePath(rest);
        if (!place) return std::nullopt;
        step.place = *place;
        record.steps.push_back(std::move(step));
    }
    why.clear();
    return record;
}

InstallRecordWriter::~InstallRecordWriter() {
    if (fd_ >= 0) ::close(fd_);
}

bool InstallRecordWriter::create(const fs::path& folder, int folderFd) {
    const fs::path path = folder / InstallRecord::kName;
    // O_EXCL never reuses a record left in the folder, and O_NOFOLLOW refuses a link put in its
    // place.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    // While this lock is held, a recovery's non-blocking flock on the record fails and it leaves
    // the record to this run.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0 ||
        !appendLine(std::string(kRecordTitle) + platform::files::inodeTag(folderFd)) ||
        ::fsync(folderFd) != 0) {
        // errno is saved before unlink and close can change it, so the caller reads the first
        // cause.
        const int cause = errno;
        ::unlink(path.c_str());
        ::close(fd_);
        fd_ = -1;
        errno = cause;
        return false;
    }
    return true;
}

bool InstallRecordWriter::append(const InstallStep& step) {
    const std::string place = encodePath(step.place);
    switch (step.kind) {
        case InstallStep::Kind::MadeFolder:
            return appendLine(std::string(kMadeFolder) + " " + place);
        case InstallStep::Kind::SetAside:
            return appendLine(std::string(kSetAside) + " " + place + " " + step.saved);
        case InstallStep::Kind::Placed:
            break;
    }
    return appendLine(std::string(kPlaced) + " " + place);
}

bool InstallRecordWriter::appendAllPlaced() {
    return appendLine(std::string(kAllPlaced));
}

bool InstallRecordWriter::appendLine(std::string line) {
    line.push_back('\n');
    // The limit counts the line break: with size_ at kMaxBytes - 5, a 6-byte line fails with EFBIG
    // and nothing is written.
    if (size_ + line.size() > InstallRecord::kMaxBytes) {
        errno = EFBIG;
        return false;
    }
    std::string_view rest = line;
    while (!rest.empty()) {
        const ssize_t written = ::write(fd_, rest.data(), rest.size());
        // A partial write loops on the rest; an interrupted write is tried again.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        rest.remove_prefix(static_cast<size_t>(written));
    }
    // size_ grows only once the whole line is written.
    size_ += line.size();
    return ::fdatasync(fd_) == 0;
}

}  // namespace gantrel
