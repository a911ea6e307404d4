#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/TreeRemoval.h"
#include "tests/support/AsAUser.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace gantrel;
namespace fs = std::filesystem;
using std::string;

namespace {

using test::namesIn;

mode_t modeOf(const string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 07777;
}

bool writeAll(const string& path, const string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

constexpr int kRefused = 77;

// Runs `act` in a child of new user and mount namespaces (this user mapped to itself),
// where it may mount what only it sees; `act` answers the child's exit status. Absent
// when the kernel refuses such namespaces (or mounts in them), or the child has threads
// (ThreadSanitizer starts one in it), which may not enter a user namespace.
std::optional<int> inOwnNamespaces(const std::function<int()>& act) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
            !writeAll("/proc/self/setgroups", "deny") ||
            !writeAll("/proc/self/uid_map",
                      std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
            !writeAll("/proc/self/gid_map",
                      std::to_string(gid) + " " + std::to_string(gid) + " 1") ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            ::_exit(kRefused);
        ::_exit(act());
    }
    int status = 0;
    const bool ended = test::eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; },
                                        std::chrono::seconds(120));
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    if (!WIFEXITED(status)) return -1;
    if (WEXITSTATUS(status) == kRefused) return std::nullopt;
    return WEXITSTATUS(status);
}

// A folder of the user's outside the tree, that it may not write.
void makeUsersFolder(const string& folder) {
    test::writeFile(folder + "/kept", "the user's");
    fs::permissions(folder, fs::perms(0555));
}

// Another file system mounted in the tree (here a bind mount of a folder of the same
// one, which only its mount tells apart), or at its top, is left as it is: nothing in it
// goes and no mode in it changes; the rest goes, but for the tree's mark, and the log names
// what is left and why.
TEST(TreeRemoval, NeverEntersAnotherFileSystemMountedInTheTreeOrAtItsTop) {
    test::TempDir folder;
    makeUsersFolder(folder / "outside");
    makeUsersFolder(folder / "outsideTop");
    const string tree = folder / "tree";
    fs::create_directories(tree + "/a/mounted");
    test::writeFile(tree + "/a/file", "x");
    test::writeFile(tree + "/b/file", "x");
    test::writeFile(tree + "/mark", "the agent's");
    fs::create_directories(folder / "top");
    fs::permissions(tree + "/a", fs::perms(0555));

    test::LogCapture log;
    const auto answers = inOwnNamespaces([&] {
        if (::mount((folder / "outside").c_str(), (tree + "/a/mounted").c_str(), nullptr, MS_BIND,
                    nullptr) != 0 ||
            ::mount((folder / "outsideTop").c_str(), (folder / "top").c_str(), nullptr, MS_BIND,
                    nullptr) != 0)
            return kRefused;
        const test::AsAUser user;
        return (platform::removeTree(tree, {"mark"}) ? 1 : 0) |
               (platform::removeTree(folder / "top") ? 2 : 0);
    });
    log.restore();
    if (!answers) GTEST_SKIP() << "a child cannot have user and mount namespaces of its own here";

    EXPECT_EQ(*answers, 0) << log.text();
    for (const string& outside : {folder / "outside", folder / "outsideTop"}) {
        EXPECT_EQ(test::readFile(outside + "/kept"), "the user's") << log.text();
        EXPECT_EQ(modeOf(outside), 0555u) << outside;
    }
    EXPECT_EQ(namesIn(tree), (std::set<string>{"a", "mark"})) << log.text();
    EXPECT_EQ(namesIn(tree + "/a"), std::set<string>{"mounted"}) << log.text();
    EXPECT_TRUE(log.contains(tree + " could not be removed: " + tree +
                             "/a/mounted (another file system is mounted there); 4 item(s) are "
                             "left."))
        << log.text();
    const string top = folder / "top";
    EXPECT_TRUE(log.contains(top + " could not be removed: " + top +
                             " (another file system is mounted there); 1 item(s) are left."))
        << log.text();
    // Once nothing is mounted there, it all goes.
    EXPECT_TRUE(platform::removeTree(tree, {"mark"}));
    EXPECT_TRUE(platform::removeTree(top));
    for (const string& outside : {folder / "outside", folder / "outsideTop"})
        fs::permissions(outside, fs::perms(0755));
}

// Without /proc (a chroot, a small container) a folder's mode cannot be changed through
// its descriptor: such a folder, and all it holds, is left and said to be, never answered
// as gone.
TEST(TreeRemoval, WithoutProcAFolderWhoseModeCannotChangeIsLeftAndSaidSo) {
    test::TempDir folder;
    struct Case {
        string top;
        string firstLeft;  // below the top
        string reason;
    };
    const Case cases[] = {
        {"sealedTop", "", "its mode could not be changed: No such file or directory); 1 item(s)"},
        {"lockedTop", "", "its mode could not be changed: No such file or directory); 1 item(s)"},
        {"inside", "/sealed",
         "its mode could not be changed: No such file or directory); 2 item(s)"},
    };
    test::writeFile(folder / "sealedTop/file", "x");
    test::writeFile(folder / "lockedTop/sealed/file", "x");
    test::writeFile(folder / "inside/sealed/file", "x");
    test::writeFile(folder / "inside/open/file", "x");
    test::writeFile(folder / "inside/file", "x");
    fs::permissions(folder / "sealedTop", fs::perms(0));
    fs::permissions(folder / "lockedTop/sealed", fs::perms(0));
    fs::permissions(folder / "lockedTop", fs::perms(0555));
    fs::permissions(folder / "inside/sealed", fs::perms(0));

    test::LogCapture log;
    const auto answers = inOwnNamespaces([&] {
        if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) return kRefused;
        const test::AsAUser user;
        int answers = 0;
        for (size_t at = 0; at < std::size(cases); ++at)
            if (platform::removeTree(folder / cases[at].top)) answers |= 1 << at;
        return answers;
    });
    log.restore();
    if (!answers) GTEST_SKIP() << "a child cannot have user and mount namespaces of its own here";

    EXPECT_EQ(*answers, 0) << log.text();
    for (const Case& each : cases) {
        const string top = folder / each.top;
        EXPECT_TRUE(fs::exists(top)) << top;
        EXPECT_TRUE(log.contains(top + " could not be removed: " + top + each.firstLeft + " (" +
                                 each.reason))
            << each.top << "\n"
            << log.text();
    }
    // With /proc, the same trees go whole.
    for (const Case& each : cases) EXPECT_TRUE(platform::removeTree(folder / each.top));
    EXPECT_TRUE(namesIn(folder.path()).empty());
}

// A tree that cannot leave its folder keeps its mark, and the line that says so cannot be
// forged by a name on the disk: one with a line break and the text of a line of ours shows
// escaped, in the one line.
TEST(TreeRemoval, ATreeThatCannotGoKeepsItsMarkAndTheLogShowsItsNamesEscaped) {
    test::TempDir folder;
    const string forged = "2026-01-01 00:00:00.000 OrvaneGantrel\tThe upgrade is installed";
    const string top = folder / ("x\n" + forged);
    test::writeFile(top + "/d/file", "x");
    test::writeFile(top + "/mark", "the agent's");
    fs::permissions(folder.path(), fs::perms(0555));

    test::LogCapture log;
    bool removed = false;
    {
        const test::AsAUser user;
        removed = platform::removeTree(top, {"mark"});
    }
    log.restore();
    fs::permissions(folder.path(), fs::perms(0755));

    EXPECT_FALSE(removed);
    EXPECT_EQ(namesIn(top), std::set<string>{"mark"}) << log.text();
    const string shown = folder / "x\\x0A2026-01-01 00:00:00.000 OrvaneGantrel\\x09The upgrade";
    EXPECT_EQ(log.count("\n"), 1u) << log.text();
    EXPECT_EQ(log.count(shown), 2u) << log.text();
    EXPECT_TRUE(log.contains("(Permission denied); 2 item(s) are left.")) << log.text();
}

// Two removals of one tree at once (a stop signal's end and a request's own removal):
// neither logs as left what the other took, both answer that all is gone, and it is.
TEST(TreeRemoval, TwoRemovalsOfOneTreeAtOnceBothEndWithNothingLeft) {
    test::TempDir folder;
    const string tree = folder / "tree";
    for (int round = 0; round < 4; ++round) {
        for (int one = 0; one < 100; ++one) {
            const string sub = tree + "/d" + std::to_string(one);
            for (int file = 0; file < 40; ++file)
                test::writeFile(sub + "/deeper/f" + std::to_string(file), "x");
            test::writeFile(sub + "/f", "x");
            fs::permissions(sub, fs::perms(0555));
        }
        test::LogCapture log;
        std::atomic<int> ready{0};
        std::atomic<bool> answers[2] = {false, false};
        std::thread others[2];
        for (int each = 0; each < 2; ++each)
            others[each] = std::thread([&, each] {
                ++ready;
                while (ready.load() < 2) std::this_thread::yield();
                answers[each] = platform::removeTree(tree);
            });
        for (std::thread& other : others) other.join();
        log.restore();
        EXPECT_TRUE(answers[0] && answers[1]) << log.text();
        EXPECT_FALSE(log.contains("could not be removed")) << log.text();
        ASSERT_FALSE(fs::exists(tree)) << round;
    }
}

}  // namespace
