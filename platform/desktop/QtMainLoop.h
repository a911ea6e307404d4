#pragma once

#include <QApplication>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/MainLoop.h"

namespace gantrel::platform {

// The main loop on Qt's application loop. Jobs from any thread queue up here and
// each is run by an event posted to an object of the main thread, in order; a delayed
// job is a single-shot timer on the main thread. Once the loop has ended, jobs that
// never ran are dropped, so a worker waiting for one is released.
class QtMainLoop final : public MainLoop {
  public:
    // Made on the main thread, which its events are delivered to.
    explicit QtMainLoop(QApplication* application);
    ~QtMainLoop() override;

    int run() override;
    void post(Job job) override;
    void postAfter(std::chrono::milliseconds delay, Job job) override;
    void terminate(int exitCode = 0) override;
    bool isMainThread() const override;

  private:
    // Shared with the delayed jobs' timers, which may outlive the loop object.
    struct State {
        std::mutex mutex;
        std::deque<Job> jobs;
        bool running = false;
        bool ended = false;
        int exitCode = 0;
    };
    class Receiver;

    QApplication* application_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
    // Takes the events that wake the main thread; its pending events go with it.
    std::unique_ptr<Receiver> receiver_;
};

}  // namespace gantrel::platform
