#include "agent/upgrade-helper/PackageInstall.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/upgrade-helper/InstallRecord.h"
#include "log/AgentLog.h"
#include "platform/Files.h"
#include "platform/Staging.h"
#include "platform/StopSignals.h"
#include "platform/TreeRemoval.h"

namespace gantrel {

namespace fs = std::filesystem;

namespace {

std::function<void()>& changeHook() {
    static std::function<void()> hook;
    return hook;
}

void changed() {
    if (const auto& hook = changeHook()) hook();
}

using Step = InstallStep;

// Puts the tree back as it was before the steps, in reverse order; each undo is also right
// for a step that was written down but never taken, or already undone. False, with a log
// line for each, when a step could not be undone.
bool undo(const fs::path& tree, const fs::path& aside, const std::vector<Step>& steps) {
    std::set<fs::path> setAside;
    for (const Step& step : steps)
        if (step.kind == Step::Kind::SetAside) setAside.insert(step.place);
    bool whole = true;
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        const fs::path place = tree / step->place;
        int failed = 0;
        switch (step->kind) {
            case Step::Kind::Placed:
                // The tree's own file goes back over it in one rename: never a moment
                // without either.
                if (setAside.count(step->place)) break;
                // A folder there is not what was placed.
                if (::unlink(place.c_str()) != 0 && errno != ENOENT && errno != EISDIR)
                    failed = errno;
                break;
            case Step::Kind::MadeFolder:
                if (::rmdir(place.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
                    failed = errno;
                break;
            case Step::Kind::SetAside: {
                const fs::path saved = aside / step->saved;
                struct stat info {};
                if (::lstat(saved.c_str(), &info) == 0 &&
                    ::rename(saved.c_str(), place.c_str()) != 0)
                    failed = errno;
                break;
            }
        }
        changed();
        if (failed) {
            whole = false;
            AgentLog("Undoing the upgrade at %s failed: %s", loggablePath(place.string()).c_str(),
                     std::strerror(failed));
        }
    }
    return whole;
}

// The replaced files of a whole install go.
bool finish(const fs::path& aside, const std::vector<Step>& steps) {
    bool whole = true;
    for (const Step& step : steps) {
        if (step.kind != Step::Kind::SetAside) continue;
        const fs::path saved = aside / step.saved;
        if (::unlink(saved.c_str()) != 0 && errno != ENOENT) {
            whole = false;
            AgentLog("The replaced file %s cannot be removed: %s",
                     loggablePath(saved.string()).c_str(), std::strerror(errno));
        }
        changed();
    }
    return whole;
}

// What the steps changed reaches the disk: each folder they changed, and their own.
void syncFolders(const fs::path& tree, const fs::path& aside, const std::vector<Step>& steps) {
    std::set<fs::path> folders{aside};
    for (const Step& step : steps) folders.insert((tree / step.place).parent_path());
    for (const fs::path& folder : folders) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) continue;
        ::fsync(fd);
        ::close(fd);
    }
}

// The record and its folder go once the folder holds nothing else. What the steps changed
// reaches the disk first, so that a power cut cannot leave the tree half put right without
// its record.
bool removeRecord(const fs::path& tree, const fs::path& aside, const std::vector<Step>& steps) {
    syncFolders(tree, aside, steps);
    const std::vector<std::string> names = platform::files::namesIn(aside);
    const size_t others =
        static_cast<size_t>(std::count_if(names.begin(), names.end(), [](const std::string& name) {
            return name != InstallRecord::kName;
        }));
    if (others > 0) {
        AgentLog("%s holds %zu file(s) beside its record that no step names; it is kept.",
                 loggablePath(aside.string()).c_str(), others);
        return false;
    }
    // The folder is empty from here to its removal: a stop in between leaves it, unknown.
    return ::unlink((aside / InstallRecord::kName).c_str()) == 0 && ::rmdir(aside.c_str()) == 0;
}

// Each entry of the package, a folder before what it holds.
std::vector<fs::path> entriesOf(const fs::path& staged, std::error_code& error) {
    std::vector<fs::path> entries;
    fs::recursive_directory_iterator entry(staged, error), end;
    for (; !error && entry != end; entry.increment(error))
        entries.push_back(entry->path().lexically_relative(staged));
    // In a fixed order, whatever the file system's: a folder sorts before its contents.
    std::sort(entries.begin(), entries.end());
    return entries;
}

// Removes a folder of the install's that a stop left with nothing to lose in it.
bool removeLeftEmpty(const fs::path& tree, const fs::path& aside, int folderFd) {
    return platform::removeLeftEmpty(tree.string(), aside.filename().string(), InstallRecord::kName,
                                     folderFd);
}

// One folder ".orvane-gantrel-replaced-XXXXXX" found in the tree, put right when its
// record says whose it is. False when a record of an install is still there to be acted on
// later: held by a running install, or not all put right.
bool recoverFolder(const fs::path& tree, const fs::path& aside, bool treeHeld) {
    const int folderFd = ::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat folderInfo {};
    if (folderFd < 0 || ::fstat(folderFd, &folderInfo) != 0 || folderInfo.st_uid != ::geteuid()) {
        if (folderFd >= 0) ::close(folderFd);
        AgentLog("%s is not a folder of this user's; it is left alone.",
                 loggablePath(aside.string()).c_str());
        return true;
    }
    const fs::path recordPath = aside / InstallRecord::kName;
    const int fd =
        ::open(recordPath.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (treeHeld && removeLeftEmpty(tree, aside, folderFd))
            AgentLog("The empty folder %s of a stopped upgrade was removed.",
                     loggablePath(aside.string()).c_str());
        else
            AgentLog("%s holds no install record; it is not the agent's and is left alone.",
                     loggablePath(aside.string()).c_str());
        ::close(folderFd);
        return true;
    }
    struct stat info {};
    struct stat named {};
    std::string why;
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        why = "it is not a file of this user's";
    } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // A running install (or another recovery) has it.
        ::close(fd);
        ::close(folderFd);
        AgentLog("The install record %s is held by a running upgrade; it is left to it.",
                 loggablePath(recordPath.string()).c_str());
        return false;
    } else if (::lstat(recordPath.c_str(), &named) != 0 || named.st_dev != info.st_dev ||
               named.st_ino != info.st_ino) {
        // Put right and removed by another run between the opening and the lock.
        ::close(fd);
        ::close(folderFd);
        return true;
    } else if (static_cast<size_t>(info.st_size) > InstallRecord::kMaxBytes) {
        why = "it is larger than any install writes";
    }
    std::string text;
    if (why.empty()) {
        text.resize(static_cast<size_t>(info.st_size));
        size_t got = 0;
        while (got < text.size()) {
            const ssize_t count =
                ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(got));
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            got += static_cast<size_t>(count);
        }
        text.resize(got);
    }
    const auto record = why.empty() ? InstallRecord::parse(text, folderFd, why) : std::nullopt;
    // A record never written (still locked by this run) says nothing: its folder is empty.
    if (!record && treeHeld && removeLeftEmpty(tree, aside, folderFd)) {
        AgentLog("The empty folder %s of a stopped upgrade was removed.",
                 loggablePath(aside.string()).c_str());
        ::close(folderFd);
        ::close(fd);
        return true;
    }
    ::close(folderFd);
    if (!record) {
        AgentLog("The install record %s cannot be read back (%s); nothing is changed.",
                 loggablePath(recordPath.string()).c_str(), why.c_str());
        ::close(fd);
        return true;
    }
    bool whole = false;
    size_t replaced = 0;
    for (const Step& step : record->steps) replaced += step.kind == Step::Kind::SetAside;
    if (record->allPlaced) {
        whole = finish(aside, record->steps) && removeRecord(tree, aside, record->steps);
        AgentLog(whole ? "An upgrade of %s stopped after all its files were in place was finished: "
                         "%zu replaced file(s) removed."
                       : "An upgrade of %s stopped after all its files were in place cannot be "
                         "finished whole (%zu replaced file(s)); its record is kept for the next "
                         "run.",
                 loggablePath(tree.string()).c_str(), replaced);
    } else {
        whole = undo(tree, aside, record->steps) && removeRecord(tree, aside, record->steps);
        AgentLog(whole ? "An upgrade of %s stopped halfway was undone: %zu of its step(s) taken "
                         "back, %zu replaced file(s) put back."
                       : "An upgrade of %s stopped halfway cannot be undone whole (%zu step(s), "
                         "%zu replaced file(s)); its record is kept for the next run.",
                 loggablePath(tree.string()).c_str(), record->steps.size(), replaced);
    }
    ::close(fd);
    return whole;
}

}  // namespace

void PackageInstall::setChangeHookForTesting(std::function<void()> hook) {
    changeHook() = std::move(hook);
}

fs::path PackageInstall::placeInTree(const fs::path& relative, bool programsAtTop) {
    if (!programsAtTop || relative.empty() || *relative.begin() != "bin") return relative;
    fs::path place;
    for (auto part = std::next(relative.begin()); part != relative.end(); ++part) place /= *part;
    return place;
}

bool PackageInstall::install(const fs::path& staged, const fs::path& tree, bool programsAtTop) {
    std::error_code error;
    const std::vector<fs::path> entries = entriesOf(staged, error);
    if (error) {
        AgentLog("The unpacked package in %s cannot be read: %s",
                 loggablePath(staged.string()).c_str(), error.message().c_str());
        return false;
    }
    // The tree's own files that the package replaces wait here until all is in place.
    std::string pattern = (tree / (std::string(kAsideFolderPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
        AgentLog("No private folder can be made in %s.", loggablePath(tree.string()).c_str());
        return false;
    }
    const fs::path aside = pattern;
    InstallRecordWriter record;
    {
        const int folderFd = ::open(aside.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int treeFd = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // The folder and its record are on the disk before the first step.
        const bool made =
            folderFd >= 0 && treeFd >= 0 && record.create(aside, folderFd) && ::fsync(treeFd) == 0;
        const int cause = errno;
        if (folderFd >= 0) ::close(folderFd);
        if (treeFd >= 0) ::close(treeFd);
        if (!made) {
            AgentLog("No install record can be written in %s: %s; nothing is installed.",
                     loggablePath(aside.string()).c_str(), std::strerror(cause));
            ::unlink((aside / InstallRecord::kName).c_str());
            ::rmdir(aside.c_str());
            return false;
        }
    }
    changed();

    std::vector<Step> steps;
    std::string failure;
    size_t number = 0;
    // Written down first, then taken.
    const auto take = [&](Step step) {
        if (!record.append(step)) {
            failure = "the install record cannot be written: " + std::string(std::strerror(errno));
            return false;
        }
        changed();
        steps.push_back(std::move(step));
        return true;
    };
    for (const fs::path& relative : entries) {
        if (const int signal = platform::arrivedStopSignal()) {
            failure = "stopped by signal " + std::to_string(signal);
            break;
        }
        const fs::path source = staged / relative;
        const fs::path placeRelative = placeInTree(relative, programsAtTop);
        if (placeRelative.empty()) continue;
        const fs::path place = tree / placeRelative;
        const fs::file_status found = fs::symlink_status(place, error);
        const bool exists = fs::exists(found);
        if (fs::is_directory(fs::symlink_status(source, error))) {
            if (fs::is_directory(found)) continue;
            if (exists) {
                failure = place.string() + " is not a folder";
                break;
            }
            if (!take({Step::Kind::MadeFolder, placeRelative, {}})) break;
            const bool made = ::mkdir(place.c_str(), 0777) == 0;
            const int cause = errno;
            changed();
            if (!made) {
                failure = place.string() + " is not a folder: " + std::strerror(cause);
                break;
            }
            continue;
        }
        if (fs::is_directory(found)) {
            failure = "a folder stands at " + place.string();
            break;
        }
        if (exists) {
            const std::string saved = std::to_string(number++);
            if (!take({Step::Kind::SetAside, placeRelative, saved})) break;
            const bool moved = ::rename(place.c_str(), (aside / saved).c_str()) == 0;
            const int cause = errno;
            changed();
            if (!moved) {
                failure = place.string() + " cannot be set aside: " + std::strerror(cause);
                break;
            }
        }
        if (!take({Step::Kind::Placed, placeRelative, {}})) break;
        const bool moved = ::rename(source.c_str(), place.c_str()) == 0;
        const int cause = errno;
        changed();
        if (!moved) {
            failure = place.string() + " cannot be put in place: " + std::strerror(cause);
            break;
        }
    }
    if (failure.empty()) {
        // Every move is on the disk before the record says so.
        syncFolders(tree, aside, steps);
        if (record.appendAllPlaced()) {
            changed();
            if (!finish(aside, steps) || !removeRecord(tree, aside, steps))
                AgentLog("The replaced files of the upgrade are kept in %s.",
                         loggablePath(aside.string()).c_str());
            return true;
        }
        failure = "the install record cannot be written: " + std::string(std::strerror(errno));
    }
    AgentLog("The upgrade cannot be installed into %s (%s); every change is undone.",
             loggablePath(tree.string()).c_str(), loggablePath(failure).c_str());
    // Kept, with its record, when a file of the tree could not be put back: the next run
    // tries again.
    if (!undo(tree, aside, steps) || !removeRecord(tree, aside, steps))
        AgentLog("The upgrade's changes to %s are not all undone; its record %s is kept.",
                 loggablePath(tree.string()).c_str(),
                 loggablePath((aside / InstallRecord::kName).string()).c_str());
    return false;
}

bool PackageInstall::recover(const fs::path& tree, bool treeHeld) {
    std::vector<std::string> names = platform::files::namesIn(tree);
    std::sort(names.begin(), names.end());
    bool putRight = true;
    for (const std::string& name : names) {
        if (!platform::staging::isMadeName(name, kAsideFolderPrefix)) continue;
        struct stat info {};
        if (::lstat((tree / name).c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
        putRight = recoverFolder(tree, tree / name, treeHeld) && putRight;
    }
    return putRight;
}

}  // namespace gantrel
