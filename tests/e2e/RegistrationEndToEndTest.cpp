/*
 * Runs the built agent twice against a fake appliance with the same registration request (action
 * 60) and the same temporary home, with the connect prompt answered "Allow" from the answers file.
 * Each run makes two exchanges, so the appliance sees four; the second and fourth are device
 * registrations, whose body carries the device as JSON. Both registrations must name the same
 * non-empty device identifier, and the log must hold neither a failure line nor the portal's
 * identifier or session.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "tests/e2e/AgentRun.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

using namespace gantrel;
using namespace std::chrono_literals;

// The browser asks the agent to register the device with an appliance the user allows;
// a second request registers the same device again.
TEST(RegistrationEndToEnd, TheDeviceRegistersWithTheSameIdentifierEachTime) {
    test::FakeAppliance appliance;
    test::TempDir home;
    test::writeFile(
        home / "answers.json",
        nlohmann::json{{"alerts", {{"Connect to the appliance 127.0.0.1?", "Allow"}}}}.dump());
    const nlohmann::json request = {{"action", 60},
                                    {"host", "127.0.0.1"},
                                    {"port", appliance.portText()},
                                    {"helperversion", "0.0.1"},
                                    {"extendid", "portal-extend-id"}};
    const auto environment = test::agentEnvironment(
        home,
        {{"SSL_CERT_FILE", appliance.caFile()}, {"ORVANE_GANTREL_ANSWERS", home / "answers.json"}});
    // Each pass starts a fresh agent process on the same home, so whatever the first run keeps on
    // disk is there for the second.
    for (int run = 0; run < 2; ++run) {
        test::Process agent(GANTREL_AGENT_BINARY, {test::agentURL(request)}, environment);
        ASSERT_EQ(agent.wait(30s), 0) << agent.standardError();
    }
    const std::string log = test::readFile(home / "state/OrvaneGantrel.log");

    const auto seen = appliance.requests();
    ASSERT_EQ(seen.size(), 4u) << log << appliance.output();
    std::vector<std::string> deviceIds;
    // Only the odd entries are registrations; entries 0 and 2 are the runs' other exchanges and go
    // unchecked here.
    for (size_t i : {1u, 3u}) {
        EXPECT_EQ(seen[i]["method"], "POST");
        EXPECT_EQ(seen[i]["path"], "/cgi-bin/registerDevice");
        const std::string body = seen[i]["body"];
        const std::string prefix = "status=registerpda&pdajson=";
        ASSERT_EQ(body.rfind(prefix, 0), 0u) << body;
        // The body after the prefix is URL-decoded, then base64-decoded, then parsed; a failing
        // step yields an empty string, so parsing fails and the ASSERT below stops the test.
        const auto object = parseJSON(
            base64Decode(urlDecode(body.substr(prefix.size())).value_or("")).value_or(""));
        ASSERT_TRUE(object) << body;
        EXPECT_EQ((*object)["os"], "OS X");
        deviceIds.push_back((*object)["deviceid"]);
    }
    EXPECT_EQ(deviceIds[0], deviceIds[1]);
    EXPECT_FALSE(deviceIds[0].empty());
    // The machine's own UUID when it can be read; else the one the agent keeps.
    const auto machine = platform::files::readWholeFile("/sys/class/dmi/id/product_uuid");
    if (!machine || machine->empty()) {
        EXPECT_EQ(test::readFile(home / ".halvorn/orvane-uuid"), deviceIds[0]);
    }

    EXPECT_EQ(log.find("Send System Information failed."), std::string::npos) << log;
    EXPECT_EQ(log.find(base64Encode("session-portal-extend-id")), std::string::npos) << log;
    EXPECT_EQ(log.find("portal-extend-id"), std::string::npos) << log;
}
