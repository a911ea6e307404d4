#include "platform/StopSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/Staging.h"

namespace gantrel::platform {

namespace {

constexpr int kStopSignals[] = {SIGTERM, SIGINT, SIGHUP};

std::atomic<int> writeEnd{-1};
std::atomic<int> firstSignal{0};
// Lock-free, so the handler may set it.
std::atomic<int> arrivedSignal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Never destroyed: a signal may come while the process's static objects are torn down.
struct Watcher {
    std::mutex mutex;
    std::function<void(int)> onSignal;
};

Watcher& watcher() {
    static Watcher* shared = new Watcher;
    return *shared;
}

extern "C" void onStopSignal(int signal) {
    const int saved = errno;
    int none = 0;
    arrivedSignal.compare_exchange_strong(none, signal);
    const unsigned char number = static_cast<unsigned char>(signal);
    // A full pipe means a signal is already on its way: this one adds nothing.
    [[maybe_unused]] const ssize_t written = ::write(writeEnd.load(), &number, 1);
    errno = saved;
}

void watch(int readEnd) {
    for (;;) {
        unsigned char number = 0;
        const ssize_t count = ::read(readEnd, &number, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count != 1) return;
        int expected = 0;
        if (!firstSignal.compare_exchange_strong(expected, number)) continue;
        Watcher& shared = watcher();
        std::unique_lock guard(shared.mutex);
        if (!shared.onSignal) {
            guard.unlock();
            staging::endAll();
            endBySignal(number);
        }
        shared.onSignal(number);
    }
}

}  // namespace

bool watchStopSignals(std::function<void(int signal)> onSignal) {
    setStopSignalHandler(std::move(onSignal));
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return false;
    ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
    writeEnd = ends[1];
    try {
        std::thread([readEnd = ends[0]] { watch(readEnd); }).detach();
    } catch (const std::system_error&) {
        ::close(ends[0]);
        ::close(ends[1]);
        writeEnd = -1;
        return false;
    }
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    // Calls in progress go on: the thread, not the interrupted call, does the work.
    action.sa_flags = SA_RESTART;
    for (const int signal : kStopSignals) {
        // A signal ignored by whoever started the agent (nohup) stays ignored.
        struct sigaction before {};
        if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(signal, &action, nullptr);
    }
    return true;
}

void setStopSignalHandler(std::function<void(int signal)> onSignal) {
    Watcher& shared = watcher();
    const std::scoped_lock guard(shared.mutex);
    shared.onSignal = std::move(onSignal);
}

int receivedStopSignal() {
    return firstSignal.load();
}

void endOnReceivedStopSignal() {
    const int signal = receivedStopSignal();
    if (signal == 0) return;
    staging::endAll();
    endBySignal(signal);
}

int arrivedStopSignal() {
    return arrivedSignal.load();
}

void endBySignal(int signal) {
    std::fflush(nullptr);
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    ::raise(signal);
    // Not reached: the default action of each stop signal ends the process.
    std::_Exit(128 + signal);
}

}  // namespace gantrel::platform
