#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>

namespace gantrel {

// The log lines about the connections a bookmark tunnel refuses. Any local program may
// connect to the tunnel's listener as often as it likes, so a line per refusal would let
// it fill the user's log: the first refusal of each kind is logged as it stands, later ones
// only counted, with at most one line a period that gives the number refused since.
class TunnelRefusals {
  public:
    using Clock = std::chrono::steady_clock;

    enum class Reason {
        OtherUser,     // the peer's socket belongs to another user (uid given)
        OwnerUnknown,  // the peer's socket could not be found
        AcceptOnce,    // the tunnel serves only its first connection
    };

    explicit TunnelRefusals(Clock::duration period) : period_(period) {}
    TunnelRefusals(const TunnelRefusals&) = delete;
    TunnelRefusals& operator=(const TunnelRefusals&) = delete;

    // One refused connection (the caller closes it).
    void refused(Reason reason, uid_t uid = 0);
    // Logs the number refused since the last line once a period has passed since it; the
    // accept loop calls this at every turn, so that a count is not held back for long.
    void tick(Clock::time_point now);
    // The tunnel has ended: logs the number refused since the last line, if any.
    void end();

    uint64_t total() const { return total_; }

  private:
    void logCount(Clock::time_point now);

    const Clock::duration period_;
    bool logged_[3] = {};
    uint64_t total_ = 0;
    uint64_t unlogged_ = 0;
    Clock::time_point lastLine_{};
};

}  // namespace gantrel
