/*
 * Implements the headless backend: a main loop built from a mutex, a condition variable, a queue
 * of ready jobs and a deadline-ordered multimap of delayed ones; a process-wide store of scripted
 * answers read from a JSON file; and an interface and workspace that record each request in the
 * journal instead of showing or opening anything. Alerts consult the answers store and journal the
 * button chosen, and makeHeadlessBackend loads the answers file named in the environment before
 * wiring the pieces into one Backend.
 */
#include "platform/headless/HeadlessBackend.h"

#include <cstdlib>
#include <fstream>

#include "log/AgentLog.h"
#include "platform/Journal.h"
#include "platform/headless/HeadlessViews.h"

namespace gantrel::platform {

HeadlessMainLoop::HeadlessMainLoop() : mainThread_(std::this_thread::get_id()) {}

int HeadlessMainLoop::run() {
    std::unique_lock lock(mutex_);
    // The thread that calls run becomes the main thread, replacing the one that built the loop.
    mainThread_ = std::this_thread::get_id();
    while (!ended_) {
        // Ready jobs come first, each run without the lock so that it may post more; a due delayed
        // job is looked at only once the queue is empty.
        if (!jobs_.empty()) {
            Job job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
            continue;
        }
        if (!timed_.empty() && timed_.begin()->first <= Clock::now()) {
            // A due job is moved to the queue rather than run here so it goes through the same
            // unlocked path; the multimap keeps equal deadlines in the order they were posted.
            jobs_.push_back(std::move(timed_.begin()->second));
            timed_.erase(timed_.begin());
            continue;
        }
        // Sleeps until a post, a terminate or the earliest deadline; any wake, spurious or not,
        // just goes round the loop again.
        if (timed_.empty())
            wake_.wait(lock);
        else
            wake_.wait_until(lock, timed_.begin()->first);
    }
    // Jobs that never ran are dropped outside the lock: dropping one may wake a waiter.
    std::deque<Job> dropped;
    dropped.swap(jobs_);
    auto droppedTimed = std::move(timed_);
    timed_.clear();
    const int code = exitCode_;
    lock.unlock();
    return code;
}

void HeadlessMainLoop::post(Job job) {
    // Woken under the lock: once the main thread has the job, this worker no longer
    // touches the loop, which may then end and go away with the process.
    const std::scoped_lock guard(mutex_);
    // After terminate the job is refused and destroyed as this call returns.
    if (ended_) return;
    jobs_.push_back(std::move(job));
    wake_.notify_all();
}

void HeadlessMainLoop::postAfter(std::chrono::milliseconds delay, Job job) {
    const std::scoped_lock guard(mutex_);
    if (ended_) return;
    timed_.emplace(Clock::now() + delay, std::move(job));
    wake_.notify_all();
}

void HeadlessMainLoop::terminate(int exitCode) {
    const std::scoped_lock guard(mutex_);
    ended_ = true;
    exitCode_ = exitCode;
    wake_.notify_all();
}

bool HeadlessMainLoop::isMainThread() const {
    return std::this_thread::get_id() == mainThread_;
}

HeadlessAnswers& HeadlessAnswers::shared() {
    static HeadlessAnswers answers;
    return answers;
}

void HeadlessAnswers::load(const std::string& path) {
    std::ifstream file(path);
    if (!file) {
        AgentLog("Answers file %s cannot be read; every question gets its safe answer.",
                 loggablePath(path).c_str());
        return;
    }
    nlohmann::json parsed = nlohmann::json::parse(file, nullptr, false);
    // Parsing without exceptions yields a discarded value for malformed JSON, which is not an
    // object and so lands here too.
    if (!parsed.is_object()) {
        AgentLog("Answers file %s is not a JSON object; every question gets its safe answer.",
                 loggablePath(path).c_str());
        return;
    }
    set(std::move(parsed));
}

void HeadlessAnswers::set(nlohmann::json answers) {
    const std::scoped_lock guard(mutex_);
    // A new set of answers restarts every array from its first entry.
    answers_ = answers.is_object() ? std::move(answers) : nlohmann::json::object();
    consumed_.clear();
}

std::optional<nlohmann::json> HeadlessAnswers::take(const std::string& section,
                                                    const std::string& key) {
    const std::scoped_lock guard(mutex_);
    const auto group = answers_.find(section);
    if (group == answers_.end() || !group->is_object()) return std::nullopt;
    const auto entry = group->find(key);
    if (entry == group->end()) return std::nullopt;
    // A single value answers every question with that key; an array is consumed one entry per
    // call, its position kept per section and key, so ["Yes","No"] gives Yes, then No, then
    // nothing.
    if (!entry->is_array()) return *entry;
    size_t& next = consumed_[section + '\n' + key];
    if (next >= entry->size()) return std::nullopt;
    return (*entry)[next++];
}

std::optional<size_t> HeadlessUserInterface::runModalAlert(const AlertSpec& alert) {
    auto answer = HeadlessAnswers::shared().take("alerts", alert.messageText);
    // An answer keyed by the message text wins over one keyed by the informative text.
    if (!answer) answer = HeadlessAnswers::shared().take("alerts", alert.informativeText);
    std::optional<size_t> chosen;
    // An index must fall within the buttons: with two buttons, 1 picks the second and 2 picks
    // none; a title picks its button, the last one when titles repeat.
    if (answer && answer->is_number_integer() && answer->get<int64_t>() >= 0 &&
        static_cast<size_t>(answer->get<int64_t>()) < alert.buttons.size()) {
        chosen = static_cast<size_t>(answer->get<int64_t>());
    } else if (answer && answer->is_string()) {
        for (size_t i = 0; i < alert.buttons.size(); ++i)
            if (alert.buttons[i] == answer->get<std::string>()) chosen = i;
    }
    Journal::record("alert", {{"messageText", alert.messageText},
                              {"informativeText", alert.informativeText},
                              {"buttons", alert.buttons},
                              {"answer", chosen ? nlohmann::json(alert.buttons[*chosen])
                                                : nlohmann::json(nullptr)}});
    return chosen;
}

void HeadlessUserInterface::showAboutPanel(const std::string& name, const std::string& version) {
    Journal::record("about", {{"name", name}, {"version", version}});
}

bool HeadlessWorkspace::openFile(const std::string& path) {
    Journal::record("open-file", {{"path", path}});
    return true;
}

bool HeadlessWorkspace::openURL(const std::string& url) {
    Journal::record("open-url", {{"url", url}});
    return true;
}

bool HeadlessWorkspace::launchApplication(const std::string& path,
                                          const std::vector<std::string>& arguments,
                                          const Environment& environment) {
    Journal::record("launch",
                    {{"path", path}, {"arguments", arguments}, {"environment", environment}});
    return true;
}

std::unique_ptr<Backend> makeHeadlessBackend() {
    // Only a set, non-empty variable loads a file; otherwise the shared answers stay as they were.
    if (const char* answers = std::getenv("ORVANE_GANTREL_ANSWERS"); answers && *answers)
        HeadlessAnswers::shared().load(answers);
    auto backend = std::make_unique<Backend>();
    backend->name = "headless";
    backend->loop = std::make_unique<HeadlessMainLoop>();
    backend->ui = std::make_unique<HeadlessUserInterface>();
    backend->workspace = std::make_unique<HeadlessWorkspace>();
    backend->views = std::make_unique<HeadlessViewFactory>();
    return backend;
}

}  // namespace gantrel::platform
