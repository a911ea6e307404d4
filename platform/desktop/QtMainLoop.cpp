#include "platform/desktop/QtMainLoop.h"

#include <QThread>
#include <QTimer>

namespace gantrel::platform {

QtMainLoop::QtMainLoop(QApplication* application) : application_(application) {}

QtMainLoop::~QtMainLoop() {
    terminate(state_->exitCode);
}

void QtMainLoop::runNext(const std::shared_ptr<State>& state) {
    Job job;
    {
        const std::scoped_lock guard(state->mutex);
        if (state->ended || state->jobs.empty()) return;
        job = std::move(state->jobs.front());
        state->jobs.pop_front();
    }
    job();
}

int QtMainLoop::run() {
    {
        const std::scoped_lock guard(state_->mutex);
        if (state_->ended) return state_->exitCode;
        state_->running = true;
    }
    const int code = application_->exec();
    // Declared before the lock, so the jobs go after it: dropping one may wake a worker.
    std::deque<Job> dropped;
    const std::scoped_lock guard(state_->mutex);
    state_->running = false;
    if (!state_->ended) state_->exitCode = code;
    state_->ended = true;
    dropped.swap(state_->jobs);
    return state_->exitCode;
}

void QtMainLoop::post(Job job) {
    {
        const std::scoped_lock guard(state_->mutex);
        if (state_->ended) return;
        state_->jobs.push_back(std::move(job));
    }
    QMetaObject::invokeMethod(
        application_, [state = state_] { runNext(state); }, Qt::QueuedConnection);
}

void QtMainLoop::postAfter(std::chrono::milliseconds delay, Job job) {
    // The timer is started on the main thread, where it fires.
    post([application = application_, state = state_, delay, job = std::move(job)]() mutable {
        QTimer::singleShot(delay, application, [state, job = std::move(job)] {
            {
                const std::scoped_lock guard(state->mutex);
                if (state->ended) return;
            }
            job();
        });
    });
}

void QtMainLoop::terminate(int exitCode) {
    std::deque<Job> dropped;
    {
        const std::scoped_lock guard(state_->mutex);
        if (state_->ended) return;
        state_->ended = true;
        state_->exitCode = exitCode;
        dropped.swap(state_->jobs);
    }
    // Ends this loop's run only: a call left over from an ended loop does nothing.
    QMetaObject::invokeMethod(
        application_,
        [state = state_, exitCode] {
            bool running;
            {
                const std::scoped_lock guard(state->mutex);
                running = state->running;
            }
            if (running) QCoreApplication::exit(exitCode);
        },
        Qt::QueuedConnection);
}

bool QtMainLoop::isMainThread() const {
    return QThread::currentThread() == application_->thread();
}

}  // namespace gantrel::platform
