/*
 * Drives EpcTask and DeviceEpcTask against a fake appliance on the loopback interface, with a
 * worker harness acting as the user whose home holds the EPC folder. It checks both the local
 * policy evaluation and the requests the tasks send. The fixture shortens the polling waits,
 * points resource lookups at the build folder, records the appliance's fingerprint, and writes one
 * file, so a FILE policy on it is met and one on an absent sibling is not. Routes live in a map
 * keyed by path, and the whole table goes to the appliance on every change, so serving a path
 * again replaces only that path's replies. Tests then run a task and read the appliance's request
 * log, the captured log text and the task's fields.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "epc/DeviceEpcTask.h"
#include "epc/EpcTask.h"
#include "platform/Resources.h"
#include "platform/Timing.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"
#include "tests/support/ProxyRecord.h"
#include "tests/support/SavedWaits.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
namespace timing = platform::timing;
using std::string;
using std::vector;
using namespace std::chrono_literals;

// The user agent that each EPC task request must carry; the session-status query of DeviceEpcTask
// carries a different one.
const string kAgent = "Halvorn Vesmer for OS X";

// The texts with every "{H}" replaced by a policy that holds here and "{M}" by one
// that does not (files the EPC library finds, or not).
string fill(string text, const string& hit, const string& miss) {
    // For each mark, the search resumes where the last replacement began, so hit and miss must not
    // themselves contain a mark.
    for (const auto& [mark, value] : {std::pair<string, string>{"{H}", hit}, {"{M}", miss}})
        for (size_t at = text.find(mark); at != string::npos; at = text.find(mark, at))
            text.replace(at, mark.size(), value);
    return text;
}

// A gzip-compressed tar archive of the folder's entries, made by the tar tool.
string archiveOf(const string& folder, const vector<string>& entries) {
    test::TempDir out;
    vector<string> arguments{"czf", out / "a.tgz", "-C", folder};
    arguments.insert(arguments.end(), entries.begin(), entries.end());
    // tar gets 30 seconds, and a nonzero exit is a non-fatal failure that shows tar's error
    // output.
    test::Process tar("/bin/tar", arguments);
    EXPECT_EQ(tar.wait(30s), 0) << tar.standardError();
    return test::readFile(out / "a.tgz");
}

// A user in a home of its own who trusts the fake appliance; the EPC library is the
// build's own.
class EpcTaskFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        // Short polls and a 20 ms recurring minute let multi-cycle flows finish quickly.
        timing::set(timing::Wait::PromptPoll, 10ms);
        timing::set(timing::Wait::SessionStatusPoll, 10ms);
        timing::set(timing::Wait::EpcRecurringMinute, 20ms);
        // Resource lookups resolve under the build folder, and TearDown resets the prefix so later
        // tests start from the default.
        platform::resources::setPrefixForTesting(GANTREL_BUILD_DIR);
        test::keepApplianceSettings("127.0.0.1", true, appliance_.fingerprint());
        test::writeFile(files_ / "present", "here");
        // Both policies use the same path layout; only present exists, so the check finds hit_ and
        // not miss_.
        hit_ = "FILE,f1," + files_ / "present";
        miss_ = "FILE,f1," + files_ / "absent";
    }
    void TearDown() override { platform::resources::setPrefixForTesting(""); }

    // Action 50 is the default and 110 is used for the device tasks; the port goes as text, and
    // the extendid also shapes the session cookie.
    RequestDictionary request(int action = 50) const {
        return std::make_shared<Json>(Json{{"action", action},
                                           {"host", "127.0.0.1"},
                                           {"port", appliance_.portText()},
                                           {"extendid", "ext"}});
    }
    // The profiles reply with the settings and the two lists.
    static string profiles(const string& allow, const string& deny, const string& settings = "") {
        // Settings lines come first, then the allow and deny headers, with each line ended by CR
        // LF.
        return settings + "X-FK-sslvpnnac-allow: " + allow + "\r\nX-FK-sslvpnnac-deny: " + deny +
               "\r\n";
    }
    // One route a path, replaced when the path is served again.
    void serve(const string& method, const string& path, const Json& replies) {
        routes_[path] = {{"method", method}, {"path", path}, {"replies", replies}};
        Json table = Json::array();
        // std::map iterates by key, so the table is ordered by path, not by the order in which
        // routes were served.
        for (const auto& [_, entry] : routes_) table.push_back(entry);
        appliance_.setRoutes(table);
    }
    void serveProfiles(const vector<string>& bodies) {
        Json replies = Json::array();
        // The recurring test depends on these replies going to successive profile requests in the
        // order given.
        for (const string& body : bodies) replies.push_back({{"body", body}});
        serve("GET", "/cgi-bin/sslvpnclient?getepcprofiles=portal", replies);
    }
    void serveVersion(const string& body, int status = 200) {
        serve("GET", "/cgi-bin/sslvpnclient?epcversionquery=qvv",
              Json::array({Json{{"status", status}, {"body", body}}}));
    }
    // The package: "version" (and a link, when given) below one top folder or at the top.
    void servePackage(const string& versionFile, bool topFolder = true,
                      const std::optional<string>& link = std::nullopt) {
        test::TempDir tree;
        fs::create_directories(tree / "pkg");
        test::writeFile(tree / "pkg/version", versionFile);
        // The link is named evil inside pkg and points wherever the caller says.
        if (link) fs::create_symlink(*link, tree / "pkg/evil");
        // With a top folder, the archive holds pkg with version and the link; without one, it is
        // made inside pkg and holds only version at its top.
        const string archive =
            topFolder ? archiveOf(tree.path(), {"pkg"}) : archiveOf(tree / "pkg", {"version"});
        serve("GET", "/OPSWAT-OSX.tgz", Json::array({Json{{"bodyBase64", base64Encode(archive)}}}));
    }
    // Writes the installed version file directly, so a flow starts as already installed.
    void writeVersion(const string& text) {
        fs::create_directories(epcFolder());
        test::writeFile(epcFolder() + "/version", text);
    }
    vector<nlohmann::json> seen(const string& path) const {
        return appliance_.requests("path", path);
    }
    // The request runs on the harness's user side, and the status is read after it returns.
    uint64_t run(const std::shared_ptr<Task>& task, int64_t action = 50) {
        user_.run([&] { task->handleURLSchemeRequest(action); });
        return task->taskStatus();
    }
    string epcFolder() const { return user_.home() / ".halvorn/EPC"; }

    test::SavedWaits waits_;  // first made, last gone
    test::FakeAppliance appliance_;
    test::WorkerHarness user_;
    // HOME points at the harness user's home, so the EPC folder resolves under it.
    test::ScopedEnv home_{"HOME", user_.home().path()};
    test::TempDir files_;
    std::map<string, Json> routes_;
    string hit_;
    string miss_;
};

using EpcEvaluation = EpcTaskFixture;

TEST_F(EpcEvaluation, AllowAndDenyRulesGiveTheResultTexts) {
    struct Case {
        string allow, deny;
        string allowText, denyText;
        bool pass;
        vector<string> allowFailed, denyFailed;
    };
    // Reading the rows: in an allow list, every profile must be left with no unmet policy outside
    // a satisfied group. Each such unmet policy is written back as received, followed by ";", and
    // its decoded form enters the failed list. FILE policies whose second field holds a group
    // keyword, in any case, form groups in which one met member satisfies the group, while its
    // unmet members are still recorded as failed. In a deny list, the met policies are written
    // back and recorded, so d:[{H};{M}] gives d:[{H};].
    const vector<Case> cases = {
        // One hit satisfies a group; the miss is still recorded.
        {"{av:[FILE,OPSWATAV,{HP};FILE,OPSWATAV,{MP}]}",
         "{}",
         "{av:[]}",
         "{}",
         true,
         {"FILE,OPSWATAV,{MP}"},
         {}},
        {"{av:[FILE,OPSWATAV,{MP};FILE,OPSWATAV,{MP}2]}",
         "{}",
         "{av:[FILE,OPSWATAV,{MP};FILE,OPSWATAV,{MP}2;]}",
         "{}",
         false,
         {"FILE,OPSWATAV,{MP}", "FILE,OPSWATAV,{MP}2"},
         {}},
        // Satisfied groups do not excuse a policy of no group.
        {"{p:[FILE,OPSWATAV,{HP};FILE,USERDOMAIN,{HP};{M}]}",
         "{}",
         "{p:[{M};]}",
         "{}",
         false,
         {"{M}"},
         {}},
        // Antivirus first: this profile's antivirus group never hits.
        {"{p:[FILE,OPSWATAV OPSWATAS,{MP};FILE,OPSWATAS,{HP}]}",
         "{}",
         "{p:[FILE,OPSWATAV OPSWATAS,{MP};]}",
         "{}",
         false,
         {"FILE,OPSWATAV OPSWATAS,{MP}"},
         {}},
        // Any case of a keyword makes a group.
        {"{p:[FILE,opswatpfw,{MP};FILE,opswatpfw,{HP}]}",
         "{}",
         "{p:[]}",
         "{}",
         true,
         {"FILE,opswatpfw,{MP}"},
         {}},
        {"{d:[{H};{M}]|clean:[{M}]}",
         "{}",
         "{d:[{M};]|clean:[{M};]}",
         "{}",
         false,
         {"{M}", "{M}"},
         {}},
        {"{}", "{d:[{H};{M}]|clean:[{M}]}", "{}", "{d:[{H};]|clean:[]}", false, {}, {"{H}"}},
        {"{empty:[]|ok:[{H}]}", "{none:[]}", "{empty:[]|ok:[]}", "{none:[]}", true, {}, {}},
        {"{ok:[{H}]|bad:[{M};{H}]}", "{}", "{ok:[]|bad:[{M};]}", "{}", false, {"{M}"}, {}},
        // Names and policies go back as received, escapes included.
        {"{p\\:1:[{M}\\;x]}", "{}", "{p\\:1:[{M}\\;x;]}", "{}", false, {"{M};x"}, {}},
        {"{}", "{}", "{}", "{}", true, {}, {}},
    };
    for (const Case& c : cases) {
        // {HP} and {MP} become bare paths of the present and absent files, then fill turns {H} and
        // {M} into whole policies; expected texts and failed entries go through the same
        // expansion.
        const auto paths = [&](string text) {
            for (const auto& [mark, value] : {std::pair<string, string>{"{HP}", files_ / "present"},
                                              {"{MP}", files_ / "absent"}})
                for (size_t at = text.find(mark); at != string::npos; at = text.find(mark, at))
                    text.replace(at, mark.size(), value);
            return fill(text, hit_, miss_);
        };
        SCOPED_TRACE(c.allow + " / " + c.deny);
        auto task = std::make_shared<EpcTask>(request());
        task->epcAllowList().parseProfileString(paths(c.allow));
        task->epcDenyList().parseProfileString(paths(c.deny));
        string allowText, denyText;
        bool pass = true;
        // Loading, both checks and unloading run on the user's side. pass starts true and is
        // shared by the two checks, so a failure in either leaves it false.
        user_.run([&] {
            ASSERT_TRUE(task->loadEpcCheckFunction());
            allowText = task->checkProfileList(task->epcAllowList(), true, pass);
            denyText = task->checkProfileList(task->epcDenyList(), false, pass);
            task->unloadEpcCheckFuntion();
        });
        EXPECT_EQ(allowText, paths(c.allowText));
        EXPECT_EQ(denyText, paths(c.denyText));
        EXPECT_EQ(pass, c.pass);
        vector<string> allowFailed, denyFailed;
        for (const string& p : c.allowFailed) allowFailed.push_back(paths(p));
        for (const string& p : c.denyFailed) denyFailed.push_back(paths(p));
        EXPECT_EQ(task->epcAllowFailedList(), allowFailed);
        EXPECT_EQ(task->epcDenyFailedList(), denyFailed);
        // Once unloaded, neither the library handle nor the check function stays set.
        EXPECT_EQ(task->epcLibraryHandle(), nullptr);
        EXPECT_EQ(task->epcCheckFunction(), nullptr);
    }
}

TEST_F(EpcEvaluation, TheAppliancesAnswerDecidesAndOnlyNoAnswerLeavesItToTheLocalVerdict) {
    struct Case {
        Json reply;
        bool localPass;
        bool passes;
        std::optional<string> message;
    };
    // A reply without an error status decides the outcome. Header names match in any case, but
    // only the exact value pass passes, and a line without CR LF is not read. The error message
    // becomes epcmsg's value or nothing, replacing "kept". A 500 keeps the message and falls back
    // on the local verdict, whatever its body says.
    const vector<Case> cases = {
        {{{"body", "X-FK-epcret: pass\r\nX-FK-epcmsg: fine\r\n"}}, false, true, "fine"},
        {{{"body", "x-fk-EPCRET: pass\r\n"}}, false, true, std::nullopt},
        {{{"body", "X-FK-epcret: PASS\r\n"}}, true, false, std::nullopt},
        {{{"body", "X-FK-epcret: pass"}}, true, false, std::nullopt},  // no line end
        {{{"body", "X-FK-epcret: block\r\nX-FK-epcmsg: a;b\r\n"}}, true, false, "a;b"},
        {{{"status", 500}, {"body", "X-FK-epcret: pass\r\n"}}, true, true, "kept"},
        {{{"status", 500}}, false, false, "kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply.dump());
        serve("POST", "/cgi-bin/epcs", Json::array({c.reply}));
        auto task = std::make_shared<EpcTask>(request());
        // A message set beforehand shows whether the reply replaced it.
        task->setErrorMessage("kept");
        task->epcAllowList().parseProfileString("{p:[" + (c.localPass ? hit_ : miss_) + "]}");
        bool passes = false;
        user_.run([&] {
            // parseCommonParameters must succeed before epcCheck evaluates the lists and posts the
            // result.
            ASSERT_TRUE(task->parseCommonParameters());
            passes = task->epcCheck();
        });
        EXPECT_EQ(passes, c.passes);
        EXPECT_EQ(task->errorMessage(), c.message);
    }
}

TEST_F(EpcEvaluation, TheResultBodyIsSentByteForByte) {
    struct Case {
        string allow, deny, body;
    };
    // As the rows show, braces, backslash, space and bytes above 127 are percent-escaped in
    // upper-case hex, while ":", "[", "]", ";" and "+" stay as they are.
    const vector<Case> cases = {
        {"{}", "{}", "checkfailed=false&logoutneeded=false&epcallow=%7B%7D&epcdeny=%7B%7D"},
        {"{p\\:1 x:[]}", "{}",
         "checkfailed=false&logoutneeded=false&epcallow=%7Bp%5C:1%20x:[]%7D&epcdeny=%7B%7D"},
        // "Literal" in any case, even in the name of a profile that passed.
        {"{literal:[]}", "{}",
         "checkfailed=true&logoutneeded=false&epcallow=%7Bliteral:[]%7D&epcdeny=%7B%7D"},
        {"{}", "{d:[FILE,f1," + files_ / "a+\xc3\xa9 b" + "]}",
         "checkfailed=false&logoutneeded=false&epcallow=%7B%7D&epcdeny=%7Bd:[FILE,f1," +
             urlEncode(files_.path()) + "/a+%C3%A9%20b;]%7D"},
    };
    // Makes the last row's deny policy met, so that policy is written back.
    test::writeFile(files_ / "a+\xc3\xa9 b", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.allow);
        auto task = std::make_shared<EpcTask>(request());
        task->epcAllowList().parseProfileString(c.allow);
        task->epcDenyList().parseProfileString(c.deny);
        // The appliance's log spans all rows, so only the post after this count belongs to this
        // row.
        const size_t before = seen("/cgi-bin/epcs").size();
        user_.run([&] {
            ASSERT_TRUE(task->parseCommonParameters());
            task->epcCheck();
        });
        const auto posts = seen("/cgi-bin/epcs");
        ASSERT_EQ(posts.size(), before + 1);
        EXPECT_EQ(posts.back()["body"], c.body);
        const string head = posts.back()["head"];
        // The cookie carries the base64 of session- plus the extendid, followed by a portal entry
        // for the host.
        EXPECT_NE(head.find("\r\nCookie: swap=" + base64Encode("session-ext") +
                            "; XJPortal_127.0.0.1==false;\r\n"),
                  string::npos)
            << head;
    }
}

TEST_F(EpcEvaluation, AMissingLibraryMakesEveryPolicyMissWithoutStoppingTheCheck) {
    // Resource lookups point at a folder that does not exist, so the library cannot load; the
    // check still runs and posts, with every policy, hit_ included, counted as missed.
    platform::resources::setPrefixForTesting(files_ / "no-install");
    auto task = std::make_shared<EpcTask>(request());
    task->epcAllowList().parseProfileString("{p:[" + hit_ + "]}");
    test::LogCapture log;
    bool passes = true;
    user_.run([&] {
        ASSERT_TRUE(task->parseCommonParameters());
        passes = task->epcCheck();
    });
    log.restore();
    EXPECT_TRUE(log.contains("Cannot load the EPC library.")) << log.text();
    EXPECT_FALSE(passes);  // the appliance's answer: the policy is listed as not met
    const auto posts = seen("/cgi-bin/epcs");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(string(posts[0]["body"]).find("epcallow=%7Bp:["), string::npos);
    EXPECT_EQ(task->epcAllowFailedList(), vector<string>{hit_});
    // On its own, checkPolicyNew also reports 0 for a policy whose file exists while no library is
    // loaded.
    EXPECT_EQ(task->checkPolicyNew(hit_), 0);
}

using EpcFlow = EpcTaskFixture;

TEST_F(EpcFlow, InstallsWhenMissingUpgradesWhenNewerAndLogsWhyACheckFailed) {
    // There is no version file yet, so the first run downloads and unpacks this package; the query
    // then reports the same 2.0, so nothing is upgraded.
    servePackage("VERSION=2.0\n");
    serveProfiles({profiles("{p:[" + hit_ + "]}", "{}")});
    serveVersion("OPSWAT_VERSION: 2.0;\r\n");
    EXPECT_EQ(run(std::make_shared<EpcTask>(request())), TaskStatusSucceeded);
    // "2.0" follows "19.0.0.0" in plain character order: one top folder is dropped.
    EXPECT_EQ(test::readFile(epcFolder() + "/version"), "VERSION=2.0\n");
    // The downloaded archive is not left beside the EPC folder.
    EXPECT_FALSE(fs::exists(user_.home() / ".halvorn/OPSWAT-OSX.tgz"));
    EXPECT_EQ(seen("/OPSWAT-OSX.tgz").size(), 1u);

    // The same version: nothing to install. A newer one (by number): an upgrade.
    EXPECT_EQ(run(std::make_shared<EpcTask>(request())), TaskStatusSucceeded);
    EXPECT_EQ(seen("/OPSWAT-OSX.tgz").size(), 1u);
    // "10.0" does not follow "19.0.0.0" in character order: no top folder to drop.
    servePackage("VERSION=10.0\n", false);
    // The version query may name its value with this key as well.
    serveVersion("QV_LINUX_EPC_VER: 10.0;\r\n");
    EXPECT_EQ(run(std::make_shared<EpcTask>(request())), TaskStatusSucceeded);
    EXPECT_EQ(seen("/OPSWAT-OSX.tgz").size(), 2u);
    EXPECT_EQ(test::readFile(epcFolder() + "/version"), "VERSION=10.0\n");

    // Every request of the task names the task's user agent.
    for (const auto& r : appliance_.requests()) {
        const string head = r["head"];
        EXPECT_NE(head.find("\r\nUser-Agent: " + kAgent + "\r\n"), string::npos) << head;
    }

    // A failed check: the appliance's reasons, then what this computer lacks, one line a
    // policy, a ";" inside a policy (escaped in the list) included.
    serveProfiles({profiles("{p:[" + miss_ + ";FILE,f2," + files_ / "absent\\;one" + "]}", "{}",
                            "X-FK-log-detail-message: 1\r\n")});
    test::LogCapture log;
    // A failed check still ends the task as succeeded; the verdict shows only in the log.
    EXPECT_EQ(run(std::make_shared<EpcTask>(request())), TaskStatusSucceeded);
    log.restore();
    EXPECT_TRUE(
        log.contains("Epc failed, reasons:\n\tProfile check failed\n\tContact your "
                     "administrator\n"))
        << log.text();
    EXPECT_TRUE(log.contains("Policies this computer did not meet:\n\t-File not found: {" +
                             files_ / "absent" + "}\n\t-File not found: {" + files_ / "absent;one" +
                             "}\n"))
        << log.text();
}

TEST_F(EpcFlow, ARefusedPackageIsAFailedInstallAndTheCheckStillRuns) {
    // The package's link points far above the folder it would unpack into. The whole install is
    // refused, so neither version nor link is left, and the check falls back and still posts.
    servePackage("VERSION=3.0\n", true, "../../../../../../../../etc");
    serveVersion("OPSWAT_VERSION: 3.0;\r\n");
    serveProfiles({profiles("{}", "{}")});
    test::LogCapture log;
    auto task = std::make_shared<EpcTask>(request());
    EXPECT_EQ(run(task), TaskStatusSucceeded);
    log.restore();
    EXPECT_TRUE(
        log.contains("Downloading or Installing Epc package failed, will use the basic "
                     "library to check the EPC policies."))
        << log.text();
    EXPECT_TRUE(log.contains("EPC allow and deny list empty")) << log.text();
    EXPECT_FALSE(fs::exists(epcFolder() + "/version"));
    EXPECT_FALSE(fs::exists(epcFolder() + "/evil"));
    // Installed once, not again as an upgrade in the same run.
    EXPECT_EQ(seen("/OPSWAT-OSX.tgz").size(), 1u);
    EXPECT_EQ(seen("/cgi-bin/epcs").size(), 1u);
}

TEST_F(EpcFlow, AnInstallMakesTheMissingFoldersAboveTheEpcFolder) {
    // A home folder that does not exist yet.
    const string home = user_.home() / "new/user";
    // HOME names a folder two levels below the harness home that does not exist yet, so the
    // install must make it and its parents.
    test::ScopedEnv newHome{"HOME", home};
    servePackage("VERSION=2.0\n");
    serveVersion("OPSWAT_VERSION: 2.0;\r\n");
    serveProfiles({profiles("{}", "{}")});
    test::LogCapture log;
    EXPECT_EQ(run(std::make_shared<EpcTask>(request())), TaskStatusSucceeded);
    log.restore();
    EXPECT_FALSE(log.contains("Cannot create the EPC directory.")) << log.text();
    EXPECT_EQ(test::readFile(home + "/.halvorn/EPC/version"), "VERSION=2.0\n");
    struct stat info {};
    ASSERT_EQ(::stat((home + "/.halvorn/EPC").c_str(), &info), 0);
    // The EPC folder is made for its owner alone: 0700, with no group or other bits.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST_F(EpcFlow, TwoRequestsAtOnceInstallThePackageOnce) {
    servePackage("VERSION=2.0\n");
    // The download takes a while, so that the second request meets the first one's install.
    Json package = routes_["/OPSWAT-OSX.tgz"]["replies"];
    package[0]["delay"] = 1.5;
    serve("GET", "/OPSWAT-OSX.tgz", package);
    serveVersion("OPSWAT_VERSION: 2.0;\r\n");
    serveProfiles({profiles("{}", "{}")});
    auto first = std::make_shared<EpcTask>(request());
    auto second = std::make_shared<EpcTask>(request());
    test::LogCapture log;
    user_.run([&] {
        // The second task runs on another thread while the first runs here, both as the same user.
        std::thread other([&] { second->handleURLSchemeRequest(50); });
        first->handleURLSchemeRequest(50);
        other.join();
    });
    log.restore();
    EXPECT_EQ(first->taskStatus(), TaskStatusSucceeded);
    EXPECT_EQ(second->taskStatus(), TaskStatusSucceeded);
    // Both tasks find the package missing, yet only one downloads; the other logs that it was
    // installed meanwhile, and each still posts its check.
    EXPECT_EQ(log.count("Epc is not installed"), 2u) << log.text();
    EXPECT_EQ(seen("/OPSWAT-OSX.tgz").size(), 1u) << log.text();
    EXPECT_TRUE(log.contains("The EPC package was installed meanwhile by another request."));
    EXPECT_EQ(test::readFile(epcFolder() + "/version"), "VERSION=2.0\n");
    EXPECT_EQ(seen("/cgi-bin/epcs").size(), 2u);
}

TEST_F(EpcFlow, AVersionFileThatIsNoPlainFileMeansNotInstalledAtOnce) {
    fs::create_directories(epcFolder());
    // A FIFO stands at the version path, and a plain read would block on it until a writer comes;
    // the task must take anything but a plain file as no install, without waiting on it.
    const test::StuckFifoRelease fifo(epcFolder() + "/version", 10s);
    ASSERT_TRUE(fifo.made());
    servePackage("VERSION=2.0\n");
    serveVersion("OPSWAT_VERSION: 2.0;\r\n");
    serveProfiles({profiles("{}", "{}")});
    test::LogCapture log;
    EXPECT_EQ(run(std::make_shared<EpcTask>(request())), TaskStatusSucceeded);
    EXPECT_FALSE(fifo.releasedAReader()) << "the task waited on the FIFO";
    log.restore();
    EXPECT_TRUE(log.contains("Epc is not installed")) << log.text();
    // The package took the FIFO's place with the rest of the folder.
    EXPECT_EQ(test::readFile(epcFolder() + "/version"), "VERSION=2.0\n");
}

TEST_F(EpcFlow, NoVersionOrNoProfilesEndsTheTaskBeforeTheCheck) {
    struct Case {
        string version;
        int versionStatus;
        Json profilesReply;
        string logged;
    };
    // A failed version query, or a value without its closing ";", ends the task before the
    // profiles are fetched. An empty value before ";" still counts, so the profiles are asked for;
    // a reply without the allow and deny headers, or a 403, ends the task there.
    const vector<Case> cases = {
        {"OPSWAT_VERSION: 1.0;", 404, {{"body", "X-FK-a: b\r\n"}}, "No Need do EPC check"},
        {"OPSWAT_VERSION: 1.0", 200, {{"body", "X-FK-a: b\r\n"}}, "No Need do EPC check"},
        {"OPSWAT_VERSION: ;", 200, {{"body", "nothing here"}}, "Cannot get the Epc Profiles"},
        {"QV_LINUX_EPC_VER: 1;", 200, {{"status", 403}}, "Cannot get the Epc Profiles"},
    };
    // Written once before the rows; the checks after the loop show that no row downloads a package
    // or posts a result.
    writeVersion("1.0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        serveVersion(c.version, c.versionStatus);
        serve("GET", "/cgi-bin/sslvpnclient?getepcprofiles=portal", Json::array({c.profilesReply}));
        test::LogCapture log;
        EXPECT_EQ(run(std::make_shared<EpcTask>(request())), TaskStatusSucceeded);
        log.restore();
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
    }
    EXPECT_TRUE(seen("/cgi-bin/epcs").empty());
    EXPECT_TRUE(seen("/OPSWAT-OSX.tgz").empty());
}

TEST_F(EpcFlow, RecurringChecksRepeatUntilOneFailsAndKeepOnlyTheLastFailures) {
    writeVersion("VERSION=4.3.1\n");
    // The first reply turns recurring mode on with a period of one minute, which is 20 ms here.
    const string settings = "X-FK-recurring-mode: yes\r\nX-FK-recurring-period: 1\r\n";
    // hit_ is met outright and the antivirus group is met through the present file, so only the
    // absent file is recorded as failed.
    const string passing = "{p:[" + hit_ + ";FILE,OPSWATAV," + files_ / "absent" +
                           ";FILE,OPSWATAV," + files_ / "present" + "]}";
    // Five cycles: cycle 3 has empty lists and posts nothing, and cycle 5 misses and ends the
    // loop, giving five fetches and four posts.
    serveProfiles({profiles(passing, "{}", settings),
                   // Settings fixed by the first reply: these are not read.
                   profiles(passing, "{}", "X-FK-recurring-mode: 0\r\n"),
                   profiles("{}", "{}"),  // no check in this cycle
                   profiles(passing, "{}"), profiles("{p:[" + miss_ + "]}", "{}")});
    auto task = std::make_shared<EpcTask>(request());
    test::LogCapture log;
    EXPECT_EQ(run(task), TaskStatusSucceeded);
    log.restore();
    EXPECT_EQ(seen("/cgi-bin/sslvpnclient?getepcprofiles=portal").size(), 5u);
    EXPECT_EQ(seen("/cgi-bin/epcs").size(), 4u);
    EXPECT_TRUE(log.contains("EPC allow and deny list empty, continue (recurring mode)"));
    EXPECT_TRUE(log.contains("Epc failed (recurring mode), reasons:\n\tProfile check failed"))
        << log.text();
    // Only the last cycle's miss remains; the earlier cycles' absent antivirus file is gone from
    // the list.
    EXPECT_EQ(task->epcAllowFailedList(), vector<string>{miss_});
    EXPECT_EQ(task->recurringPeriod(), 1);
}

TEST_F(EpcFlow, TheRecurringPauseIsNeverNoneAndNeverOverflows) {
    // With a 60 s minute, the pause is the period in minutes, so 5 gives 300 s. Zero and negative
    // periods give one minute, and huge ones, INT64_MAX included, stop at 24 h without
    // overflowing.
    timing::set(timing::Wait::EpcRecurringMinute, 60000ms);
    EXPECT_EQ(EpcTask::recurringPause(5), 300s);
    EXPECT_EQ(EpcTask::recurringPause(0), 60s);
    EXPECT_EQ(EpcTask::recurringPause(-3), 60s);
    EXPECT_EQ(EpcTask::recurringPause(INT64_MAX), 24h);
    EXPECT_EQ(EpcTask::recurringPause(71582789), 24h);
}

TEST(EpcVersions, NewerByNumberWhileThePackageLayoutFollowsCharacterOrder) {
    // isVersionGreater compares by number, so 10.0 beats 9.1. Yet 4.3.1 is not newer than 4.3.1
    // with a trailing newline, nor is 4.3 newer than 4.3.0; any version beats the empty string,
    // and a letter after the last number still counts.
    EXPECT_TRUE(EpcTask::isVersionGreater("10.0", "9.1"));
    EXPECT_FALSE(EpcTask::isVersionGreater("9.1", "10.0"));
    EXPECT_FALSE(EpcTask::isVersionGreater("4.3.1", "4.3.1\n"));
    EXPECT_FALSE(EpcTask::isVersionGreater("4.3", "4.3.0"));
    EXPECT_TRUE(EpcTask::isVersionGreater("1", ""));
    EXPECT_FALSE(EpcTask::isVersionGreater("", ""));
    EXPECT_TRUE(EpcTask::isVersionGreater("4.3.1b", "4.3.1a"));
    EXPECT_FALSE(EpcTask::isTextGreater("19.0.0.0", "19.0.0.0"));
    EXPECT_TRUE(EpcTask::isTextGreater("19.0.0.1", "19.0.0.0"));
    EXPECT_TRUE(EpcTask::isTextGreater("2.0", "19.0.0.0"));
    EXPECT_FALSE(EpcTask::isTextGreater("100.0", "19.0.0.0"));
}

using DeviceEpc = EpcTaskFixture;

TEST_F(DeviceEpc, TheSessionStatusDecidesWhetherTheCheckRuns) {
    struct Case {
        vector<Json> replies;
        size_t queries;
        bool checked;
    };
    const auto status = [](const Json& epcStatus, const Json& state = "ok") {
        Json body = {{"status", state}};
        if (!epcStatus.is_null()) body["epcStatus"] = epcStatus;
        return Json{{"body", body.dump()}};
    };
    // Only an epcStatus of 0 brings another query, and 2, as a number or as text, starts the
    // check. A missing, null, boolean or other value, a failed query, a body that is not an
    // object, or a status of notfound or empty ends the wait with no check. NotFound still checks,
    // so the status comparison is case-sensitive.
    const vector<Case> cases = {
        {{status(0), status(0), status(2)}, 3, true},
        {{status("2")}, 1, true},
        {{status(2, "NotFound")}, 1, true},
        {{status(2, "notfound")}, 1, false},
        {{status(nullptr)}, 1, false},
        {{status(1)}, 1, false},
        {{status(0), status(true)}, 2, false},
        {{status(0), {{"status", 500}}}, 2, false},
        {{{{"body", "[1]"}}}, 1, false},
        {{status(2, "")}, 1, false},
    };
    // Already installed, so a checked row goes straight to the version query, the profiles and the
    // post.
    writeVersion("4.3.1");
    for (const Case& c : cases) {
        SCOPED_TRACE(Json(c.replies).dump());
        serve("POST", "/cgi-bin/sessionStatus", c.replies);
        const size_t before = appliance_.requests().size();
        auto task = std::make_shared<DeviceEpcTask>(request(110));
        test::LogCapture log;
        EXPECT_EQ(run(task, 110), TaskStatusSucceeded);
        log.restore();
        vector<string> paths;
        const auto all = appliance_.requests();
        for (size_t i = before; i < all.size(); ++i) paths.push_back(all[i]["path"]);
        // Each run first asks the extendauthentication and registerDevice paths, then queries the
        // session status the row's number of times.
        vector<string> expected = {"/cgi-bin/extendauthentication", "/cgi-bin/registerDevice"};
        expected.insert(expected.end(), c.queries, "/cgi-bin/sessionStatus");
        if (c.checked) {
            // The same session: no second lookup.
            expected.insert(expected.end(),
                            {"/cgi-bin/sslvpnclient?epcversionquery=qvv",
                             "/cgi-bin/sslvpnclient?getepcprofiles=portal", "/cgi-bin/epcs"});
        }
        EXPECT_EQ(paths, expected);
        EXPECT_TRUE(log.contains("Check epc status ...")) << log.text();
        EXPECT_EQ(log.contains("EPC status is EPC_CHECKING, handle the epc request."), c.checked);
        EXPECT_EQ(task->epcTask() != nullptr, c.checked);
        // The session-status query names the agent, not the EPC task.
        const string head = all[before + 2]["head"];
        EXPECT_NE(head.find("\r\nUser-Agent: Orvane Gantrel\r\n"), string::npos) << head;
        if (c.checked) {
            const string epcHead = all.back()["head"];
            EXPECT_NE(epcHead.find("\r\nUser-Agent: " + kAgent + "\r\n"), string::npos);
        }
    }
}

TEST_F(DeviceEpc, TheWaitEndsWhenTheApplianceNeverDecides) {
    // Far beyond the time one query takes, under a sanitizer on a busy machine too: the
    // appliance is asked before the wait ends.
    timing::set(timing::Wait::DeviceEpcWaitLimit, 4s);
    timing::set(timing::Wait::SessionStatusPoll, 200ms);
    // The only reply says 0, never 2, so no query can start the check before the 4 s limit.
    appliance_.route("POST", "/cgi-bin/sessionStatus",
                     {{"body", R"({"status":"ok","epcStatus":0})"}});
    auto task = std::make_shared<DeviceEpcTask>(request(110));
    test::LogCapture log;
    EXPECT_EQ(run(task, 110), TaskStatusSucceeded);
    log.restore();
    EXPECT_TRUE(log.contains("The appliance did not ask for the EPC check in time")) << log.text();
    EXPECT_GE(seen("/cgi-bin/sessionStatus").size(), 1u);
    EXPECT_TRUE(seen("/cgi-bin/sslvpnclient?epcversionquery=qvv").empty());
}

// A query the appliance holds open (silent, or trickling) ends with the wait's bound, not
// with the connection's much longer wait.
TEST_F(DeviceEpc, TheWaitsBoundHoldsForAQueryInFlight) {
    timing::set(timing::Wait::DeviceEpcWaitLimit, 800ms);
    // One reply never sends a byte; the other sends headers and then trickles spaces with close
    // framing, so its body never ends before the limit.
    const Json replies[] = {
        {{"stallAfter", 0}},
        {{"headers", {{"Content-Type", "application/json"}}},
         {"framing", "close"},
         {"generate", {{"rate", 200}, {"fill", " "}}}},
    };
    for (const Json& reply : replies) {
        SCOPED_TRACE(reply.dump());
        serve("POST", "/cgi-bin/sessionStatus", Json::array({reply}));
        auto task = std::make_shared<DeviceEpcTask>(request(110));
        test::LogCapture log;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run(task, 110), TaskStatusSucceeded);
        // The connection's own wait is two minutes.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
        log.restore();
        EXPECT_TRUE(log.contains("The appliance did not ask for the EPC check in time"))
            << log.text();
        // The check never starts, so no EPC task is made.
        EXPECT_EQ(task->epcTask(), nullptr);
    }
}

// A device EPC task whose registration gave it an appliance port and a proxy of the test's
// choosing, so that its queries go there.
class RegisteredDeviceEpcTask : public DeviceEpcTask {
  public:
    // Keeps the port and proxy for the registration task.
    RegisteredDeviceEpcTask(RequestDictionary request, string port,
                            std::shared_ptr<ProxyInfo> proxy)
        : DeviceEpcTask(std::move(request)), port_(std::move(port)), proxy_(std::move(proxy)) {}

  protected:
    // Instead of registering with the appliance, returns a task already marked succeeded that
    // carries the loopback server, the chosen port and proxy, and a fixed session ID, so the
    // device task's later queries go where the test points them.
    std::shared_ptr<Task> makeRegistrationTask() override {
        auto registered = std::make_shared<Task>(urlSchemeRequestDictionary());
        registered->setServer("127.0.0.1");
        registered->setPort(port_);
        registered->setProxyInfo(proxy_);
        registered->setSessionIDBase64("c2Vzc2lvbg==");
        registered->setTaskStatus(TaskStatusSucceeded);
        return registered;
    }

  private:
    string port_;
    std::shared_ptr<ProxyInfo> proxy_;
};

// Each step of a query gets what is left of the wait when it starts, not the wait's rest
// as it was when the query began: a connect that stalls and then a handshake that never
// comes end together by the wait's end.
TEST_F(DeviceEpc, TheWaitsBoundHoldsForEachStepOfAQuery) {
    const auto bound = 4s;
    timing::set(timing::Wait::DeviceEpcWaitLimit, bound);
    // A listener whose queue is full drops the connection request until the queue is
    // emptied (at 1.5 s); the system's next try (3 s after the first) then gets through to
    // a peer that never speaks TLS.
    test::LoopbackListener full(0);
    // This client takes the listener's only queue place, so the task's connection request is the
    // one dropped.
    test::LoopbackClient filler(full.port());
    // A proxy that answers CONNECT after 2.5 s and then says nothing.
    test::LoopbackListener proxy;
    std::atomic<bool> stop = false;
    // One thread plays both peers. At 1.5 s it accepts the filler to free the queue; it also reads
    // the proxy client's request byte by byte and answers CONNECT once 2.5 s have passed and the
    // header's blank line has arrived.
    std::thread peers([&] {
        const auto start = std::chrono::steady_clock::now();
        std::vector<int> taken;
        std::string head;
        int tunnel = -1;
        bool freed = false;
        bool answered = false;
        while (!stop) {
            const auto now = std::chrono::steady_clock::now() - start;
            if (!freed && now >= 1500ms) {
                taken.push_back(full.accept());
                freed = true;
            }
            // poll ignores a negative descriptor, so while there is no tunnel only the proxy
            // listener is watched.
            pollfd entries[2] = {{proxy.fd(), POLLIN, 0}, {tunnel, POLLIN, 0}};
            if (::poll(entries, 2, 20) > 0) {
                // Accepted descriptors stay open until the runs end, so the connections stay up
                // but silent.
                if (entries[0].revents) taken.push_back(tunnel = proxy.accept());
                char byte = 0;
                if (entries[1].revents && ::recv(tunnel, &byte, 1, 0) == 1) head += byte;
            }
            if (!answered && now >= 2500ms && head.find("\r\n\r\n") != string::npos) {
                const string reply = "HTTP/1.1 200 Connection established\r\n\r\n";
                (void)::send(tunnel, reply.data(), reply.size(), MSG_NOSIGNAL);
                answered = true;
                tunnel = -1;  // the handshake that follows is never read
            }
        }
        for (const int fd : taken) ::close(fd);
    });
    struct Case {
        const char* what;
        string port;
        std::shared_ptr<ProxyInfo> proxy;
    };
    // The proxy row names port 443, but the proxy answers CONNECT itself and never reaches that
    // port.
    const Case cases[] = {
        {"direct", full.portText(), nullptr},
        {"through a proxy", "443", test::proxyRecord("127.0.0.1", proxy.portText())},
    };
    test::LogCapture log;
    // Both run at once: the peers' times count from the same start.
    user_.run([&] {
        std::vector<std::thread> runs;
        for (const Case& c : cases) {
            // Each thread copies its row; SCOPED_TRACE applies only in the thread that declares
            // it.
            runs.emplace_back([&, c] {
                SCOPED_TRACE(c.what);
                auto task =
                    std::make_shared<RegisteredDeviceEpcTask>(request(110), c.port, c.proxy);
                const auto start = std::chrono::steady_clock::now();
                task->handleURLSchemeRequest(110);
                EXPECT_EQ(task->taskStatus(), TaskStatusSucceeded);
                // Steps given the wait's rest as of the query's start would end after
                // 6.5 s or more.
                EXPECT_LT(std::chrono::steady_clock::now() - start, bound + 2s);
                EXPECT_EQ(task->epcTask(), nullptr);
            });
        }
        for (auto& run : runs) run.join();
    });
    // The peers stop only after both runs end, so no connection closes under a waiting task.
    stop = true;
    peers.join();
    log.restore();
    // The stall and the silence were both reached: the connect went through, and the
    // handshake was what the wait's end cut.
    EXPECT_EQ(log.count("Tls||startTLS func wait timeout"), 2u) << log.text();
    EXPECT_EQ(log.count("The appliance did not ask for the EPC check in time"), 2u) << log.text();
}

TEST_F(DeviceEpc, WithoutAHostNothingIsAsked) {
    // A request with no host fails at once, before even the authentication extension is sent.
    auto task = std::make_shared<DeviceEpcTask>(std::make_shared<Json>(Json{{"action", 110}}));
    EXPECT_EQ(run(task, 110), TaskStatusFailed);
    EXPECT_TRUE(appliance_.requests().empty());
}

}  // namespace
}  // namespace gantrel

namespace gantrel {
namespace {

// The helpers no request flow calls still do what they say, and end.
TEST(EpcTaskTools, CommandLineCheckerAndFolderClearing) {
    test::TempDir folder;
    // The script exits 3 only when its first two arguments are -t and -l, and 9 otherwise, so a
    // result of 3 shows that checkPolicy passes -t -l first.
    test::writeFile(folder / "checker", "#!/bin/sh\n[ \"$1 $2\" = \"-t -l\" ] && exit 3\nexit 9\n");
    ::chmod((folder / "checker").c_str(), 0700);
    EpcTask task;
    // With no agent path, and later with a missing one, checkPolicy returns -1.
    EXPECT_EQ(task.checkPolicy("FILE,f1,/x"), -1);
    task.setEpcAgentPath(folder / "checker");
    EXPECT_EQ(task.checkPolicy("FILE,f1,/x"), 3);
    task.setEpcAgentPath(folder / "missing");
    EXPECT_EQ(task.checkPolicy("FILE,f1,/x"), -1);

    fs::create_directories(folder / "clear/sub/deeper");
    test::writeFile(folder / "clear/sub/deeper/file", "x");
    test::writeFile(folder / "clear/top", "x");
    fs::create_symlink(folder / "checker", folder / "clear/link");
    // The trailing "/" is accepted. Files, nested folders and the link are removed while the
    // folder itself stays, as is_empty requires it to exist.
    task.removeDirectoryContent(folder / "clear/");
    EXPECT_TRUE(fs::is_empty(folder / "clear"));
    EXPECT_TRUE(fs::exists(folder / "checker"));  // a link's target stays
}

}  // namespace
}  // namespace gantrel
