#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

namespace gantrel {

// What bounds one exchange as a whole, besides the wait before each send and receive:
// a deadline for all of it, a floor rate that the bytes received must reach over each
// window (a stream that falls below it for a whole window ends, however long the stream
// is), or both. The connection asks `allows` before each step and lets no wait run past
// `waitLimit`, so a peer that trickles or keeps sending cannot hold the exchange open.
class ExchangeBound {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Passed { None, Deadline, LowSpeed };

    static ExchangeBound within(std::chrono::milliseconds total) {
        ExchangeBound bound;
        bound.deadline_ = Clock::now() + total;
        bound.total_ = total;
        return bound;
    }
    static ExchangeBound atLeast(uint64_t bytesPerSecond, std::chrono::milliseconds window) {
        ExchangeBound bound;
        bound.floorRate_ = bytesPerSecond;
        bound.window_ = std::max(window, std::chrono::milliseconds(1));
        bound.windowStart_ = Clock::now();
        return bound;
    }

    // Both: a deadline for all of it and a floor rate over each window.
    static ExchangeBound within(std::chrono::milliseconds total, uint64_t bytesPerSecond,
                                std::chrono::milliseconds window) {
        ExchangeBound bound = atLeast(bytesPerSecond, window);
        bound.deadline_ = bound.windowStart_ + total;
        bound.total_ = total;
        return bound;
    }

    // Whether the exchange may go on now. A window that ended at or above the floor
    // starts the next one.
    bool allows() {
        if (passed_ != Passed::None) return false;
        const auto now = Clock::now();
        if (deadline_ && now >= *deadline_) passed_ = Passed::Deadline;
        if (floorRate_ && passed_ == Passed::None && now - windowStart_ >= window_) {
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::milliseconds>(now - windowStart_);
            // The bytes the floor asks of a whole window (a window looked at late is
            // judged over the time it really took).
            if (windowBytes_ * 1000 < *floorRate_ * static_cast<uint64_t>(elapsed.count()))
                passed_ = Passed::LowSpeed;
            windowStart_ = now;
            windowBytes_ = 0;
        }
        return passed_ == Passed::None;
    }

    // How long a wait that starts now may take, at most `wait`, before `allows` must be
    // asked again.
    std::chrono::milliseconds waitLimit(std::chrono::milliseconds wait) const {
        const auto now = Clock::now();
        const auto until = [&](Clock::time_point end) {
            return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                                std::chrono::milliseconds(1),
                            std::chrono::milliseconds(0));
        };
        if (deadline_) wait = std::min(wait, until(*deadline_));
        if (floorRate_) wait = std::min(wait, until(windowStart_ + window_));
        return wait;
    }

    void received(uint64_t bytes) { windowBytes_ += bytes; }

    Passed passed() const { return passed_; }
    std::chrono::milliseconds total() const { return total_; }
    std::chrono::milliseconds window() const { return window_; }
    uint64_t floorRate() const { return floorRate_.value_or(0); }

  private:
    ExchangeBound() = default;

    std::optional<Clock::time_point> deadline_;
    std::chrono::milliseconds total_{0};
    std::optional<uint64_t> floorRate_;
    std::chrono::milliseconds window_{0};
    Clock::time_point windowStart_{};
    uint64_t windowBytes_ = 0;
    Passed passed_ = Passed::None;
};

}  // namespace gantrel
