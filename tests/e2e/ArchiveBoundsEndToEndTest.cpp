// The built agent given EPC packages that list far past what an archive may: each is
// refused as it is listed, its tool stopped long before the whole listing is read, in
// little memory, and nothing is unpacked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "tests/e2e/AgentRun.h"
#include "tests/support/Archives.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/TestSupport.h"

using namespace gantrel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using std::string;

namespace {

// What the agent may hold at most (its own code, libraries and heap included).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's shadow memory comes on top, and the time it takes. AddressSanitizer's
// quarantine of freed memory is kept small: by default it holds 256 MiB of the lines
// already judged, which the agent itself has long given back.
constexpr long kPeakResidentKiB = 256 << 10;
const std::map<string, std::optional<string>> kSanitizer = {
    {"ASAN_OPTIONS", "quarantine_size_mb=16"}};
#else
constexpr long kPeakResidentKiB = 64 << 10;
const std::map<string, std::optional<string>> kSanitizer;
#endif

TEST(ArchiveBoundsEndToEnd, PackageBombsAreRefusedAsTheyAreListed) {
    struct Case {
        const char* what;
        json bomb;
        string said;  // in the log after the archive's path
        // At most how much of the archive's listing was judged (members) and how much of
        // it was read (a share of its bytes) when its tool was stopped; absent when the tool
        // gave up by itself.
        std::optional<uint64_t> membersListed;
        double shareRead = 1;
    };
    const std::vector<Case> cases{
        // Names of 60000 bytes: a package of half a megabyte lists 240 MB.
        {"long names",
         {{"kind", "names"}, {"count", 4000}, {"length", 60000}},
         " was not unpacked: it holds members listed in more than 67108864 bytes",
         1200},
        {"a million empty members",
         {{"kind", "members"}, {"count", 1000000}},
         " was not unpacked: it holds more than 100000 members",
         100001},
        // 16 GiB of zeros in 16 MB: over a minute of decompressing to list whole.
        {"zeros",
         {{"kind", "zeros"}, {"size", uint64_t{16} << 30}},
         " was not unpacked: it holds members of 17179869184 bytes",
         1,
         0.5},
        // tar reads a long name whole before it lists it: 256 MiB of it in 260 KB, which
        // tar would hold several times over.
        {"one name of 256 MiB",
         {{"kind", "name"}, {"length", 256 << 20}},
         " cannot be read: /usr/bin/tar: memory exhausted",
         std::nullopt},
    };
    const std::regex stopped(
        "Its listing was stopped after ([0-9]+) member\\(s\\) listed in [0-9]+ bytes, with "
        "([0-9]+) of the archive's ([0-9]+) bytes read\\.");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir files;
        test::makeArchiveBomb(files / "bomb.tgz", c.bomb);
        test::FakeAppliance appliance;
        // Served from its file: the test's own memory counts in the agent's peak (posix_spawn
        // shares it until the agent's program is loaded), so the test never holds the bomb.
        appliance.route("GET", "/OPSWAT-OSX.tgz", {{"bodyFile", files / "bomb.tgz"}});
        test::TempDir home;
        test::writeFile(
            home / "answers.json",
            json{{"alerts", {{"Connect to the appliance 127.0.0.1?", "Allow"}}}}.dump());
        const json request = {{"action", 50},
                              {"host", "127.0.0.1"},
                              {"port", appliance.portText()},
                              {"helperversion", "0.0.1"},
                              {"extendid", "bombs"}};
        auto environment = kSanitizer;
        environment["SSL_CERT_FILE"] = appliance.caFile();
        environment["ORVANE_GANTREL_ANSWERS"] = home / "answers.json";
        const auto start = std::chrono::steady_clock::now();
        test::Process agent(GANTREL_AGENT_BINARY, {test::agentURL(request)},
                            test::agentEnvironment(home, environment));
        // That it ends at all: a sanitizer on a busy machine may take minutes.
        ASSERT_EQ(agent.wait(480s), 0);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        const long peakKiB = agent.peakResidentKiB().value_or(0);
        const string log = test::readFile(home / "state/OrvaneGantrel.log");
        EXPECT_NE(log.find("The archive " + home / ".halvorn/OPSWAT-OSX.tgz" + c.said),
                  string::npos)
            << log;
        // Nothing unpacked: the package's folder (made before the download) stays empty.
        for (const auto& entry : fs::recursive_directory_iterator(home / ".halvorn"))
            EXPECT_TRUE(entry.path() == home / ".halvorn/EPC" && fs::is_empty(entry.path()))
                << entry.path();
        EXPECT_LT(peakKiB, kPeakResidentKiB);
        std::smatch seen;
        const bool wasStopped = std::regex_search(log, seen, stopped);
        EXPECT_EQ(wasStopped, c.membersListed.has_value()) << log;
        if (wasStopped && c.membersListed) {
            EXPECT_LE(std::stoull(seen[1]), *c.membersListed);
            EXPECT_EQ(std::stoull(seen[3]), fs::file_size(files / "bomb.tgz"));
            EXPECT_LE(std::stod(seen[2]), c.shareRead * std::stod(seen[3]));
        }
        std::printf("[ bombs    ] %-24s %9ju bytes %6lld ms %7ld KiB %s\n", c.what,
                    static_cast<uintmax_t>(fs::file_size(files / "bomb.tgz")),
                    static_cast<long long>(took.count()), peakKiB,
                    wasStopped ? seen[0].str().c_str() : "");
    }
}

}  // namespace
