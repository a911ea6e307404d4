// What the built agent says while it starts, before its log file is in place.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "tests/e2e/AgentRun.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

TEST(StartupLog, DiagnosticsFromBeforeTheLogFileReachItAfterItsHeader) {
    gantrel::test::TempDir home;
    // A runtime folder that others may enter cannot hold the agent's socket, and the
    // answers file is missing: both are said before the log file exists.
    std::filesystem::create_directories(home / "runtime/orvane-gantrel");
    ::chmod((home / "runtime/orvane-gantrel").c_str(), 0777);
    gantrel::test::Process agent(
        GANTREL_AGENT_BINARY, {"halvorngantrel://bm90IGpzb24="},
        gantrel::test::agentEnvironment(home, {{"XDG_RUNTIME_DIR", home / "runtime"},
                                               {"ORVANE_GANTREL_ANSWERS", home / "missing.json"}}));
    ASSERT_EQ(agent.wait(20s), 0) << agent.standardError();

    const std::string log = gantrel::test::readFile(home / "state/OrvaneGantrel.log");
    const size_t header = log.find("Orvane Gantrel Log : ");
    ASSERT_NE(header, std::string::npos) << log;
    for (const std::string& line : std::vector<std::string>{
             "\tNo private folder for the agent's socket; running on its own.\n",
             "\tAnswers file " + (home / "missing.json") + " cannot be read;",
             "\tThe URL Scheme request cannot be parsed.\n"}) {
        const size_t at = log.find(line);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        EXPECT_GT(at, header) << line;
        EXPECT_EQ(at, log.rfind(line)) << "once: " << line;
    }
    // The same lines went to the standard error the agent was started with.
    EXPECT_NE(agent.standardError().find("No private folder for the agent's socket"),
              std::string::npos);
}

}  // namespace
