/*
 * Appends one JSON line per recorded action to a file whose path is set once from the environment
 * and can be replaced later. record() builds the line outside the shared mutex. It then takes that
 * mutex to check the path, open it for appending and write the line, so an empty path turns
 * recording into a no-op.
 */
#include "platform/Journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "log/AgentLog.h"

namespace gantrel::platform {

namespace {
std::mutex& lock() {
    static std::mutex mutex;
    return mutex;
}
std::string& configuredPath() {
    // This runs once, on first use. Later changes to the environment are ignored, and only setPath
    // changes the value.
    static std::string value = [] {
        const char* path = std::getenv("ORVANE_GANTREL_JOURNAL");
        return path ? std::string(path) : std::string();
    }();
    return value;
}
}  // namespace

std::string Journal::path() {
    const std::scoped_lock guard(lock());
    return configuredPath();
}

void Journal::setPath(const std::string& path) {
    const std::scoped_lock guard(lock());
    configuredPath() = path;
}

void Journal::record(const std::string& kind, nlohmann::json details) {
    // record("x", 5) writes {"value":5,"kind":"x","time":...}. The "kind" and "time" keys
    // overwrite any of the same name in details.
    if (!details.is_object()) details = nlohmann::json{{"value", std::move(details)}};
    details["kind"] = kind;
    details["time"] = logTimestamp();
    const std::string line =
        details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // Holding the lock through open and write keeps lines from different threads apart and stops
    // setPath from switching files mid-line.
    const std::scoped_lock guard(lock());
    if (configuredPath().empty()) return;
    const int fd =
        ::open(configuredPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t written = ::write(fd, line.data() + done, line.size() - done);
        // Partial writes are resumed and EINTR is retried. Any other failure abandons the rest,
        // which may leave a truncated line.
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<size_t>(written);
    }
    ::close(fd);
}

}  // namespace gantrel::platform
