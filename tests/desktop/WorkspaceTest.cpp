/*
 * Checks that DesktopWorkspace starts programs directly with their argument vector and
 * environment, in a session of their own, with SIGPIPE at its default. It also checks that
 * openFile and openURL pass the target as the only argument to the xdg-open found on PATH. Each
 * fake program writes its findings to a .tmp file and moves it into place as its last step, so
 * waitForFile sees either nothing or the complete result. Neither the programs' standard output
 * nor their standard error may reach the captured log. Targets that look like an option, or are
 * empty, are refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/desktop/DesktopWorkspace.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

using test::readLines;
using test::TempDir;

// Waits a bounded time for a file that a child writes last.
bool waitForFile(const std::string& path) {
    // Polls 500 times at 10 ms, about 5 seconds in all, and returns false if the file never
    // appears.
    for (int i = 0; i < 500; ++i) {
        struct stat info {};
        if (::stat(path.c_str(), &info) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void writeScript(const std::string& path, const std::string& body) {
    // The shebang and mode 0755 let the workspace execute the script directly, without a shell
    // wrapper.
    test::writeFile(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
}

// Started programs talk on both outputs; the agent's standard error is its log file.
const std::string kChatter = "echo program-output; echo program-error >&2\n";

TEST(DesktopWorkspace, LaunchesWithTheArgumentVectorEnvironmentAndASessionOfItsOwn) {
    TempDir folder;
    const std::string out = folder / "out";
    test::LogCapture log;
    // One line per argument; then the environment value, whether the child leads its
    // own session, and whether SIGPIPE is ignored (bit 13 of SigIgn).
    writeScript(folder / "program",
                kChatter +
                    "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$OUT.tmp\"\n"
                    "printf '%s\\n' \"$GANTREL_VALUE\" >> \"$OUT.tmp\"\n"
                    "sid=$(cut -d' ' -f6 /proc/$$/stat)\n"
                    "[ \"$sid\" = \"$$\" ] && echo own-session >> \"$OUT.tmp\"\n"
                    "ign=$(grep SigIgn /proc/$$/status | cut -f2)\n"
                    "[ $(( 0x$ign & 0x1000 )) -eq 0 ] && echo sigpipe-default >> \"$OUT.tmp\"\n"
                    "mv \"$OUT.tmp\" \"$OUT\"\n");
    platform::DesktopWorkspace workspace;
    // Spaces, a command substitution, quotes, an option and an empty string must each arrive as
    // one unchanged argument. The empty one still prints as its own line.
    const std::vector<std::string> arguments = {"two words", "$(touch x)", "'quoted'", "-v", ""};
    ASSERT_TRUE(workspace.launchApplication(folder / "program", arguments,
                                            {{"OUT", out}, {"GANTREL_VALUE", "a;b c"}}));
    ASSERT_TRUE(waitForFile(out));
    std::vector<std::string> expected = arguments;
    expected.insert(expected.end(), {"a;b c", "own-session", "sigpipe-default"});
    EXPECT_EQ(readLines(out), expected);
    struct stat info {};
    // x exists only if a shell had evaluated "$(touch x)".
    EXPECT_NE(::stat((folder / "x").c_str(), &info), 0) << "no shell ran the arguments";
    EXPECT_EQ(log.text(), "") << "the program's outputs stay out of the log";

    // A program that does not exist yields false.
    EXPECT_FALSE(workspace.launchApplication(folder / "missing", {}, {}));
}

TEST(DesktopWorkspace, OpensFilesAndURLsWithXdgOpen) {
    TempDir folder;
    test::LogCapture log;
    writeScript(folder / "xdg-open",
                kChatter + "printf '%s\\n' \"$@\" > \"$OUT.tmp\"; mv \"$OUT.tmp\" \"$OUT\"\n");
    // The folder comes first on PATH, so the fake xdg-open is found before any real one.
    test::ScopedEnv path("PATH", folder.path() + ":" + std::getenv("PATH"));
    platform::DesktopWorkspace workspace;
    const struct {
        bool file;
        std::string target;
    } cases[] = {{true, "/tmp/a file.rdp"}, {false, "orsolen://meeting?id=1&x=$(y)"}};
    int n = 0;
    for (const auto& c : cases) {
        const std::string out = folder / ("out" + std::to_string(n++));
        // Set before each open, so that child inherits its own output path.
        test::ScopedEnv outName("OUT", out);
        ASSERT_TRUE(c.file ? workspace.openFile(c.target) : workspace.openURL(c.target));
        ASSERT_TRUE(waitForFile(out));
        EXPECT_EQ(readLines(out), std::vector<std::string>{c.target});
    }
    EXPECT_EQ(log.text(), "") << "xdg-open's outputs stay out of the log";
    // A target starting with a dash is refused, so xdg-open never reads it as an option.
    EXPECT_FALSE(workspace.openURL("--help")) << "never an option of xdg-open";
    EXPECT_FALSE(workspace.openFile(""));
}

}  // namespace
}  // namespace gantrel
