#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

// The agent's long waits, kept in one place so that tests can shrink them.
// The values here are the production values; a test sets its own with set().
namespace gantrel::platform::timing {

enum class Wait : int {
    PromptPoll,          // a worker's poll of a prompt's finished flag
    IdlePoll,            // the look at whether the agent has anything left to do
    HttpsExchange,       // the most an HTTPS exchange waits before each send and receive
    MeetingClientStart,  // the pause that lets a freshly started meeting client come up
    UpgradeAgentPoll,    // the upgrade helper's look at whether the agent has ended, or
                         // whether another upgrade of its tree has
    UpgradeAgentEnd,     // the most the upgrade helper waits for the agent to end
    UpgradeTreeTurn,     // the most an upgrade helper waits for another's upgrade of its tree:
                         // longer than one install may hold the tree (25 minutes; the package's
                         // listing and unpacking take up to ArchiveToolLimit each)
    IdleTerminateDelay,  // from the idle watcher's decision to the application's end
    UrlHandoff,  // the most a URL hand-off between two starts of the agent waits for its peer
    BookmarkListenerWait,  // each wait of a bookmark tunnel's accept loop on its listener
    BookmarkIdleEnd,       // how long a tunnel stays open after its last relayed connection ended
    BookmarkFirstConnection,  // the most a tunnel waits for the outside client's first connection
    BookmarkRefusalLines,     // the least time between two log lines counting refused connections
    RelayPumpWait,      // each wait of a relay on its two connections (microseconds, see getMicros)
    TunnelOpenPause,    // from the tunnel request to the first relayed byte
    RelayLocalTimeout,  // the most a relay waits before each send and receive on the local side
    WssExchange,  // the most a WebSocket waits before each send and receive (its reader's poll)
    WssStopPoll,  // each of the (at most five) waits of a WebSocket's close for its reader
    DeviceRegistrationExchange,  // the most the device registration waits before each send
                                 // and receive
    TunnelEndPoll,               // a bookmark request's look at whether its tunnel has ended
    SessionStatusPoll,      // the pause before each session-status query of the device EPC wait
    EpcRecurringMinute,     // one minute of the appliance's recurring EPC period
    DeviceEpcWaitLimit,     // the most the device EPC wait asks while the appliance answers 0
    ProxyScriptEvaluation,  // the most a proxy auto-configuration script may run
    FarmDiscoveryPoll,      // the RDP request's look at whether its farm discovery has ended
    FarmDiscoveryLimit,     // the most a farm discovery may take (the user's prompts aside)
    DownloadFloorWindow,    // a download ends when a whole window brings less than its floor
    ArchiveToolLimit,       // the most one run of tar or unzip (listing or unpacking) may take
    DownloadLimit,          // the most a download may take as a whole, however fast it goes
    Count,
};

namespace detail {
inline std::atomic<int64_t>* table() {
    static std::atomic<int64_t> values[static_cast<int>(Wait::Count)] = {
        {500},      // PromptPoll
        {500},      // IdlePoll
        {120000},   // HttpsExchange
        {2000},     // MeetingClientStart
        {100},      // UpgradeAgentPoll
        {60000},    // UpgradeAgentEnd
        {1500000},  // UpgradeTreeTurn
        {500},      // IdleTerminateDelay
        {3000},     // UrlHandoff
        {2000},     // BookmarkListenerWait
        {60000},    // BookmarkIdleEnd
        {600000},   // BookmarkFirstConnection
        {60000},    // BookmarkRefusalLines
        {2000200},  // RelayPumpWait, in microseconds: 2 s and 200 us
        {5000},     // TunnelOpenPause
        {3000},     // RelayLocalTimeout
        {3000},     // WssExchange
        {1000},     // WssStopPoll
        {10000},    // DeviceRegistrationExchange
        {500},      // TunnelEndPoll
        {3000},     // SessionStatusPoll
        {60000},    // EpcRecurringMinute
        {3600000},  // DeviceEpcWaitLimit
        {30000},    // ProxyScriptEvaluation
        {500},      // FarmDiscoveryPoll
        {30000},    // FarmDiscoveryLimit
        {30000},    // DownloadFloorWindow
        {600000},   // ArchiveToolLimit
        // 30 minutes: a 300 MiB package over a 2 Mbit/s link takes about 21.
        {1800000},  // DownloadLimit
    };
    return values;
}
}  // namespace detail

namespace detail {
// The names ORVANE_GANTREL_TIMING may give new values for, as "Name=value,Name=value"
// (milliseconds; microseconds for the entries kept so). It lets the end-to-end tests
// shrink the waits of the built agent; an entry without a name here keeps its value.
inline constexpr std::pair<std::string_view, Wait> kOverridable[] = {
    {"SessionStatusPoll", Wait::SessionStatusPoll},
    {"EpcRecurringMinute", Wait::EpcRecurringMinute},
    {"DeviceEpcWaitLimit", Wait::DeviceEpcWaitLimit},
    {"BookmarkListenerWait", Wait::BookmarkListenerWait},
    {"BookmarkIdleEnd", Wait::BookmarkIdleEnd},
    {"BookmarkFirstConnection", Wait::BookmarkFirstConnection},
    {"BookmarkRefusalLines", Wait::BookmarkRefusalLines},
    {"TunnelOpenPause", Wait::TunnelOpenPause},
    {"TunnelEndPoll", Wait::TunnelEndPoll},
    {"FarmDiscoveryPoll", Wait::FarmDiscoveryPoll},
    {"FarmDiscoveryLimit", Wait::FarmDiscoveryLimit},
    {"HttpsExchange", Wait::HttpsExchange},
    {"DeviceRegistrationExchange", Wait::DeviceRegistrationExchange},
    {"DownloadFloorWindow", Wait::DownloadFloorWindow},
    {"ArchiveToolLimit", Wait::ArchiveToolLimit},
    {"DownloadLimit", Wait::DownloadLimit},
    {"UpgradeTreeTurn", Wait::UpgradeTreeTurn},
};

inline void applyEnvironmentOnce() {
    static std::once_flag once;
    std::call_once(once, [] {
        const char* given = std::getenv("ORVANE_GANTREL_TIMING");
        std::string_view rest = given ? given : "";
        while (!rest.empty()) {
            const size_t comma = rest.find(',');
            const std::string_view item = rest.substr(0, comma);
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            const size_t equals = item.find('=');
            if (equals == std::string_view::npos || equals + 1 >= item.size()) continue;
            int64_t value = 0;
            bool digits = true;
            for (const char c : item.substr(equals + 1)) {
                if (c < '0' || c > '9' || value > INT64_MAX / 10 - 9) {
                    digits = false;
                    break;
                }
                value = value * 10 + (c - '0');
            }
            if (!digits) continue;
            for (const auto& [name, wait] : kOverridable)
                if (name == item.substr(0, equals)) table()[static_cast<int>(wait)].store(value);
        }
    });
}
}  // namespace detail

inline std::chrono::milliseconds get(Wait wait) {
    detail::applyEnvironmentOnce();
    return std::chrono::milliseconds(detail::table()[static_cast<int>(wait)].load());
}

inline void set(Wait wait, std::chrono::milliseconds value) {
    detail::applyEnvironmentOnce();
    detail::table()[static_cast<int>(wait)].store(value.count());
}

// The few entries kept in microseconds (RelayPumpWait).
inline std::chrono::microseconds getMicros(Wait wait) {
    detail::applyEnvironmentOnce();
    return std::chrono::microseconds(detail::table()[static_cast<int>(wait)].load());
}

inline void setMicros(Wait wait, std::chrono::microseconds value) {
    detail::applyEnvironmentOnce();
    detail::table()[static_cast<int>(wait)].store(value.count());
}

}  // namespace gantrel::platform::timing
