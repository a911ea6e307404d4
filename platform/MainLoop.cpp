#include "platform/MainLoop.h"

#include <future>
#include <memory>

namespace gantrel::platform {

bool MainLoop::runAndWait(Job job) {
    if (isMainThread()) {
        job();
        return true;
    }
    // A job dropped unrun by an ending loop breaks the promise, which wakes the waiter.
    auto task = std::make_shared<std::packaged_task<void()>>(std::move(job));
    std::future<void> done = task->get_future();
    post([task] { (*task)(); });
    task.reset();
    try {
        done.get();
        return true;
    } catch (const std::future_error&) {
        return false;
    }
}

void runInBackground(Job job) {
    std::thread(std::move(job)).detach();
}

}  // namespace gantrel::platform
