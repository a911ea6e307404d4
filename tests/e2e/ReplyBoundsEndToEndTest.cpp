// The built agent against an appliance whose replies never end, announce too much or
// trickle: every exchange ends within its bound, in bounded memory, and says so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/Task.h"
#include "tests/e2e/AgentRun.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/TestSupport.h"
#include "transport/Https.h"

using namespace gantrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using std::string;

namespace {

// The shrunk bounds of these runs: the whole exchange of a reply held in memory, and the
// low-speed window of a download.
constexpr int kBoundMs = 1500;
// The same bounds where a cap is to pass first: far beyond the time a peer sending at full
// speed takes to pass the cap, under a sanitizer on a busy machine too.
constexpr int kFarBoundMs = 120000;
// A run that ends by a bound of kBoundMs ends well within this, under a sanitizer on a busy
// machine too; the replies themselves would go on for ever.
constexpr std::chrono::seconds kEndsWithin{60};
// What a run may take at most, a download of a whole gigabyte under a sanitizer on a busy
// machine included; a run that has not ended by then is ended by the test.
constexpr std::chrono::seconds kRunEndsWithin{300};
// What the agent may hold at most while it reads such a reply (its own code, libraries
// and heap included): far below the gigabytes an unbounded read would take.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory and quarantine come on top; still far below an unbounded read.
constexpr long kPeakResidentKiB = 256 << 10;
#else
constexpr long kPeakResidentKiB = 64 << 10;
#endif

struct Endpoint {
    const char* name;
    json request;  // the request's own keys, besides host, port and the session
    string method;
    string path;    // the appliance's route; the log names it without query values
    string logged;  // how the log names the request
    bool download = false;
    std::function<void(const test::TempDir& home)> prepare = [](const test::TempDir&) {};
};

void installedEpc(const test::TempDir& home) {
    fs::create_directories(home / ".halvorn/EPC");
    test::writeFile(home / ".halvorn/EPC/version", "VERSION=4.3.1\n");
}

const std::vector<Endpoint>& endpoints() {
    static const std::vector<Endpoint> all = {
        {"session lookup",
         {{"action", 60}},
         "POST",
         "/cgi-bin/extendauthentication",
         "POST /cgi-bin/extendauthentication"},
        {"EPC version query",
         {{"action", 50}},
         "GET",
         "/cgi-bin/sslvpnclient?epcversionquery=qvv",
         "GET /cgi-bin/sslvpnclient?epcversionquery",
         false,
         installedEpc},
        {"EPC profiles",
         {{"action", 50}},
         "GET",
         "/cgi-bin/sslvpnclient?getepcprofiles=portal",
         "GET /cgi-bin/sslvpnclient?getepcprofiles",
         false,
         installedEpc},
        {"EPC result",
         {{"action", 50}},
         "POST",
         "/cgi-bin/epcs",
         "POST /cgi-bin/epcs",
         false,
         installedEpc},
        {"device registration",
         {{"action", 60}},
         "POST",
         "/cgi-bin/registerDevice",
         "POST /cgi-bin/registerDevice"},
        {"session status",
         {{"action", 110}},
         "POST",
         "/cgi-bin/sessionStatus",
         "POST /cgi-bin/sessionStatus"},
        {"RDP settings",
         {{"action", 40}, {"bookmarkid", 12}},
         "POST",
         "/cgi-bin/tscbookmark",
         "POST /cgi-bin/tscbookmark",
         false,
         [](const test::TempDir& home) {
             test::writeFile(home / "data/applications/xfreerdp.desktop",
                             "[Desktop Entry]\nType=Application\nName=FreeRDP\nExec=xfreerdp "
                             "%f\nMimeType=application/x-rdp;\n");
         }},
        {"Citrix download address",
         {{"action", 70}, {"ICAString", "lf"}},
         "GET",
         "/cgi-bin/citrixICA?queryCitrixDownloadURL=true",
         "GET /cgi-bin/citrixICA?queryCitrixDownloadURL"},
        {"ICA file",
         {{"action", 70}, {"ICAString", "lf"}},
         "GET",
         "/cgi-bin/citrixICA?val=lf",
         "GET /cgi-bin/citrixICA?val",
         false,
         [](const test::TempDir& home) {
             test::writeFile(home / "data/applications/wfica.desktop",
                             "[Desktop Entry]\nType=Application\nName=Citrix\nExec=/bin/true %f\n");
         }},
        {"EPC package", {{"action", 50}}, "GET", "/OPSWAT-OSX.tgz", "GET /OPSWAT-OSX.tgz", true},
        {"remote-support client",
         {{"action", 28}, {"technicianid", 7}},
         "GET",
         "/KQCMac.tgz",
         "GET /KQCMac.tgz",
         true},
    };
    return all;
}

struct AgentRun {
    int status = -1;
    std::chrono::milliseconds took{0};
    long peakKiB = 0;
    string log;
};

// `boundMs`: the exchange's deadline and the download's low-speed window; `timing`:
// further entries of the timing table for this run.
AgentRun runAgainst(const Endpoint& endpoint, const json& reply, int boundMs = kBoundMs,
                    const string& timing = "") {
    test::FakeAppliance appliance;
    appliance.route(endpoint.method, endpoint.path, reply);
    test::TempDir home;
    fs::create_directories(home / "data/applications");
    fs::create_directories(home / "system");
    endpoint.prepare(home);
    test::writeFile(home / "answers.json",
                    json{{"alerts", {{"Connect to the appliance 127.0.0.1?", "Allow"}}}}.dump());
    json request = {{"host", "127.0.0.1"},
                    {"port", appliance.portText()},
                    {"helperversion", "0.0.1"},
                    {"extendid", "bounds"}};
    request.update(endpoint.request);
    const string bound = std::to_string(boundMs);
    const auto start = std::chrono::steady_clock::now();
    test::Process agent(
        GANTREL_AGENT_BINARY, {test::agentURL(request)},
        test::agentEnvironment(
            home, {{"XDG_DATA_DIRS", home / "system"},
                   {"SSL_CERT_FILE", appliance.caFile()},
                   {"ORVANE_GANTREL_ANSWERS", home / "answers.json"},
                   {"ORVANE_GANTREL_TIMING",
                    "HttpsExchange=" + bound + ",DeviceRegistrationExchange=" + bound +
                        ",DownloadFloorWindow=" + bound + ",SessionStatusPoll=10" + timing}}));
    AgentRun run;
    run.status = agent.wait(std::chrono::milliseconds(boundMs) + kRunEndsWithin).value_or(-1);
    run.took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    run.peakKiB = agent.peakResidentKiB().value_or(0);
    const string logPath = home / "state/OrvaneGantrel.log";
    if (fs::exists(logPath)) run.log = test::readFile(logPath);
    if (!appliance.requests("path", endpoint.path).size()) run.log += "\n(never asked)\n";
    return run;
}

void expectEnded(const Endpoint& endpoint, const AgentRun& run, const string& line,
                 std::chrono::milliseconds within) {
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_LT(run.took, within) << run.log;
    EXPECT_LT(run.peakKiB, kPeakResidentKiB);
    EXPECT_NE(run.log.find("Https||The reply to " + endpoint.logged + " " + line), string::npos)
        << run.log;
    std::printf("[ bounds   ] %-26s %6lld ms %7ld KiB\n", endpoint.name,
                static_cast<long long>(run.took.count()), run.peakKiB);
}

// An endless body without a length, sent at full speed: a reply held in memory stops at
// its cap, a download at its own; neither fills the memory. The deadlines are far away, so
// that the cap is what passes.
TEST(ReplyBoundsEndToEnd, EndlessRepliesStopAtTheirCap) {
    for (const Endpoint& endpoint : endpoints()) {
        SCOPED_TRACE(endpoint.name);
        const AgentRun run = runAgainst(endpoint,
                                        {{"headers", {{"Content-Type", "text/plain"}}},
                                         {"framing", "close"},
                                         {"generate", json::object()}},
                                        kFarBoundMs);
        const uint64_t cap = endpoint.download ? Task::kMaxDownloadSize : Https::kMaxReplyBody;
        expectEnded(endpoint, run, "passes the cap of " + std::to_string(cap) + " bytes",
                    kRunEndsWithin);
    }
}

// A reply that trickles in, never slow enough for one receive's wait to run out: a reply
// held in memory ends at the exchange's deadline, a download below its floor rate.
TEST(ReplyBoundsEndToEnd, TricklingRepliesEndWithinTheirBound) {
    for (const Endpoint& endpoint : endpoints()) {
        SCOPED_TRACE(endpoint.name);
        const AgentRun run = runAgainst(endpoint, {{"headers", {{"Content-Type", "text/plain"}}},
                                                   {"framing", "close"},
                                                   {"generate", {{"rate", 200}}}});
        const string line =
            endpoint.download
                ? "stayed below " + std::to_string(Https::kDownloadFloorRate) + " bytes/s for " +
                      std::to_string(kBoundMs) + " ms"
                : "did not end within its deadline of " + std::to_string(kBoundMs) + " ms";
        expectEnded(endpoint, run, line, kEndsWithin);
    }
}

// A download that stays above its floor rate still ends when its whole time (longer than
// one low-speed window) has passed.
TEST(ReplyBoundsEndToEnd, AnEndlessDownloadAboveItsFloorEndsAtItsWholeTime) {
    constexpr int kDownloadLimitMs = 2 * kBoundMs;
    for (const Endpoint& endpoint : endpoints()) {
        if (!endpoint.download) continue;
        SCOPED_TRACE(endpoint.name);
        const AgentRun run =
            runAgainst(endpoint,
                       {{"headers", {{"Content-Type", "application/octet-stream"}}},
                        {"framing", "close"},
                        // Far above the floor: no pause of a busy peer makes a window short.
                        {"generate", {{"rate", Https::kDownloadFloorRate * 16}}}},
                       kBoundMs, ",DownloadLimit=" + std::to_string(kDownloadLimitMs));
        expectEnded(
            endpoint, run,
            "did not end within its deadline of " + std::to_string(kDownloadLimitMs) + " ms",
            kEndsWithin);
        EXPECT_GE(run.took.count(), kDownloadLimitMs);
    }
}

// A package of 512 MiB goes to its file as it arrives: the agent's memory stays small.
TEST(ReplyBoundsEndToEnd, ALargeDownloadIsStreamedToItsFile) {
    const Endpoint& endpoint = endpoints()[endpoints().size() - 2];  // the EPC package
    const uint64_t size = uint64_t{512} << 20;
    const AgentRun run = runAgainst(endpoint, {{"generate", {{"size", size}}}});
    EXPECT_EQ(run.status, 0) << run.log;
    EXPECT_EQ(run.log.find("The download of /OPSWAT-OSX.tgz"), string::npos) << run.log;
    EXPECT_LT(run.peakKiB, kPeakResidentKiB);
    std::printf("[ bounds   ] 512 MiB download           %6lld ms %7ld KiB\n",
                static_cast<long long>(run.took.count()), run.peakKiB);
}

}  // namespace
