#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/Platform.h"

namespace gantrel::platform {

// The main-thread loop without a window system.
class HeadlessMainLoop final : public MainLoop {
  public:
    HeadlessMainLoop();
    int run() override;
    void post(Job job) override;
    void postAfter(std::chrono::milliseconds delay, Job job) override;
    void terminate(int exitCode = 0) override;
    bool isMainThread() const override;

  private:
    using Clock = std::chrono::steady_clock;
    std::thread::id mainThread_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    std::multimap<Clock::time_point, Job> timed_;
    bool ended_ = false;
    int exitCode_ = 0;
};

// The answers that stand in for a person: ORVANE_GANTREL_ANSWERS names a JSON file
//   {"alerts": {"<message or informative text>": "<button title>" | <index> | [...]},
//    "prompts": {"<prompt title>": {"username": ..., "password": ..., "domain": ...} | [...]},
//    ...}
// An array gives one answer per question, in order; when it runs out, or nothing is
// listed, the answer is absent and the caller takes the safe answer (No / Cancel).
class HeadlessAnswers {
  public:
    static HeadlessAnswers& shared();
    // Loads a file (absent or unreadable: no answers).
    void load(const std::string& path);
    void set(nlohmann::json answers);
    std::optional<nlohmann::json> take(const std::string& section, const std::string& key);

  private:
    std::mutex mutex_;
    nlohmann::json answers_ = nlohmann::json::object();
    std::map<std::string, size_t> consumed_;
};

class HeadlessUserInterface : public UserInterface {
  public:
    std::optional<size_t> runModalAlert(const AlertSpec& alert) override;
    // Journals "about" with the name and version shown.
    void showAboutPanel(const std::string& name, const std::string& version) override;
};

// Records what it is asked to open or launch in the journal and reports success.
class HeadlessWorkspace : public Workspace {
  public:
    bool openFile(const std::string& path) override;
    bool openURL(const std::string& url) override;
    bool launchApplication(const std::string& path, const std::vector<std::string>& arguments,
                           const Environment& environment) override;
};

// The whole headless backend, with the answers file named in the environment loaded.
std::unique_ptr<Backend> makeHeadlessBackend();

}  // namespace gantrel::platform
