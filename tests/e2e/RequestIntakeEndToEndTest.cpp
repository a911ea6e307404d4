// Hostile request URLs given to the built agent.
#include <gtest/gtest.h>

#include <chrono>

#include "agent/UpgradeTask.h"
#include "tests/e2e/AgentRun.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

// A request that would otherwise be offered an upgrade carries 13000 nested arrays; the agent must
// log it as unparsable and show no alert or launch.
TEST(RequestIntake, DeeplyNestedRequestOnTheUpgradePathIsUnparsable) {
    gantrel::test::TempDir home;
    // Both prompts are answered in advance, so a request that did get parsed would run on without
    // blocking, and the empty journal checks below would catch it.
    gantrel::test::writeFile(home / "answers.json",
                             R"({"alerts": {"Alert": "YES", "Connect to the appliance )"
                             R"(127.0.0.1?": "Allow"}})");
    // Dividing the version weight by 65536 takes its major part; a helperversion of major+1.0.0 is
    // newer than the agent itself.
    const int64_t major =
        *gantrel::UpgradeTask::versionWeight(gantrel::UpgradeTask::appVersion()) / 65536;
    // About 27 KB of brackets behind a request that would be offered an upgrade.
    const std::string json = R"({"action":40,"host":"127.0.0.1","helperversion":")" +
                             std::to_string(major + 1) + R"(.0.0","x":)" + std::string(13000, '[') +
                             std::string(13000, ']') + "}";
    const std::string url = "halvorngantrel://" + gantrel::urlEncode(gantrel::base64Encode(json));
    gantrel::test::Process agent(
        GANTREL_AGENT_BINARY, {url},
        gantrel::test::agentEnvironment(home, {{"ORVANE_GANTREL_ANSWERS", home / "answers.json"}}));
    ASSERT_EQ(agent.wait(30s), 0) << agent.standardError();

    const std::string log = gantrel::test::readFile(home / "state/OrvaneGantrel.log");
    EXPECT_NE(log.find("\tThe URL Scheme request cannot be parsed.\n"), std::string::npos) << log;
    EXPECT_TRUE(gantrel::test::journalRecords(home / "journal.jsonl", "alert").empty());
    EXPECT_TRUE(gantrel::test::journalRecords(home / "journal.jsonl", "launch").empty());
}

}  // namespace
