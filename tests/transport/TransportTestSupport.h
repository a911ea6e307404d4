#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/LogCapture.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestSupport.h"

namespace gantrel::test {

inline std::chrono::milliseconds elapsedSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start);
}

// Shuts a descriptor down when a test step has not ended in time, so that a step that
// would hang fails instead of stopping the whole test program.
class HangGuard {
  public:
    HangGuard(int fd, std::chrono::milliseconds limit)
        : thread_([this, fd, limit] {
              std::unique_lock lock(mutex_);
              if (!ended_.wait_for(lock, limit, [this] { return done_; })) {
                  fired_ = true;
                  ::shutdown(fd, SHUT_RDWR);
              }
          }) {}
    ~HangGuard() { stop(); }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

    // Ends the guard; true when it had to shut the descriptor down.
    bool stop() {
        {
            const std::scoped_lock lock(mutex_);
            done_ = true;
        }
        ended_.notify_all();
        if (thread_.joinable()) thread_.join();
        return fired_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable ended_;
    bool done_ = false;
    bool fired_ = false;
    std::thread thread_;
};

}  // namespace gantrel::test
