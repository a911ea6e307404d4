/*
 * Takes and lets go of the lock on an install tree. take opens the tree's top folder and tries a
 * non-blocking flock again and again until it holds, the deadline passes or a stop signal arrives.
 * release closes the descriptor, which also drops the lock.
 */
#include "agent/upgrade-helper/InstallTreeLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "platform/StopSignals.h"
#include "platform/Timing.h"

namespace gantrel {

InstallTreeLock::~InstallTreeLock() {
    release();
}

void InstallTreeLock::release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

InstallTreeLock::Outcome InstallTreeLock::take(const std::string& tree,
                                               std::chrono::steady_clock::time_point deadline) {
    using Clock = std::chrono::steady_clock;
    namespace timing = platform::timing;
    // A second take first lets go of whatever is held.
    release();
    // Close-on-exec: the tools and the agent the holder starts must not keep its turn.
    fd_ = ::open(tree.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) return Outcome::NoTree;
    for (;;) {
        if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Outcome::Taken;
        const int cause = errno;
        if (cause == EINTR) continue;
        // Any error other than EINTR and EWOULDBLOCK is taken to mean the folder cannot be locked.
        Outcome outcome = Outcome::Unlockable;
        if (cause == EWOULDBLOCK) {
            const auto now = Clock::now();
            if (now < deadline && platform::arrivedStopSignal() == 0) {
                // The sleep is capped by the time left: with 40 ms to the deadline it sleeps at
                // most 40 ms.
                std::this_thread::sleep_for(std::min<Clock::duration>(
                    timing::get(timing::Wait::UpgradeAgentPoll), deadline - now));
                continue;
            }
            // Past the deadline it is Held; before it, only a stop signal ends the wait.
            outcome = now < deadline ? Outcome::Stopped : Outcome::Held;
        }
        release();
        // errno is put back after close so the caller sees the flock cause.
        errno = cause;
        return outcome;
    }
}

}  // namespace gantrel
