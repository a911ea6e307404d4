#include "platform/Staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "log/AgentLog.h"
#include "platform/Files.h"
#include "platform/Spawn.h"
#include "platform/TreeRemoval.h"

namespace gantrel::platform::staging {

namespace fs = std::filesystem;

namespace {

struct Entry {
    std::string path;
    bool folder = false;
    bool removedAtEnd = true;
};

struct Folder {
    std::string unpackFolder;  // the marked folder itself
    Hold hold;
};

// The process's staged items. Never destroyed: a stop signal may come while the
// process's static objects are torn down.
struct Registry {
    std::mutex mutex;
    bool ending = false;
    uint64_t nextId = 1;
    std::map<uint64_t, Entry> entries;
    // The unpack folders' holds, by the path handed out for each (the folder to fill).
    std::map<std::string, Folder> folders;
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

// Marks a folder just made as the agent's: its own inode, in a file no one else made, on
// the disk before anything is written under it.
bool writeMark(int fd) {
    const int mark =
        files::createDurably(fd, std::string(kUnpackMark), files::inodeTag(fd) + "\n", false);
    if (mark < 0) return false;
    ::close(mark);
    return true;
}

// Whether the folder open at `fd` carries the mark the agent wrote when it made it.
bool carriesMark(int fd) {
    const int mark = ::openat(fd, std::string(kUnpackMark).c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (mark < 0) return false;
    struct stat info {};
    char text[64];
    ssize_t size = -1;
    if (::fstat(mark, &info) == 0 && S_ISREG(info.st_mode)) size = ::read(mark, text, sizeof text);
    ::close(mark);
    return size > 0 &&
           files::tagLineNames(std::string_view(text, static_cast<size_t>(size)), "", fd);
}

// Removes an unpack folder of the agent's with all it holds. An old copy's marker goes
// first: a copy being taken apart is no longer one to put back. The mark goes last, once
// all else is gone: a removal stopped on the way leaves a folder that the next recovery
// still knows for the agent's, and finishes.
bool removeMarkedFolder(const std::string& path) {
    const int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        ::unlinkat(fd, std::string(kOldCopyMarker).c_str(), 0);
        ::close(fd);
    }
    return removeTree(path, {std::string(kUnpackMark)});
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
            removeMarkedFolder(path);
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

// Makes holds for the items this file lists.
class Registrar {
  public:
    static Hold make(int fd, uint64_t id) { return Hold(fd, id); }
};

bool isMadeName(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + 6 || name.substr(0, prefix.size()) != prefix) return false;
    for (const char c : name.substr(prefix.size()))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    return true;
}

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
        std::string temporary = path + std::string(kTemporaryInfix) + "XXXXXX";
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

namespace {

// A new unpack folder in `parent`, marked, locked and listed under the path it hands out:
// the folder to fill inside it (`withContent`), or itself.
std::optional<std::string> makeMarkedFolder(const std::string& parent, bool withContent) {
    for (int tries = 0; tries < kMakeTries; ++tries) {
        std::string pattern = parent + "/" + std::string(kUnpackFolderPrefix) + "XXXXXX";
        if (!::mkdtemp(pattern.data())) return std::nullopt;  // mode 0700
        const int fd = ::open(pattern.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) continue;  // taken, still empty, by another run's recovery
            ::rmdir(pattern.c_str());
            return std::nullopt;
        }
        // Held before it is marked: a recovery removes an empty folder nobody holds, so the
        // folder is this run's only once it is held and still the one made.
        if (lockNow(fd) == Lock::HeldElsewhere || !stillNamed(fd, pattern)) {
            ::close(fd);
            continue;
        }
        // Marked at once, and the folder's own entry on the disk with it: an agent stopped
        // from here on, even by a power cut, leaves a folder the next run takes.
        if (!writeMark(fd) || !files::syncFolder(parent) ||
            (withContent && ::mkdirat(fd, std::string(kUnpackContent).c_str(), 0700) != 0)) {
            const int failure = errno;
            ::close(fd);
            removeMarkedFolder(pattern);
            errno = failure;
            return std::nullopt;
        }
        const std::string handed =
            withContent ? pattern + "/" + std::string(kUnpackContent) : pattern;
        bool again = false;
        if (listMade(fd, pattern, true, again, [&](uint64_t id) {
                registry().folders[handed] = Folder{pattern, Registrar::make(fd, id)};
            }))
            return handed;
        if (!again) return std::nullopt;
    }
    return std::nullopt;
}

// Takes an unpack folder off the list; its hold, given to the caller, keeps the lock
// until it goes (after the registry's lock is let go: its release takes that lock).
Hold unlistFolder(const std::string& handed) {
    Registry& shared = registry();
    const std::scoped_lock guard(shared.mutex);
    const auto found = shared.folders.find(handed);
    if (found == shared.folders.end()) return {};
    Hold hold = std::move(found->second.hold);
    shared.folders.erase(found);
    return hold;
}

bool handedOut(const std::string& path) {
    Registry& shared = registry();
    const std::scoped_lock guard(shared.mutex);
    return shared.folders.count(path) != 0;
}

}  // namespace

std::optional<std::string> makeUnpackFolder(const std::string& parent) {
    return makeMarkedFolder(parent, true);
}

bool removeUnpackFolder(const std::string& path) {
    std::string folder = path;
    {
        Registry& shared = registry();
        const std::scoped_lock guard(shared.mutex);
        if (const auto found = shared.folders.find(path); found != shared.folders.end())
            folder = found->second.unpackFolder;
    }
    const bool removed = removeMarkedFolder(folder);
    unlistFolder(path);
    return removed;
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
    const auto aside = makeMarkedFolder(parent, false);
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
        const std::string marker = fs::path(target).filename().string() + "\n" +
                                   files::inodeTag(held->second.hold.fd()) + "\n";
        failed = !files::replaceFile(*aside + "/" + std::string(kOldCopyMarker), marker) ||
                 !files::syncFolder(*aside) || ::rename(target.c_str(), old.c_str()) != 0;
    }
    if (!failed && ::rename(replacement.c_str(), target.c_str()) != 0) {
        failed = true;
        if (existed && ::rename(old.c_str(), target.c_str()) != 0) {
            guard.unlock();
            // Never thrown away: it is all that is left of what stood there. Unlisted and
            // unlocked, the next recovery of the folder puts it back.
            unlistFolder(*aside);
            AgentLog("%s could not be put back; it is kept in %s.", loggablePath(target).c_str(),
                     loggablePath(old).c_str());
            return false;
        }
    }
    guard.unlock();
    // The replacement is in place: the unpack folder it came from goes now, not at the
    // end of the process (only its mark is left in it).
    if (!failed && handedOut(replacement)) removeUnpackFolder(replacement);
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

// The folder named by the old-copy marker in an unheld unpack folder, when the marker is
// there and names this very folder's inode; absent otherwise.
std::optional<std::string> oldCopyOwner(int fd, const std::string& unpackFolder) {
    const auto text =
        files::readRegularFile(unpackFolder + "/" + std::string(kOldCopyMarker), 4096);
    if (!text) return std::nullopt;
    const size_t end = text->find('\n');
    if (end == std::string::npos) return std::nullopt;
    const std::string name = text->substr(0, end);
    const std::string tag = text->substr(end + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos || !files::tagLineNames(tag, "", fd))
        return std::nullopt;
    return name;
}

// Whether the unheld unpack folder holds an old copy (not a link) to put back.
bool holdsOldCopy(const std::string& unpackFolder) {
    struct stat info {};
    const std::string old = unpackFolder + "/" + std::string(kOldCopyName);
    return ::lstat(old.c_str(), &info) == 0 && !S_ISLNK(info.st_mode);
}

}  // namespace

void recoverFolder(const std::string& folder, const std::vector<std::string>& downloads,
                   const std::vector<std::string>& leftovers) {
    const std::vector<std::string> names = files::namesIn(folder);
    size_t folders = 0;
    size_t files = 0;
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        if (isMadeName(name, kUnpackFolderPrefix)) {
            const int fd = takeUnheld(path, true);
            if (fd < 0) continue;
            // The agent's own by its mark (an old copy's marker is one too: it names this
            // folder's inode); a folder that only has the name is the user's.
            const auto owner = oldCopyOwner(fd, path);
            if (!owner && !carriesMark(fd)) {
                // Unless nothing in it can be lost: empty, or with a mark never written (a
                // stop between a removal's last two steps, or while the folder was made).
                if (removeLeftEmpty(folder, name, kUnpackMark, fd)) ++folders;
                ::close(fd);
                continue;
            }
            if (owner && holdsOldCopy(path)) {
                const std::string target = folder + "/" + *owner;
                const std::string old = path + "/" + std::string(kOldCopyName);
                struct stat info {};
                if (::lstat(target.c_str(), &info) != 0 && errno == ENOENT) {
                    if (::rename(old.c_str(), target.c_str()) == 0)
                        AgentLog(
                            "%s, missing after a stopped agent's replacement, was put back from "
                            "%s.",
                            loggablePath(target).c_str(), loggablePath(path).c_str());
                    else
                        AgentLog(
                            "%s, missing after a stopped agent's replacement, cannot be put back "
                            "from %s; it is kept there.",
                            loggablePath(target).c_str(), loggablePath(old).c_str());
                }
                if (::lstat(target.c_str(), &info) != 0) {
                    ::close(fd);
                    continue;
                }
            }
            if (removeMarkedFolder(path)) ++folders;
            ::close(fd);
            continue;
        }
        bool staged = false;
        for (const std::string& download : downloads)
            staged = staged || isMadeName(name, download + std::string(kTemporaryInfix));
        const bool temporary = staged;
        for (const std::string& leftover : leftovers) staged = staged || name == leftover;
        if (!staged) continue;
        const int fd = takeUnheld(path, false);
        if (fd < 0) continue;
        // Made the user's alone (mkostemp): one that others may read, or of another
        // owner, was not made so by the agent.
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
                 loggablePath(folder).c_str(), folders, files);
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
            removeMarkedFolder(entry.path);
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
