#pragma once

#include <QApplication>
#include <deque>
#include <memory>
#include <mutex>

#include "platform/MainLoop.h"

namespace gantrel::platform {

// The main loop on Qt's application loop. Jobs from any thread queue up here and
// each is run by a queued call on the application object, in order; a delayed job
// is a single-shot timer on the main thread. Once the loop has ended, jobs that
// never ran are dropped, so a worker waiting for one is released.
class QtMainLoop final : public MainLoop {
  public:
    explicit QtMainLoop(QApplication* application);
    ~QtMainLoop() override;

    int run() override;
    void post(Job job) override;
    void postAfter(std::chrono::milliseconds delay, Job job) override;
    void terminate(int exitCode = 0) override;
    bool isMainThread() const override;

  private:
    // Shared with the queued calls, which may outlive the loop object.
    struct State {
        std::mutex mutex;
        std::deque<Job> jobs;
        bool running = false;
        bool ended = false;
        int exitCode = 0;
    };
    static void runNext(const std::shared_ptr<State>& state);

    QApplication* application_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace gantrel::platform
