// The user's answers about the appliance, end to end: the built agent, the headless
// backend and the fake appliance, whose certificate the system does not trust.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/rdp/RdpRun.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using std::string;

const string kHostQuestion = "Connect to the appliance 127.0.0.1?";
const string kCertificateQuestion = "The certificate of the appliance 127.0.0.1 is not trusted.";
const string kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

size_t countOf(const std::vector<json>& records, const string& key, const string& value) {
    size_t found = 0;
    for (const json& record : records) found += record.value(key, "") == value ? 1 : 0;
    return found;
}

// Settings that cannot be saved: the user's Allow and Trust still serve every connection
// of the request (the session lookup, the settings, the farm discovery's WebSocket and the
// tunnel's relay), each asked once, and the log says once that they were not saved.
TEST(ApplianceTrustEndToEnd, AnswersThatCannotBeSavedServeEveryConnection) {
    test::FakeAppliance appliance;
    test::writeFile(
        appliance.directory() + "/farm.json",
        json{{"answers", {{{"reply", {{"flag", 0x2000}, {"serveraddr", "10.20.30.40"}}}}}}}.dump());
    test::RdpUser user(appliance);
    user.answers()["alerts"][kCertificateQuestion] = "Trust";  // as often as asked
    user.answers()["prompts"]["Need Credential"] = {{"username", "bob"}, {"password", "pw"}};

    // A folder where appliances.json would go, in a folder that only root may write to:
    // no rename can put the file in place, whoever runs the test.
    const string folder = user.home() / "config/orvane-gantrel";
    std::filesystem::create_directories(folder + "/appliances.json");
    test::writeFile(folder + "/proxy.json", R"({"type": "direct"})");
    ASSERT_EQ(::chmod(folder.c_str(), 0500), 0);
    struct Writable {
        string path;
        ~Writable() { ::chmod(path.c_str(), 0700); }
    } writableAtTheEnd{folder};

    auto agent = user.start(user.request("farm"),
                            {{"SSL_CERT_FILE", std::nullopt}, {"SSL_CERT_DIR", std::nullopt}});
    const auto path = user.openedFile(30s);
    ASSERT_TRUE(path) << user.log() << appliance.output();
    {
        test::LoopbackClient client(test::rdpFilePort(*path));
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send("rdp-bytes"));
        EXPECT_EQ(client.receive(kEstablished.size() + 9), kEstablished + "rdp-bytes");
    }
    ASSERT_EQ(agent->wait(30s), 0) << user.log();

    const auto alerts = user.journal("alert");
    EXPECT_EQ(countOf(alerts, "messageText", kHostQuestion), 1u) << user.log();
    EXPECT_EQ(countOf(alerts, "messageText", kCertificateQuestion), 1u) << user.log();
    const auto requests = appliance.requests();
    EXPECT_EQ(countOf(requests, "path", "/wsproxy?bmID=-3389"), 1u) << appliance.output();
    EXPECT_EQ(countOf(requests, "method", "CONNECT"), 1u) << appliance.output();

    const string log = user.log();
    EXPECT_NE(log.find("Detect RDS address: 10.20.30.40"), string::npos) << log;
    size_t unsaved = 0;
    for (size_t at = log.find("cannot be written"); at != string::npos;
         at = log.find("cannot be written", at + 1))
        ++unsaved;
    EXPECT_EQ(unsaved, 1u) << log;
    // The user trusted the certificate: no connection of the request failed.
    EXPECT_EQ(log.find("Connect failed"), string::npos) << log;
    EXPECT_EQ(log.find("Connect Remote Server failed."), string::npos) << log;
}

}  // namespace
}  // namespace gantrel
