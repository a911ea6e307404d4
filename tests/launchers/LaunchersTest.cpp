/*
 * Runs the remote-support, meeting and VPN launcher tasks against a fake appliance. Each test then
 * checks what the tasks started or opened in the harness journal, what the appliance was asked,
 * what was left in Downloads, and what reached the log. The Launchers fixture builds each
 * URL-scheme request, runs a task as the harness user, and serves either one reply or one
 * generated archive as the appliance's single route. HOME and XDG_DATA_DIRS are declared after the
 * harness and scratch folder, because they are built from their paths. A last test covers how
 * desktop-entry Exec lines become a program and its fixed arguments.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "agent/ApplianceTrust.h"
#include "launchers/CompanionClient.h"
#include "launchers/FerrowickTask.h"
#include "launchers/OrsolenTask.h"
#include "launchers/TandrelTask.h"
#include "platform/Timing.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/Archives.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SavedWaits.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
using std::string;
using std::vector;
using namespace std::chrono_literals;

// A user of the agent in a home of its own (Downloads folder, desktop entries, kept
// settings), with the appliance confirmed and its certificate pinned, and the fake
// appliance as the peer.
class Launchers : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both waits drop to 10ms so polling and the pause after starting a meeting client do not
        // slow every test. Tests that measure the start pause set their own value.
        platform::timing::set(platform::timing::Wait::PromptPoll, 10ms);
        platform::timing::set(platform::timing::Wait::MeetingClientStart, 10ms);
        test::keepApplianceSettings("127.0.0.1", true, appliance_.fingerprint());
    }

    Json request(int64_t action, const Json& extra = Json::object()) const {
        // The extra members are merged over these defaults with update, so a case can replace one.
        // For example, {"port", nullptr} leaves port null, and the caller then erases it.
        Json r = {{"action", action},
                  {"host", "127.0.0.1"},
                  {"port", appliance_.portText()},
                  {"extendid", "ext"}};
        r.update(extra);
        return r;
    }
    template <class TaskClass>
    uint64_t run(const Json& r) {
        // The task gets its own shared copy of the request. The action is read back from the
        // request's "action" member, so the request and the action never disagree.
        auto task = std::make_shared<TaskClass>(std::make_shared<Json>(r));
        // Runs the handler as the harness user, and only then reads the status, so the result is
        // final.
        user_.run([&] { task->handleURLSchemeRequest(integerValue(member(&r, "action"))); });
        return task->taskStatus();
    }

    // An installed client: a desktop entry in the user's own applications folder.
    string install(const string& id, const string& exec) {
        // The file name is the entry id the tasks look up, and it sits in the user's applications
        // folder under HOME. Writing the same id again replaces the entry.
        const string path = user_.home() / ("data/applications/" + id);
        test::writeFile(path,
                        "[Desktop Entry]\nType=Application\nName=Client\nExec=" + exec + "\n");
        return path;
    }
    // The one route of the test's own table (ahead of the shared route modules).
    void serve(const string& method, const string& path, const nlohmann::json& reply) {
        // Sets the table to this single route, so each call drops the route the previous call
        // served.
        appliance_.setRoutes({{{"method", method}, {"path", path}, {"reply", reply}}});
    }
    // The archive the appliance serves at the path.
    // An entry with a target is a link; any other, without data of its own, an executable
    // script that ends at once.
    void serveArchive(const string& path, nlohmann::json spec) {
        // Fills in defaults: a link type for targets, and a trivial script for entries without
        // data. Mode is only defaulted, so a case can still give 0644 to test a non-executable
        // program.
        for (auto& entry : spec) {
            if (entry.contains("target"))
                entry["type"] = "symlink";
            else if (!entry.contains("data"))
                entry["data"] = "#!/bin/sh\nexit 0\n";
            if (!entry.contains("mode")) entry["mode"] = 0755;
        }
        // Every call rebuilds the same scratch file, and the appliance is handed its bytes in
        // base64.
        const string file = scratch_ / "archive.tgz";
        test::makeArchive(file, spec);
        serve("GET", path, {{"bodyBase64", base64Encode(test::readFile(file))}});
    }
    string downloads() const { return user_.home() / "Downloads"; }
    vector<string> paths() const {
        vector<string> seen;
        // Request paths in the order the appliance received them.
        for (const auto& r : appliance_.requests()) seen.push_back(r["path"]);
        return seen;
    }
    vector<nlohmann::json> journal(const string& kind) const { return user_.journal(kind); }

    test::SavedWaits waits_;  // first made, last gone
    test::FakeAppliance appliance_;
    test::WorkerHarness user_;
    test::TempDir scratch_;
    // Tasks resolve Downloads and the user's applications folder from HOME. XDG_DATA_DIRS points
    // into scratch, so only entries a test writes under system/applications count as installed for
    // the whole system.
    test::ScopedEnv home_{"HOME", user_.home().path()};
    test::ScopedEnv dataDirs_{"XDG_DATA_DIRS", scratch_ / "system"};
};

// The session value the tests expect in the swap cookie and in the meeting object's
// sessionidbase64.
const string kSession = base64Encode("session-ext");

// ---------------------------------------------------------------------------------------
// Remote-support client.

TEST_F(Launchers, EachActionStartsTheInstalledClientInItsModeWithoutDownload) {
    // The quoted program path keeps its space. --entry stays as a fixed argument ahead of the
    // task's own, and the %U field code is dropped.
    install("halvorn-securetandrel.desktop", "\"/opt/secure tandrel/run\" --entry %U");
    // Every task argument carries a leading "-", and so does the port.
    const string port = "-" + appliance_.portText();
    struct Case {
        int64_t action;
        Json extra;
        vector<string> arguments;  // after the entry's own
    };
    // The first argument is the mode for the action: 22→-3, 24→-2, 25 and 26→-5, 28→-6. Values are
    // passed whole, so the ticket "t k -x" stays one argument, "-t k -x".
    const vector<Case> cases = {
        {22,
         {{"portalname", "portal"}, {"username", "ann"}},
         {"-3", "-127.0.0.1", port, "-portal", "-ann"}},
        {24,
         {{"ticket", "t k -x"}, {"portalname", "portal"}, {"username", "ann"}},
         {"-2", "-127.0.0.1", port, "-t k -x", "-portal", "-ann"}},
        {25,
         {{"supportcode", 42}, {"username", "ann"}, {"ticket", "tk"}, {"expertname", "bob"}},
         {"-5", "-127.0.0.1", port, "-42", "-ann", "-tk", "-bob"}},
        {26,
         {{"supportcode", 42}, {"username", "ann"}, {"ticket", "tk"}, {"expertname", "bob"}},
         {"-5", "-127.0.0.1", port, "-42", "-ann", "-tk", "-bob"}},
        // Missing keys keep their places; without "port" the client hears 443.
        {25,
         {{"port", nullptr}, {"username", "ann"}},
         {"-5", "-127.0.0.1", "-443", "-", "-ann", "-", "-"}},
        {28, {{"technicianid", 7}}, {"-6", "-127.0.0.1", port, "-7"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.action);
        Json r = request(c.action, c.extra);
        // Erases the null port so the request has no port member at all. That is the case where
        // 443 is expected.
        if (r["port"].is_null()) r.erase("port");
        // Each case starts from an empty answers object.
        user_.setAnswers(nlohmann::json::object());
        EXPECT_EQ(run<TandrelTask>(r), TaskStatusSucceeded) << appliance_.output();
        const auto launches = journal("launch");
        ASSERT_EQ(launches.size(), 1u);
        EXPECT_EQ(launches[0]["path"], "/opt/secure tandrel/run");
        vector<string> expected{"--entry"};
        expected.insert(expected.end(), c.arguments.begin(), c.arguments.end());
        // The expected arguments are the entry's fixed ones followed by the case's.
        EXPECT_EQ(launches[0]["arguments"].get<vector<string>>(), expected);
        // The installed client is started with no added environment.
        EXPECT_EQ(launches[0]["environment"], Json::object());
    }
    // Only actions 22 and 28 look up the session; nothing is downloaded.
    EXPECT_EQ(paths(),
              (vector<string>{"/cgi-bin/extendauthentication", "/cgi-bin/extendauthentication"}));
    // An installed client never causes a Downloads folder to be made.
    EXPECT_FALSE(fs::exists(downloads()));
}

TEST_F(Launchers, MissingRemoteSupportClientIsDownloadedUnpackedAndStartedFromDownloads) {
    // Only the folder's entries matter. The program gets the default script and mode 0755, and
    // lib/data checks that nested files unpack too.
    serveArchive("/KQCMac.tgz", {{{"name", "SecureTandrel/SecureTandrel"}},
                                 {{"name", "SecureTandrel/lib/data"}, {"data", "x"}}});
    EXPECT_EQ(run<TandrelTask>(request(28, {{"technicianid", "77"}})), TaskStatusSucceeded)
        << appliance_.output();
    const string program = downloads() + "/SecureTandrel/SecureTandrel";
    const auto launches = journal("launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["path"], program);
    EXPECT_EQ(launches[0]["arguments"].get<vector<string>>(),
              (vector<string>{"-6", "-127.0.0.1", "-" + appliance_.portText(), "-77"}));
    // The unpacked program must keep its executable bit.
    EXPECT_EQ(::access(program.c_str(), X_OK), 0);
    // The downloaded archive is kept under the name KQMac.tgz, not the name of the path it was
    // served from.
    EXPECT_TRUE(fs::is_regular_file(downloads() + "/KQMac.tgz"));

    const auto seen = appliance_.requests();
    // Two requests: the session lookup, then the archive download.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1]["method"], "GET");
    EXPECT_EQ(seen[1]["path"], "/KQCMac.tgz");
    // The download carries the session as the swap cookie plus the portal marker for the host.
    EXPECT_NE(seen[1]["head"].get<string>().find("Cookie: swap=" + kSession +
                                                 "; XJPortal_127.0.0.1==false;\r\n"),
              string::npos)
        << seen[1]["head"];
}

TEST_F(Launchers, InstallTakesOnlyTheClientsFolderAndReplacesItWhole) {
    // The user's own files in Downloads, and what an earlier download left.
    test::writeFile(downloads() + "/notes.txt", "mine");
    test::writeFile(downloads() + "/Other/keep", "mine too");
    test::writeFile(downloads() + "/SecureTandrel/stale", "earlier");
    // The archive also holds files at the top level, some of them clashing with the user's own;
    // none of those may be written.
    serveArchive("/KQCMac.tgz", {{{"name", "SecureTandrel/SecureTandrel"}},
                                 {{"name", "notes.txt"}, {"data", "the archive's"}},
                                 {{"name", "Other/keep"}, {"data", "the archive's"}},
                                 {{"name", "extra"}, {"data", "x"}}});
    EXPECT_EQ(run<TandrelTask>(request(28)), TaskStatusSucceeded) << appliance_.output();
    ASSERT_EQ(journal("launch").size(), 1u);
    // The user's files keep their contents even though the archive has entries of the same names.
    EXPECT_EQ(test::readFile(downloads() + "/notes.txt"), "mine");
    EXPECT_EQ(test::readFile(downloads() + "/Other/keep"), "mine too");
    const auto names = [](const string& folder) {
        vector<string> found;
        for (const auto& entry : fs::directory_iterator(folder))
            found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    };
    // Nothing else of the archive, and no private folder, is left in Downloads.
    EXPECT_EQ(names(downloads()),
              (vector<string>{"KQMac.tgz", "Other", "SecureTandrel", "notes.txt"}));
    // The stale file from the earlier download is gone: the folder is replaced, not merged.
    EXPECT_EQ(names(downloads() + "/SecureTandrel"), vector<string>{"SecureTandrel"});
}

TEST_F(Launchers, FailedInstallsEndFailedAndStartNothing) {
    // A copy left from an earlier install is neither started nor touched when the new
    // archive is refused or does not hold the client.
    const string earlier = downloads() + "/SecureTandrel/SecureTandrel";
    // Made executable so that failures below can be told apart from a broken earlier copy.
    test::writeFile(earlier, "#!/bin/sh\n");
    ::chmod(earlier.c_str(), 0755);
    struct Case {
        string name;
        nlohmann::json archive;  // null: the appliance has no archive (404)
        string logLine;
    };
    // Every refused archive either writes outside Downloads, uses a link that leads elsewhere, or
    // lacks an executable SecureTandrel/SecureTandrel inside a real folder.
    const vector<Case> cases = {
        {"no archive", nullptr, "Download Tandrel Archive Package Failed."},
        {"climbs out",
         {{{"name", "SecureTandrel/SecureTandrel"}}, {{"name", "../escaped"}}},
         "Install the Tandrel failed."},
        {"absolute name",
         {{{"name", "/tmp/orvane-launchers-absolute"}}},
         "Install the Tandrel failed."},
        {"link outside",
         {{{"name", "SecureTandrel/SecureTandrel"}},
          {{"name", "SecureTandrel/up"}, {"target", "../../x"}}},
         "Install the Tandrel failed."},
        {"not executable",
         {{{"name", "SecureTandrel/SecureTandrel"}, {"mode", 0644}}},
         "Install the Tandrel failed."},
        {"no program", {{{"name", "SecureTandrel/README"}}}, "Install the Tandrel failed."},
        {"program at the top", {{{"name", "SecureTandrel"}}}, "Install the Tandrel failed."},
        {"folder is a link",
         {{{"name", "Other/SecureTandrel"}}, {{"name", "SecureTandrel"}, {"target", "Other"}}},
         "Install the Tandrel failed."},
        {"program leads out of the folder",
         {{{"name", "tool"}}, {{"name", "SecureTandrel/SecureTandrel"}, {"target", "../tool"}}},
         "Install the Tandrel failed."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A null archive stands for a 404 on the download path.
        if (c.archive.is_null()) {
            serve("GET", "/KQCMac.tgz", {{"status", 404}});
        } else {
            serveArchive("/KQCMac.tgz", c.archive);
        }
        user_.setAnswers(nlohmann::json::object());
        test::LogCapture log;
        // The ticket is given so the log can be checked for leaks.
        EXPECT_EQ(run<TandrelTask>(request(24, {{"ticket", "secret-ticket"}})), TaskStatusFailed);
        EXPECT_TRUE(log.contains(c.logLine)) << log.text();
        EXPECT_FALSE(log.contains("secret-ticket"));
        EXPECT_TRUE(journal("launch").empty());
        // The earlier copy must be unchanged in content and still executable after each refused
        // install.
        EXPECT_EQ(test::readFile(earlier), "#!/bin/sh\n");
        EXPECT_EQ(::access(earlier.c_str(), X_OK), 0);
    }
    // "../escaped" relative to Downloads would land in the home folder; the absolute name would
    // land in /tmp.
    EXPECT_FALSE(fs::exists(user_.home() / "escaped"));
    EXPECT_FALSE(fs::exists("/tmp/orvane-launchers-absolute"));
}

TEST_F(Launchers, UnconfirmedApplianceIsNeitherAskedForTheClientNorStartsIt) {
    // Without the confirmation settings, neither task contacts the appliance, even though a client
    // is installed locally.
    std::remove(ApplianceTrust::settingsPath().c_str());
    install("halvorn-securetandrel.desktop", "/opt/tandrel");
    EXPECT_EQ(run<TandrelTask>(request(24)), TaskStatusFailed);
    EXPECT_EQ(run<OrsolenTask>(request(31)), TaskStatusFailed);
    EXPECT_TRUE(journal("launch").empty());
    EXPECT_TRUE(journal("open-url").empty());
    EXPECT_TRUE(appliance_.requests().empty());
}

// ---------------------------------------------------------------------------------------
// Meeting client.

Json meetingObject(const string& url) {
    EXPECT_EQ(url.rfind("orsolen://", 0), 0u) << url;
    const auto text = base64Decode(url.substr(10));
    EXPECT_TRUE(text);
    // Parses without throwing. Bad or undecodable text gives a discarded or null value, so the
    // caller's comparison fails instead of the test crashing.
    const Json object = Json::parse(text.value_or("null"), nullptr, false);
    // The text is the pretty-printed form of the object.
    EXPECT_EQ(jsonString(object), text);
    return object;
}

TEST_F(Launchers, InstalledMeetingClientIsReachedByItsURLAlone) {
    // An installed meeting client is found through its entry, but it is reached by opening the
    // URL, never by being started.
    install("halvorn-secureorsolen.desktop", "/opt/orsolen %u");
    // Were there a pause, the test would notice it: it is far longer than a run takes on a
    // busy machine.
    platform::timing::set(platform::timing::Wait::MeetingClientStart, 120s);
    struct Case {
        int64_t action;
        Json extra;
        Json expected;
    };
    auto object = [](const Json& members) {
        Json o = {{"hostname", "127.0.0.1"}, {"sessionidbase64", kSession}};
        o.update(members);
        return o;
    };
    // Action 31 yields actiontype 1 and drops the meetingid it was given. Action 33 yields
    // actiontype 3 and keeps the meetingid with its JSON type, number or string, or leaves it out
    // when it is absent.
    const vector<Case> cases = {
        {31, {{"meetingid", "m-1"}}, object({{"actiontype", 1}})},
        {33, {{"meetingid", 12345}}, object({{"actiontype", 3}, {"meetingid", 12345}})},
        {33, {{"meetingid", "m-1"}}, object({{"actiontype", 3}, {"meetingid", "m-1"}})},
        {33, Json::object(), object({{"actiontype", 3}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        user_.setAnswers(nlohmann::json::object());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(run<OrsolenTask>(request(c.action, c.extra)), TaskStatusSucceeded);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
        EXPECT_TRUE(journal("launch").empty());
        const auto opened = journal("open-url");
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(meetingObject(opened[0]["url"]), c.expected);
    }
    // Only session lookups happen; nothing is downloaded.
    for (const string& path : paths()) EXPECT_EQ(path, "/cgi-bin/extendauthentication");
}

TEST_F(Launchers, MissingMeetingClientIsInstalledStartedAndGivenTimeBeforeTheURL) {
    serveArchive("/ZRMac.tgz", {{{"name", "SecureOrsolen/SecureOrsolen"}}});
    // A fresh install must wait this long after starting the client before opening the URL.
    platform::timing::set(platform::timing::Wait::MeetingClientStart, 300ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run<OrsolenTask>(request(31)), TaskStatusSucceeded) << appliance_.output();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    vector<string> kinds;
    // Reads the raw journal so the order of kinds across both entries is checked.
    for (const string& line : test::readLines(user_.journalPath()))
        kinds.push_back(Json::parse(line)["kind"]);
    EXPECT_EQ(kinds, (vector<string>{"launch", "open-url"}));
    const auto launch = journal("launch").at(0);
    EXPECT_EQ(launch["path"], downloads() + "/SecureOrsolen/SecureOrsolen");
    EXPECT_TRUE(launch["arguments"].empty());
    // The session lookup comes first, then the download.
    EXPECT_EQ(meetingObject(journal("open-url").at(0)["url"])["actiontype"], 1);
    EXPECT_EQ(paths(), (vector<string>{"/cgi-bin/extendauthentication", "/ZRMac.tgz"}));
    EXPECT_TRUE(fs::is_regular_file(downloads() + "/ZRMac.tgz"));

    // Without the archive on the appliance nothing is started or opened.
    fs::remove_all(downloads());
    serve("GET", "/ZRMac.tgz", {{"status", 404}});
    user_.setAnswers(nlohmann::json::object());
    test::LogCapture log;
    EXPECT_EQ(run<OrsolenTask>(request(33)), TaskStatusFailed);
    EXPECT_TRUE(log.contains("Download Orsolen Archive Package Failed."));
    // The session must not leak into the log.
    EXPECT_FALSE(log.contains(kSession)) << "no session in the log";
    // A failed download leaves no launch and no open in the journal.
    EXPECT_TRUE(test::readLines(user_.journalPath()).empty());
}

// ---------------------------------------------------------------------------------------
// Starts and opens that fail.

// A desktop that starts and opens nothing, and remembers what it was asked.
class RefusingWorkspace : public platform::Workspace {
  public:
    // Keeps a reference to the caller's vector, which must outlive the workspace.
    explicit RefusingWorkspace(vector<string>& asked) : asked_(asked) {}
    bool openFile(const string& path) override { return refuse(path); }
    bool openURL(const string& url) override { return refuse(url); }
    bool launchApplication(const string& path, const vector<string>&,
                           const platform::Environment&) override {
        return refuse(path);
    }

  private:
    // Records each path or URL it is asked for and reports failure.
    bool refuse(const string& what) {
        asked_.push_back(what);
        return false;
    }
    vector<string>& asked_;
};

TEST_F(Launchers, StartsAndOpensThatFailAreFailures) {
    // An entry whose command is only field codes names nothing to start.
    install("halvorn-securetandrel.desktop", "%U");
    {
        test::LogCapture log;
        EXPECT_EQ(run<TandrelTask>(request(24, {{"ticket", "secret-ticket"}})), TaskStatusFailed);
        EXPECT_TRUE(log.contains("halvorn-securetandrel.desktop")) << log.text();
        EXPECT_FALSE(log.contains("secret-ticket"));
        EXPECT_TRUE(journal("launch").empty());
    }

    vector<string> asked;
    // Replaces the backend's workspace for the rest of this test, so every later start and open
    // fails.
    platform::backend().workspace = std::make_unique<RefusingWorkspace>(asked);
    // Rewrites the same entry, this time with a real program.
    install("halvorn-securetandrel.desktop", "/opt/tandrel/run --from-entry");
    {
        test::LogCapture log;
        EXPECT_EQ(run<TandrelTask>(request(24, {{"ticket", "secret-ticket"}})), TaskStatusFailed);
        // The failed start is logged by the program's path, never with the ticket.
        EXPECT_TRUE(log.contains("/opt/tandrel/run")) << log.text();
        EXPECT_FALSE(log.contains("secret-ticket"));
    }
    // An installed meeting client that the platform cannot reach through its URL.
    install("halvorn-secureorsolen.desktop", "/opt/orsolen %u");
    {
        test::LogCapture log;
        EXPECT_EQ(run<OrsolenTask>(request(31)), TaskStatusFailed);
        // The failed open is logged by the URL scheme, without the session that the URL carries.
        EXPECT_TRUE(log.contains("orsolen:")) << log.text();
        EXPECT_FALSE(log.contains(kSession)) << "no session in the log";
    }
    // A freshly installed meeting client that does not start is not sent the URL.
    fs::remove(user_.home() / "data/applications/halvorn-secureorsolen.desktop");
    serveArchive("/ZRMac.tgz", {{{"name", "SecureOrsolen/SecureOrsolen"}}});
    // Cleared so that only this run's calls are compared.
    asked.clear();
    {
        test::LogCapture log;
        EXPECT_EQ(run<OrsolenTask>(request(31)), TaskStatusFailed);
        const string program = downloads() + "/SecureOrsolen/SecureOrsolen";
        EXPECT_TRUE(log.contains(program)) << log.text();
        // Only the start was attempted; openURL was never called after the start failed.
        EXPECT_EQ(asked, vector<string>{program});
    }
}

// ---------------------------------------------------------------------------------------
// VPN client.

TEST_F(Launchers, VpnClientStartsOnlyFromTheSystemOrAsksForItsPackage) {
    // The user's own copy does not count: the package name is asked for.
    install("halvorn-ferrowick.desktop", "/home/ferrowick");
    serve("GET", "/cgi-bin/clientdownload",
          {{"body", "<a href=\"/Ferrowick-mac-4.2.1.zip\">client</a>"}});
    // Built directly because the check needs the task object itself, for its package path.
    auto asking = std::make_shared<FerrowickTask>(std::make_shared<Json>(request(50)));
    user_.run([&] { asking->handleURLSchemeRequest(50); });
    EXPECT_EQ(asking->ferrowickServerPackagePath(), "/Ferrowick-mac-4.2.1.zip");
    // Asking for the package leaves the status unset, neither succeeded nor failed.
    EXPECT_EQ(asking->taskStatus(), TaskStatusNone);
    EXPECT_TRUE(journal("launch").empty());
    const auto seen = appliance_.requests();
    ASSERT_EQ(seen.size(), 2u);
    // The request head is checked byte for byte, down to the header order and the cookie without
    // the portal marker.
    EXPECT_EQ(seen[1]["head"],
              "GET /cgi-bin/clientdownload HTTP/1.1\r\n"
              "User-Agent: Orvane Gantrel\r\n"
              "Host: 127.0.0.1\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 0\r\n"
              "Cache-Control: no-cache\r\n"
              "Cookie: swap=" +
                  kSession + ";\r\n\r\n");

    // A reply that names no package, or no reply: the platform's own log says so.
    for (const nlohmann::json& reply :
         {nlohmann::json{{"body", "nothing here"}}, nlohmann::json{{"status", 404}}}) {
        // Each reply replaces the route served before it.
        serve("GET", "/cgi-bin/clientdownload", reply);
        test::LogCapture log;
        auto failing = std::make_shared<FerrowickTask>(std::make_shared<Json>(request(50)));
        user_.run([&] { failing->handleURLSchemeRequest(50); });
        // Without a package path the task has nothing to ask for.
        EXPECT_FALSE(failing->ferrowickServerPackagePath());
        // One log line, written as every other under the log's lock.
        EXPECT_EQ(log.count("\tCannot get the Ferrowick Package Path\n"), 1u) << log.text();
    }

    // A copy installed for the whole system is started.
    test::writeFile(scratch_ / "system/applications/halvorn-ferrowick.desktop",
                    "[Desktop Entry]\nType=Application\nName=VPN\nExec=/opt/ferrowick/launch\n");
    user_.setAnswers(nlohmann::json::object());
    // The system entry is found under XDG_DATA_DIRS/applications and started with no arguments.
    auto starting = std::make_shared<FerrowickTask>(std::make_shared<Json>(request(50)));
    user_.run([&] { starting->handleURLSchemeRequest(50); });
    const auto launches = journal("launch");
    ASSERT_EQ(launches.size(), 1u);
    EXPECT_EQ(launches[0]["path"], "/opt/ferrowick/launch");
    EXPECT_TRUE(launches[0]["arguments"].empty());
}

// ---------------------------------------------------------------------------------------
// Desktop entries as commands.

TEST(CompanionClientCommand, ExecLinesBecomeProgramAndFixedArguments) {
    test::TempDir dir;
    struct Case {
        string exec;
        std::optional<vector<string>> command;  // program first
    };
    // The Exec value is unescaped twice, first as a string and then for quoting. So \s becomes a
    // space either way but only groups words inside quotes, and four backslashes in the file end
    // up as one. %% becomes %, and the field codes %f, %i, %c and %U are dropped. An unterminated
    // quote, or nothing left but field codes, yields no command.
    const vector<Case> cases = {
        {"client %U", vector<string>{"client"}},
        {"\"/opt/my client/run\" --flag=\"a b\" %f",
         vector<string>{"/opt/my client/run", "--flag=a b"}},
        {"run \"quote \\\" back \\\\\\\\ slash\" 100%% %i %c",
         vector<string>{"run", "quote \" back \\ slash", "100%"}},
        {"\"run\\sthere\"", vector<string>{"run there"}},
        {"run\\sthere", vector<string>{"run", "there"}},
        {"\"unterminated", std::nullopt},
        {"%U", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exec);
        const string path = dir / "entry.desktop";
        // An action group with its own Exec comes first, so only the Exec of the [Desktop Entry]
        // group may be used.
        test::writeFile(path,
                        "[Desktop Action x]\nExec=other\n[Desktop Entry]\nExec=" + c.exec + "\n");
        // The entry is named by a file URL with the path encoded.
        const auto command = CompanionClient::commandForApplicationURL("file://" + urlEncode(path));
        ASSERT_EQ(command.has_value(), c.command.has_value());
        if (!command) continue;
        vector<string> all{command->program};
        all.insert(all.end(), command->arguments.begin(), command->arguments.end());
        EXPECT_EQ(all, *c.command);
    }
    // A plain file URL names the program itself.
    const auto program = CompanionClient::commandForApplicationURL("file:///opt/a%20b");
    ASSERT_TRUE(program);
    EXPECT_EQ(program->program, "/opt/a b");
    // A URL that is not a file URL gives no command.
    EXPECT_FALSE(CompanionClient::commandForApplicationURL("http://x/y"));
}

}  // namespace
}  // namespace gantrel
