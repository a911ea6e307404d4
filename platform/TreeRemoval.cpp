#include "platform/TreeRemoval.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "log/AgentLog.h"

namespace gantrel::platform {

namespace fs = std::filesystem;

namespace {

// How long a removal waits for this process's other removal of the same tree; past it,
// it walks beside it (walks that meet stay right: what one takes is gone for the other).
constexpr auto kTurnWait = std::chrono::seconds(60);
// Walks from the top, when the way up vanished under one (taken by another removal).
constexpr int kPasses = 3;

constexpr const char* kMounted = "another file system is mounted there";

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    auto operator<=>(const Identity&) const = default;
};

// What the walk knows of an item: its kind and mode, its identity and its mount.
struct Item {
    mode_t mode = 0;
    Identity identity;
    uint64_t mount = 0;
    bool mountKnown = false;

    // A bind mount of a folder of the same file system has the same device: only the mount
    // tells it apart, where the kernel names it (else the device stands for it).
    bool onMountOf(const Item& folder) const {
        if (mountKnown && folder.mountKnown) return mount == folder.mount;
        return identity.dev == folder.identity.dev;
    }
};

bool inspect(int at, const char* name, int flags, Item& item) {
    struct statx info {};
    if (::statx(at, name, flags | AT_NO_AUTOMOUNT,
                STATX_TYPE | STATX_MODE | STATX_INO | STATX_MNT_ID, &info) != 0)
        return false;
    item.mode = info.stx_mode;
    item.identity = {makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino};
    item.mountKnown = (info.stx_mask & STATX_MNT_ID) != 0;
    item.mount = info.stx_mnt_id;
    return true;
}

// The trees under removal in this process. Never destroyed: a stop signal's end removes
// trees while the process's static objects are torn down.
struct Turns {
    std::mutex mutex;
    std::condition_variable freed;
    std::set<Identity> busy;
};

Turns& turns() {
    static Turns* shared = new Turns;
    return *shared;
}

// The one removal of a tree in this process, for as long as it lives. Taken by nothing
// but the removal itself, so no other lock is ever held under it.
class Turn {
  public:
    explicit Turn(Identity top) : top_(top) {
        Turns& shared = turns();
        std::unique_lock guard(shared.mutex);
        taken_ =
            shared.freed.wait_for(guard, kTurnWait, [&] { return shared.busy.count(top_) == 0; });
        if (taken_) shared.busy.insert(top_);
    }
    ~Turn() {
        if (!taken_) return;
        Turns& shared = turns();
        {
            const std::scoped_lock guard(shared.mutex);
            shared.busy.erase(top_);
        }
        shared.freed.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

  private:
    Identity top_;
    bool taken_ = false;
};

// One folder of the walk: only the deepest one's descriptor is open (a package may be
// deeper than the descriptors a process may hold); the way up is "..", checked against
// the identity each folder had on the way down.
struct Level {
    int fd = -1;  // O_PATH
    Item item;
    std::string name;                  // in the folder above
    std::vector<std::string> folders;  // still to go into
};

class TreeRemoval {
  public:
    TreeRemoval(std::string top, const std::vector<std::string>& last)
        : top_(std::move(top)), last_(last) {}

    bool run();

  private:
    enum class Up { Done, Lost, Moved };

    bool pass(const std::string& parent, const std::string& name);
    void entry(const std::string& name);
    void enter(const std::string& name);
    Up leave();
    void removeLast();
    bool holdsOnlyLast(int listed) const;
    bool isLast(std::string_view name) const {
        return std::find(last_.begin(), last_.end(), name) != last_.end();
    }
    void left(const std::string& name, int error) { left(name, std::strerror(error)); }
    void left(const std::string& name, std::string reason);
    std::string pathOf(const std::string& name) const;

    std::string top_;
    const std::vector<std::string>& last_;
    std::vector<std::string> lastFound_;  // of last_, those the top's listing held
    size_t keptLast_ = 0;                 // of those, kept: left, beside the count
    std::vector<Level> levels_;
    size_t left_ = 0;
    std::string firstLeft_;
    std::string firstReason_;
};

std::string TreeRemoval::pathOf(const std::string& name) const {
    std::string path = top_;
    for (size_t level = 2; level < levels_.size(); ++level) path += "/" + levels_[level].name;
    if (levels_.size() > 1) path += "/" + name;
    return path;
}

void TreeRemoval::left(const std::string& name, std::string reason) {
    if (left_++ == 0) {
        firstLeft_ = pathOf(name);
        firstReason_ = std::move(reason);
    }
}

// An entry of the deepest folder: a file (or link) goes at once, a folder is entered
// later; what another removal took meanwhile (ENOENT) is gone.
void TreeRemoval::entry(const std::string& name) {
    Level& folder = levels_.back();
    if (levels_.size() == 2 && isLast(name)) {
        lastFound_.push_back(name);
        return;
    }
    Item item;
    if (!inspect(folder.fd, name.c_str(), AT_SYMLINK_NOFOLLOW, item)) {
        if (errno != ENOENT) left(name, errno);
        return;
    }
    if (!item.onMountOf(folder.item)) {
        left(name, kMounted);
        return;
    }
    if (S_ISDIR(item.mode)) {
        folder.folders.push_back(name);
        return;
    }
    if (::unlinkat(folder.fd, name.c_str(), 0) != 0 && errno != ENOENT) left(name, errno);
}

// Opens the folder `name` of the deepest folder as it is, never through a link, checks
// that it is on the same mount (by the descriptor opened, whatever `name` is now), makes
// it its owner's to read, write and search, and lists it.
void TreeRemoval::enter(const std::string& name) {
    Level level{-1, {}, name, {}};
    level.fd =
        ::openat(levels_.back().fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (level.fd < 0) {
        // Swapped for a file or a link meanwhile: that goes, and is never followed.
        if (errno == ENOTDIR || errno == ELOOP)
            entry(name);
        else if (errno != ENOENT)
            left(name, errno);
        return;
    }
    std::optional<std::string> kept;
    if (!inspect(level.fd, "", AT_EMPTY_PATH, level.item)) {
        kept = std::strerror(errno);
    } else if (!level.item.onMountOf(levels_.back().item)) {
        kept = kMounted;
    } else if ((level.item.mode & S_IRWXU) != S_IRWXU) {
        // Through the descriptor's own name: the folder just opened, whatever `name` is
        // now. Without /proc (a chroot, a small container) the folder stays, and says so.
        const std::string self = "/proc/self/fd/" + std::to_string(level.fd);
        if (::chmod(self.c_str(), (level.item.mode & 07777) | S_IRWXU) != 0)
            kept = std::string("its mode could not be changed: ") + std::strerror(errno);
    }
    if (kept) {
        left(name, std::move(*kept));
        ::close(level.fd);
        return;
    }
    const int listed = ::openat(level.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr;
    if (!listing) {
        const int failure = errno;
        // ENOENT: another removal took the folder since it was opened.
        if (failure != ENOENT) left(name, failure);
        if (listed >= 0) ::close(listed);
        ::close(level.fd);
        return;
    }
    ::close(levels_.back().fd);
    levels_.back().fd = -1;
    levels_.push_back(std::move(level));
    while (const dirent* found = ::readdir(listing)) {
        const std::string_view child = found->d_name;
        if (child != "." && child != "..") entry(std::string(child));
    }
    ::closedir(listing);
}

// The deepest folder is empty of what could go: back up, and it goes too. Moved when the
// way up is not the way down (the folder was moved meanwhile): the walk stops there. Lost
// when there is no way up: another removal took the folders above too.
TreeRemoval::Up TreeRemoval::leave() {
    if (levels_.size() == 2 && !lastFound_.empty()) removeLast();
    const Level done = std::move(levels_.back());
    levels_.pop_back();
    Level& above = levels_.back();
    const int up = ::openat(done.fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int failure = errno;
    Item item;
    const bool same =
        up >= 0 && inspect(up, "", AT_EMPTY_PATH, item) && item.identity == above.item.identity;
    ::close(done.fd);
    if (!same) {
        if (up >= 0) ::close(up);
        if (up < 0 && failure == ENOENT) return Up::Lost;
        left(done.name, EXDEV);
        return Up::Moved;
    }
    above.fd = up;
    // Only the folder that was emptied, should another have taken its name.
    if (!inspect(up, done.name.c_str(), AT_SYMLINK_NOFOLLOW, item)) {
        if (errno != ENOENT) left(done.name, errno);
    } else if (item.identity != done.item.identity) {
        left(done.name, EBUSY);
    } else if (::unlinkat(up, done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        left(done.name, errno);
    }
    return Up::Done;
}

// Whether the folder open at `listed` holds nothing but the top's last entries.
bool TreeRemoval::holdsOnlyLast(int listed) const {
    const int copy = ::dup(listed);
    DIR* listing = copy >= 0 ? ::fdopendir(copy) : nullptr;
    if (!listing) {
        if (copy >= 0) ::close(copy);
        return false;
    }
    bool only = true;
    while (const dirent* found = ::readdir(listing)) {
        const std::string_view child = found->d_name;
        if (child != "." && child != ".." && !isLast(child)) only = false;
    }
    ::closedir(listing);
    return only;
}

// The top's last entries, in their order, once nothing else is left in it and the top
// can then go from its folder; before them, the removal of the rest is put on the disk
// (the top's fsync), so that a power cut cannot keep them and lose what they vouch for.
// Else they stay, counted as left; the top's own removal, which then fails, says why.
void TreeRemoval::removeLast() {
    const Level& top = levels_.back();
    const int listed = ::openat(top.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    bool clear = left_ == 0 && listed >= 0 && holdsOnlyLast(listed) &&
                 ::faccessat(top.fd, "..", W_OK | X_OK, AT_EACCESS) == 0;
    keptLast_ = lastFound_.size();
    // Some file systems flush no folder on request (EINVAL): what they keep is all there is.
    if (clear && ::fsync(listed) != 0 && errno != EINVAL) {
        --keptLast_;
        left(lastFound_.front(),
             std::string("the removal could not be put on the disk: ") + std::strerror(errno));
        clear = false;
    }
    if (listed >= 0) ::close(listed);
    if (!clear) return;
    keptLast_ = 0;
    for (const std::string& name : last_)
        if (::unlinkat(top.fd, name.c_str(), 0) != 0 && errno != ENOENT) left(name, errno);
}

// One walk from the top. False when it lost its way up and should begin again.
bool TreeRemoval::pass(const std::string& parent, const std::string& name) {
    left_ = 0;
    firstLeft_.clear();
    firstReason_.clear();
    lastFound_.clear();
    keptLast_ = 0;
    Level outside{::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), {}, {}, {}};
    if (outside.fd < 0) {
        if (errno != ENOENT) left(name, errno);
        return true;
    }
    if (!inspect(outside.fd, "", AT_EMPTY_PATH, outside.item)) {
        left(name, errno);
        ::close(outside.fd);
        return true;
    }
    levels_.push_back(std::move(outside));
    // The top too is entered only when it is no mount point.
    entry(name);
    if (!levels_.back().folders.empty()) {
        levels_.back().folders.clear();
        enter(name);
    }
    bool found = true;
    while (levels_.size() > 1) {
        Level& deepest = levels_.back();
        if (deepest.folders.empty()) {
            const Up up = leave();
            if (up == Up::Done) continue;
            found = up != Up::Lost;
            break;
        }
        const std::string next = std::move(deepest.folders.back());
        deepest.folders.pop_back();
        enter(next);
    }
    for (const Level& level : levels_)
        if (level.fd >= 0) ::close(level.fd);
    levels_.clear();
    return found;
}

bool TreeRemoval::run() {
    fs::path whole = fs::path(top_).lexically_normal();
    if (!whole.has_filename()) whole = whole.parent_path();
    const std::string name = whole.filename().string();
    const std::string parent = whole.has_parent_path() ? whole.parent_path().string() : ".";
    if (name.empty() || name == "." || name == "..") return false;
    struct stat info {};
    if (::lstat(whole.c_str(), &info) != 0 && errno == ENOENT) return true;
    std::optional<Turn> turn;
    if (info.st_ino != 0) turn.emplace(Identity{info.st_dev, info.st_ino});
    for (int walk = 1; !pass(parent, name) && walk < kPasses; ++walk) {
    }
    // Whatever the walk met, the answer is never that all is gone while the top is there.
    if (left_ == 0 && ::lstat(whole.c_str(), &info) == 0) left(name, "it is still there");
    if (left_ == 0) return true;
    // The names are the disk's (an archive's members): escaped, they cannot break the line.
    AgentLog("%s could not be removed: %s (%s); %zu item(s) are left.", loggablePath(top_).c_str(),
             loggablePath(firstLeft_).c_str(), firstReason_.c_str(), left_ + keptLast_);
    return false;
}

}  // namespace

bool removeTree(const std::string& path, const std::vector<std::string>& last) {
    const int failure = errno;
    const bool removed = TreeRemoval(path, last).run();
    errno = failure;
    return removed;
}

bool removeLeftEmpty(const std::string& parent, const std::string& name, std::string_view mark,
                     int opened) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return false;
    const int failure = errno;
    bool removed = false;
    const int parentFd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int folderFd = parentFd < 0 ? -1
                                      : ::openat(parentFd, name.c_str(),
                                                 O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat folder {};
    struct stat known {};
    bool same = folderFd >= 0 && ::fstat(folderFd, &folder) == 0;
    if (same && opened >= 0)
        same = ::fstat(opened, &known) == 0 && known.st_dev == folder.st_dev &&
               known.st_ino == folder.st_ino;
    // Listed through the descriptor opened above, never by the name again.
    bool markThere = false;
    bool othersThere = !same;
    const int listed = same ? ::dup(folderFd) : -1;
    if (DIR* listing = listed >= 0 ? ::fdopendir(listed) : nullptr) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view entryName = entry->d_name;
            if (entryName == "." || entryName == "..") continue;
            if (!mark.empty() && entryName == mark)
                markThere = true;
            else
                othersThere = true;
        }
        ::closedir(listing);
    } else {
        if (listed >= 0) ::close(listed);
        othersThere = true;
    }
    if (!othersThere) {
        const std::string markName(mark);
        struct stat markInfo {};
        // Only a mark that says nothing: a plain file of no bytes, not a link.
        const bool emptyMark =
            markThere &&
            ::fstatat(folderFd, markName.c_str(), &markInfo, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(markInfo.st_mode) && markInfo.st_size == 0;
        // The folder goes only if it is still empty: whatever came in meanwhile stays.
        if ((!markThere || (emptyMark && ::unlinkat(folderFd, markName.c_str(), 0) == 0)) &&
            ::unlinkat(parentFd, name.c_str(), AT_REMOVEDIR) == 0)
            removed = true;
    }
    if (folderFd >= 0) ::close(folderFd);
    if (parentFd >= 0) ::close(parentFd);
    errno = failure;
    return removed;
}

}  // namespace gantrel::platform
