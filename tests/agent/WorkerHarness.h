#pragma once

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "agent/ApplianceTrust.h"
#include "platform/Journal.h"
#include "platform/Platform.h"
#include "platform/headless/HeadlessBackend.h"
#include "tests/support/TestSupport.h"

namespace gantrel::test {

// A user of the agent in a folder of its own: the headless backend with the given
// answers, the journal, and the per-user settings. run() does the work on a request
// worker while this (main) thread runs the main loop, as the agent does.
class WorkerHarness {
  public:
    explicit WorkerHarness(nlohmann::json answers = nlohmann::json::object())
        : config_("XDG_CONFIG_HOME", home_ / "config"), data_("XDG_DATA_HOME", home_ / "data") {
        platform::install(platform::makeHeadlessBackend());
        platform::HeadlessAnswers::shared().set(std::move(answers));
        platform::Journal::setPath(journalPath());
    }
    ~WorkerHarness() {
        platform::Journal::setPath("");
        platform::HeadlessAnswers::shared().set(nlohmann::json::object());
        platform::install(nullptr);
    }
    WorkerHarness(const WorkerHarness&) = delete;
    WorkerHarness& operator=(const WorkerHarness&) = delete;

    void run(const std::function<void()>& work) {
        std::thread worker([&] {
            work();
            platform::mainLoop().terminate();
        });
        platform::mainLoop().run();
        worker.join();
        // The next run needs a fresh loop: an ended one takes no more jobs.
        platform::backend().loop = std::make_unique<platform::HeadlessMainLoop>();
    }

    // New answers for what follows, with a fresh journal; the kept settings stay.
    void setAnswers(nlohmann::json answers) {
        platform::HeadlessAnswers::shared().set(std::move(answers));
        std::remove(journalPath().c_str());
    }

    std::string journalPath() const { return home_ / "journal.jsonl"; }
    // The journal's records of one kind.
    std::vector<nlohmann::json> journal(const std::string& kind) const {
        return journalRecords(journalPath(), kind);
    }
    const TempDir& home() const { return home_; }

  private:
    TempDir home_;
    ScopedEnv config_;
    ScopedEnv data_;
};

// The kept settings of a user who has used the appliance at `host` before: its use
// confirmed (or not), and the certificate pinned when one is given.
inline void keepApplianceSettings(const std::string& host, bool confirmed,
                                  const std::optional<std::string>& certificate = std::nullopt) {
    nlohmann::json entry = {{"confirmed", confirmed}};
    if (certificate) entry["certificates"] = nlohmann::json::array({*certificate});
    writeFile(ApplianceTrust::settingsPath(),
              nlohmann::json{{"appliances", {{host, entry}}}}.dump());
}

}  // namespace gantrel::test
