#include "platform/desktop/QtMainLoop.h"

#include <QEvent>
#include <QThread>
#include <QTimer>

namespace gantrel::platform {

// Wakes the main thread for a queued job or for the loop's end. The event is allocated
// by whoever posts it, under the state's lock, and read by Qt alone: Qt's own queue
// locks where a thread sanitizer cannot see, so the main thread reads nothing of the
// event, nor of what a worker handed over, before it has taken the same lock.
class QtMainLoop::Receiver final : public QObject {
  public:
    static constexpr auto kWake = static_cast<QEvent::Type>(QEvent::User);

    explicit Receiver(State& state) : state_(state) {}

  protected:
    void customEvent(QEvent*) override {
        Job job;
        bool exit = false;
        int exitCode = 0;
        {
            const std::scoped_lock guard(state_.mutex);
            if (state_.ended) {
                // Ends this loop's run only: a wake left over from an ended run does nothing.
                exit = state_.running;
                exitCode = state_.exitCode;
            } else if (!state_.jobs.empty()) {
                job = std::move(state_.jobs.front());
                state_.jobs.pop_front();
            }
        }
        if (exit) QCoreApplication::exit(exitCode);
        if (job) job();
    }

  private:
    State& state_;
};

QtMainLoop::QtMainLoop(QApplication* application)
    : application_(application), receiver_(std::make_unique<Receiver>(*state_)) {}

QtMainLoop::~QtMainLoop() {
    terminate(state_->exitCode);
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
    const std::scoped_lock guard(state_->mutex);
    if (state_->ended) return;
    state_->jobs.push_back(std::move(job));
    QCoreApplication::postEvent(receiver_.get(), new QEvent(Receiver::kWake));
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
    const std::scoped_lock guard(state_->mutex);
    if (state_->ended) return;
    state_->ended = true;
    state_->exitCode = exitCode;
    dropped.swap(state_->jobs);
    QCoreApplication::postEvent(receiver_.get(), new QEvent(Receiver::kWake));
}

bool QtMainLoop::isMainThread() const {
    return QThread::currentThread() == application_->thread();
}

}  // namespace gantrel::platform
