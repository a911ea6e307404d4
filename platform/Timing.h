#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

// The agent's long waits, kept in one place so that tests can shrink them.
// The values here are the production values; a test sets its own with set().
namespace gantrel::platform::timing {

enum class Wait : int {
    PromptPoll,  // a worker's poll of a prompt's finished flag
    IdlePoll,    // the look at whether the agent has anything left to do
    HttpsExchange,  // the most an HTTPS exchange waits before each send and receive
    MeetingClientStart,  // the pause that lets a freshly started meeting client come up
    UpgradeAgentPoll,  // the upgrade helper's look at whether the agent has ended
    UpgradeAgentEnd,   // the most the upgrade helper waits for the agent to end
    IdleTerminateDelay,  // from the idle watcher's decision to the application's end
    UrlHandoff,  // the most a URL hand-off between two starts of the agent waits for its peer
    Count,
};

namespace detail {
inline std::atomic<int64_t>* table() {
    static std::atomic<int64_t> values[static_cast<int>(Wait::Count)] = {
        {500},  // PromptPoll
        {500},  // IdlePoll
        {120000},  // HttpsExchange
        {2000},    // MeetingClientStart
        {100},     // UpgradeAgentPoll
        {60000},   // UpgradeAgentEnd
        {500},  // IdleTerminateDelay
        {3000},  // UrlHandoff
    };
    return values;
}
}  // namespace detail

inline std::chrono::milliseconds get(Wait wait) {
    return std::chrono::milliseconds(detail::table()[static_cast<int>(wait)].load());
}

inline void set(Wait wait, std::chrono::milliseconds value) {
    detail::table()[static_cast<int>(wait)].store(value.count());
}

}  // namespace gantrel::platform::timing
