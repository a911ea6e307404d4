#include "platform/Staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

#include "log/AgentLog.h"
#include "platform/Files.h"
#include "platform/Spawn.h"

namespace gantrel::platform::staging {

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;
    bool folder = false;
    bool removedAtEnd = true;
};

// The process's staged items. Never destroyed: a stop signal may come while the
// process's static objects are torn down.
struct Registry {
    std::mutex mutex;
    bool ending = false;
    uint64_t nextId = 1;
    std::map<uint64_t, Entry> entries;
    // The unpack folders' holds, by path.
    std::map<std::string, Hold> folders;
};

Registry& registry() {
    static Registry* shared = new Registry;
    return *shared;
}

enum class Lock { Taken, HeldElsewhere, Unsupported };

// Takes the lock without waiting. Some file systems lock no folder (NFS locks only what
// is open for writing): an item there is staged unlocked, and never taken for a stopped
// agent's, since nobody can tell.
Lock lockNow(int fd) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? Lock::HeldElsewhere : Lock::Unsupported;
    }
    return Lock::Taken;
}

// Whether a staged item of this process has that path (a folder staged unlocked).
bool listedHere(const std::string& path) {
    Registry& shared = registry();
    const std::scoped_lock guard(shared.mutex);
    for (const auto& [_, entry] : shared.entries)
        if (entry.path == path) return true;
    return false;
}

// Whether `path` still names what `fd` has open: another run may have taken an unheld
// item away between its making and its locking.
bool stillNamed(int fd, const std::string& path) {
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void removeTree(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

// mkstemp's and mkdtemp's six characters.
bool isTemplateSuffix(std::string_view text) {
    if (text.size() != 6) return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

std::string inodeTag(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return {};
    return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
}

// How many tries a name is made again after another run took an unheld one away.
constexpr int kMakeTries = 8;

// Locks an item just made at `path` and lists it, handing its id to `keep` under the
// list's lock. False with `again` set when another run's recovery took the name between
// its making and its locking (the caller makes another); false with errno ECANCELED when
// the orderly end has begun (the item is removed). The descriptor is closed whenever the
// answer is false.
template <typename Keep>
bool listMade(int fd, const std::string& path, bool folder, bool& again, Keep&& keep) {
    again = lockNow(fd) == Lock::HeldElsewhere || !stillNamed(fd, path);
    if (again) {
        ::close(fd);
        return false;
    }
    Registry& shared = registry();
    const std::scoped_lock guard(shared.mutex);
    if (shared.ending) {
        if (folder)
            ::rmdir(path.c_str());
        else
            ::unlink(path.c_str());
        ::close(fd);
        errno = ECANCELED;
        return false;
    }
    const uint64_t id = shared.nextId++;
    shared.entries[id] = Entry{path, folder, true};
    keep(id);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Holds

Hold::~Hold() {
    release();
}

Hold::Hold(Hold&& other) noexcept : fd_(other.fd_), id_(other.id_) {
    other.fd_ = -1;
    other.id_ = 0;
}

Hold& Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        id_ = other.id_;
        other.fd_ = -1;
        other.id_ = 0;
    }
    return *this;
}

void Hold::setRemovedAtEnd(bool removed) {
    Registry& shared = registry();
    const std::scoped_lock guard(shared.mutex);
    if (auto found = shared.entries.find(id_); found != shared.entries.end())
        found->second.removedAtEnd = removed;
}

void Hold::release() {
    if (fd_ < 0) return;
    {
        Registry& shared = registry();
        const std::scoped_lock guard(shared.mutex);
        shared.entries.erase(id_);
    }
    const int failure = errno;
    ::close(fd_);
    errno = failure;
    fd_ = -1;
    id_ = 0;
}

Hold makeTemporaryFile(const std::string& path, std::string& name) {
    for (int tries = 0; tries < kMakeTries; ++tries) {
        std::string temporary = path + ".XXXXXX";
        const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // mode 0600
        if (fd < 0) return {};
        Hold hold;
        bool again = false;
        if (listMade(fd, temporary, false, again, [&](uint64_t id) { hold = Hold(fd, id); })) {
            name = std::move(temporary);
            return hold;
        }
        if (!again) return {};
    }
    errno = EEXIST;
    return {};
}

bool commitTemporaryFile(Hold& hold, const std::string& temporary, const std::string& path) {
    Registry& shared = registry();
    const std::scoped_lock guard(shared.mutex);
    if (shared.ending) {
        errno = ECANCELED;
        return false;
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) return false;
    if (auto found = shared.entries.find(hold.id_); found != shared.entries.end())
        found->second = Entry{path, false, false};
    return true;
}

std::optional<std::string> makeUnpackFolder(const std::string& parent) {
    for (int tries = 0; tries < kMakeTries; ++tries) {
        std::string pattern = parent + "/" + std::string(kUnpackFolderPrefix) + "XXXXXX";
        if (!::mkdtemp(pattern.data())) return std::nullopt;  // mode 0700
        const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            ::rmdir(pattern.c_str());
            return std::nullopt;
        }
        bool again = false;
        if (listMade(fd, pattern, true, again,
                     [&](uint64_t id) { registry().folders[pattern] = Hold(fd, id); }))
            return pattern;
        if (!again) return std::nullopt;
    }
    return std::nullopt;
}

namespace {

// Takes an unpack folder off the list; its hold, given to the caller, keeps the lock
// until it goes (after the registry's lock is let go: its release takes that lock).
Hold unlistFolder(const std::string& path) {
    Registry& shared = registry();
    const std::scoped_lock guard(shared.mutex);
    const auto found = shared.folders.find(path);
    if (found == shared.folders.end()) return {};
    Hold hold = std::move(found->second);
    shared.folders.erase(found);
    return hold;
}

}  // namespace

void removeUnpackFolder(const std::string& path) {
    removeTree(path);
    unlistFolder(path);
}

bool replaceFolder(const std::string& replacement, const std::string& target) {
    Registry& shared = registry();
    std::unique_lock guard(shared.mutex);
    if (shared.ending) return false;
    // One atomic exchange where the file system offers it: no moment without either, even
    // if the agent is stopped halfway. What stood there is then at `replacement`.
    if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) ==
        0) {
        guard.unlock();
        removeUnpackFolder(replacement);
        return true;
    }
    guard.unlock();
    // Nothing there yet, or no exchange here: two renames, the first undone on failure.
    const std::string parent = fs::path(target).parent_path().string();
    const auto aside = makeUnpackFolder(parent);
    if (!aside) return false;
    const std::string old = *aside + "/" + std::string(kOldCopyName);
    guard.lock();
    const auto held = shared.folders.find(*aside);
    struct stat info {};
    const bool existed = ::lstat(target.c_str(), &info) == 0;
    bool failed = shared.ending || held == shared.folders.end();
    if (!failed && existed) {
        // Written before the old copy moves, so that a stop between the renames finds
        // what to put back, and where.
        const std::string marker =
            fs::path(target).filename().string() + "\n" + inodeTag(held->second.fd()) + "\n";
        failed = !files::replaceFile(*aside + "/" + std::string(kOldCopyMarker), marker) ||
                 ::rename(target.c_str(), old.c_str()) != 0;
    }
    if (!failed && ::rename(replacement.c_str(), target.c_str()) != 0) {
        failed = true;
        if (existed && ::rename(old.c_str(), target.c_str()) != 0) {
            guard.unlock();
            // Never thrown away: it is all that is left of what stood there. Unlisted and
            // unlocked, the next recovery of the folder puts it back.
            unlistFolder(*aside);
            AgentLog("%s could not be put back; it is kept in %s.", target.c_str(), old.c_str());
            return false;
        }
    }
    guard.unlock();
    removeUnpackFolder(*aside);
    return !failed;
}

namespace {

// Opens a staged item found in a folder and takes its lock without waiting: -1 when it
// is held by a running agent, is not what its name says (a link, a device), or is gone.
int takeUnheld(const std::string& path, bool folder) {
    const int flags = folder ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC
                             : O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return -1;
    struct stat info {};
    const bool kind =
        ::fstat(fd, &info) == 0 && (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode));
    if (!kind || listedHere(path) || lockNow(fd) != Lock::Taken || !stillNamed(fd, path)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The folder the marked old copy in an unheld unpack folder belongs to; absent when the
// folder holds no such copy (a half-unpacked new one, or the old one after a swap).
std::optional<std::string> markedOldCopy(int fd, const std::string& unpackFolder) {
    const auto text =
        files::readRegularFile(unpackFolder + "/" + std::string(kOldCopyMarker), 4096);
    if (!text) return std::nullopt;
    const size_t end = text->find('\n');
    if (end == std::string::npos) return std::nullopt;
    const std::string name = text->substr(0, end);
    const std::string tag = text->substr(end + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || tag != inodeTag(fd) + "\n")
        return std::nullopt;
    struct stat info {};
    const std::string old = unpackFolder + "/" + std::string(kOldCopyName);
    if (::lstat(old.c_str(), &info) != 0 || S_ISLNK(info.st_mode)) return std::nullopt;
    return name;
}

}  // namespace

void recoverFolder(const std::string& folder, const std::vector<std::string>& downloads,
                   const std::vector<std::string>& leftovers) {
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
        ::closedir(listing);
    }
    size_t folders = 0;
    size_t files = 0;
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        if (name.size() == kUnpackFolderPrefix.size() + 6 &&
            name.rfind(kUnpackFolderPrefix, 0) == 0 &&
            isTemplateSuffix(std::string_view(name).substr(kUnpackFolderPrefix.size()))) {
            const int fd = takeUnheld(path, true);
            if (fd < 0) continue;
            if (const auto owner = markedOldCopy(fd, path)) {
                const std::string target = folder + "/" + *owner;
                const std::string old = path + "/" + std::string(kOldCopyName);
                struct stat info {};
                if (::lstat(target.c_str(), &info) != 0 && errno == ENOENT) {
                    if (::rename(old.c_str(), target.c_str()) == 0)
                        AgentLog(
                            "%s, missing after a stopped agent's replacement, was put back from "
                            "%s.",
                            target.c_str(), path.c_str());
                    else
                        AgentLog(
                            "%s, missing after a stopped agent's replacement, cannot be put back "
                            "from %s; it is kept there.",
                            target.c_str(), old.c_str());
                }
                if (::lstat(target.c_str(), &info) != 0) {
                    ::close(fd);
                    continue;
                }
            }
            removeTree(path);
            ::close(fd);
            ++folders;
            continue;
        }
        bool staged = false;
        for (const std::string& download : downloads)
            staged = staged ||
                     (name.size() == download.size() + 7 && name.rfind(download + ".", 0) == 0 &&
                      isTemplateSuffix(std::string_view(name).substr(download.size() + 1)));
        const bool temporary = staged;
        for (const std::string& leftover : leftovers) staged = staged || name == leftover;
        if (!staged) continue;
        const int fd = takeUnheld(path, false);
        if (fd < 0) continue;
        // A temporary file is made the user's alone (mkostemp); a file of that shape that
        // others may read (a backup "<name>.backup" kept in Downloads) is the user's own.
        struct stat info {};
        if (temporary &&
            (::fstat(fd, &info) != 0 || (info.st_mode & 077) != 0 || info.st_uid != ::geteuid())) {
            ::close(fd);
            continue;
        }
        if (::unlink(path.c_str()) == 0) ++files;
        ::close(fd);
    }
    if (folders + files > 0)
        AgentLog("Left in %s by a stopped agent and removed: %zu unpack folder(s), %zu file(s).",
                 folder.c_str(), folders, files);
}

void endAll() {
    Registry& shared = registry();
    std::vector<Entry> removed;
    {
        const std::scoped_lock guard(shared.mutex);
        shared.ending = true;
        for (const auto& [_, entry] : shared.entries)
            if (entry.removedAtEnd) removed.push_back(entry);
    }
    // The tools first, so that none writes into a folder as it goes.
    endTools();
    for (const Entry& entry : removed) {
        if (entry.folder)
            removeTree(entry.path);
        else
            ::unlink(entry.path.c_str());
    }
}

bool ending() {
    Registry& shared = registry();
    const std::scoped_lock guard(shared.mutex);
    return shared.ending;
}

}  // namespace gantrel::platform::staging
