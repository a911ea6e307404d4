/*
 * Counts refused tunnel connections, logging the first refusal of each reason in full and the rest
 * as counts, at most once a period. tick and refused both release a pending count, and end flushes
 * what remains.
 */
#include "bookmarks/TunnelRefusals.h"

#include "log/AgentLog.h"

namespace gantrel {

void TunnelRefusals::refused(Reason reason, uid_t uid) {
    ++total_;
    const auto kind = static_cast<size_t>(reason);
    // The reason's enum position indexes logged_, whose three entries match the three reasons.
    if (logged_[kind]) {
        ++unlogged_;
        // Repeated refusals also check the period, so a count is logged even between accept-loop
        // turns.
        tick(Clock::now());
        return;
    }
    logged_[kind] = true;
    // A first-of-kind line also restarts the period for count lines.
    lastLine_ = Clock::now();
    switch (reason) {
        case Reason::OtherUser:
            AgentLog("A connection to the bookmark tunnel from another user (uid %u) is closed.",
                     static_cast<unsigned>(uid));
            break;
        case Reason::OwnerUnknown:
            AgentLog(
                "The owner of a connection to the bookmark tunnel cannot be found; the "
                "connection is closed.");
            break;
        case Reason::AcceptOnce:
            AgentLog("RDP Bookmark tunnel only accepts connection request once.");
            break;
    }
}

void TunnelRefusals::tick(Clock::time_point now) {
    if (unlogged_ > 0 && now - lastLine_ >= period_) logCount(now);
}

void TunnelRefusals::end() {
    if (unlogged_ > 0) logCount(Clock::now());
}

// With 5 unlogged out of 8 in all, this logs "refused 5 more connections (8 in all)" and resets
// the pending count.
void TunnelRefusals::logCount(Clock::time_point now) {
    AgentLog("The bookmark tunnel refused %llu more connections (%llu in all).",
             static_cast<unsigned long long>(unlogged_), static_cast<unsigned long long>(total_));
    unlogged_ = 0;
    lastLine_ = now;
}

}  // namespace gantrel
