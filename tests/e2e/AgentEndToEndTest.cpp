#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "tests/e2e/AgentRun.h"

using namespace gantrel;
using namespace std::chrono_literals;

namespace {

// Runs the built agent with one argument in a home of its own; answers its exit status,
// absent when it has not ended by itself. The wait is far beyond the second or so an agent
// with nothing to do runs, under a sanitizer on a busy machine too.
struct AgentRun {
    test::TempDir home;
    std::optional<int> status;

    explicit AgentRun(const std::string& argument) {
        test::Process agent(GANTREL_AGENT_BINARY, {argument}, test::agentEnvironment(home));
        status = agent.wait(30s);
    }
    std::string log() const { return test::readFile(home / "state/OrvaneGantrel.log"); }
};

}  // namespace

TEST(AgentEndToEnd, RequestOutsideTheActionTableIsLoggedAndTheAgentEndsByItself) {
    AgentRun run(
        test::agentURL({{"action", 4242}, {"host", "vpn.example"}, {"helperversion", "0.0.1"}}));
    ASSERT_EQ(run.status, 0);
    const std::string log = run.log();
    EXPECT_EQ(log.rfind("******************\nOrvane Gantrel Log : ", 0), 0u) << log;
    EXPECT_NE(log.find("Time " + std::string(58, ' ') + "Bundle\tComments\n\n"), std::string::npos);
    EXPECT_EQ(log.find("cannot be parsed"), std::string::npos) << log;
}

TEST(AgentEndToEnd, UnparsableRequestIsLoggedOnce) {
    AgentRun run("halvorngantrel://bm90IGpzb24=");  // "not json"
    ASSERT_EQ(run.status, 0);
    const std::string log = run.log();
    const std::regex line(
        R"(\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} {34}OrvaneGantrel\tThe URL Scheme request cannot be parsed\.\n)");
    EXPECT_TRUE(std::regex_search(log, line)) << log;
    EXPECT_EQ(log.find("cannot be parsed"), log.rfind("cannot be parsed"));
}
