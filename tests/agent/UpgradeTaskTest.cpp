#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "agent/ApplianceTrust.h"
#include "agent/UpgradeTask.h"
#include "platform/Folders.h"
#include "platform/Resources.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/HeldRoute.h"
#include "tests/support/LogCapture.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
using std::string;

const string kQuestion =
    "Orvane Gantrel has new version, [YES] to upgrade and stop all task, [NO] to not upgrade "
    "now.";
const string kPackage = "package bytes\x1f\x8b\n";
const string kHelper = "#!/bin/sh\n# the upgrade helper\n";

string newerVersion() {
    return std::to_string(*UpgradeTask::versionWeight(UpgradeTask::appVersion()) / 65536 + 1) +
           ".0.0";
}

// Names in a folder, sorted; empty when it is not there.
std::vector<string> namesIn(const string& folder) {
    std::vector<string> names;
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error))
        names.push_back(entry->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A workspace that cannot start anything.
class BrokenWorkspace : public platform::HeadlessWorkspace {
  public:
    bool launchApplication(const string&, const std::vector<string>&,
                           const platform::Environment&) override {
        return false;
    }
};

// The version check of a user who has used the appliance before, with an install tree
// of the test's own holding the helper, and /tmp's fallback folder moved into the test.
class Upgrade : public ::testing::Test {
  protected:
    void SetUp() override {
        test::writeFile(helperResource(), kHelper);
        platform::resources::setPrefixForTesting(install_.path());
        UpgradeTask::setFallbackWorkingFolderForTesting(fallbackFolder());
        servePackage({{"bodyBase64", base64Encode(kPackage)}});
        trustAppliance(true);
        test::writeFile(platform::folders::configHome() + "/orvane-gantrel/proxy.json",
                        R"({"type": "direct"})");
    }
    void TearDown() override {
        platform::resources::setPrefixForTesting("");
        UpgradeTask::setFallbackWorkingFolderForTesting("");
        UpgradeTask::forgetStartedHelperForTesting();
    }

    void servePackage(const nlohmann::json& reply) {
        appliance_.setRoutes(
            {{{"method", "GET"}, {"path", "/OrvaneGantrel.tgz"}, {"reply", reply}}});
    }
    // The package from the held route, answered only once released.
    void holdPackage() {
        appliance_.setRoutes(nlohmann::json::array());
        heldPackage_.hold();
    }
    void trustAppliance(bool confirmed) {
        test::keepApplianceSettings("127.0.0.1", confirmed, appliance_.fingerprint());
    }
    Json request() const {
        return {{"action", 40},
                {"host", "127.0.0.1"},
                {"port", appliance_.portText()},
                {"helperversion", newerVersion()},
                {"extendid", "secret"}};
    }
    // One version check on a request worker, the user answering the upgrade question; by
    // default as the first check of a fresh agent.
    uint64_t check(const nlohmann::json& answer, bool sameAgent = false) {
        if (!sameAgent) UpgradeTask::forgetStartedHelperForTesting();
        nlohmann::json answers = {{"alerts", nlohmann::json::object()}};
        if (!answer.is_null()) answers["alerts"]["Alert"] = answer;
        user_->setAnswers(answers);
        UpgradeTask task(std::make_shared<Json>(request()));
        user_->run([&] { task.handleURLSchemeRequest(1000); });
        return task.taskStatus();
    }

    string helperResource() const { return install_ / "libexec/orvane-gantrel/UpgradeHelper"; }
    string workingFolder() const { return user_->home() / "data/orvane-gantrel"; }
    string fallbackFolder() const { return tmp_ / "OrvaneGantrel"; }
    std::vector<nlohmann::json> journal(const string& kind) const { return user_->journal(kind); }
    // Requests for the package that reached the appliance.
    size_t packageRequests() const {
        size_t count = 0;
        for (const auto& seen : appliance_.requests())
            count += seen["path"] == "/OrvaneGantrel.tgz";
        return count;
    }
    // Makes the Application Support folder impossible, as on a home that cannot be written.
    std::unique_ptr<test::ScopedEnv> withoutApplicationSupport() {
        test::writeFile(tmp_ / "file", "");
        return std::make_unique<test::ScopedEnv>("XDG_DATA_HOME", tmp_ / "file/data");
    }

    test::TempDir install_;
    test::TempDir tmp_;
    test::HeldRoute heldPackage_{"GET", "/OrvaneGantrel.tgz"};
    test::FakeAppliance appliance_{{.modules = {heldPackage_.module()}}};
    std::unique_ptr<test::WorkerHarness> user_ = std::make_unique<test::WorkerHarness>();
};

TEST_F(Upgrade, YesDownloadsThePackageAndStartsTheHelperCopy) {
    // What an earlier upgrade left: a link where the helper goes must not be followed.
    test::writeFile(tmp_ / "victim", "keep");
    fs::create_directories(workingFolder());
    fs::create_symlink(tmp_ / "victim", workingFolder() + "/UpgradeHelper");
    test::writeFile(workingFolder() + "/OrvaneGantrel.tgz", "old package");
    test::LogCapture log;

    ASSERT_EQ(check("YES"), TaskStatusUpgrading) << appliance_.output();

    const auto alerts = journal("alert");
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]["messageText"], "Alert");
    EXPECT_EQ(alerts[0]["informativeText"], kQuestion);
    EXPECT_EQ(alerts[0]["buttons"], nlohmann::json({"YES", "NO"}));

    const string helper = workingFolder() + "/UpgradeHelper";
    const string package = workingFolder() + "/OrvaneGantrel.tgz";
    const auto launches = journal("launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["path"], helper);
    EXPECT_EQ(launches[0]["arguments"],
              nlohmann::json({"UpgradeRequest", base64Encode(*jsonString(request()))}));
    EXPECT_EQ(launches[0]["environment"], nlohmann::json({{"PACKAGE_PATH", package}}));

    // Whole files, nothing else, and the helper runnable by this user only.
    EXPECT_EQ(namesIn(workingFolder()),
              (std::vector<string>{"OrvaneGantrel.tgz", "UpgradeHelper"}));
    struct stat info {};
    ASSERT_EQ(::lstat(helper.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(test::readFile(helper), kHelper);
    EXPECT_EQ(test::readFile(tmp_ / "victim"), "keep");
    EXPECT_EQ(test::readFile(package), kPackage);

    // The log line is the helper's path, percent-encoded, and nothing else.
    EXPECT_TRUE(log.contains("OrvaneGantrel\t" + urlEncode(helper) + "\n")) << log.text();
    EXPECT_FALSE(log.contains("secret"));
    // The download carries the portal cookie alone: no session was looked up.
    const auto seen = appliance_.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], "/OrvaneGantrel.tgz");
    const string head = seen[0]["head"];
    EXPECT_NE(head.find("\r\nCookie: XJPortal_127.0.0.1==false;\r\n"), string::npos) << head;
    EXPECT_EQ(head.find("swap"), string::npos) << head;
}

TEST_F(Upgrade, AnAgentThatStartedAHelperStartsNoSecond) {
    // A preparation that fails leaves the way open for the next request.
    servePackage({{"status", 404}});
    ASSERT_EQ(check("YES"), TaskStatusUpgradeFailed);
    servePackage({{"bodyBase64", base64Encode(kPackage)}});
    ASSERT_EQ(check("YES", true), TaskStatusUpgrading) << appliance_.output();
    const string package = workingFolder() + "/OrvaneGantrel.tgz";
    test::writeFile(package, "the first helper's package");
    test::LogCapture log;
    // A second request before the agent has quit: the two helpers would install into one
    // tree at once, and the second download replace the first's package. It asks nothing.
    EXPECT_EQ(check("YES", true), TaskStatusFailed);
    EXPECT_TRUE(
        log.contains("The request (action 40) is not run because the agent is being "
                     "upgraded"))
        << log.text();
    EXPECT_TRUE(journal("alert").empty());
    EXPECT_TRUE(journal("launch").empty());
    EXPECT_EQ(packageRequests(), 2u);
    EXPECT_EQ(test::readFile(package), "the first helper's package");
}

// Request A is answered YES and prepares the upgrade while the appliance holds its package;
// request B comes meanwhile and waits for the outcome. A preparation that fails leaves B as
// if it had come alone (asked, and on NO its action runs); a helper that starts ends B with
// a log line, with no second question, download or helper.
TEST_F(Upgrade, ARequestDuringAPreparationWaitsForItsOutcome) {
    struct Case {
        const char* what;
        nlohmann::json package;  // the appliance's reply to A's download
        uint64_t first;
        uint64_t second;
        nlohmann::json answers;  // the answers the journal records, in order
        size_t launches;
        const char* why;  // in the log
    };
    const Case cases[] = {
        {"the download fails",
         {{"status", 404}},
         TaskStatusUpgradeFailed,
         TaskStatusProceed,
         {"YES", "NO"},
         0,
         "The download of /OrvaneGantrel.tgz failed: the appliance answered 404"},
        {"the helper starts",
         {{"bodyBase64", base64Encode(kPackage)}},
         TaskStatusUpgrading,
         TaskStatusFailed,
         {"YES"},
         1,
         "The request (action 40) is not run because the agent is being upgraded"},
    };
    for (const Case& c : cases) {
        UpgradeTask::forgetStartedHelperForTesting();
        holdPackage();
        user_->setAnswers({{"alerts", {{"Alert", {"YES", "NO"}}}}});
        const size_t before = packageRequests();
        test::LogCapture log;
        UpgradeTask first(std::make_shared<Json>(request()));
        UpgradeTask second(std::make_shared<Json>(request()));
        bool waited = false;
        user_->run([&] {
            std::thread a([&] { first.handleURLSchemeRequest(1000); });
            // A's download has reached the appliance: A prepares.
            appliance_.waitForRequests(before + 1, std::chrono::seconds(20));
            std::thread b([&] { second.handleURLSchemeRequest(1000); });
            waited = test::eventually([&] { return log.contains("waits for its outcome"); },
                                      std::chrono::seconds(20));
            heldPackage_.release(c.package);
            a.join();
            b.join();
        });
        EXPECT_TRUE(waited) << c.what << "\n" << log.text();
        EXPECT_EQ(first.taskStatus(), c.first) << c.what << "\n" << appliance_.output();
        EXPECT_EQ(second.taskStatus(), c.second) << c.what << "\n" << log.text();
        nlohmann::json answers = nlohmann::json::array();
        for (const auto& alert : journal("alert")) answers.push_back(alert["answer"]);
        EXPECT_EQ(answers, c.answers) << c.what;
        EXPECT_EQ(journal("launch").size(), c.launches) << c.what;
        EXPECT_EQ(packageRequests() - before, 1u) << c.what;
        EXPECT_TRUE(log.contains(c.why)) << c.what << "\n" << log.text();
    }
}

TEST_F(Upgrade, OnlyYesUpgrades) {
    struct Case {
        const char* what;
        nlohmann::json answer;
        nlohmann::json shown;  // the answer the journal records
    };
    const Case cases[] = {
        {"NO", "NO", "NO"},
        {"the second button", 1, "NO"},
        {"closed without a button", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check(c.answer), TaskStatusProceed) << c.what;
        const auto alerts = journal("alert");
        ASSERT_EQ(alerts.size(), 1u) << c.what;
        EXPECT_EQ(alerts[0]["answer"], c.shown) << c.what;
        EXPECT_TRUE(journal("launch").empty()) << c.what;
        EXPECT_TRUE(namesIn(workingFolder()).empty()) << c.what;
    }
    EXPECT_TRUE(appliance_.requests().empty());
}

TEST_F(Upgrade, FailuresAfterYesGiveUpgradeFailed) {
    struct Case {
        const char* what;
        std::function<void()> breakIt;
        std::vector<string> left;  // what the working folder holds afterwards
        size_t packageRequests;
        const char* why;  // in the log
    };
    const Case cases[] = {
        {"no helper in the install",
         [&] { fs::remove(helperResource()); },
         {},
         0,
         "UpgradeHelper is missing"},
        {"package not served",
         [&] {
             servePackage({{"status", 404}});
             test::writeFile(workingFolder() + "/OrvaneGantrel.tgz", "old package");
         },
         {"UpgradeHelper"},
         1,
         "The download of /OrvaneGantrel.tgz failed: the appliance answered 404"},
        {"package not HTTP",
         [&] {
             servePackage({{"raw", "garbage\r\n\r\n"}});
         },
         {"UpgradeHelper"},
         1,
         "The download of /OrvaneGantrel.tgz failed: the reply is not HTTP"},
        {"package cut short",
         [&] {
             servePackage({{"bodyBase64", base64Encode(kPackage)}, {"closeAfter", -3}});
         },
         {"UpgradeHelper"},
         1,
         "ended before its whole body arrived"},
        {"appliance not confirmed",
         [&] { trustAppliance(false); },
         {"UpgradeHelper"},
         0,
         "is not confirmed by the user"},
    };
    for (const Case& c : cases) {
        c.breakIt();
        const size_t before = packageRequests();
        test::LogCapture log;
        EXPECT_EQ(check("YES"), TaskStatusUpgradeFailed) << c.what;
        EXPECT_TRUE(log.contains(c.why)) << c.what << "\n" << log.text();
        EXPECT_TRUE(journal("launch").empty()) << c.what;
        EXPECT_EQ(namesIn(workingFolder()), c.left) << c.what;
        EXPECT_EQ(packageRequests() - before, c.packageRequests) << c.what;
        // Back to a working setup for the next case.
        fs::remove_all(workingFolder());
        test::writeFile(helperResource(), kHelper);
        servePackage({{"bodyBase64", base64Encode(kPackage)}});
        trustAppliance(true);
    }
    // Neither Application Support nor the fallback folder can be made.
    const auto noSupport = withoutApplicationSupport();
    UpgradeTask::setFallbackWorkingFolderForTesting(tmp_ / "file/OrvaneGantrel");
    EXPECT_EQ(check("YES"), TaskStatusUpgradeFailed);
    EXPECT_EQ(packageRequests(), 3u);
}

TEST_F(Upgrade, FallbackFolderInTmpIsUsedOnlyWhenPrivate) {
    const auto noSupport = withoutApplicationSupport();
    const string folder = fallbackFolder();
    struct Case {
        const char* what;
        std::function<void()> make;
        uint64_t status;
    };
    std::vector<Case> cases = {
        {"made when missing", [] {}, TaskStatusUpgrading},
        {"a private folder of ours",
         [&] {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0700);
         },
         TaskStatusUpgrading},
        {"a link to a private folder",
         [&] {
             fs::create_directory(tmp_ / "elsewhere");
             fs::create_directory_symlink(tmp_ / "elsewhere", folder);
         },
         TaskStatusUpgradeFailed},
        {"a folder others may write into",
         [&] {
             fs::create_directory(folder);
             ::chmod(folder.c_str(), 0777);
         },
         TaskStatusUpgradeFailed},
        {"a file", [&] { test::writeFile(folder, ""); }, TaskStatusUpgradeFailed},
    };
    // Only the superuser can hand a folder to another user.
    if (::geteuid() == 0)
        cases.push_back({"another user's folder",
                         [&] {
                             fs::create_directory(folder);
                             ::chmod(folder.c_str(), 0700);
                             ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                         },
                         TaskStatusUpgradeFailed});
    for (const Case& c : cases) {
        c.make();
        test::LogCapture log;
        EXPECT_EQ(check("YES"), c.status) << c.what;
        const auto launches = journal("launch");
        if (c.status == TaskStatusUpgrading) {
            ASSERT_EQ(launches.size(), 1u) << c.what;
            EXPECT_EQ(launches[0]["path"], folder + "/UpgradeHelper") << c.what;
            EXPECT_EQ(namesIn(folder), (std::vector<string>{"OrvaneGantrel.tgz", "UpgradeHelper"}))
                << c.what;
            struct stat info {};
            ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 0777, 0700u) << c.what;
        } else {
            EXPECT_TRUE(launches.empty()) << c.what;
            EXPECT_TRUE(namesIn(tmp_ / "elsewhere").empty()) << c.what;
            EXPECT_TRUE(log.contains("is not a private folder of this user")) << c.what;
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
}

TEST_F(Upgrade, UpgradeThatCannotBeCarriedOutIsNotOfferedAndTheActionRuns) {
    struct Case {
        const char* what;
        std::function<void(Json& request)> make;
        const char* logLine;
    };
    const Case cases[] = {
        // The helper hands the request on as one program argument.
        {"a request too large to hand on",
         [](Json& request) { request["filler"] = string(100000, 'x'); }, "is too large"},
        {"an install tree that cannot be changed",
         [&](Json&) { platform::resources::setPrefixForTesting(tmp_ / "no-such-tree"); },
         "cannot be changed by this user"},
    };
    for (const Case& c : cases) {
        Json changed = request();
        c.make(changed);
        user_->setAnswers({{"alerts", {{"Alert", "YES"}}}});
        test::LogCapture log;
        UpgradeTask task(std::make_shared<Json>(changed));
        user_->run([&] { task.handleURLSchemeRequest(1000); });
        EXPECT_EQ(task.taskStatus(), TaskStatusProceed) << c.what;
        EXPECT_TRUE(journal("alert").empty()) << c.what << ": never asked";
        EXPECT_TRUE(log.contains(c.logLine)) << c.what << "\n" << log.text();
        platform::resources::setPrefixForTesting(install_.path());
    }
    EXPECT_TRUE(appliance_.requests().empty());
}

// Whether a user other than the tree's owner may change it. The superuser may change
// anything, so as root the check runs in a child that has become "nobody".
TEST(InstallTree, ATreeThisUserCannotChangeIsFoundOut) {
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0755);
    const string tree = dir / "prefix";
    for (const char* folder : {"/bin", "/share/orvane-gantrel", "/libexec/orvane-gantrel"})
        fs::create_directories(tree + folder);
    const auto changeable = [&](bool ownedByUser) {
        const uid_t nobody = 65534;
        for (const auto& entry : fs::recursive_directory_iterator(tree))
            ::chmod(entry.path().c_str(), ownedByUser ? 0755 : 0555);
        ::chmod(tree.c_str(), ownedByUser ? 0755 : 0555);
        if (::geteuid() != 0) return UpgradeTask::canWriteInstallTree(tree);
        // As root: the tree belongs to nobody or to root, and nobody asks.
        for (const auto& entry : fs::recursive_directory_iterator(tree))
            EXPECT_EQ(::lchown(entry.path().c_str(), ownedByUser ? nobody : 0, 0), 0);
        EXPECT_EQ(::lchown(tree.c_str(), ownedByUser ? nobody : 0, 0), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            const bool dropped =
                ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0;
            ::_exit(!dropped ? 2 : UpgradeTask::canWriteInstallTree(tree) ? 0 : 1);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 2);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    test::LogCapture log;
    EXPECT_TRUE(changeable(true));
    EXPECT_FALSE(changeable(false));
    EXPECT_TRUE(log.contains("The install tree " + tree + " cannot be changed by this user"))
        << log.text();
    ::chmod(tree.c_str(), 0755);
    for (const auto& entry : fs::recursive_directory_iterator(tree))
        ::chmod(entry.path().c_str(), 0755);
}

TEST_F(Upgrade, HelperThatCannotBeStartedIsAFailedUpgrade) {
    platform::backend().workspace = std::make_unique<BrokenWorkspace>();
    test::LogCapture log;
    EXPECT_EQ(check("YES"), TaskStatusUpgradeFailed);
    EXPECT_TRUE(log.contains("could not be started")) << log.text();
}

}  // namespace
}  // namespace gantrel
