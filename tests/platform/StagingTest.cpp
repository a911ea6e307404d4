#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "platform/Files.h"
#include "platform/Staging.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace gantrel;
using namespace gantrel::platform;
namespace fs = std::filesystem;
using std::string;

namespace {

// The names in a folder (one level).
std::set<string> namesIn(const string& folder) {
    std::set<string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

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

}  // namespace

// What a stopped agent left is put back or removed; what a running one holds, and what
// is not the agent's, stays.
TEST(Staging, RecoveryPutsBackOrRemovesWhatNobodyHoldsAndLeavesTheRest) {
    test::TempDir folder;
    // Left by stopped agents.
    test::writeFile(folder / "pkg.tgz.Ab12Cd", "half a download");
    fs::permissions(folder / "pkg.tgz.Ab12Cd", fs::perms::owner_read | fs::perms::owner_write);
    test::writeFile(folder / "pkg.tgz", "an archive never unpacked");
    fs::create_directories(folder / ".orvane-gantrel-unpack-Qw7Er9/half/unpacked");
    leaveOldCopy(folder / ".orvane-gantrel-unpack-Zx1Cv2", "EPC", "old");
    // An old copy whose folder is there again: only removed.
    fs::create_directories(folder / "Client");
    test::writeFile(folder / "Client/version", "new");
    leaveOldCopy(folder / ".orvane-gantrel-unpack-Ty5Ui8", "Client", "old");
    // A marker an archive could carry (it names another folder's inode): never trusted.
    leaveOldCopy(folder / ".orvane-gantrel-unpack-Gh3Jk4", "Planted", "from an archive", "1:2");
    // Held by a running agent.
    string heldName;
    staging::Hold held = staging::makeTemporaryFile(folder / "pkg.tgz", heldName);
    ASSERT_TRUE(held);
    const auto heldFolder = staging::makeUnpackFolder(folder.path());
    ASSERT_TRUE(heldFolder);
    // Not the agent's.
    for (const string name :
         {"pkg.tgz.old", "pkg.tgz.Ab-2Cd", "pkg.tgz.Ab12Cd7", "other.tgz.Ab12Cd", "notes",
          "pkg.tgz.backup"})
        test::writeFile(folder / name, "the user's");
    fs::create_directories(folder / ".orvane-gantrel-unpack-mine");
    fs::create_symlink(folder / ".orvane-gantrel-unpack-Qw7Er9",
                       folder / ".orvane-gantrel-unpack-Ln0Ln0");

    test::LogCapture log;
    staging::recoverFolder(folder.path(), {"pkg.tgz"}, {"pkg.tgz"});
    log.restore();

    EXPECT_EQ(namesIn(folder.path()),
              (std::set<string>{"EPC", "Client", fs::path(heldName).filename(),
                                fs::path(*heldFolder).filename(), "pkg.tgz.old", "pkg.tgz.Ab-2Cd",
                                "pkg.tgz.Ab12Cd7", "other.tgz.Ab12Cd", "notes", "pkg.tgz.backup",
                                ".orvane-gantrel-unpack-mine", ".orvane-gantrel-unpack-Ln0Ln0"}))
        << log.text();
    EXPECT_EQ(test::readFile(folder / "EPC/version"), "old");
    EXPECT_EQ(test::readFile(folder / "Client/version"), "new");
    EXPECT_TRUE(log.contains(folder /
                             "EPC, missing after a stopped agent's replacement, was put back from"))
        << log.text();
    EXPECT_TRUE(log.contains("removed: 4 unpack folder(s), 2 file(s).")) << log.text();

    // Once let go, they are a stopped agent's too.
    held.release();
    staging::removeUnpackFolder(*heldFolder);
    staging::recoverFolder(folder.path(), {"pkg.tgz"});
    EXPECT_FALSE(fs::exists(heldName));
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
