#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>

#include "agent/UpgradeTask.h"
#include "tests/e2e/AgentRun.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

using namespace gantrel;
using namespace std::chrono_literals;

namespace {

// The built agent against the fake appliance, for a user who has confirmed that
// appliance before and whose system trusts the appliance's CA.
class UpgradeEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        test::writeFile(
            home_ / "config/orvane-gantrel/appliances.json",
            nlohmann::json{{"appliances", {{"127.0.0.1", {{"confirmed", true}}}}}}.dump());
    }

    std::optional<int> runAgent(const nlohmann::json& request, const nlohmann::json& answers) {
        test::writeFile(home_ / "answers.json", answers.dump());
        test::Process agent(
            GANTREL_AGENT_BINARY, {test::agentURL(request)},
            test::agentEnvironment(home_, {{"ORVANE_GANTREL_ANSWERS", home_ / "answers.json"},
                                           {"SSL_CERT_FILE", appliance_.caFile()}}));
        return agent.wait(30s);
    }
    std::vector<nlohmann::json> journal(const std::string& kind) const {
        return test::journalRecords(home_ / "journal.jsonl", kind);
    }
    nlohmann::json request() const {
        const int major = *UpgradeTask::versionWeight(UpgradeTask::appVersion()) / 65536;
        return {{"action", 4242},
                {"host", "127.0.0.1"},
                {"port", appliance_.portText()},
                {"helperversion", std::to_string(major + 1) + ".0.0"}};
    }

    test::TempDir home_;
    test::FakeAppliance appliance_;
};

TEST_F(UpgradeEndToEnd, NewerHelperVersionAnsweredYesStartsTheHelperAndTheAgentEnds) {
    const std::string folder = home_ / "data/orvane-gantrel";
    // A download a killed agent left there.
    test::writeFile(folder + "/OrvaneGantrel.tgz.orvane-gantrel-Ab12Cd", "half a package");
    std::filesystem::permissions(
        folder + "/OrvaneGantrel.tgz.orvane-gantrel-Ab12Cd",
        std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_EQ(runAgent(request(), {{"alerts", {{"Alert", "YES"}}}}), 0);

    const auto launches = journal("launch");
    ASSERT_EQ(launches.size(), 1u) << test::readFile(home_ / "state/OrvaneGantrel.log");
    EXPECT_EQ(launches[0]["path"], folder + "/UpgradeHelper");
    ASSERT_EQ(launches[0]["arguments"].size(), 2u);
    EXPECT_EQ(launches[0]["arguments"][0], "UpgradeRequest");
    // The request as the agent parsed it, pretty-printed.
    EXPECT_EQ(parseJSON(*base64Decode(launches[0]["arguments"][1].get<std::string>())), request());
    EXPECT_EQ(launches[0]["environment"],
              nlohmann::json({{"PACKAGE_PATH", folder + "/OrvaneGantrel.tgz"}}));

    // The helper copy is the install's helper; the package is the appliance's archive.
    EXPECT_EQ(
        test::readFile(folder + "/UpgradeHelper"),
        test::readFile(std::string(GANTREL_BUILD_DIR) + "/libexec/orvane-gantrel/UpgradeHelper"));
    test::Process listing("/usr/bin/tar", {"-tzf", folder + "/OrvaneGantrel.tgz"});
    ASSERT_EQ(listing.wait(30s), 0) << listing.standardError();
    EXPECT_EQ(listing.standardOutput(), "OrvaneGantrel/README\nOrvaneGantrel/bin/run\n");
    const auto seen = appliance_.requests();
    ASSERT_EQ(seen.size(), 1u) << "the action itself does not run";
    EXPECT_EQ(seen[0]["path"], "/OrvaneGantrel.tgz");
    const std::string log = test::readFile(home_ / "state/OrvaneGantrel.log");
    EXPECT_NE(log.find("\t" + urlEncode(folder + "/UpgradeHelper") + "\n"), std::string::npos)
        << log;
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"OrvaneGantrel.tgz", "UpgradeHelper"})) << log;
}

}  // namespace
