/*
 * Tests how ApplianceTrust asks the user whether to connect to an appliance host and whether to
 * trust its certificate, and what it keeps of the answers. Each test scripts the harness's answers
 * by the alert's message text, makes the calls inside user.run, and then reads the journal of
 * alerts shown, the log, the settings file or ApplianceTrust's own queries. The tests expect a yes
 * to be kept: in a settings file of mode 0600, or for the rest of the process when that file
 * cannot be written. A no, or no answer, is asked again. Hosts are compared in lower case.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "agent/ApplianceTrust.h"
#include "agent/Task.h"
#include "tests/agent/WorkerHarness.h"
#include "tests/support/LogCapture.h"

namespace gantrel {
namespace {

// Sixty-four hex digits, the length normalizedFingerprint takes in FingerprintForms; no test
// depends on which digits they are.
const std::string kFingerprint(64, 'a');

// The harness's script: answers["alerts"][message text] holds one answer, or an array read one
// element per showing of that alert, as the tests below rely on.
nlohmann::json alertAnswer(const std::string& alert, const nlohmann::json& answer) {
    nlohmann::json answers;
    answers["alerts"][alert] = answer;
    return answers;
}

// The answer is scripted under the lower-case message, so this also shows that "VPN.Example" is
// asked about as "vpn.example". The second call differs only in case and is expected to find the
// kept yes.
TEST(ApplianceTrust, UnknownHostIsAskedOnceAndTheAnswerKept) {
    test::WorkerHarness user(
        alertAnswer("Connect to the appliance vpn.example?", {"Allow", "Don't Allow"}));
    bool first = false, again = false;
    user.run([&] {
        first = ApplianceTrust::confirmHost("VPN.Example");
        again = ApplianceTrust::confirmHost("vpn.example");
    });
    EXPECT_TRUE(first);
    EXPECT_TRUE(again) << "the kept answer is used; the second scripted answer is never read";
    const auto alerts = user.journal("alert");
    // Exactly one alert: a second question would have read the script's "Don't Allow".
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_NE(alerts[0]["informativeText"].get<std::string>().find("vpn.example"),
              std::string::npos);
    EXPECT_NE(alerts[0]["informativeText"].get<std::string>().find(
                  "If you allow it, this is remembered;"),
              std::string::npos);

    // A kept yes leaves the settings file in place, readable and writable by its owner alone.
    struct stat info {};
    ASSERT_EQ(::stat(ApplianceTrust::settingsPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // isHostConfirmed only reads what was kept and never asks, so a host never answered stays
    // false.
    EXPECT_TRUE(ApplianceTrust::isHostConfirmed("vpn.example"));
    EXPECT_FALSE(ApplianceTrust::isHostConfirmed("other.example"));
}

// silent.example has no scripted answer, so the harness answers nothing, and that must count as a
// no.
TEST(ApplianceTrust, DeclinedOrUnansweredHostIsNotKeptAndTheQuestionSaysSo) {
    nlohmann::json answers =
        alertAnswer("Connect to the appliance declined.example?", "Don't Allow");
    answers["alerts"]["The certificate of the appliance declined.example is not trusted."] =
        "Don't Trust";
    test::WorkerHarness user(answers);
    // Each result starts opposite to what is expected, so a call that never ran still fails the
    // test.
    bool declined = true, again = true, unanswered = true, certificate = true;
    user.run([&] {
        declined = ApplianceTrust::confirmHost("declined.example");
        again = ApplianceTrust::confirmHost("declined.example");
        unanswered = ApplianceTrust::confirmHost("silent.example");
        certificate = ApplianceTrust::trustCertificate("declined.example", kFingerprint);
    });
    EXPECT_FALSE(declined);
    EXPECT_FALSE(again);
    EXPECT_FALSE(unanswered);
    EXPECT_FALSE(certificate);
    EXPECT_FALSE(ApplianceTrust::isHostConfirmed("declined.example"));
    EXPECT_TRUE(ApplianceTrust::pinnedCertificates("declined.example").empty());
    // A refusal is asked again, and each question says that only a yes is kept.
    const auto alerts = user.journal("alert");
    // Four alerts: declined.example twice, because a no is not kept, then silent.example once and
    // the certificate once.
    ASSERT_EQ(alerts.size(), 4u);
    for (const auto& alert : alerts) {
        const std::string text = alert["informativeText"];
        EXPECT_EQ(text.find("Your answer is remembered."), std::string::npos) << text;
        EXPECT_NE(text.find("otherwise you are asked again next time."), std::string::npos) << text;
    }
}

// Empty text, a blank, a line break and an embedded NUL are all refused by normalizedHost. The
// three-argument string keeps its NUL by giving the length. confirmHost with such a host must end
// without showing any alert.
TEST(ApplianceTrust, HostsThatCannotStandInARequestAreNeverAsked) {
    test::WorkerHarness user;
    for (const std::string& host :
         {std::string(""), std::string("a b"), std::string("a\r\nX: 1"), std::string("a\0b", 3)})
        EXPECT_FALSE(ApplianceTrust::normalizedHost(host));
    bool result = true;
    user.run([&] { result = ApplianceTrust::confirmHost("evil\r\nHost: x"); });
    EXPECT_FALSE(result);
    EXPECT_TRUE(user.journal("alert").empty());
}

TEST(ApplianceTrust, CertificateIsPinnedPerHostAfterTheUserTrustsIt) {
    test::WorkerHarness user(
        alertAnswer("The certificate of the appliance vpn.example is not trusted.", "Trust"));
    bool trusted = false;
    user.run([&] { trusted = ApplianceTrust::trustCertificate("vpn.example", kFingerprint); });
    EXPECT_TRUE(trusted);
    const auto alerts = user.journal("alert");
    ASSERT_EQ(alerts.size(), 1u);
    // The question shows the fingerprint in fingerprintBlock's form, so the user can compare it
    // byte by byte.
    EXPECT_NE(alerts[0]["informativeText"].get<std::string>().find(
                  ApplianceTrust::fingerprintBlock(kFingerprint)),
              std::string::npos);
    // A lookup in another case finds the pin, so pins are keyed by the lower-case host, one list
    // per host.
    EXPECT_EQ(ApplianceTrust::pinnedCertificates("VPN.example"),
              std::vector<std::string>{kFingerprint});
    EXPECT_TRUE(ApplianceTrust::pinnedCertificates("other.example").empty());
    // Pinning the certificate does not confirm the host; that is a question of its own.
    EXPECT_FALSE(ApplianceTrust::isHostConfirmed("vpn.example"));
}

// A yes holds for the rest of the process even when the settings file cannot take it;
// saying so once is enough.
TEST(ApplianceTrust, AnswersThatCannotBeSavedAreKeptForTheProcess) {
    // A second question would be answered No.
    nlohmann::json answers;
    // The array form gives Allow first and Don't Allow second, so a second question would make
    // `again` or `trustedAgain` false.
    answers["alerts"]["Connect to the appliance vpn.example?"] = {"Allow", "Don't Allow"};
    answers["alerts"]["The certificate of the appliance vpn.example is not trusted."] = {
        "Trust", "Don't Trust"};
    test::WorkerHarness user(answers);
    // A folder where the file would go: no rename can replace it, whoever runs the test.
    const std::string path = ApplianceTrust::settingsPath();
    // A directory at the file's path makes every save fail. The answers must still hold in memory.
    std::filesystem::create_directories(path);
    test::LogCapture log;
    bool confirmed = false, again = false, trusted = false, trustedAgain = false;
    user.run([&] {
        confirmed = ApplianceTrust::confirmHost("vpn.example");
        again = ApplianceTrust::confirmHost("vpn.example");
        trusted = ApplianceTrust::trustCertificate("vpn.example", kFingerprint);
        trustedAgain = ApplianceTrust::trustCertificate("vpn.example", kFingerprint);
    });
    EXPECT_TRUE(confirmed && again && trusted && trustedAgain);
    const auto alerts = user.journal("alert");
    // Two alerts, one for the host and one for the certificate; the second call of each is
    // answered from memory.
    EXPECT_EQ(alerts.size(), 2u) << "one question each";
    // Neither question promises what the file cannot keep.
    for (const auto& alert : alerts) {
        const std::string text = alert["informativeText"];
        EXPECT_EQ(text.find("remembered"), std::string::npos) << text;
        EXPECT_NE(text.find("Your settings cannot be saved: if you "), std::string::npos) << text;
        EXPECT_NE(text.find(" it, this holds until Orvane Gantrel ends; otherwise you are asked "
                            "again next time."),
                  std::string::npos)
            << text;
    }
    EXPECT_TRUE(ApplianceTrust::isHostConfirmed("vpn.example"));
    EXPECT_EQ(ApplianceTrust::pinnedCertificates("vpn.example"),
              std::vector<std::string>{kFingerprint});
    // Two answers could not be saved, yet the failure is logged only once.
    EXPECT_EQ(log.count("The appliance settings " + path + " cannot be written"), 1u) << log.text();
}

// A host trusted before that shows another certificate: the question says it changed and
// shows both fingerprints; Don't Trust stays the default and a No keeps nothing.
TEST(ApplianceTrust, AChangedCertificateIsAskedAboutAsSuch) {
    const std::string before(64, 'b');
    const std::string question =
        "The certificate of the appliance vpn.example differs from the one trusted before.";
    // Don't Trust first and Trust second: the first call is declined and the second accepted.
    test::WorkerHarness user(alertAnswer(question, {"Don't Trust", "Trust"}));
    // Seeds the settings with vpn.example confirmed and `before` pinned, so the next certificate
    // seen counts as changed.
    test::keepApplianceSettings("vpn.example", true, before);
    bool declined = true, trusted = false;
    user.run([&] {
        declined = ApplianceTrust::trustCertificate("vpn.example", kFingerprint);
        trusted = ApplianceTrust::trustCertificate("vpn.example", kFingerprint);
    });
    EXPECT_FALSE(declined);
    EXPECT_TRUE(trusted);
    const auto alerts = user.journal("alert");
    ASSERT_EQ(alerts.size(), 2u);
    EXPECT_EQ(alerts[0]["messageText"], question);
    // The button order puts Don't Trust first, which the question's comment calls the default.
    EXPECT_EQ(alerts[0]["buttons"], nlohmann::json({"Don't Trust", "Trust"}));
    const std::string text = alerts[0]["informativeText"];
    const size_t shown = text.find(ApplianceTrust::fingerprintBlock(kFingerprint));
    const size_t trustedBefore = text.find(ApplianceTrust::fingerprintBlock(before));
    EXPECT_NE(shown, std::string::npos) << text;
    EXPECT_NE(trustedBefore, std::string::npos) << text;
    EXPECT_LT(shown, trustedBefore) << "the new one first, the one trusted before beside it";
    // After the yes, both fingerprints are pinned with the earlier one first: a new trust is added
    // beside the old, never in its place.
    EXPECT_EQ(ApplianceTrust::pinnedCertificates("vpn.example"),
              (std::vector<std::string>{before, kFingerprint}));
}

// Worked example: "0123456789abcdef" plus 48 'c's is 64 hex digits, or 32 bytes. They are shown in
// upper case, with a colon between bytes and a line break after every eighth byte.
TEST(ApplianceTrust, FingerprintForms) {
    // The questions' form: 32 bytes in four lines of eight, so fingerprints shown one above
    // the other compare byte by byte.
    EXPECT_EQ(ApplianceTrust::fingerprintBlock("0123456789abcdef" + std::string(48, 'c')),
              "01:23:45:67:89:AB:CD:EF\n"
              "CC:CC:CC:CC:CC:CC:CC:CC\n"
              "CC:CC:CC:CC:CC:CC:CC:CC\n"
              "CC:CC:CC:CC:CC:CC:CC:CC");
    // displayFingerprint upper-cases the digits and joins the bytes with colons, so "0a1B" opens
    // as "0A:1B".
    EXPECT_EQ(ApplianceTrust::displayFingerprint("0a1B" + std::string(60, 'c')).substr(0, 8),
              "0A:1B:CC");
    // normalizedFingerprint undoes the display form: colons are dropped and the digits return to
    // lower case.
    EXPECT_EQ(
        ApplianceTrust::normalizedFingerprint(ApplianceTrust::displayFingerprint(kFingerprint)),
        kFingerprint);
    // Too short is refused, and so is the right length with a digit that is not hex ('g').
    EXPECT_FALSE(ApplianceTrust::normalizedFingerprint("abc"));
    EXPECT_FALSE(ApplianceTrust::normalizedFingerprint(std::string(63, 'a') + "g"));
}

// The file is written by hand with the fingerprint in display form, so the reader must normalize
// what it loads. With nothing scripted, any question asked would fail the test through the empty
// journal check.
TEST(ApplianceTrust, KeptAnswersComeFromTheSettingsFileAlone) {
    test::WorkerHarness user;  // no answers at all
    test::writeFile(ApplianceTrust::settingsPath(),
                    R"({"appliances": {"vpn.example": {"confirmed": true,
                        "certificates": [")" +
                        ApplianceTrust::displayFingerprint(kFingerprint) + R"("]}}})");
    bool confirmed = false, trusted = false;
    user.run([&] {
        confirmed = ApplianceTrust::confirmHost("vpn.example");
        trusted = ApplianceTrust::trustCertificate("vpn.example", kFingerprint);
    });
    EXPECT_TRUE(confirmed);
    EXPECT_TRUE(trusted);
    EXPECT_TRUE(user.journal("alert").empty());
}

}  // namespace
}  // namespace gantrel
