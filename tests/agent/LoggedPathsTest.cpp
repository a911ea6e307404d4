#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "agent/Archive.h"
#include "agent/UpgradeTask.h"
#include "agent/upgrade-helper/PackageInstall.h"
#include "agent/upgrade-helper/UpgradeHelper.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
using std::string;
using namespace std::chrono_literals;

// A name from the disk that would forge a line of its own if written as it is, with a
// backslash that must show once escaped, not twice.
constexpr const char* kOddName = "odd\n2026-01-01 00:00:00.000 OrvaneGantrel\tforged\\";
// How each line shows it.
constexpr const char* kShownName = "odd\\x0A2026-01-01 00:00:00.000 OrvaneGantrel\\x09forged\\\\";

// Each line that names a path from the disk names it escaped, whole, on one line.
TEST(LoggedPaths, APathWithALineBreakStaysInItsOwnLineEscaped) {
    test::TempDir dir;
    const string odd = dir / kOddName;
    const string shown = dir / kShownName;
    struct Case {
        const char* what;
        std::function<void()> act;
        string line;
    };
    const Case cases[] = {
        {"an install tree that cannot be opened", [&] { UpgradeHelper::recoverInstall(odd); },
         "The install tree " + shown + " cannot be opened"},
        {"a working folder of the helper's shape, not marked",
         [&] {
             test::writeFile(odd + "/.orvane-gantrel-upgrade-Ab12Cd/photo", "the user's");
             UpgradeHelper::recoverInstall(odd);
         },
         shown + "/.orvane-gantrel-upgrade-Ab12Cd is not marked as the upgrade helper's"},
        {"an unpacked package that cannot be read",
         [&] { PackageInstall::install(odd + "/missing", dir.path(), false); },
         "The unpacked package in " + shown + "/missing cannot be read"},
        {"an install tree this user cannot change",
         [&] { UpgradeTask::canWriteInstallTree(odd + "/missing"); },
         "The install tree " + shown + "/missing cannot be changed by this user (" + shown +
             "/missing)"},
        {"an archive that cannot be read",
         [&] { Archive::unTarFromPath(odd + "/none.tgz", dir / "to", 0); },
         "The archive " + shown + "/none.tgz cannot be read"},
        {"an archive's member",
         [&] {
             test::writeFile(dir / ("stage/" + string(kOddName)), "x");
             test::Process tar("/usr/bin/tar",
                               {"-czf", dir / "odd.tgz", "-C", dir / "stage", kOddName});
             ASSERT_EQ(tar.wait(30s), 0) << tar.standardError();
             Archive::unTarFromPath(dir / "odd.tgz", dir / "to", 0);
         },
         "was not unpacked: it holds a control character in a name (" + string(kShownName) + ")"},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        c.act();
        log.restore();
        const string text = log.text();
        EXPECT_NE(text.find(c.line), string::npos) << c.what << ":\n" << text;
        // Every line is one of ours: the time, then the tag in its 46 columns.
        const auto lines = test::readLines(log.path());
        EXPECT_FALSE(lines.empty()) << c.what;
        for (const string& line : lines)
            EXPECT_EQ(line.substr(23, 48), " " + string(33, ' ') + "OrvaneGantrel\t")
                << c.what << ": " << line;
    }
}

}  // namespace
}  // namespace gantrel
