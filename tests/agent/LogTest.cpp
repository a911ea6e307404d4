/*
 * Checks the agent's log in four areas: the fixed layout of a line, continuation lines for
 * messages with line breaks, escaping and cutting of outside values, and lines written by many
 * threads at once. LogFileTest then covers redirecting standard error into a log file picked from
 * a list of candidates. The redirect writes a header, empties a file over the size limit at start
 * and refuses to write through a symbolic link. LogCapture gathers each test's output so lines can
 * be read back and matched.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "agent/AppDelegate.h"
#include "log/AgentLog.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

using namespace gantrel;
namespace fs = std::filesystem;

namespace {

// Group 1 is the 23-character millisecond timestamp. It is followed by 34 spaces (one separator
// plus 33 padding), the tag, a tab, and group 2, the message.
const std::regex kLinePattern(R"((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}) {34}OrvaneGantrel\t(.*))");

std::string headerOf(const std::string& text) {
    // Keeps the text up to and including "Comments\n\n", which is 10 characters. If the marker is
    // missing, npos + 10 wraps to 9, so only the first 9 characters come back and the header match
    // then fails instead of throwing.
    return text.substr(0, text.find("Comments\n\n") + 10);
}

}  // namespace

TEST(AgentLog, LineHasTheFixedColumns) {
    // formatLogLine takes the timestamp as given, so its output can be compared exactly. The live
    // logTimestamp can only be checked against the pattern.
    const std::string line = formatLogLine("2026-01-02 03:04:05.678", "hello");
    EXPECT_EQ(line, "2026-01-02 03:04:05.678 " + std::string(33, ' ') + "OrvaneGantrel\thello\n");
    EXPECT_TRUE(std::regex_match(logTimestamp() + " " + std::string(33, ' ') + "OrvaneGantrel\tx",
                                 kLinePattern));
}

TEST(AgentLog, MessageWithLineBreakContinuesWithoutTimeOrTag) {
    test::LogCapture log;
    // The arguments are formatted before the message is split. Only the first line gets the time
    // and tag; the second is written bare.
    AgentLog("first %s\nsecond %d", "part", 2);
    const auto lines = test::readLines(log.path());
    ASSERT_EQ(lines.size(), 2u);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(lines[0], match, kLinePattern));
    EXPECT_EQ(match[2], "first part");
    EXPECT_EQ(lines[1], "second 2");
}

// What a log line shows of an outside value: one line, unambiguous, bounded.
TEST(AgentLog, LoggableValuesAreEscapedAndCutAtWholeEscapes) {
    struct Case {
        std::string value;
        size_t limit;
        std::string shown;
    };
    // Control bytes, DEL and bytes above 127 become uppercase \xHH, and a backslash is doubled.
    // Over the limit, the result is cut to limit minus 3 characters and "..." is appended. For
    // example, "abcdefghijk" with limit 10 gives "abcdefg...". Escapes count toward the limit:
    // "abc\x0A" is already 7 characters, so the cut comes right after it.
    const Case cases[] = {
        {"rds-1.example.test", 64, "rds-1.example.test"},
        {"a\r\nb\tc", 64, "a\\x0D\\x0Ab\\x09c"},
        {std::string("x\0y", 3) + "\x7F", 64, "x\\x00y\\x7F"},
        {"h\xC3\xA9 \\n", 64, "h\\xC3\\xA9 \\\\n"},  // "\n" written by the peer stays apart
        {"abcdefghij", 10, "abcdefghij"},            // exactly the limit: not cut
        {"abcdefghijk", 10, "abcdefg..."},
        {"abc\ndefghij", 10, "abc\\x0A..."},  // an escape is never split
        {"", 10, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(loggable(c.value, c.limit), c.shown) << c.shown;
}

TEST(AgentLog, LinesFromManyThreadsNeverMix) {
    test::LogCapture log;
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    const std::string payload(700, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kLines; ++i)
                AgentLog("thread %d line %d %s", t, i, payload.c_str());
        });
    for (auto& thread : threads) thread.join();

    const auto lines = test::readLines(log.path());
    // 8 threads times 300 lines gives 2400 lines, each with a 700-byte payload. A count that
    // differs means lines were lost or merged.
    ASSERT_EQ(lines.size(), size_t{kThreads * kLines});
    std::set<std::string> seen;
    // \d matches one digit, which is enough while kThreads stays below 10.
    const std::regex message(R"(thread (\d) line (\d+) x{700})");
    for (const auto& line : lines) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(line, match, kLinePattern)) << line.substr(0, 80);
        const std::string text = match[2];
        ASSERT_TRUE(std::regex_match(text, message)) << text.substr(0, 80);
        seen.insert(text);
    }
    // The set only holds distinct texts, so a full count also proves that no line was written
    // twice.
    EXPECT_EQ(seen.size(), size_t{kThreads * kLines});
}

// Redirecting moves standard error for good; each test restores it.
class LogFileTest : public ::testing::Test {
  protected:
    // Declared before dir_, so it is built first and destroyed last. Standard error is therefore
    // restored after the folder is gone.
    test::LogCapture restore_;
    test::TempDir dir_;
};

// The empty candidate is skipped. The blocker candidate fails because a file stands where a folder
// would be needed. The "~" candidate is expanded from HOME with ".." and "." resolved, and its
// Logs folder is created. The last candidate is never tried.
TEST_F(LogFileTest, FirstWritableCandidateIsChosenAndGetsTheHeader) {
    test::writeFile(dir_ / "blocker", "a file where a folder would have to be");
    test::ScopedEnv home("HOME", dir_.path());
    AppDelegate delegate;
    ASSERT_TRUE(delegate.redirectNSLog({"", dir_ / "blocker/OrvaneGantrel.log",
                                        "~/Logs/../Logs/./OrvaneGantrel.log",
                                        dir_ / "last/OrvaneGantrel.log"}));
    EXPECT_EQ(delegate.logFilePath(), dir_ / "Logs/OrvaneGantrel.log");
    AgentLog("after the redirect");

    const std::string text = test::readFile(dir_ / "Logs/OrvaneGantrel.log");
    // The header is 18 asterisks, a title line with the timestamp, and a column line with 59
    // spaces after "Time", followed by a blank line.
    const std::regex header(
        "\\*{18}\nOrvane Gantrel Log : \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\n"
        "Time {59}Bundle\tComments\n\n");
    EXPECT_TRUE(std::regex_match(headerOf(text), header)) << text;
    EXPECT_NE(text.find("OrvaneGantrel\tafter the redirect\n"), std::string::npos);
    EXPECT_FALSE(fs::exists(dir_ / "last"));
}

TEST_F(LogFileTest, NoWritableCandidateLeavesStandardErrorAlone) {
    test::writeFile(dir_ / "blocker", "x");
    AppDelegate delegate;
    // When every candidate fails, the call returns false, no log path is kept, and output still
    // reaches the captured standard error.
    EXPECT_FALSE(delegate.redirectNSLog({dir_ / "blocker/a.log", dir_ / "blocker/b/c.log"}));
    EXPECT_EQ(delegate.logFilePath(), std::nullopt);
    AgentLog("still captured");
    EXPECT_NE(restore_.text().find("still captured"), std::string::npos);
}

TEST_F(LogFileTest, FileOverTheLimitIsEmptiedAtStart) {
    struct Case {
        size_t size;
        bool emptied;
    };
    // 5,242,880 bytes (5 × 1024 × 1024) is the largest size that is kept. One byte more empties
    // the file before the header is written.
    for (const Case c : {Case{5'242'880, false}, Case{5'242'881, true}}) {
        const std::string path = dir_ / ("log-" + std::to_string(c.size));
        test::writeFile(path, std::string(c.size, 'o'));
        AppDelegate delegate;
        ASSERT_TRUE(delegate.redirectNSLog({path}));
        AgentLog("new run");
        const std::string text = test::readFile(path);
        if (c.emptied) {
            EXPECT_EQ(text.rfind("******************\n", 0), 0u);
        } else {
            EXPECT_EQ(text.substr(0, c.size), std::string(c.size, 'o'));
            // At the limit, the old content stays and the new header begins right after it.
            EXPECT_EQ(text.compare(c.size, 19, "******************\n"), 0);
        }
        EXPECT_NE(text.find("\tnew run\n"), std::string::npos) << c.size;
    }
}

TEST_F(LogFileTest, CandidatesStartInTheStateFolderAndEndInApplicationSupport) {
    test::ScopedEnv state("XDG_STATE_HOME", dir_ / "state");
    test::ScopedEnv data("XDG_DATA_HOME", dir_ / "data");
    const std::vector<std::string> expected = {
        dir_ / "state/OrvaneGantrel.log", "/var/log/OrvaneGantrel.log", "/tmp/OrvaneGantrel.log",
        dir_ / "data/orvane-gantrel/OrvaneGantrel.log"};
    // The order is the XDG state folder, then /var/log, then /tmp, then the orvane-gantrel folder
    // under the XDG data folder.
    EXPECT_EQ(AppDelegate::logFileCandidates(), expected);
}

TEST_F(LogFileTest, LinkAtTheLogPathIsNotFollowed) {
    test::writeFile(dir_ / "target", "untouched");
    fs::create_symlink(dir_ / "target", dir_ / "OrvaneGantrel.log");
    AppDelegate delegate;
    // The redirect fails rather than writing through the link, and the link's target keeps its
    // content.
    EXPECT_FALSE(delegate.redirectNSLog({dir_ / "OrvaneGantrel.log"}));
    EXPECT_EQ(test::readFile(dir_ / "target"), "untouched");
}
