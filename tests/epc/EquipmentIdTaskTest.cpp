/*
 * Tests a task that registers this machine with an appliance. Each run first asks the fake
 * appliance to extend the session, then POSTs a form whose pdajson field is Base64 of a JSON
 * object holding os, deviceid and a detail map of facts. The fixture marks the appliance as
 * confirmed and points HOME at the harness user's home. Tests run tasks either whole through the
 * worker harness or only to the point of building systemInformation(). They cover the request's
 * shape, how facts are parsed and the identifier-file fallback used when no hardware UUID is
 * given. They also cover failed exchanges, refused preconditions, a first-time appliance, and
 * building the fact text from a system root.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <set>

#include "agent/SystemInformation.h"
#include "epc/EquipmentIdTask.h"
#include "platform/Timing.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SavedWaits.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
using std::string;
using std::vector;
using namespace std::chrono_literals;

// The registration with the machine's facts replaced by a text the test gives.
class ScriptedEquipmentIdTask : public EquipmentIdTask {
  public:
    // A null facts_ makes deviceFacts() report no text, which leaves no hardware UUID and an empty
    // detail map.
    ScriptedEquipmentIdTask(RequestDictionary request, std::optional<string> facts)
        : EquipmentIdTask(std::move(request)), facts_(std::move(facts)) {}

  protected:
    // Replaces the task's fact source, so parsing and identifier choice are driven only by the
    // text the test supplies.
    std::optional<string> deviceFacts() override { return facts_; }

  private:
    std::optional<string> facts_;
};

// The session the Cookie header must carry after the extend exchange, and a value the log must
// never contain.
const string kSession = base64Encode("session-ext");
// Fact lines sit under indented headers; "Software:" and "Hardware:" match no known key and so add
// nothing to detail.
const string kFacts =
    "Software:\n    System Version: Debian GNU/Linux 12 (bookworm) (6.1.0)\n"
    "Hardware:\n      Model Name: Laptop\n      Model Identifier: X1,2\n"
    "      Hardware UUID: 11111111-2222-3333-4444-555555555555\n"
    // A name whose registration in Base64 holds "+", "/" and "=".
    "      Computer Name: deska?>ab?x\n";

// A user in a home of its own who has confirmed the fake appliance before.
class EquipmentId : public ::testing::Test {
  protected:
    void SetUp() override {
        platform::timing::set(platform::timing::Wait::PromptPoll, 10ms);
        test::keepApplianceSettings("127.0.0.1", true, appliance_.fingerprint());
    }

    // Action 60 matches the number passed to handleURLSchemeRequest. update() lets extra replace
    // keys, e.g. {"host", ""} blanks the host.
    Json request(const Json& extra = Json::object()) const {
        Json r = {{"action", 60},
                  {"host", "127.0.0.1"},
                  {"port", appliance_.portText()},
                  {"extendid", "ext"}};
        r.update(extra);
        return r;
    }
    // Wraps r in a shared Json for the task, runs the request on the harness user, and then reads
    // the resulting status.
    uint64_t run(const std::optional<string>& facts, const Json& r) {
        auto task = std::make_shared<ScriptedEquipmentIdTask>(std::make_shared<Json>(r), facts);
        user_.run([&] { task->handleURLSchemeRequest(60); });
        return task->taskStatus();
    }
    uint64_t run(const std::optional<string>& facts) { return run(facts, request()); }

    // Keeps only the register posts, dropping the extendauthentication request that each run sends
    // first.
    vector<nlohmann::json> registrations() const {
        vector<nlohmann::json> seen;
        for (const auto& r : appliance_.requests())
            if (r["path"] == "/cgi-bin/registerDevice") seen.push_back(r);
        return seen;
    }
    // The registration object that a recorded request carried.
    static Json posted(const nlohmann::json& record) {
        // rfind(prefix, 0) is 0 only when the body starts with the prefix. A body that fails to
        // decode or parse yields an empty object, so later comparisons fail rather than throw.
        const string body = record["body"];
        const string prefix = "status=registerpda&pdajson=";
        EXPECT_EQ(body.rfind(prefix, 0), 0u) << body;
        const auto text = base64Decode(body.substr(prefix.size()));
        const auto object = parseJSON(text.value_or(""));
        EXPECT_TRUE(object) << body;
        return object.value_or(Json::object());
    }
    string identifierFile() const { return user_.home() / ".halvorn/orvane-uuid"; }

    // Members are built in declaration order and destroyed in reverse, so waits_ outlives the
    // rest, and home_ can read user_.home() because user_ already exists.
    test::SavedWaits waits_;  // first made, last gone
    test::FakeAppliance appliance_;
    test::WorkerHarness user_;
    test::ScopedEnv home_{"HOME", user_.home().path()};
};

TEST_F(EquipmentId, PostsTheFactsAndHardwareUuidWithTheSessionCookies) {
    test::LogCapture log;
    EXPECT_EQ(run(kFacts), TaskStatusSucceeded) << appliance_.output();
    log.restore();

    const auto seen = appliance_.requests();
    // Exactly two requests: the session extension, then the registration.
    ASSERT_EQ(seen.size(), 2u) << appliance_.output();
    EXPECT_EQ(seen[0]["path"], "/cgi-bin/extendauthentication");
    const auto& r = seen[1];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/cgi-bin/registerDevice");
    const string head = r["head"];
    EXPECT_EQ(head.rfind("POST /cgi-bin/registerDevice HTTP/1.1\r\n", 0), 0u) << head;
    // The cookie carries swap= with the Base64 session and a portal flag for the host.
    EXPECT_NE(head.find("\r\nCookie: swap=" + kSession + "; XJPortal_127.0.0.1==false;\r\n"),
              string::npos)
        << head;
    EXPECT_NE(head.find("\r\nUser-Agent: Orvane Gantrel\r\n"), string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Type: application/x-www-form-urlencoded\r\n"), string::npos)
        << head;

    // os is "OS X" even for these facts. deviceid is the Hardware UUID, and detail keeps only the
    // four recognised keys under their canonical spelling.
    const Json expected = {{"os", "OS X"},
                           {"deviceid", "11111111-2222-3333-4444-555555555555"},
                           {"detail",
                            {{"System Version", "Debian GNU/Linux 12 (bookworm) (6.1.0)"},
                             {"Model Name", "Laptop"},
                             {"Model Identifier", "X1,2"},
                             {"Computer Name", "deska?>ab?x"}}}};
    // Byte for byte: the pretty-printed object in Base64, its "+", "/" and "=" unchanged.
    const string pdajson = base64Encode(jsonString(expected).value());
    // Without a "+", "/" or "=" in this encoding, the body comparison could not show that they are
    // sent unescaped in the urlencoded form.
    ASSERT_NE(pdajson.find_first_of("+/="), string::npos) << "the case must show them";
    EXPECT_EQ(r["body"], "status=registerpda&pdajson=" + pdajson);
    EXPECT_EQ(posted(r), expected);
    // A hardware UUID goes first: the identifier file is neither read nor written.
    EXPECT_FALSE(fs::exists(user_.home() / ".halvorn"));
    EXPECT_FALSE(log.contains("Send System Information failed.")) << log.text();
    EXPECT_EQ(log.text().find(kSession), string::npos) << log.text();
}

TEST_F(EquipmentId, FactsAreFoundByPrefixInAnyCaseUpToALineFeed) {
    struct Case {
        string facts;
        Json detail;
    };
    // Keys match case-insensitively and are emitted in canonical case. In the second case the key,
    // its colon and one space are stripped: "Model Identifier:  id \n" gives " id ". "Computer
    // Name: host" has no line feed and is dropped.
    const vector<Case> cases = {
        {"system version: 12\nMODEL NAME: Box\n",
         {{"System Version", "12"}, {"Model Name", "Box"}}},
        // The last line without its line feed holds no fact; values are not trimmed.
        {"Model Identifier:  id \nComputer Name: host", {{"Model Identifier", " id "}}},
        {"", Json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.facts);
        ScriptedEquipmentIdTask task(std::make_shared<Json>(request()), c.facts);
        // systemInformation() is checked without running the task, so no request reaches the
        // appliance.
        const auto object = parseJSON(base64Decode(task.systemInformation()).value_or(""));
        ASSERT_TRUE(object);
        EXPECT_EQ((*object)["os"], "OS X");
        EXPECT_EQ((*object)["detail"], c.detail);
    }
}

TEST_F(EquipmentId, WithoutHardwareUuidANewIdentifierIsKeptAndReused) {
    // The first run has facts but no UUID, and the second has no facts. Both must send the same
    // new identifier, and the second sends an empty detail.
    EXPECT_EQ(run("Computer Name: desk\n"), TaskStatusSucceeded) << appliance_.output();
    EXPECT_EQ(run(std::nullopt), TaskStatusSucceeded) << appliance_.output();
    const auto seen = registrations();
    ASSERT_EQ(seen.size(), 2u);
    const string first = posted(seen[0])["deviceid"];
    EXPECT_EQ(first.size(), 36u);
    // 36 characters of hyphens, digits and capitals: a UUID-shaped text.
    for (const char c : first) EXPECT_TRUE(c == '-' || std::isdigit(c) || std::isupper(c)) << first;
    EXPECT_EQ(posted(seen[1])["deviceid"], first);
    EXPECT_EQ(posted(seen[1])["detail"], Json::object());

    // Kept whole, for the user alone.
    EXPECT_EQ(test::readFile(identifierFile()), first);
    struct stat file {
    }, folder{};
    ASSERT_EQ(::stat(identifierFile().c_str(), &file), 0);
    ASSERT_EQ(::stat((user_.home() / ".halvorn").c_str(), &folder), 0);
    // Only the owner may read or write the file, or enter the folder.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

TEST_F(EquipmentId, AnIdentifierFileIsSentAsItIsOrReplacedWhenUnusable) {
    struct Case {
        string content;
        bool used;
    };
    // Readable text is sent unchanged, its line feed included. The two raw bytes and the empty
    // file both get a fresh 36-character identifier, which is written back over them.
    const vector<Case> cases = {
        {"custom id\n", true},
        {string("\xff\xfe", 2), false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        test::writeFile(identifierFile(), c.content);
        ScriptedEquipmentIdTask task(std::make_shared<Json>(request()), std::nullopt);
        const auto object = parseJSON(base64Decode(task.systemInformation()).value_or(""));
        ASSERT_TRUE(object);
        const string sent = (*object)["deviceid"];
        if (c.used) {
            EXPECT_EQ(sent, c.content);
        } else {
            EXPECT_EQ(sent.size(), 36u);
            EXPECT_EQ(test::readFile(identifierFile()), sent);
        }
    }
}

TEST_F(EquipmentId, AnIdentifierFileThatIsNoPlainFileIsReplacedAtOnce) {
    fs::create_directories(user_.home() / ".halvorn");
    // A FIFO stands at the identifier path. releasedAReader() tells whether anything opened it for
    // reading, which the task must not do.
    const test::StuckFifoRelease fifo(identifierFile(), std::chrono::seconds(10));
    ASSERT_TRUE(fifo.made());
    ScriptedEquipmentIdTask task(std::make_shared<Json>(request()), std::nullopt);
    const auto object = parseJSON(base64Decode(task.systemInformation()).value_or(""));
    EXPECT_FALSE(fifo.releasedAReader()) << "the identifier was read from the FIFO";
    ASSERT_TRUE(object);
    const string sent = (*object)["deviceid"];
    EXPECT_EQ(sent.size(), 36u);
    // The FIFO is replaced by a regular file holding the new identifier.
    EXPECT_TRUE(fs::is_regular_file(identifierFile()));
    EXPECT_EQ(test::readFile(identifierFile()), sent);
}

TEST_F(EquipmentId, AnIdentifierFileKeptAsALinkIsFollowedAndLeftALink) {
    // Dotfiles kept elsewhere and linked in: the identifier is the linked file's, and the
    // link stays; a link to a FIFO is still refused at once.
    fs::create_directories(user_.home() / ".halvorn");
    const fs::path kept = user_.home() / "dotfiles-orvane-uuid";
    test::writeFile(kept, "5F0C2A64-7B1E-4D0A-9C3B-2E8F6A1D4B70");
    // The identifier path is a symlink to a regular file elsewhere in the home.
    fs::create_symlink(kept, identifierFile());
    {
        ScriptedEquipmentIdTask task(std::make_shared<Json>(request()), std::nullopt);
        const auto object = parseJSON(base64Decode(task.systemInformation()).value_or(""));
        ASSERT_TRUE(object);
        EXPECT_EQ((*object)["deviceid"], "5F0C2A64-7B1E-4D0A-9C3B-2E8F6A1D4B70");
    }
    // Reading through the link neither replaces the link nor changes the file it points to.
    EXPECT_TRUE(fs::is_symlink(identifierFile()));
    EXPECT_EQ(test::readFile(kept), "5F0C2A64-7B1E-4D0A-9C3B-2E8F6A1D4B70");

    fs::remove(identifierFile());
    const fs::path fifoPath = user_.home() / "dotfiles-fifo";
    const test::StuckFifoRelease fifo(fifoPath, std::chrono::seconds(10));
    ASSERT_TRUE(fifo.made());
    // A link whose target is a FIFO must be refused without opening the FIFO, and a fresh
    // identifier is sent instead.
    fs::create_symlink(fifoPath, identifierFile());
    ScriptedEquipmentIdTask task(std::make_shared<Json>(request()), std::nullopt);
    const auto object = parseJSON(base64Decode(task.systemInformation()).value_or(""));
    EXPECT_FALSE(fifo.releasedAReader()) << "the identifier was read from the FIFO";
    ASSERT_TRUE(object);
    EXPECT_EQ((*object)["deviceid"].get<string>().size(), 36u);
}

TEST_F(EquipmentId, AnIdentifierThatCannotBeKeptIsStillSentAndLogged) {
    // A file where the folder should be.
    test::writeFile(user_.home() / ".halvorn", "not a folder");
    test::LogCapture log;
    std::set<string> sent;
    for (int i = 0; i < 2; ++i) {
        ScriptedEquipmentIdTask task(std::make_shared<Json>(request()), std::nullopt);
        const auto object = parseJSON(base64Decode(task.systemInformation()).value_or(""));
        ASSERT_TRUE(object);
        sent.insert((*object)["deviceid"].get<string>());
    }
    log.restore();
    // Nothing is kept between tasks, so each builds its own identifier and logs once, and the
    // blocking file stays untouched.
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(log.count("Cannot save custom uuid!"), 2u) << log.text();
    EXPECT_EQ(test::readFile(user_.home() / ".halvorn"), "not a folder");
}

TEST_F(EquipmentId, AFailedRegistrationIsLoggedAndStillEndsDone) {
    struct Case {
        string name;
        nlohmann::json reply;  // null: the registration route of the shared modules
        bool fails;
    };
    // A null reply leaves the fake's default registration route in place. The other replies give
    // an error status, a refusal, a closed connection or no answer.
    const vector<Case> cases = {
        {"accepted", nullptr, false},
        {"server error", {{"status", 500}, {"reason", "Internal Server Error"}}, true},
        {"refused", {{"status", 403}, {"reason", "Forbidden"}, {"body", "no"}}, true},
        {"closed without a reply", {{"raw", ""}}, true},
        // The exchange's own short wait ends it, not the general HTTPS one.
        {"silent", {{"stallAfter", 0}}, true},
    };
    // Shortens the registration exchange's own wait so the silent case ends in 300 ms. It is set
    // back to 10000 ms after the loop.
    platform::timing::set(platform::timing::Wait::DeviceRegistrationExchange, 300ms);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears routes each case so a previous case's reply cannot carry over.
        appliance_.setRoutes(nlohmann::json::array());
        if (!c.reply.is_null()) appliance_.route("POST", "/cgi-bin/registerDevice", c.reply);
        test::LogCapture log;
        // The status is Succeeded whatever the reply; a failure shows only in the log.
        EXPECT_EQ(run(kFacts), TaskStatusSucceeded);
        log.restore();
        EXPECT_EQ(log.contains("Send System Information failed."), c.fails) << log.text();
    }
    platform::timing::set(platform::timing::Wait::DeviceRegistrationExchange, 10000ms);
    // Every case, failing ones included, reached the appliance with a registration post.
    EXPECT_EQ(registrations().size(), cases.size());
}

TEST_F(EquipmentId, NothingIsPostedWithoutHostSessionOrConfirmedAppliance) {
    struct Case {
        string name;
        Json request;
        bool confirmed;
    };
    // The fake refuses the "expired" extendid; the last case stores the appliance as not
    // confirmed.
    const vector<Case> cases = {
        {"no host", request({{"host", ""}}), true},
        {"session lookup refused", request({{"extendid", "expired"}}), true},
        {"appliance declined by the user", request(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::keepApplianceSettings("127.0.0.1", c.confirmed, appliance_.fingerprint());
        // Each missing precondition fails the task before any registration is sent.
        EXPECT_EQ(run(kFacts, c.request), TaskStatusFailed);
    }
    EXPECT_TRUE(registrations().empty());
}

TEST_F(EquipmentId, AnApplianceUsedForTheFirstTimeIsRegisteredOnceTheUserAllowsIt) {
    // With the settings file gone the appliance is new, so the harness must answer the connect and
    // certificate alerts.
    std::remove(ApplianceTrust::settingsPath().c_str());
    user_.setAnswers({{"alerts",
                       {{"Connect to the appliance 127.0.0.1?", "Allow"},
                        {"The certificate of the appliance 127.0.0.1 is not trusted.", "Trust"}}}});
    EXPECT_EQ(run(kFacts), TaskStatusSucceeded) << appliance_.output();
    // The alert journal shows a prompt was really shown before the single registration.
    EXPECT_FALSE(user_.journal("alert").empty());
    EXPECT_EQ(registrations().size(), 1u);
}

TEST(EquipmentIdFacts, SystemFactsBecomeKeyValueLines) {
    test::TempDir root;
    test::writeFile(root / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    test::writeFile(root / "sys/class/dmi/id/product_uuid", "AAAA-1\n");
    test::writeFile(root / "sys/class/dmi/id/product_name", "Box 9\n");
    // Facts come from files under the given root: os-release PRETTY_NAME becomes System Version,
    // product_uuid becomes Hardware UUID, and product_name becomes Model Identifier, each with its
    // line feed removed.
    const string text = EquipmentIdTask::deviceFactsText(SystemInformation(root.path()));
    EXPECT_EQ(text.rfind("System Version: Debian GNU/Linux 12 (bookworm) (", 0), 0u) << text;
    // The lines follow in this fixed order, Computer Name comes after them, and the text ends with
    // a line feed.
    EXPECT_NE(text.find("\nHardware UUID: AAAA-1\nModel Identifier: Box 9\nComputer Name: "),
              string::npos)
        << text;
    EXPECT_EQ(text.back(), '\n');

    // Facts that cannot be read have no line.
    test::TempDir empty;
    // An empty root leaves every file unreadable, so neither the UUID nor the version line
    // appears.
    const string bare = EquipmentIdTask::deviceFactsText(SystemInformation(empty.path()));
    EXPECT_EQ(bare.find("Hardware UUID"), string::npos) << bare;
    EXPECT_EQ(bare.find("System Version"), string::npos) << bare;
}

}  // namespace
}  // namespace gantrel
