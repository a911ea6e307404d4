#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "platform/Files.h"
#include "platform/Staging.h"
#include "tests/support/AsAUser.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace gantrel;
using namespace gantrel::platform;
namespace fs = std::filesystem;
using std::string;

namespace {

using test::namesIn;

// An unpack folder as a stopped agent leaves it between the two renames of a replacement:
// the marker naming `owner` (and, unless `tag` is given, this very folder) and the old copy.
void leaveOldCopy(const string& unpackFolder, const string& owner, const string& content,
                  std::optional<string> tag = std::nullopt) {
    fs::create_directories(unpackFolder + "/replaced");
    test::writeFile(unpackFolder + "/replaced/version", content);
    struct stat info {};
    ASSERT_EQ(::stat(unpackFolder.c_str(), &info), 0);
    if (!tag) tag = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    test::writeFile(unpackFolder + "/.orvane-gantrel-old-copy", owner + "\n" + *tag + "\n");
}

// Runs `leave` in a child process that then ends at once, as a killed agent does: what it
// staged stays, and nobody holds it.
template <typename Leave>
void inAChild(Leave leave) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        leave();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A package's folders as an archive may give them: one that cannot be written, one that
// cannot even be read.
void addLockedFolders(const string& folder) {
    test::writeFile(folder + "/locked/file", "x");
    test::writeFile(folder + "/sealed/file", "x");
    fs::permissions(folder + "/locked", fs::perms(0555));
    fs::permissions(folder + "/sealed", fs::perms(0));
}

// Whether this process has a descriptor open on `path`.
bool openHere(const string& path) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (fs::read_symlink(entry.path(), error) == path) return true;
    }
    return false;
}

// A file system without the atomic exchange of two folders, while it is set.
std::atomic<bool> noExchange{false};

// Set in a child: the entries it removes before it is killed (SIGKILL, as by the OOM
// killer or after a logout's SIGTERM), so that the kill lands part-way on any machine.
std::atomic<long> removalsBeforeKill{0};

}  // namespace

extern "C" int unlinkat(int folder, const char* name, int flags) {
    using Unlinkat = int (*)(int, const char*, int);
    static const auto real = reinterpret_cast<Unlinkat>(::dlsym(RTLD_NEXT, "unlinkat"));
    if (removalsBeforeKill > 0 && --removalsBeforeKill == 0) ::raise(SIGKILL);
    return real(folder, name, flags);
}

extern "C" int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath,
                         unsigned int flags) {
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto real = reinterpret_cast<Renameat2>(::dlsym(RTLD_NEXT, "renameat2"));
    if ((flags & RENAME_EXCHANGE) && noExchange) {
        errno = EINVAL;
        return -1;
    }
    return real(oldDir, oldPath, newDir, newPath, flags);
}

namespace {

// What a stopped agent left is put back or removed; what a running one holds, and what
// is not the agent's (whatever its name and mode), stays.
TEST(Staging, RecoveryTakesOnlyWhatAStoppedAgentMadeAndKnowsItByItsMark) {
    test::TempDir folder;
    const test::AsAUser user;
    // Left by a killed agent: a download half written, and two unpack folders holding a
    // package whose folders cannot be written or read. The second is read after a reboot
    // that numbered the file system's device anew.
    string temporary;
    std::vector<string> unpacked;
    inAChild([&] {
        staging::Hold hold = staging::makeTemporaryFile(folder / "KQMac.tgz", temporary);
        const auto made = staging::makeUnpackFolder(folder.path());
        const auto rebooted = staging::makeUnpackFolder(folder.path());
        if (!hold || !made || !rebooted || ::write(hold.fd(), "half", 4) != 4) ::_exit(1);
        addLockedFolders(*made);
        // A member named as the mark: the tool writes beside the mark, never over it.
        test::writeFile(*made + "/.orvane-gantrel-unpack-mark", "1:2\n");
        const string mark = fs::path(*rebooted).parent_path() / ".orvane-gantrel-unpack-mark";
        test::writeFile(mark, test::withAnotherDevice(test::readFile(mark)));
        ::_exit(0);
    });
    // Not known until the child has made them: found by their shape.
    for (const auto& entry : fs::directory_iterator(folder.path())) {
        const string name = entry.path().filename();
        if (name.rfind("KQMac.tgz.orvane-gantrel-", 0) == 0) temporary = name;
        if (name.rfind(".orvane-gantrel-unpack-", 0) == 0) unpacked.push_back(name);
    }
    ASSERT_EQ(temporary.size(), string("KQMac.tgz.orvane-gantrel-Ab12Cd").size());
    ASSERT_EQ(unpacked.size(), 2u);
    test::writeFile(folder / "pkg.tgz", "an archive never unpacked");
    leaveOldCopy(folder / ".orvane-gantrel-unpack-Zx1Cv2", "EPC", "old");
    // The same after a reboot.
    const string rebootedCopy = folder / ".orvane-gantrel-unpack-Rb0Ot1";
    leaveOldCopy(rebootedCopy, "Rebooted", "old");
    test::writeFile(
        rebootedCopy + "/.orvane-gantrel-old-copy",
        test::withAnotherDevice(test::readFile(rebootedCopy + "/.orvane-gantrel-old-copy")));
    // An old copy whose folder is there again: only removed.
    test::writeFile(folder / "Client/version", "new");
    leaveOldCopy(folder / ".orvane-gantrel-unpack-Ty5Ui8", "Client", "old");

    // Held by a running agent.
    string heldName;
    staging::Hold held = staging::makeTemporaryFile(folder / "pkg.tgz", heldName);
    ASSERT_TRUE(held);
    const auto heldFolder = staging::makeUnpackFolder(folder.path());
    ASSERT_TRUE(heldFolder);
    const string heldUnpack = fs::path(*heldFolder).parent_path().filename();

    // The user's own, in the agent's shapes: a download copied with its mode (0600), a
    // file saved under umask 077, folders named like unpack folders (one with a mark
    // copied from another folder; one an old copy's marker an archive could carry).
    const std::set<string> users = {"KQMac.tgz.backup",
                                    "KQMac.tgz.Ab12Cd",
                                    "KQMac.tgz.readme",
                                    "KQMac.tgz.orvane-gantrel-Ab12C",
                                    "other.tgz.orvane-gantrel-Ab12Cd",
                                    "notes",
                                    ".orvane-gantrel-unpack-Ab12Cd",
                                    ".orvane-gantrel-unpack-Cp9Mk3",
                                    ".orvane-gantrel-unpack-Gh3Jk4",
                                    ".orvane-gantrel-unpack-Ln0Ln0"};
    for (const char* name :
         {"KQMac.tgz.backup", "KQMac.tgz.Ab12Cd", "KQMac.tgz.readme",
          "KQMac.tgz.orvane-gantrel-Ab12C", "other.tgz.orvane-gantrel-Ab12Cd", "notes"}) {
        test::writeFile(folder / name, "the user's");
        fs::permissions(folder / name, fs::perms(0600));
    }
    test::writeFile(folder / ".orvane-gantrel-unpack-Ab12Cd/photos/one.jpg", "the user's");
    test::writeFile(folder / ".orvane-gantrel-unpack-Cp9Mk3/.orvane-gantrel-unpack-mark",
                    test::readFile(folder / (unpacked[0] + "/.orvane-gantrel-unpack-mark")));
    leaveOldCopy(folder / ".orvane-gantrel-unpack-Gh3Jk4", "Planted", "from an archive", "1:2");
    fs::create_symlink(folder / unpacked[0], folder / ".orvane-gantrel-unpack-Ln0Ln0");

    test::LogCapture log;
    staging::recoverFolder(folder.path(), {"KQMac.tgz", "pkg.tgz"}, {"pkg.tgz"});
    log.restore();

    std::set<string> kept = users;
    kept.insert({"EPC", "Client", "Rebooted", fs::path(heldName).filename(), heldUnpack});
    EXPECT_EQ(namesIn(folder.path()), kept) << log.text();
    EXPECT_EQ(test::readFile(folder / "EPC/version"), "old");
    EXPECT_EQ(test::readFile(folder / "Rebooted/version"), "old");
    EXPECT_EQ(test::readFile(folder / "Client/version"), "new");
    EXPECT_EQ(test::readFile(folder / ".orvane-gantrel-unpack-Ab12Cd/photos/one.jpg"),
              "the user's");
    EXPECT_TRUE(log.contains(folder /
                             "EPC, missing after a stopped agent's replacement, was put back from"))
        << log.text();
    EXPECT_TRUE(log.contains("removed: 5 unpack folder(s), 2 file(s).")) << log.text();

    // Once let go, they are a stopped agent's too.
    held.release();
    staging::recoverFolder(folder.path(), {"pkg.tgz"});
    EXPECT_FALSE(fs::exists(heldName));
    EXPECT_TRUE(staging::removeUnpackFolder(*heldFolder));
    EXPECT_FALSE(fs::exists(folder / heldUnpack));
}

// Runs `act` in a child that is killed once it has removed `removals` entries.
template <typename Act>
void killedAfter(long removals, Act act) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        removalsBeforeKill = removals;
        act();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// The files and folders under `folder`.
size_t entriesUnder(const string& folder) {
    size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::end(it); ++it) ++count;
    return count;
}

// A removal stopped part-way, in the agent's own clean-up and then again in the next run's
// recovery of the same folder, leaves the folder with its mark: the recovery after that
// knows it for the agent's and finishes it. An old copy that was being removed is not one
// to put back any more, even when the folder it belonged to is missing.
TEST(Staging, ARemovalStoppedPartWayLeavesItsMarkForTheNextRecovery) {
    test::TempDir folder;
    constexpr long kFolders = 100;
    constexpr long kFiles = 50;
    for (const bool oldCopy : {false, true}) {
        killedAfter(kFolders * kFiles / 4, [&] {
            const auto made = staging::makeUnpackFolder(folder.path());
            if (!made) ::_exit(1);
            for (long sub = 0; sub < kFolders; ++sub)
                for (long file = 0; file < kFiles; ++file)
                    test::writeFile(
                        *made + "/d" + std::to_string(sub) + "/f" + std::to_string(file), "x");
            const string unpackFolder = fs::path(*made).parent_path();
            if (oldCopy) {
                fs::rename(*made, unpackFolder + "/replaced");
                leaveOldCopy(unpackFolder, "EPC", "old");
            }
            staging::removeUnpackFolder(*made);
        });
    }
    const auto marked = [&] {
        size_t count = 0;
        for (const string& name : namesIn(folder.path()))
            count += fs::exists(folder / (name + "/.orvane-gantrel-unpack-mark"));
        return count;
    };
    const size_t whole = 2 * (kFolders * (kFiles + 1) + 2);
    const size_t afterClean = entriesUnder(folder.path());
    EXPECT_EQ(marked(), 2u);
    EXPECT_LT(afterClean, whole);

    killedAfter(kFolders * kFiles / 4, [&] { staging::recoverFolder(folder.path(), {}); });
    EXPECT_EQ(marked(), 2u);
    EXPECT_LT(entriesUnder(folder.path()), afterClean);

    test::LogCapture log;
    staging::recoverFolder(folder.path(), {});
    log.restore();
    EXPECT_TRUE(namesIn(folder.path()).empty()) << log.text();
    EXPECT_TRUE(log.contains("removed: 2 unpack folder(s), 0 file(s).")) << log.text();
}

// A tree of the agent's own goes whole, whatever its folders' modes, and never beyond
// itself; what cannot go is said, and not counted as gone.
TEST(Staging, ATreeGoesWholeOrTheLogSaysWhatIsLeft) {
    test::TempDir folder;
    const test::AsAUser user;
    test::writeFile(folder / "outside/kept", "the user's");
    const auto made = staging::makeUnpackFolder(folder.path());
    ASSERT_TRUE(made);
    addLockedFolders(*made);
    fs::create_directory_symlink(folder / "outside", *made + "/link");
    fs::permissions(*made, fs::perms(0));  // an archive's "./" may do that
    test::LogCapture log;
    EXPECT_TRUE(staging::removeUnpackFolder(*made));
    EXPECT_EQ(namesIn(folder.path()), std::set<string>{"outside"}) << log.text();
    EXPECT_EQ(test::readFile(folder / "outside/kept"), "the user's");

    // A stopped agent's unpack folder in a folder that cannot be written.
    inAChild([&] {
        if (!staging::makeUnpackFolder(folder / "outside")) ::_exit(1);
    });
    fs::permissions(folder / "outside", fs::perms(0555));
    staging::recoverFolder(folder / "outside", {});
    fs::permissions(folder / "outside", fs::perms(0755));
    log.restore();
    EXPECT_EQ(namesIn(folder / "outside").size(), 2u) << log.text();
    EXPECT_TRUE(log.contains("could not be removed: " + folder.path() + "/outside/")) << log.text();
    EXPECT_FALSE(log.contains("by a stopped agent and removed")) << log.text();
}

// A file written through a replacement is held until its hold goes, also once in place.
TEST(Staging, AReplacementHoldsItsFileWhileItIsWrittenAndAfterwardsWhenKept) {
    test::TempDir folder;
    const string path = folder / "pkg.tgz";
    staging::Hold kept;
    {
        files::FileReplacement file(path);
        ASSERT_TRUE(file.write("package"));
        staging::recoverFolder(folder.path(), {"pkg.tgz"}, {"pkg.tgz"});
        ASSERT_EQ(namesIn(folder.path()).size(), 1u) << "the temporary file was taken away";
        ASSERT_TRUE(file.commit());
        kept = file.takeHold();
    }
    staging::recoverFolder(folder.path(), {"pkg.tgz"}, {"pkg.tgz"});
    EXPECT_EQ(test::readFile(path), "package");
    kept.release();
    staging::recoverFolder(folder.path(), {"pkg.tgz"}, {"pkg.tgz"});
    EXPECT_FALSE(fs::exists(path));
}

// The swap leaves the new folder in place and nothing beside it.
TEST(Staging, AFolderIsReplacedWholeAndNothingIsLeftBeside) {
    test::TempDir folder;
    test::writeFile(folder / "EPC/old-only", "old");
    const auto staged = staging::makeUnpackFolder(folder.path());
    ASSERT_TRUE(staged);
    test::writeFile(*staged + "/version", "new");
    ASSERT_TRUE(staging::replaceFolder(*staged, folder / "EPC"));
    EXPECT_EQ(namesIn(folder.path()), std::set<string>{"EPC"});
    EXPECT_EQ(namesIn(folder / "EPC"), std::set<string>{"version"});
}

// Without the exchange, a first install is one rename of the unpacked folder: once it is
// in place nothing of the unpack folder is left, held or listed, and an orderly end could
// not take the installed folder for staging.
TEST(Staging, AFirstInstallWithoutTheExchangeLeavesNothingStaged) {
    test::TempDir folder;
    const auto staged = staging::makeUnpackFolder(folder.path());
    ASSERT_TRUE(staged);
    test::writeFile(*staged + "/version", "new");
    noExchange = true;
    const bool replaced = staging::replaceFolder(*staged, folder / "EPC");
    noExchange = false;
    ASSERT_TRUE(replaced);
    EXPECT_EQ(namesIn(folder.path()), std::set<string>{"EPC"});
    EXPECT_EQ(namesIn(folder / "EPC"), std::set<string>{"version"});
    EXPECT_FALSE(openHere(folder / "EPC"));
    // Another install beside it finds nothing of this one to wait for or to remove, and an
    // orderly end (in a child: it is for good) leaves the installed folder.
    staging::recoverFolder(folder.path(), {});
    inAChild([] { staging::endAll(); });
    EXPECT_EQ(namesIn(folder / "EPC"), std::set<string>{"version"});
}

// A stop right before a removal's last step (the folder's own) leaves it empty; one while a
// folder is marked leaves its mark empty. Nothing in either can be lost: the next recovery
// takes it. A folder holding anything else, a mark that says something else, a mark that
// is a link, a folder a running agent holds or one only near the agent's shape stays.
TEST(Staging, RecoveryTakesAFolderLeftWithNothingToLose) {
    test::TempDir folder;
    const test::AsAUser user;
    const string mark = ".orvane-gantrel-unpack-mark";
    struct Case {
        const char* what;
        const char* name;
        std::function<void(const string& made)> fill;
        bool removed;
    };
    int heldFd = -1;
    const Case cases[] = {
        {"empty", ".orvane-gantrel-unpack-Em0001", [](const string&) {}, true},
        {"an empty mark", ".orvane-gantrel-unpack-Em0002",
         [&](const string& made) { test::writeFile(made + "/" + mark, ""); }, true},
        {"an empty mark and a file", ".orvane-gantrel-unpack-Em0003",
         [&](const string& made) {
             test::writeFile(made + "/" + mark, "");
             test::writeFile(made + "/photo.jpg", "the user's");
         },
         false},
        {"a file alone", ".orvane-gantrel-unpack-Em0004",
         [&](const string& made) { test::writeFile(made + "/notes", ""); }, false},
        {"a mark that says something else", ".orvane-gantrel-unpack-Em0005",
         [&](const string& made) { test::writeFile(made + "/" + mark, "the user's\n"); }, false},
        {"a mark that is a link to an empty file", ".orvane-gantrel-unpack-Em0006",
         [&](const string& made) {
             test::writeFile(folder / "empty", "");
             fs::create_symlink(folder / "empty", made + "/" + mark);
         },
         false},
        {"an empty folder named as the mark", ".orvane-gantrel-unpack-Em0007",
         [&](const string& made) { fs::create_directory(made + "/" + mark); }, false},
        {"held by a running agent", ".orvane-gantrel-unpack-Em0008",
         [&](const string& made) {
             heldFd = ::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ASSERT_EQ(::flock(heldFd, LOCK_EX | LOCK_NB), 0);
         },
         false},
        {"not quite the agent's name", ".orvane-gantrel-unpack-Em009", [](const string&) {}, false},
    };
    for (const Case& c : cases) {
        fs::create_directory(folder / c.name);
        c.fill(folder / c.name);
    }
    test::LogCapture log;
    staging::recoverFolder(folder.path(), {});
    log.restore();
    for (const Case& c : cases) EXPECT_EQ(!fs::exists(folder / c.name), c.removed) << c.what;
    EXPECT_TRUE(fs::exists(folder / "empty"));
    EXPECT_TRUE(log.contains("removed: 2 unpack folder(s), 0 file(s).")) << log.text();
    ::close(heldFd);
}

}  // namespace
