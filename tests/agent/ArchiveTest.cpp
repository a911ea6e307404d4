/*
 * Tests how Archive unpacks tar and zip files into a folder. Each archive is first listed and
 * judged (names, links, member types, sizes and counts) and is refused with nothing changed when a
 * member could leave the target or pass a bound. Only then is it unpacked by a tool that runs
 * under a deadline. Archives are built from JSON member specs by test::makeArchive or
 * makeArchiveBomb, and results are read back with tree and contents. Some tests preload a
 * stop-points library into the tools through the environment, to stall them or to swap the archive
 * between listing and unpacking. The TarListing tests give hand-made "tar -tv" lines to
 * tarListingRefusal, which returns a reason when it refuses and nothing when it accepts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "agent/Archive.h"
#include "platform/Timing.h"
#include "tests/support/Archives.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SavedWaits.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// ---------------------------------------------------------------------------------------
// Everything below a folder as "path" or "path -> target", sorted.
std::vector<std::string> tree(const std::string& root) {
    // A directory iterator yields entries in no set order, so the names are sorted before tests
    // compare them. By default it does not follow symlinks, so a link to a folder shows once, with
    // its target, and is not descended.
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        std::string name = entry.path().lexically_relative(root).string();
        if (entry.is_symlink()) name += " -> " + fs::read_symlink(entry.path()).string();
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The archive tools started meanwhile stop at the chosen point (tests/support/stop-points):
// the library is preloaded into them through the environment they are given.
class StoppingTools {
  public:
    // Both variables live as ScopedEnv members for as long as this object; the tests scope it to
    // the one call whose tools should stop.
    explicit StoppingTools(const std::string& point)
        : preload_("LD_PRELOAD", GANTREL_TEST_STOP_POINTS), point_("GANTREL_TEST_STOP", point) {}

  private:
    test::ScopedEnv preload_;
    test::ScopedEnv point_;
};

// A tar archive of a few kilobytes whose folder lists `listed` bytes: a sparse file, which
// tar stores as its holes, beside a file with `content`.
void makeSparseBomb(const std::string& path, const std::string& folder, uint64_t listed,
                    const std::string& content) {
    // The zeros file is made empty and then resized to `listed`, which leaves a hole instead of
    // written data, so tar --sparse stores almost nothing. The size assertion checks that the
    // archive stayed under 4096 bytes while listing gigabytes.
    test::TempDir source;
    test::writeFile(source / folder + "/run", content);
    test::writeFile(source / folder + "/zeros", "");
    fs::resize_file(source / folder + "/zeros", listed);
    test::Process tar("/bin/tar",
                      {"--sparse", "--format=posix", "-czf", path, "-C", source.path(), folder});
    ASSERT_EQ(tar.wait(std::chrono::seconds(30)), 0) << tar.standardError();
    ASSERT_LT(fs::file_size(path), 4096u);
}

// Each test gets a fresh temporary folder. target_ is not created in advance, so a test can check
// that a refusal never made it.
class Unpacking : public ::testing::Test {
  protected:
    TempDir dir_;
    std::string archive_ = dir_ / "package.tgz";
    std::string target_ = dir_ / "target";
};

// Files already in the target that the archive does not name (Client/old) stay. Files it does name
// are replaced. Links that stay inside are made as links, and mode 0755 survives, so run is
// executable.
TEST_F(Unpacking, WellFormedArchiveIsUnpackedWithModesAndInnerLinks) {
    test::makeArchive(
        archive_, {{{"name", "Client"}, {"type", "dir"}},
                   {{"name", "Client/bin/run"}, {"data", "#!/bin/sh\n"}, {"mode", 0755}},
                   {{"name", "Client/lib/libx.so.1"}, {"data", "lib"}},
                   {{"name", "Client/lib/libx.so"}, {"type", "symlink"}, {"target", "libx.so.1"}},
                   {{"name", "Client/bin/lib"}, {"type", "symlink"}, {"target", "../lib"}}});
    test::writeFile(target_ + "/Client/old", "kept");
    test::writeFile(target_ + "/Client/bin/run", "replaced");
    ASSERT_TRUE(Archive::unTarFromPath(archive_, target_, 0));
    EXPECT_EQ(tree(target_), (std::vector<std::string>{
                                 "Client", "Client/bin", "Client/bin/lib -> ../lib",
                                 "Client/bin/run", "Client/lib", "Client/lib/libx.so -> libx.so.1",
                                 "Client/lib/libx.so.1", "Client/old"}));
    EXPECT_EQ(test::readFile(target_ + "/Client/bin/run"), "#!/bin/sh\n");
    EXPECT_EQ(test::readFile(target_ + "/Client/old"), "kept");
    EXPECT_EQ(::access((target_ + "/Client/bin/run").c_str(), X_OK), 0);
}

// Skip 2 drops "top/epc". "top/loose" has only two parts, so nothing is left of its name and it is
// not unpacked. The destination "deeper" did not exist and must be created.
TEST_F(Unpacking, SkipDropsLeadingPartsAndTheDestinationIsMade) {
    test::makeArchive(archive_, {{{"name", "top/epc/one"}, {"data", "1"}},
                                 {{"name", "top/epc/sub/two"}, {"data", "2"}},
                                 {{"name", "top/loose"}, {"data", "dropped"}}});
    ASSERT_TRUE(Archive::unTarFromPath(archive_, target_ + "/deeper", 2));
    EXPECT_EQ(tree(target_ + "/deeper"), (std::vector<std::string>{"one", "sub", "sub/two"}));
}

// With skip 1 only the "." is dropped, so Client stays. "Client/up -> ../Client" resolves to the
// folder it sits in, which is inside the target.
TEST_F(Unpacking, SkipCountsALeadingDotAsTarDoes) {
    // Made with "tar czf package.tgz ./Client": tar strips "." as the first part.
    test::makeArchive(archive_,
                      {{{"name", "./Client/lib/libx.so.1"}, {"data", "lib"}},
                       {{"name", "./Client/bin/lib"}, {"type", "symlink"}, {"target", "../lib"}},
                       {{"name", "./Client/up"}, {"type", "symlink"}, {"target", "../Client"}}});
    ASSERT_TRUE(Archive::unTarFromPath(archive_, target_, 1));
    EXPECT_EQ(tree(target_), (std::vector<std::string>{
                                 "Client", "Client/bin", "Client/bin/lib -> ../lib", "Client/lib",
                                 "Client/lib/libx.so.1", "Client/up -> ../Client"}));
}

// Each case adds its hostile member after the harmless a/fine. Because a/fine must be absent
// afterwards too, the refusal has to come before any member is written.
TEST_F(Unpacking, HostileArchivesAreRefusedAndTouchNothing) {
    struct Case {
        const char* what;
        nlohmann::json spec;
        int64_t skip;
    };
    // With skip 1, "top/up" lands at the top of the target, where "../sibling" climbs out of it.
    // "link escaping midway" comes back inside at its end but passes above the top on the way, and
    // is refused for that.
    const std::vector<Case> cases{
        {"absolute name", {{{"name", "/tmp/gantrel-escape"}, {"data", "x"}}}, 0},
        {"dot-dot name", {{{"name", "a/../../escape"}, {"data", "x"}}}, 0},
        {"dot-dot at the top", {{{"name", "../escape"}, {"data", "x"}}}, 0},
        {"absolute link", {{{"name", "a/etc"}, {"type", "symlink"}, {"target", "/etc"}}}, 0},
        {"escaping link", {{{"name", "a/up"}, {"type", "symlink"}, {"target", "../../x"}}}, 0},
        {"link escaping once stripped",
         {{{"name", "top/up"}, {"type", "symlink"}, {"target", "../sibling"}}},
         1},
        {"dot-prefixed link escaping once stripped",
         {{{"name", "./up"}, {"type", "symlink"}, {"target", "../sibling"}}},
         1},
        {"link escaping midway",
         {{{"name", "a/b"}, {"type", "symlink"}, {"target", "../../a/c"}}},
         0},
        {"hard link to an absolute path",
         {{{"name", "a/passwd"}, {"type", "hardlink"}, {"target", "/etc/passwd"}}},
         0},
        {"hard link climbing out",
         {{{"name", "a/x"}, {"type", "hardlink"}, {"target", "../outside"}}},
         0},
        {"control character", {{{"name", "a/line\nbreak"}, {"data", "x"}}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        nlohmann::json spec = {{{"name", "a/fine"}, {"data", "ok"}}};
        for (const auto& member : c.spec) spec.push_back(member);
        test::makeArchive(archive_, spec);
        fs::remove_all(target_);
        test::writeFile(target_ + "/existing", "before");
        EXPECT_FALSE(Archive::unTarFromPath(archive_, target_, c.skip));
        EXPECT_EQ(tree(target_), std::vector<std::string>{"existing"});
        EXPECT_EQ(test::readFile(target_ + "/existing"), "before");
    }
    // The absolute name must not have been written at its own absolute path either.
    EXPECT_FALSE(fs::exists("/tmp/gantrel-escape"));
}

TEST_F(Unpacking, OnlyFilesFoldersAndLinksAreMadeAndNeverWithSpecialModeBits) {
    // A device node needs root to be made at all; a FIFO anyone can make.
    std::vector<nlohmann::json> specials{{{"name", "a/pipe"}, {"type", "fifo"}}};
    // Device nodes are tested only when running as root, since only root could unpack one at all.
    if (::geteuid() == 0) specials.push_back({{"name", "a/null"}, {"type", "chardev"}});
    for (const nlohmann::json& special : specials) {
        SCOPED_TRACE(special.dump());
        // A single special member makes the whole archive fail, harmless a/fine included.
        test::makeArchive(archive_, {{{"name", "a/fine"}, {"data", "ok"}}, special});
        fs::remove_all(target_);
        EXPECT_FALSE(Archive::unTarFromPath(archive_, target_, 0));
        EXPECT_FALSE(fs::exists(target_ + "/a"));
    }

    test::makeArchive(archive_, {{{"name", "a"}, {"type", "dir"}, {"mode", 02777}},
                                 {{"name", "a/setuid"}, {"data", "x"}, {"mode", 04755}},
                                 {{"name", "a/setgid"}, {"data", "x"}, {"mode", 02711}},
                                 {{"name", "a/shared"}, {"data", "x"}, {"mode", 0666}},
                                 {{"name", "a/plain"}, {"data", "x"}, {"mode", 0640}}});
    fs::remove_all(target_);
    ASSERT_TRUE(Archive::unTarFromPath(archive_, target_, 0));
    // lstat keeps links unfollowed, and the 07777 mask keeps the set-id and sticky bits so their
    // removal can be seen.
    const auto mode = [](const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    };
    // Worked modes: 02777 becomes 0775, 04755 becomes 0755, 02711 becomes 0711, 0666 becomes 0664,
    // and 0640 stays. The set-id bits and others' write bit are cleared; the rest is kept.
    EXPECT_EQ(mode(target_ + "/a"), 0775u);
    EXPECT_EQ(mode(target_ + "/a/setuid"), 0755u);
    EXPECT_EQ(mode(target_ + "/a/setgid"), 0711u);
    EXPECT_EQ(mode(target_ + "/a/shared"), 0664u);
    EXPECT_EQ(mode(target_ + "/a/plain"), 0640u);

    const std::string zip = dir_ / "package.zip";
    test::makeArchive(zip, {{{"name", "z/shared"}, {"data", "x"}, {"mode", 0666}}});
    ASSERT_TRUE(Archive::unZipFromPath(zip, target_));
    // Zip unpacking is only required to clear others' write bit.
    EXPECT_EQ(mode(target_ + "/z/shared") & 0002, 0u);
}

TEST_F(Unpacking, FailingToolIsAFailure) {
    test::writeFile(archive_, "this is not a gzip archive");
    {
        // The tool's own reason is logged, however it lays its complaint out.
        test::LogCapture log;
        EXPECT_FALSE(Archive::unTarFromPath(archive_, target_, 0));
        // The tool's standard error is carried into the log line after "cannot be read: ".
        EXPECT_TRUE(log.contains("cannot be read: gzip: stdin: not in gzip format")) << log.text();
    }
    // A path that does not exist is a failure, not an empty archive.
    EXPECT_FALSE(Archive::unTarFromPath(dir_ / "missing.tgz", target_, 0));
    {
        // Only a plain file is read: a FIFO in the archive's place would hold it for ever.
        const std::string fifo = dir_ / "fifo.tgz";
        const test::StuckFifoRelease release(fifo, std::chrono::seconds(10));
        // The FIFO must exist before the call, or the test would only be checking a missing file.
        ASSERT_TRUE(release.made());
        test::LogCapture log;
        EXPECT_FALSE(Archive::unTarFromPath(fifo, target_, 0));
        EXPECT_TRUE(
            log.contains("The archive " + fifo + " cannot be read: it is not a plain file."))
            << log.text();
    }
    // A file where a non-empty folder stands: the folder and its content stay.
    test::makeArchive(archive_, {{{"name", "dir"}, {"data", "file now"}}});
    test::writeFile(target_ + "/dir/keep", "mine");
    EXPECT_FALSE(Archive::unTarFromPath(archive_, target_, 0));
    EXPECT_EQ(test::readFile(target_ + "/dir/keep"), "mine");
    for (const auto& entry : fs::directory_iterator(target_))
        EXPECT_EQ(entry.path().filename(), "dir") << "no private folder is left behind";
}

TEST_F(Unpacking, ToolWhoseEndCannotBeSeenIsAFailure) {
    // With SIGCHLD ignored (a disposition a parent can hand down) the system reaps the
    // tool itself, and its exit status is lost.
    test::writeFile(archive_, "this is not a gzip archive");
    // The old disposition is put back right after the one call, so later tests run with SIGCHLD as
    // it was.
    const auto saved = std::signal(SIGCHLD, SIG_IGN);
    const bool unpacked = Archive::unTarFromPath(archive_, target_, 0);
    std::signal(SIGCHLD, saved);
    EXPECT_FALSE(unpacked);
}

// As with tar: a link inside the archive is kept, an existing file is replaced, and a hostile zip
// leaves the earlier tree exactly as it was.
TEST_F(Unpacking, ZipArchives) {
    const std::string zip = dir_ / "package.zip";
    test::makeArchive(zip, {{{"name", "App/run"}, {"data", "zip"}},
                            {{"name", "App/link"}, {"type", "symlink"}, {"target", "run"}}});
    test::writeFile(target_ + "/App/run", "old");
    ASSERT_TRUE(Archive::unZipFromPath(zip, target_));
    EXPECT_EQ(tree(target_), (std::vector<std::string>{"App", "App/link -> run", "App/run"}));
    EXPECT_EQ(test::readFile(target_ + "/App/run"), "zip");

    for (const nlohmann::json& hostile :
         {nlohmann::json{{{"name", "../escape"}, {"data", "x"}}},
          nlohmann::json{{{"name", "App/out"}, {"type", "symlink"}, {"target", "../../x"}}}}) {
        test::makeArchive(zip, hostile);
        EXPECT_FALSE(Archive::unZipFromPath(zip, target_)) << hostile.dump();
        EXPECT_EQ(tree(target_), (std::vector<std::string>{"App", "App/link -> run", "App/run"}));
    }
    // Bytes that are not a zip are a failure.
    test::writeFile(zip, "not a zip");
    EXPECT_FALSE(Archive::unZipFromPath(zip, target_));
}

// Everything below a folder with each file's content ("<folder>" for a folder).
std::map<std::string, std::string> contents(const std::string& root) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        found[entry.path().lexically_relative(root).string()] =
            entry.is_directory() ? "<folder>" : test::readFile(entry.path());
    return found;
}

// Replacing a folder must swap the new content in whole (old-only and engine/scan vanish, and
// engine becomes a file) or, on failure, leave the old content untouched.
TEST_F(Unpacking, ReplacingAFolderSwapsItInWholeOrLeavesItAsItWas) {
    // The old content has a folder where the new one has a file, which no merge can pass.
    const std::string folder = target_ + "/EPC";
    const auto oldContent = [&] {
        fs::remove_all(target_);
        test::writeFile(folder + "/engine/scan", "old engine");
        test::writeFile(folder + "/old-only", "old");
        test::writeFile(folder + "/version", "VERSION=1.0\n");
    };
    const std::map<std::string, std::string> before = {{"engine", "<folder>"},
                                                       {"engine/scan", "old engine"},
                                                       {"old-only", "old"},
                                                       {"version", "VERSION=1.0\n"}};
    // Checks that the target holds EPC alone, so no working folder from the swap is left beside
    // it.
    const auto onlyTheFolderIsLeft = [&] {
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(target_))
            beside.push_back(entry.path().filename());
        EXPECT_EQ(beside, std::vector<std::string>{"EPC"}) << "no private folder is left";
    };

    oldContent();
    test::makeArchive(archive_, {{{"name", "pkg/engine"}, {"data", "new engine"}},
                                 {{"name", "pkg/version"}, {"data", "VERSION=2.0\n"}}});
    ASSERT_TRUE(Archive::unTarReplacingFolder(archive_, folder, 1));
    EXPECT_EQ(contents(folder), (std::map<std::string, std::string>{{"engine", "new engine"},
                                                                    {"version", "VERSION=2.0\n"}}));
    onlyTheFolderIsLeft();

    // The archive's own "./" does not make the folder anyone's but the user's.
    test::makeArchive(archive_, {{{"name", "."}, {"type", "dir"}, {"mode", 0777}},
                                 {{"name", "./version"}, {"data", "VERSION=3.0\n"}}});
    // A trailing slash on the folder is accepted, and the folder ends up as 0700 despite the
    // archive's "." at 0777.
    ASSERT_TRUE(Archive::unTarReplacingFolder(archive_, folder + "/", 0));
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(contents(folder), (std::map<std::string, std::string>{{"version", "VERSION=3.0\n"}}));

    struct Case {
        const char* what;
        nlohmann::json spec;
    };
    // The 300-character name passes the listing but fails when written, which checks that the old
    // folder survives a failure after unpacking has begun.
    const std::vector<Case> failures{
        // Listed fine, fails once unpacking has begun.
        {"a name too long for the file system",
         {{{"name", "pkg/version"}, {"data", "VERSION=2.0\n"}},
          {{"name", "pkg/" + std::string(300, 'n')}, {"data", "x"}}}},
        {"a link that leads outside",
         {{{"name", "pkg/version"}, {"data", "VERSION=2.0\n"}},
          {{"name", "pkg/out"}, {"type", "symlink"}, {"target", "../../x"}}}},
    };
    for (const Case& c : failures) {
        SCOPED_TRACE(c.what);
        oldContent();
        test::makeArchive(archive_, c.spec);
        EXPECT_FALSE(Archive::unTarReplacingFolder(archive_, folder, 1));
        EXPECT_EQ(contents(folder), before);
        onlyTheFolderIsLeft();
    }
}

TEST_F(Unpacking, ArchiveBombsAreRefusedBeforeAnythingIsUnpacked) {
    // A few hundred bytes that list 3 GiB.
    constexpr uint64_t kListed = uint64_t{3} << 30;
    const std::string bomb = dir_ / "bomb.tgz";
    makeSparseBomb(bomb, "Client", kListed, "#!/bin/sh\n");
    // The same in a zip, whose directory lists the size.
    const std::string zipBomb = dir_ / "bomb.zip";
    test::makeArchive(zipBomb, {{{"name", "Client/zeros"}, {"data", "0"}}});
    std::string zip = test::readFile(zipBomb);
    // Finds the central directory header by its signature. The uncompressed size lies 24 bytes
    // into that header, four bytes in little-endian order, and is overwritten with kListed.
    const size_t entry = zip.find(std::string("PK\x01\x02", 4));
    ASSERT_NE(entry, std::string::npos);
    for (int i = 0; i < 4; ++i)
        zip[entry + 24 + i] = static_cast<char>((kListed >> (8 * i)) & 0xff);
    test::writeFile(zipBomb, zip);

    struct Case {
        const char* what;
        std::string archive;
        std::function<bool()> unpack;
    };
    const std::vector<Case> cases{
        {"into a folder", bomb, [&] { return Archive::unTarFromPath(bomb, target_, 0); }},
        {"a client's folder", bomb,
         [&] { return Archive::unTarFolderFromPath(bomb, target_, "Client", nullptr); }},
        {"a whole folder", bomb,
         [&] { return Archive::unTarReplacingFolder(bomb, target_ + "/EPC", 1); }},
        {"a zip", zipBomb, [&] { return Archive::unZipFromPath(zipBomb, target_); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogCapture log;
        EXPECT_FALSE(c.unpack());
        log.restore();
        // Refused on its listing: not even the destination was made.
        EXPECT_FALSE(fs::exists(target_));
        EXPECT_TRUE(log.contains("The archive " + c.archive +
                                 " was not unpacked: it holds members of " +
                                 std::to_string(kListed) + " bytes in all"))
            << log.text();
    }
}

// A small archive can list without end: names of megabytes, millions of members, or
// gigabytes of zeros that take minutes to decompress. Each is refused at the first member
// past a bound, as it is listed, with nothing unpacked: its tool is stopped there, before
// the archive's whole listing was read.
TEST_F(Unpacking, ListingsPastTheirBoundsAreRefusedAsTheyStream) {
    // Each case passes one bound. A listing line over 65536 bytes. Listing text over 67108864
    // bytes: 2240 names of 60000 bytes make 134400000, about twice that bound. A member count past
    // kMaxMembers. A total size of 16 GiB, which is 17179869184 bytes.
    struct Case {
        const char* what;
        nlohmann::json bomb;
        std::string why;
        uint64_t members;  // the archive's own
    };
    const std::vector<Case> cases{
        {"a name longer than a listing line",
         {{"kind", "names"}, {"count", 2}, {"length", 100000}},
         "a member listed in more than 65536 bytes",
         2},
        // Twice what the listing may take.
        {"long names",
         {{"kind", "names"}, {"count", 2240}, {"length", 60000}},
         "members listed in more than 67108864 bytes",
         2240},
        {"too many members",
         {{"kind", "members"}, {"count", 2 * ArchiveListing::kMaxMembers}},
         "more than 100000 members",
         2 * ArchiveListing::kMaxMembers},
        {"16 GiB of zeros, which take a minute to list whole",
         {{"kind", "zeros"}, {"size", uint64_t{16} << 30}},
         "members of 17179869184 bytes in all",
         1},
    };
    // Captures the members listed, the bytes of the archive read, and the archive's size, as
    // logged when the tool is stopped early.
    const std::regex stopped(
        "Its listing was stopped after ([0-9]+) member\\(s\\) listed in [0-9]+ bytes, with "
        "([0-9]+) of the archive's ([0-9]+) bytes read\\.");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string bomb = dir_ / "bomb.tgz";
        test::makeArchiveBomb(bomb, c.bomb);
        test::LogCapture log;
        EXPECT_FALSE(Archive::unTarFromPath(bomb, target_, 0));
        log.restore();
        EXPECT_FALSE(fs::exists(target_));
        EXPECT_TRUE(log.contains("The archive " + bomb + " was not unpacked: it holds " + c.why))
            << log.text();
        // Stopped before the end: fewer members listed than the archive holds, or for a
        // single member, less of the archive read than there is.
        const std::string text = log.text();
        std::smatch seen;
        ASSERT_TRUE(std::regex_search(text, seen, stopped)) << text;
        const uint64_t listed = std::stoull(seen[1]);
        const uint64_t read = std::stoull(seen[2]);
        // The third number must match the archive's size on disk.
        EXPECT_EQ(std::stoull(seen[3]), fs::file_size(bomb));
        // With many members, fewer must have been listed than exist. With one member, less of the
        // file must have been read than its size; either shows the tool was stopped before it
        // finished.
        if (c.members > 1)
            EXPECT_LT(listed, c.members);
        else
            EXPECT_LT(read, fs::file_size(bomb)) << "listed " << listed;
    }
}

// Another download renamed over the archive between its listing and its unpacking (as a
// second request for the same client would) changes nothing: what is unpacked is the
// archive that was listed, read from the file opened once, never what is at its path by then.
TEST_F(Unpacking, TheArchiveUnpackedIsTheOneListed) {
    // What takes its place would be refused: it lists 3 GiB.
    const std::string bomb = dir_ / "bomb.tgz";
    // For the tar cases the replacement is a bomb that would be refused, so unpacking it could not
    // succeed quietly.
    makeSparseBomb(bomb, "Client", uint64_t{3} << 30, "swapped in");
    const std::string zip = dir_ / "package.zip";
    const std::string otherZip = dir_ / "other.zip";
    test::makeArchive(otherZip, {{{"name", "Client/run"}, {"data", "swapped in"}}});
    struct Case {
        const char* what;
        std::string archive;
        std::string swapped;  // renamed over the archive as its listing ends
        std::function<bool()> unpack;
    };
    const std::vector<Case> cases{
        {"into a folder", archive_, bomb,
         [&] { return Archive::unTarFromPath(archive_, target_, 0); }},
        {"a client's folder", archive_, bomb,
         [&] { return Archive::unTarFolderFromPath(archive_, target_, "Client", nullptr); }},
        {"a whole folder", archive_, bomb,
         [&] { return Archive::unTarReplacingFolder(archive_, target_ + "/Client", 1); }},
        {"a zip", zip, otherZip, [&] { return Archive::unZipFromPath(zip, target_); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::makeArchive(c.archive, {{{"name", "Client/run"}, {"data", "listed"}}});
        const std::string swapped = dir_ / "swapped";
        // The stop point renames GANTREL_TEST_SWAP_FROM over GANTREL_TEST_SWAP_TO once the listing
        // ends. A copy is used so that the source archive survives for the next case.
        fs::copy_file(c.swapped, swapped, fs::copy_options::overwrite_existing);
        fs::remove_all(target_);
        bool unpacked = false;
        {
            const StoppingTools swap("swap-after-listing");
            const test::ScopedEnv from("GANTREL_TEST_SWAP_FROM", swapped);
            const test::ScopedEnv to("GANTREL_TEST_SWAP_TO", c.archive);
            unpacked = c.unpack();
        }
        // The copy being gone proves the rename really happened.
        ASSERT_FALSE(fs::exists(swapped)) << "the archive was swapped";
        EXPECT_TRUE(unpacked);
        EXPECT_EQ(tree(target_), (std::vector<std::string>{"Client", "Client/run"}));
        // The content "listed", not "swapped in", proves the unpacking read the file opened for
        // the listing.
        EXPECT_EQ(test::readFile(target_ + "/Client/run"), "listed");
    }
}

// A tool that stalls (a slow disk, a hung network file system) is stopped at its deadline,
// in the listing as in the unpacking: there each pauses a minute, far past it. (The
// unpacking's deadline leaves its listing, which does not pause, all the time it needs.)
TEST_F(Unpacking, EveryRunOfTheToolEndsAtItsDeadline) {
    test::SavedWaits waits;
    test::makeArchive(archive_,
                      {{{"name", "a/f"}, {"data", "x"}}, {{"name", "a/slow"}, {"data", "x"}}});
    struct Case {
        const char* what;
        const char* point;
        std::chrono::milliseconds limit;
        std::string logged;
    };
    const std::vector<Case> cases{
        {"the listing", "slow-listing", std::chrono::milliseconds(500),
         "The archive " + archive_ + " was not unpacked: its listing did not end within 500 ms."},
        {"the unpacking", "slow-unpack", std::chrono::milliseconds(5000),
         "Unpacking the archive " + archive_ + " failed: it did not end within 5000 ms."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The limit is set per case. A short one catches the stalled listing; a longer one catches
        // the stalled unpacking while leaving its listing time to finish.
        platform::timing::set(platform::timing::Wait::ArchiveToolLimit, c.limit);
        fs::remove_all(target_);
        test::writeFile(target_ + "/existing", "before");
        test::LogCapture log;
        {
            const StoppingTools stop(c.point);
            EXPECT_FALSE(Archive::unTarFromPath(archive_, target_, 0));
        }
        log.restore();
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        // Either stop leaves the target exactly as it was before the call.
        EXPECT_EQ(tree(target_), std::vector<std::string>{"existing"});
    }
}

// ---------------------------------------------------------------------------------------
// The listing check on its own: what GNU tar lists, judged before anything is unpacked.

// One line of "tar -tv --quoting-style=c --numeric-owner" for a member.
std::string listed(char type, const std::string& name, const std::string& target = "") {
    // Builds one listing line. The type letter is the first character of the mode field and the
    // size is always 0. 'l' adds " -> target" and 'h' adds " link to target".
    std::string line = std::string(1, type) + "rwxr-xr-x 0/0  0 2026-01-01 00:00 \"" + name + "\"";
    if (type == 'l') line += " -> \"" + target + "\"";
    if (type == 'h') line += " link to \"" + target + "\"";
    return line + "\n";
}

// A member's name, or a hard link's target, that passes through a link listed earlier is refused
// even when it would land inside. A symlink's target may pass through other links if it ends
// inside. Trace: a/b points to "..", the top; "b/.." from a/c follows a/b to the top and climbs
// once more, outside.
TEST(TarListing, LinksAreJudgedThroughTheLinksTheArchiveMakes) {
    struct Case {
        const char* what;
        std::vector<std::string> lines;
        bool refused;
        int64_t skip = 0;
    };
    const std::vector<Case> cases{
        {"hard link to a link, which then climbs from its own place",
         {listed('l', "a/b/up", "../x"), listed('h', "up", "a/b/up")},
         true},
        {"link inside a link to the top",
         {listed('l', "top", "."), listed('l', "top/up", "..")},
         true},
        {"link through a link that climbs",
         {listed('l', "a/b", ".."), listed('l', "a/c", "b/.."), listed('-', "a/c/w")},
         true},
        {"the same links in the other order",
         {listed('l', "a/c", "b/.."), listed('l', "a/b", "..")},
         true},
        {"a file written through a link", {listed('l', "a", "."), listed('-', "a/f")}, true},
        {"hard link through a link",
         {listed('-', "real/f"), listed('l', "a", "real"), listed('h', "g", "a/f")},
         true},
        {"links that lead to each other", {listed('l', "a", "b"), listed('l', "b", "a")}, true},
        {"a link reached through its own place, which it does not replace",
         {listed('l', "c", "/etc"), listed('l', "c/.", "a")},
         true},
        {"the same with a trailing slash",
         {listed('l', "c", "../.."), listed('l', "c/", "a")},
         true},
        {"links stripped to the top",
         {listed('l', "pkg/top", "."), listed('l', "pkg/top/up", "..")},
         true,
         1},
        {"chains that stay inside",
         {listed('d', "a"), listed('-', "a/f"), listed('l', "a/b", ".."), listed('l', "a/c", "b/a"),
          listed('l', "lib", "a/c/f"), listed('h', "a/g", "a/f")},
         false},
        {"a link to a link in another folder",
         {listed('l', "x/y/z", "../../a/b"), listed('l', "a/b", "../c")},
         false},
    };
    // A case is refused when tarListingRefusal returns any reason at all.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string listing;
        for (const std::string& line : c.lines) listing += line;
        EXPECT_EQ(Archive::tarListingRefusal(listing, c.skip).has_value(), c.refused) << listing;
    }
}

// Names are read with tar's C-style escapes undone before they are judged. "\056" is octal for
// '.', so "\056\056/x" reads as "../x" and is refused. In "\\056\\056" each backslash is escaped,
// so it holds no dots. An escape tar never writes, or a name whose last quote is escaped, is
// refused.
TEST(TarListing, QuotedNamesAreReadAsTarQuotesThem) {
    struct Case {
        const char* what;
        std::string line;  // as the listing shows it, quotes and escapes included
        bool refused;
    };
    const std::vector<Case> cases{
        {"escapes of every kind", R"(-rw-r--r-- 0/0 0 2026-01-01 00:00 "a\\b\"c\303\251\?")",
         false},
        {"dots written in octal", R"(-rw-r--r-- 0/0 0 2026-01-01 00:00 "\056\056/x")", true},
        {"a line break written as an escape", R"(-rw-r--r-- 0/0 0 2026-01-01 00:00 "a\nb")", true},
        {"a link whose escaped target climbs",
         R"(lrwxrwxrwx 0/0 0 2026-01-01 00:00 "l\"" -> "\056./x")", true},
        {"a link whose target only looks quoted",
         R"(lrwxrwxrwx 0/0 0 2026-01-01 00:00 "l" -> "\\056\\056")", false},
        {"an escape tar never writes", R"(-rw-r--r-- 0/0 0 2026-01-01 00:00 "a\qb")", true},
        {"a name without its closing quote", R"(-rw-r--r-- 0/0 0 2026-01-01 00:00 "a\")", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Archive::tarListingRefusal(c.line + "\n", 0).has_value(), c.refused) << c.line;
    }
}

// Three thousand links, each named and aimed a thousand folders deep, would make every step of
// judging compare paths of thousands of bytes. They are refused with this reason instead.
TEST(TarListing, CraftedLinksAreRefusedRatherThanJudgedAtLength) {
    // Thousands of links a thousand folders deep, each leading a thousand folders
    // deeper: every step of judging them compares long paths.
    std::string deep;
    for (int i = 0; i < 1000; ++i) deep += "d/";
    std::string listing;
    for (int i = 0; i < 3000; ++i) listing += listed('l', deep + "l" + std::to_string(i), deep);
    const auto refusal = Archive::tarListingRefusal(listing, 0);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "links too intricate to judge");
    // A link longer than the system makes is refused as it stands.
    EXPECT_TRUE(Archive::tarListingRefusal(listed('l', "l", std::string(5000, 'a')), 0));
}

TEST(TarListing, TheLinksHeldToBeJudgedTogetherAreBounded) {
    // Tens of thousands of a library's links pass.
    std::string listing;
    for (int i = 0; i < 30000; ++i)
        listing +=
            listed('l', "lib/lib" + std::to_string(i) + ".so", "lib" + std::to_string(i) + ".so.1");
    // Thirty thousand short library links are held together and pass.
    EXPECT_FALSE(Archive::tarListingRefusal(listing, 0));
    // Links of long names, each held until the end, do not.
    listing.clear();
    // Three thousand links with names of about 3000 bytes must be held until the end, and that
    // passes the bound on held links.
    for (int i = 0; i < 3000; ++i)
        listing += listed('l', std::to_string(i) + "/" + std::string(3000, 'n'), "x");
    EXPECT_EQ(Archive::tarListingRefusal(listing, 0), "more links than can be judged");
}

TEST(TarListing, OnlyFilesFoldersAndLinks) {
    // Files, folders, symlinks and hard links are accepted.
    for (const char type : {'-', 'd', 'l', 'h'}) {
        const std::string listing = listed('-', "f") + listed(type, "a", "f");
        EXPECT_FALSE(Archive::tarListingRefusal(listing, 0)) << listing;
    }
    // Any other type letter is refused, including the ones for FIFOs and devices.
    for (const char type : {'p', 'c', 'b', 'C', '?', 'V'})
        EXPECT_TRUE(Archive::tarListingRefusal(listed(type, "a/node"), 0)) << type;
}

TEST(TarListing, SizesAddUpAgainstTheLargestTotal) {
    const auto file = [](const std::string& name, const std::string& size) {
        return "-rw-r--r-- 0/0 " + size + " 2026-01-01 00:00 \"" + name + "\"\n";
    };
    // Two halves add up exactly to kLargestUnpackedTotal, which is accepted. One more byte, in
    // file c, is refused, and the message gives the total plus one.
    const uint64_t half = Archive::kLargestUnpackedTotal / 2;
    const std::string atBound = file("a", std::to_string(half)) + file("b", std::to_string(half));
    EXPECT_FALSE(Archive::tarListingRefusal(atBound, 0));
    const std::string over = atBound + file("c", "1");
    const auto refusal = Archive::tarListingRefusal(over, 0);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(*refusal, "members of " + std::to_string(Archive::kLargestUnpackedTotal + 1) +
                            " bytes in all, more than the " +
                            std::to_string(Archive::kLargestUnpackedTotal) +
                            " an archive may unpack to");
    // Sizes past what 64 bits hold are held at the largest, never wrapped round to little.
    EXPECT_TRUE(Archive::tarListingRefusal(
        file("a", "18446744073709551615") + file("b", "18446744073709551615"), 0));
    EXPECT_TRUE(Archive::tarListingRefusal(file("a", "99999999999999999999999"), 0));
}

}  // namespace
}  // namespace gantrel
