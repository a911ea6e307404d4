#include "transport/TcpLocal.h"

#include <sys/socket.h>

#include "log/AgentLog.h"

namespace gantrel {

namespace {
// An outside client may open many connections at once (a remote-desktop client opens
// several channels, a burst of reconnections): the system's largest queue, so that none
// waits for a dropped connection request to be sent again.
constexpr int kBacklog = SOMAXCONN;
}  // namespace

bool TcpLocal::startListen(const std::optional<std::string>& host, uint16_t port, uint16_t range) {
    if (!host || port == 0) return fail(SocketErrorBadArgument);
    const auto& where = endpoint();
    if (!where || !where->setAddress(host, std::to_string(port))) return false;
    if (!create(where->addr()->sa_family, SOCK_STREAM)) return false;
    const unsigned limit = range >= 2 ? range : 1;
    unsigned attempts = 1;
    while (true) {
        const uint64_t mark = errorMark();
        if (bind(where->addr(), where->addrLen())) return listen(kBacklog);
        if (!errorSetSince(mark) || error() != SocketErrorBindFailed) return false;
        if (attempts == limit) {
            AgentLog("Too much listen request to handle, %d", static_cast<int>(attempts));
            return false;
        }
        // The same descriptor is bound again: a failed bind leaves it unbound.
        if (!where->setAddress(host, std::to_string(static_cast<unsigned>(port) + attempts)))
            return false;
        ++attempts;
    }
}

bool TcpLocal::startListen(const std::optional<std::string>& host, uint16_t port) {
    if (!host || port == 0) return fail(SocketErrorBadArgument);
    const auto& where = endpoint();
    if (!where || !where->setAddress(host, std::to_string(port))) return false;
    if (!create(where->addr()->sa_family, SOCK_STREAM)) return false;
    if (!bind(where->addr(), where->addrLen())) return false;
    return listen(kBacklog);
}

}  // namespace gantrel
