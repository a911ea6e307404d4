/*
 * End-to-end tests of the built agent's EPC requests against the fake appliance, each run as one
 * agent process in a home kept for the whole test. The fixture builds the appliance's route table
 * by name and republishes it whole after every change. runAgent returns only the log lines of its
 * own run, so successive runs in one test can be checked apart. The tests cover installing and
 * upgrading the package, the posted verdict, profile replies cut short, recurring checks, and a
 * device check that waits for the session status.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/AgentRun.h"
#include "tests/support/Archives.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

using namespace gantrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using std::string;
using std::vector;

namespace {

// A user whose browser hands the built agent EPC requests for the fake appliance, which
// the user allows.
class EpcEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        test::writeFile(
            home_ / "answers.json",
            nlohmann::json{{"alerts", {{"Connect to the appliance 127.0.0.1?", "Allow"}}}}.dump());
        // A file known to exist, for FILE rules that a computer should meet.
        test::writeFile(files_ / "made", "made by the test");
    }

    // Runs the agent for one request; answers what it logged during the run.
    string runAgent(int action, const std::map<string, std::optional<string>>& extra = {}) {
        const nlohmann::json request = {{"action", action},
                                        {"host", "127.0.0.1"},
                                        {"port", appliance_.portText()},
                                        {"helperversion", "0.0.1"},
                                        {"extendid", "portal-extend-id"}};
        std::map<string, std::optional<string>> environment = {
            {"SSL_CERT_FILE", appliance_.caFile()},
            {"ORVANE_GANTREL_ANSWERS", home_ / "answers.json"}};
        // map::insert keeps keys already present, so extra can add variables but never replace the
        // certificate or answers entries.
        environment.insert(extra.begin(), extra.end());
        const string logPath = home_ / "state/OrvaneGantrel.log";
        // The log is appended to across runs in the same home. Its earlier length marks where this
        // run's lines begin.
        const size_t before = fs::exists(logPath) ? test::readFile(logPath).size() : 0;
        test::Process agent(GANTREL_AGENT_BINARY, {test::agentURL(request)},
                            test::agentEnvironment(home_, environment));
        // EXPECT rather than ASSERT, so the log is still returned and shown when the agent fails
        // or hangs.
        EXPECT_EQ(agent.wait(60s), 0) << agent.standardError();
        return test::readFile(logPath).substr(before);
    }
    // The bodies are given in turn, one per profiles request, as the recurring test's three
    // fetches of three bodies rely on.
    void serveProfiles(const vector<string>& bodies) {
        nlohmann::json replies = nlohmann::json::array();
        for (const string& body : bodies) replies.push_back({{"body", body}});
        routes_["profiles"] = {{"method", "GET"},
                               {"path", "/cgi-bin/sslvpnclient?getepcprofiles=portal"},
                               {"replies", replies}};
        publish();
    }
    // A 500 for every result post stands for an appliance that does not answer the verdict.
    void silenceResults(bool silent) {
        if (silent)
            routes_["epcs"] = {{"method", "POST"},
                               {"path", "/cgi-bin/epcs"},
                               {"reply", {{"status", 500}, {"body", "down"}}}};
        else
            routes_.erase("epcs");
        publish();
    }
    // The table is rebuilt from every named route in the map's key order, so one setRoutes call
    // replaces all earlier routes.
    void publish() {
        nlohmann::json table = nlohmann::json::array();
        for (const auto& [_, entry] : routes_) table.push_back(entry);
        appliance_.setRoutes(table);
    }
    // Optional setting lines come first, then the allow and deny lines, each ended by CRLF.
    static string profiles(const string& allow, const string& deny, const string& settings = "") {
        return settings + "X-FK-sslvpnnac-allow: " + allow + "\r\nX-FK-sslvpnnac-deny: " + deny +
               "\r\n";
    }
    vector<nlohmann::json> seen(const string& path) const {
        return appliance_.requests("path", path);
    }
    // Writing only a version file is enough to make a package count as installed, with that
    // version.
    void writeVersion(const string& text) {
        fs::create_directories(home_ / ".halvorn/EPC");
        test::writeFile(home_ / ".halvorn/EPC/version", text);
    }

    test::FakeAppliance appliance_;
    test::TempDir home_;
    test::TempDir files_;
    std::map<string, nlohmann::json> routes_;
};

TEST_F(EpcEndToEnd, TheCheckInstallsUpgradesPassesBlocksAndFallsBackToTheLocalVerdict) {
    // Meets the allow profile: the agent's own process name is running and the made file exists.
    const string meets = "{live:[PROCESS,p1,orvane-gantrel;FILE,f1," + files_ / "made" + "]}";
    const string lacks = "{live:[FILE,f1," + files_ / "absent" + "]}";
    const string deny = "{bad:[FILE,f2," + files_ / "absent" + "]}";

    // Nothing installed: the package is installed, and the computer passes.
    serveProfiles({profiles(meets, deny)});
    string log = runAgent(50);
    EXPECT_EQ(seen("/OPSWAT-OSX.tgz").size(), 1u) << log;
    EXPECT_TRUE(fs::exists(home_ / ".halvorn/EPC/README")) << log;
    auto posts = seen("/cgi-bin/epcs");
    ASSERT_EQ(posts.size(), 1u) << log << appliance_.output();
    // The posted lists hold the rules that went against the computer: unmet allow rules and met
    // deny rules. Here both are empty.
    EXPECT_EQ(posts[0]["body"],
              "checkfailed=false&logoutneeded=false&epcallow=%7Blive:[]%7D&epcdeny=%7Bbad:[]%7D");
    EXPECT_NE(string(posts[0]["head"]).find("\r\nUser-Agent: Halvorn Vesmer for OS X\r\n"),
              string::npos);
    EXPECT_EQ(log.find("Epc failed"), string::npos) << log;

    // An older package is upgraded; a computer that lacks a file is refused, and told why.
    writeVersion("VERSION=4.2.9\n");
    // Version 4.2.9 leads to a second download. 4.3.1 later leads to none.
    serveProfiles({profiles(lacks, "{}")});
    log = runAgent(50);
    EXPECT_EQ(seen("/OPSWAT-OSX.tgz").size(), 2u) << log;
    posts = seen("/cgi-bin/epcs");
    ASSERT_EQ(posts.size(), 2u) << log;
    // The unmet FILE rule is posted with its path percent-encoded and a ";" after it.
    EXPECT_EQ(posts[1]["body"], "checkfailed=false&logoutneeded=false&epcallow=%7Blive:[FILE,f1," +
                                    urlEncode(files_.path()) + "/absent;]%7D&epcdeny=%7B%7D");
    EXPECT_NE(log.find("Epc failed, reasons:\n\tProfile check failed\n\tContact your "
                       "administrator\n"),
              string::npos)
        << log;
    EXPECT_NE(log.find("\t-File not found.\n"), string::npos) << log;

    // The installed version is current; the appliance does not answer the result: the
    // computer's own verdict decides.
    writeVersion("VERSION=4.3.1\n");
    // From here on every result post gets a 500, yet each is still sent and counted.
    silenceResults(true);
    serveProfiles({profiles(meets, "{}")});
    log = runAgent(50);
    EXPECT_EQ(log.find("Epc failed"), string::npos) << log;
    serveProfiles({profiles(lacks, "{}")});
    log = runAgent(50);
    // With no answer from the appliance, the failure is the computer's own verdict, given without
    // the appliance's reasons.
    EXPECT_NE(log.find("Epc failed, reasons:\n\t(null)\n"), string::npos) << log;
    EXPECT_EQ(seen("/OPSWAT-OSX.tgz").size(), 2u);
    // Four runs, one result post each, whether or not the appliance answered.
    EXPECT_EQ(seen("/cgi-bin/epcs").size(), 4u);
    EXPECT_EQ(log.find(base64Encode("session-portal-extend-id")), string::npos) << log;
}

// Everything below a folder with each file's content ("<folder>" for a folder).
std::map<string, string> contents(const string& root) {
    std::map<string, string> found;
    // Folders are listed too, as "<folder>", so a folder that turns into a file shows up as a
    // difference.
    for (const auto& entry : fs::recursive_directory_iterator(root))
        found[entry.path().lexically_relative(root).string()] =
            entry.is_directory() ? "<folder>" : test::readFile(entry.path());
    return found;
}

TEST_F(EpcEndToEnd, AnUpgradeIsSwappedInWholeOrLeavesTheOldPackageForTheNextRun) {
    // The old package has a folder where the new one has a file.
    writeVersion("VERSION=4.3.0\n");
    test::writeFile(home_ / ".halvorn/EPC/engine/scan", "old engine");
    test::writeFile(home_ / ".halvorn/EPC/old-only", "old");
    const auto old = contents(home_ / ".halvorn/EPC");
    serveProfiles({profiles("{}", "{}")});
    const auto servePackage = [&](const nlohmann::json& spec) {
        test::makeArchive(files_ / "package.tgz", spec);
        routes_["package"] = {
            {"method", "GET"},
            {"path", "/OPSWAT-OSX.tgz"},
            {"reply", {{"bodyBase64", base64Encode(test::readFile(files_ / "package.tgz"))}}}};
        publish();
    };
    // The archive's top folder "pkg" does not appear in the installed folder, as the check after
    // the second run shows.
    const nlohmann::json newPackage = {{{"name", "pkg/version"}, {"data", "VERSION=4.3.1\n"}},
                                       {{"name", "pkg/engine"}, {"data", "new engine"}}};
    // Asserts that no staging folder or downloaded archive is left next to EPC.
    const auto onlyThePackageIsLeft = [&](const string& log) {
        vector<string> beside;
        for (const auto& entry : fs::directory_iterator(home_ / ".halvorn"))
            beside.push_back(entry.path().filename());
        EXPECT_EQ(beside, vector<string>{"EPC"}) << log;
    };

    // A package that fails halfway through unpacking: the old one stays whole.
    nlohmann::json failing = newPackage;
    // Put after the good members, so unpacking fails partway. A 300-byte name exceeds the 255-byte
    // limit of common Linux filesystems.
    failing.push_back({{"name", "pkg/" + string(300, 'n')}, {"data", "x"}});
    servePackage(failing);
    string log = runAgent(50);
    EXPECT_EQ(seen("/OPSWAT-OSX.tgz").size(), 1u) << log;
    EXPECT_NE(log.find("Upgrading Epc package failed."), string::npos) << log;
    EXPECT_NE(log.find("File name too long"), string::npos) << log;
    // The old package is left exactly as it was, its engine folder and old-only file included.
    EXPECT_EQ(contents(home_ / ".halvorn/EPC"), old) << log;
    onlyThePackageIsLeft(log);

    // The next run tries again, and the package takes the old one's place whole.
    servePackage(newPackage);
    log = runAgent(50);
    EXPECT_EQ(seen("/OPSWAT-OSX.tgz").size(), 2u) << log;
    EXPECT_EQ(log.find("Upgrading Epc package failed."), string::npos) << log;
    // The swap is whole: old-only and the engine folder are gone, and nothing of the old package
    // is left.
    EXPECT_EQ(contents(home_ / ".halvorn/EPC"),
              (std::map<string, string>{{"engine", "new engine"}, {"version", "VERSION=4.3.1\n"}}))
        << log;
    onlyThePackageIsLeft(log);
    // The check runs and posts its result in both runs, even when the upgrade failed.
    EXPECT_EQ(seen("/cgi-bin/epcs").size(), 2u) << log;
}

// A profiles reply that does not arrive whole is no reply, wherever it is cut: the check
// fails rather than judge a list that lost its deny line. A reply that ends where the
// appliance closes, without the TLS close alert, is whole.
TEST_F(EpcEndToEnd, AProfilesReplyCutShortFailsTheCheck) {
    writeVersion("VERSION=4.3.1\n");
    // The deny rule names a file that exists, so it is met, and a reply that kept it must post it.
    const string deny = "X-FK-sslvpnnac-deny: {bad:[FILE,f2," + files_ / "made" + "]}\r\n";
    const string body = "X-FK-sslvpnnac-allow: {}\r\n" + deny;
    // A negative closeAfter counts back from the body's end. Cutting deny.size() bytes leaves a
    // complete allow line and no deny line.
    const int beforeDeny = -static_cast<int>(deny.size());
    // Close framing means the body ends only when the connection does, so no length is sent to be
    // fallen short of.
    const nlohmann::json toTheEnd = {
        {"body", body}, {"headers", {{"Content-Type", "text/plain"}}}, {"framing", "close"}};
    const auto with = [](nlohmann::json reply, const nlohmann::json& more) {
        reply.update(more);
        return reply;
    };
    struct Case {
        const char* what;
        nlohmann::json reply;
        const char* line;  // the transport's line for the run
    };
    const Case cases[] = {
        {"short of its length", {{"body", body}, {"closeAfter", beforeDeny}}, "ended before"},
        {"reset before its end",
         with(toTheEnd, {{"closeAfter", beforeDeny}, {"closeMode", "reset"}}), "ended before"},
        // Allow lines trickle in until the deadline; the deny line never comes.
        {"trickling past the deadline",
         with(toTheEnd, {{"generate", {{"fill", "X-FK-sslvpnnac-allow: {}\r\n"}, {"rate", 400}}}}),
         "did not end within its deadline of 1500 ms"},
    };
    // Shortens the HTTPS exchange deadline to 1500 ms, so the trickling case ends within the
    // test's run.
    const std::map<string, std::optional<string>> quick = {
        {"ORVANE_GANTREL_TIMING", "HttpsExchange=1500"}};
    const string profilesPath = "/cgi-bin/sslvpnclient?getepcprofiles=portal";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        routes_["profiles"] = {{"method", "GET"}, {"path", profilesPath}, {"reply", c.reply}};
        publish();
        const string log = runAgent(50, quick);
        EXPECT_NE(log.find("Https||The reply to GET /cgi-bin/sslvpnclient?getepcprofiles " +
                           string(c.line)),
                  string::npos)
            << log;
        EXPECT_NE(log.find("Cannot get the Epc Profiles"), string::npos) << log;
        // A failed profiles fetch posts no verdict at all.
        EXPECT_EQ(seen("/cgi-bin/epcs").size(), 0u) << log;
    }

    // An abort closes without the TLS close alert. The reply is still taken as whole, and its met
    // deny rule is posted.
    routes_["profiles"] = {{"method", "GET"},
                           {"path", profilesPath},
                           {"reply", with(toTheEnd, {{"closeMode", "abort"}})}};
    publish();
    const string log = runAgent(50, quick);
    EXPECT_EQ(log.find("Cannot get the Epc Profiles"), string::npos) << log;
    const auto posts = seen("/cgi-bin/epcs");
    ASSERT_EQ(posts.size(), 1u) << log;
    EXPECT_EQ(posts[0]["body"],
              "checkfailed=false&logoutneeded=false&epcallow=%7B%7D&epcdeny=%7Bbad:"
              "[FILE,f2," +
                  urlEncode(files_ / "made") + ";]%7D");
}

TEST_F(EpcEndToEnd, RecurringChecksEndWhenOneFails) {
    writeVersion("VERSION=4.3.1\n");
    const string meets = "{live:[FILE,f1," + files_ / "made" + "]}";
    // Only the first reply turns recurring mode on. The third one fails, which must end the
    // repeats.
    serveProfiles({profiles(meets, "{}", "X-FK-recurring-mode: 1\r\nX-FK-recurring-period: 1\r\n"),
                   profiles(meets, "{}"),
                   profiles("{live:[FILE,f1," + files_ / "absent" + "]}", "{}")});
    // Shortens the recurring period's minute to 50 ms, so three checks fit in one run.
    const string log = runAgent(50, {{"ORVANE_GANTREL_TIMING", "EpcRecurringMinute=50"}});
    // Exactly three fetches and three posts: no check follows the failed one.
    EXPECT_EQ(seen("/cgi-bin/sslvpnclient?getepcprofiles=portal").size(), 3u) << log;
    EXPECT_EQ(seen("/cgi-bin/epcs").size(), 3u) << log;
    EXPECT_NE(log.find("Epc failed (recurring mode), reasons:\n\tProfile check failed"),
              string::npos)
        << log;
}

TEST_F(EpcEndToEnd, TheDeviceCheckWaitsForTheAppliancesRequest) {
    writeVersion("VERSION=4.3.1\n");
    const std::map<string, std::optional<string>> quick = {
        {"ORVANE_GANTREL_TIMING", "SessionStatusPoll=50"}};
    // An epcStatus of 2 is what the log reports as EPC_CHECKING, and only it starts the check.
    const auto status = [](int epcStatus, const string& state = "ok") {
        return nlohmann::json{
            {"body", nlohmann::json{{"status", state}, {"epcStatus", epcStatus}}.dump()}};
    };
    // Two statuses of 0 and then a 2, so the agent must keep polling until the third reply.
    routes_["status"] = {{"method", "POST"},
                         {"path", "/cgi-bin/sessionStatus"},
                         {"replies", {status(0), status(0), status(2)}}};
    publish();
    string log = runAgent(110, quick);
    vector<string> paths;
    for (const auto& r : appliance_.requests()) paths.push_back(r["path"]);
    // The EPC steps begin only after the third sessionStatus reply.
    const vector<string> expected = {"/cgi-bin/extendauthentication",
                                     "/cgi-bin/registerDevice",
                                     "/cgi-bin/sessionStatus",
                                     "/cgi-bin/sessionStatus",
                                     "/cgi-bin/sessionStatus",
                                     "/cgi-bin/sslvpnclient?epcversionquery=qvv",
                                     "/cgi-bin/sslvpnclient?getepcprofiles=portal",
                                     "/cgi-bin/epcs"};
    EXPECT_EQ(paths, expected) << log;
    EXPECT_NE(log.find("Check epc status ..."), string::npos) << log;
    EXPECT_NE(log.find("EPC status is EPC_CHECKING, handle the epc request."), string::npos);

    // A status of notfound ends the request even though epcStatus is 2.
    routes_["status"] = {
        {"method", "POST"}, {"path", "/cgi-bin/sessionStatus"}, {"reply", status(2, "notfound")}};
    publish();
    const size_t before = appliance_.requests().size();
    log = runAgent(110, quick);
    const auto all = appliance_.requests();
    // Three requests: extendauthentication, registerDevice and one sessionStatus, then nothing.
    ASSERT_EQ(all.size(), before + 3) << log;
    EXPECT_EQ(all.back()["path"], "/cgi-bin/sessionStatus");
    EXPECT_EQ(log.find("EPC_CHECKING"), string::npos) << log;
}

}  // namespace
