// The agent started without a request shows the proxy settings window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

using test::Process;
using test::TempDir;

class StartedByHand : public testing::Test {
  protected:
    // The journal, home and XDG folders all lie inside the temporary home. platform picks the
    // headless or desktop behaviour, and Qt runs offscreen.
    std::map<std::string, std::optional<std::string>> environment(const std::string& platform) {
        return {{"ORVANE_GANTREL_PLATFORM", platform},
                {"ORVANE_GANTREL_JOURNAL", home_ / "journal.jsonl"},
                {"HOME", home_.path()},
                {"XDG_CONFIG_HOME", home_ / "config"},
                {"XDG_STATE_HOME", home_ / "state"},
                {"XDG_DATA_HOME", home_ / "data"},
                {"QT_QPA_PLATFORM", "offscreen"}};
    }
    // True only if the settings file exists and its permission bits are exactly 0600.
    bool settingsFileIsPrivate() const {
        struct stat info {};
        return ::stat(settingsPath_.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600;
    }

    TempDir home_;
    std::string settingsPath_ = home_ / "config/orvane-gantrel/proxy.json";
};

TEST_F(StartedByHand, HeadlessJournalsTheWindowAndEnds) {
    // No arguments, so the agent starts as if by hand. In headless mode it must exit with status 0
    // within 20 s.
    Process agent(GANTREL_AGENT_BINARY, {}, environment("headless"));
    ASSERT_EQ(agent.wait(std::chrono::seconds(20)), 0) << agent.standardError();
    // The first journal record must describe the settings window and its default choice.
    const auto lines = test::readLines(home_ / "journal.jsonl");
    ASSERT_GE(lines.size(), 1u);
    const auto window = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(window["kind"], "window");
    EXPECT_EQ(window["name"], "ProxyWindow");
    EXPECT_EQ(window["choice"], "direct") << "the shipped default";
    EXPECT_TRUE(settingsFileIsPrivate());
}

TEST_F(StartedByHand, DesktopKeepsTheWindowOpen) {
    Process agent(GANTREL_AGENT_BINARY, {}, environment("desktop"));
    // Polls every 50 ms, up to 1200 times (about 60 s), for the private settings file to appear.
    for (int i = 0; i < 1200 && !settingsFileIsPrivate(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(settingsFileIsPrivate());
    // A false result from wait means the agent was still running after 1.5 s. It is then killed.
    EXPECT_FALSE(agent.wait(std::chrono::milliseconds(1500))) << "it waits for the person";
    agent.kill();
}

}  // namespace
}  // namespace gantrel
