#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace gantrel::platform {

using Job = std::function<void()>;

// The main thread's run loop. Alerts, windows and the application's own callbacks
// run on it; workers hand work to it. The main thread never waits for a worker.
class MainLoop {
  public:
    virtual ~MainLoop() = default;

    // Runs jobs on the calling (main) thread until terminate(); answers the exit code.
    virtual int run() = 0;
    // Queues a job for the main thread; callable from any thread.
    virtual void post(Job job) = 0;
    // Queues a job to run on the main thread once the delay has passed.
    virtual void postAfter(std::chrono::milliseconds delay, Job job) = 0;
    // Ends run() with the exit code; callable from any thread.
    virtual void terminate(int exitCode = 0) = 0;
    virtual bool isMainThread() const = 0;

    // Runs the job on the main thread and returns once it has run (at once when
    // called on the main thread). When the loop ends before the job could run,
    // returns false without having run it, so a waiting worker is never stranded.
    bool runAndWait(Job job);
};

// Starts a background worker for one work item: a thread of its own, never a
// fixed pool, since workers block for minutes (tunnels, polls, prompts).
void runInBackground(Job job);

}  // namespace gantrel::platform
