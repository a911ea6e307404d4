// The browser's way in: xdg-open starts the registered handler of "halvorngantrel:"
// URLs. Without GNOME or KDE, xdg-open reads the desktop entry itself (its generic
// mode), and that needs a display: a virtual one here.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/e2e/AgentRun.h"
#include "tests/support/TestSupport.h"

using namespace std::chrono_literals;

namespace {

TEST(UrlHandler, XdgOpenStartsTheRegisteredBuildTreeAgent) {
    for (const char* tool : {"/usr/bin/xdg-open", "/usr/bin/xvfb-run", "/usr/bin/Xvfb"})
        if (!std::filesystem::exists(tool)) GTEST_SKIP() << tool << " is not installed";
    gantrel::test::TempDir home;
    // Only this user's folders: no desktop's own settings and no system entries.
    auto environment =
        gantrel::test::agentEnvironment(home, {{"XDG_DATA_DIRS", home / "system"},
                                               {"XDG_CONFIG_DIRS", home / "system"},
                                               {"XDG_CURRENT_DESKTOP", std::nullopt},
                                               {"XDG_SESSION_DESKTOP", std::nullopt},
                                               {"DESKTOP_SESSION", std::nullopt},
                                               {"KDE_FULL_SESSION", std::nullopt},
                                               {"GNOME_DESKTOP_SESSION_ID", std::nullopt},
                                               {"BROWSER", std::nullopt}});
    const std::string tests = gantrel::test::testsSourceDir();
    gantrel::test::Process registering(tests + "/../scripts/register-url-handler",
                                       {"--build-tree", GANTREL_BUILD_DIR}, environment);
    ASSERT_EQ(registering.wait(30s), 0) << registering.standardError();

    // "not json": the agent that starts logs it as unparsable and ends.
    gantrel::test::Process opening("/usr/bin/xvfb-run",
                                   {"-a", "/usr/bin/xdg-open", "halvorngantrel://bm90IGpzb24="},
                                   environment);
    ASSERT_EQ(opening.wait(60s), 0) << opening.standardOutput() << opening.standardError();
    const std::string log = gantrel::test::readFile(home / "state/OrvaneGantrel.log");
    EXPECT_NE(log.find("\tThe URL Scheme request cannot be parsed.\n"), std::string::npos)
        << opening.standardError() << log;
}

}  // namespace
