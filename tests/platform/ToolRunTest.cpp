#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/ToolRun.h"
#include "tests/support/TestSupport.h"

namespace gantrel::platform {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

TEST(ToolRun, LinesComeAsTheToolWritesThemAndTheReaderMayStopIt) {
    std::vector<std::string> lines;
    const auto collect = [&](std::string_view line) {
        lines.emplace_back(line);
        return true;
    };
    // The last line needs no newline; output past the kept beginning is read and dropped.
    ToolRun run = runTool("/bin/sh", {"-c", "printf 'one\\n\\ntwo\\nlast'; echo oops >&2"},
                          Clock::now() + 10s, collect, 16);
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "", "two", "last"}));
    EXPECT_EQ(run.errors, "oops\n");

    // A tool that would write for ever is stopped by its reader, and by a line too long,
    // long before a deadline far beyond what that takes on a busy machine.
    int seen = 0;
    const auto start = Clock::now();
    run = runTool(
        "/usr/bin/yes", {"line"}, Clock::now() + 120s, [&](std::string_view) { return ++seen < 3; },
        16);
    EXPECT_TRUE(run.stopped);
    EXPECT_FALSE(run.deadlinePassed);
    EXPECT_FALSE(run.succeeded());
    EXPECT_EQ(seen, 3);
    run = runTool(
        "/bin/cat", {"/dev/zero"}, Clock::now() + 120s, [&](std::string_view) { return true; },
        1 << 20);
    EXPECT_TRUE(run.lineTooLong);
    EXPECT_FALSE(run.deadlinePassed);
    EXPECT_FALSE(run.succeeded());
    EXPECT_LT(Clock::now() - start, 60s);

    // Without a reader only the beginning of the output is kept.
    run = runTool("/usr/bin/head", {"-c", "1000000", "/dev/zero"}, Clock::now() + 10s);
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(run.output.size(), kKeptToolText);
}

TEST(ToolRun, StandardInputIsNothingOrTheDescriptorGiven) {
    test::TempDir dir;
    test::writeFile(dir / "input", "given\n");
    const int fd = ::open((dir / "input").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Read from where the descriptor stands: the caller places it.
    ASSERT_EQ(::lseek(fd, 2, SEEK_SET), 2);
    ToolRun run = runTool("/bin/cat", {}, Clock::now() + 10s, nullptr, kKeptToolText, fd);
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(run.output, "ven\n");
    ::close(fd);
    run = runTool("/bin/cat", {}, Clock::now() + 10s);
    EXPECT_TRUE(run.succeeded());
    EXPECT_EQ(run.output, "");
}

TEST(ToolRun, TheDeadlineEndsTheToolAndWhatItStarted) {
    test::TempDir dir;
    struct Case {
        const char* what;
        std::string script;
    };
    const std::vector<Case> cases{
        {"a silent tool", "sleep 30 & echo $! > " + dir / "child" + "; wait"},
        {"a tool that closed its outputs",
         "exec >/dev/null 2>&1; sleep 30 & echo $! > " + dir / "child" + "; wait"},
        {"a tool that ended and left a child holding its output",
         "sleep 30 & echo $! > " + dir / "child" + "; exit 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        const ToolRun run = runTool("/bin/sh", {"-c", c.script}, Clock::now() + 300ms,
                                    [](std::string_view) { return true; });
        // Well before the 30 s of the sleep the tool started: nothing waited for it.
        EXPECT_LT(Clock::now() - start, 20s);
        EXPECT_TRUE(run.deadlinePassed);
        EXPECT_FALSE(run.succeeded());
        ASSERT_TRUE(test::eventually([&] { return !test::readFile(dir / "child").empty(); }));
        const pid_t child = std::stoi(test::readFile(dir / "child"));
        // Gone, or a zombie waiting for whoever inherited it.
        EXPECT_TRUE(test::eventually([&] {
            const std::string stat = test::readFile("/proc/" + std::to_string(child) + "/stat");
            return stat.empty() || stat.find(") Z ") != std::string::npos;
        }));
        ::kill(child, SIGKILL);
    }
}

}  // namespace
}  // namespace gantrel::platform
