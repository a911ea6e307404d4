// Where the agent runs from decides whether it goes on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "agent/AppDelegate.h"
#include "tests/support/TestSupport.h"

using namespace gantrel;

// The cases expect the check to compare folders, not text. A trailing slash, a "." segment and a
// symbolic link to an accepted folder all match. "usr/local2" shares the leading characters of
// "usr/local" but is refused, so a plain string prefix is not enough. A subfolder, a parent folder
// and an empty prefix are all refused.
TEST(LocationCheck, OnlyTheInstallPrefixOrTheStagingFolderItselfCounts) {
    test::TempDir root;
    std::filesystem::create_directories(root / "usr/local");
    std::filesystem::create_directories(root / "usr/local2");
    std::filesystem::create_directories(root / "build");
    // symlink returns 0 on success. Asserting it here keeps the "opt-link" case from failing for
    // an unrelated reason.
    ASSERT_EQ(::symlink((root / "usr/local").c_str(), (root / "opt-link").c_str()), 0);
    const std::vector<std::string> accepted = {root / "usr/local", root / "build"};
    struct Case {
        std::string prefix;
        bool accepted;
    };
    const Case cases[] = {
        {root / "usr/local", true},   {root / "usr/local/", true},
        {root / "usr/./local", true}, {root / "build", true},
        {root / "opt-link", true},  // the same folder under another name
        {root / "usr/local2", false}, {root / "usr/local/sub", false},
        {root / "usr", false},        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AppDelegate::isUnderApplicationDirectory(c.prefix, accepted), c.accepted)
            << c.prefix;
    // With no accepted folders, even a prefix that matches one of the folders above is refused.
    EXPECT_FALSE(AppDelegate::isUnderApplicationDirectory(root / "usr/local", {}));
}

TEST(LocationCheck, BuiltAgentRunsFromItsBuildTree) {
    // The test programs sit in the build tree beside the agent, whose resources they use.
    AppDelegate delegate;
    EXPECT_TRUE(delegate.isRunningUnderApplicationDirectory());
}

// The expected program is the first word of Exec in the "[Desktop Entry]" group, with quotes,
// escapes and a doubled percent sign undone. Each of these gives the empty string: an unclosed
// quote, an Exec only in another group, a key that merely begins with "Exec", and an empty file.
TEST(LocationCheck, ProgramOfTheInstalledCopysDesktopEntry) {
    test::TempDir dir;
    struct Case {
        std::string entry;
        std::string program;
    };
    const Case cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=/usr/bin/orvane-gantrel %u\n",
         "/usr/bin/orvane-gantrel"},
        {"[Desktop Entry]\nExec=\"/opt/Orvane Gantrel/bin/orvane-gantrel\" %u\n",
         "/opt/Orvane Gantrel/bin/orvane-gantrel"},
        {"[Desktop Entry]\nExec = orvane-gantrel\n", "orvane-gantrel"},
        // Quotes with their escapes, the value's own escapes and a doubled percent sign.
        {"[Desktop Entry]\nExec=\"/opt/a\\\\\"b \\\\$c\\\\\\\\d/x\" %u\n", "/opt/a\"b $c\\d/x"},
        {"[Desktop Entry]\nExec=/opt/100%%/x %u\n", "/opt/100%/x"},
        {"[Desktop Entry]\nExec=\"/opt/a\\sb/x\"\n", "/opt/a b/x"},
        {"[Desktop Entry]\nExec=\"/opt/unclosed %u\n", ""},
        {"[Desktop Action x]\nExec=/bin/other\n[Desktop Entry]\nName=n\n", ""},
        {"[Desktop Entry]\nExecutable=/bin/other\n", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        // Every case rewrites the same file, so each parse sees only that case's text.
        test::writeFile(dir / "entry.desktop", c.entry);
        EXPECT_EQ(AppDelegate::programOfDesktopEntry(dir / "entry.desktop"), c.program) << c.entry;
    }
    // A file that does not exist gives the empty string rather than an error.
    EXPECT_EQ(AppDelegate::programOfDesktopEntry(dir / "missing.desktop"), "");
    // The build tree's own entry names its agent.
    EXPECT_EQ(AppDelegate::programOfDesktopEntry(std::string(GANTREL_BUILD_DIR) +
                                                 "/share/applications/orvane-gantrel.desktop"),
              GANTREL_AGENT_BINARY);
}
