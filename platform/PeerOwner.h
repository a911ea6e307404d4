#pragma once

#include <sys/types.h>

#include <optional>

// Who is at the other end of a TCP connection between two programs of this computer: the
// user who owns the peer's socket, as the kernel's socket table says. A listener on
// 127.0.0.1 can be reached by every local user; this tells the user's own programs apart.
// (A local socket's peer is told by SO_PEERCRED instead, see UrlHandoff.)
namespace gantrel::platform {

// Where the socket table is read.
enum class PeerTable {
    SocketDiag,  // the kernel's sock_diag netlink interface (exact lookups)
    ProcNet,     // /proc/net/tcp and /proc/net/tcp6 (a scan of every TCP socket)
};

// The owner of the socket at the other end of the connected descriptor, looked up by the
// connection's four addresses (the peer's socket has them the other way round). The
// peer's socket may be of either family: a dual-stack IPv6 socket reaches 127.0.0.1 as
// ::ffff:127.0.0.1, and is then listed as IPv6 with those v4-mapped addresses. Absent
// when the descriptor is no TCP connection on this computer, the peer's socket is not in
// the table, or no program holds it any more (a closed socket has no owner left). The
// socket diagnostics are asked first; the /proc tables only when they cannot be used.
std::optional<uid_t> peerOwner(int fd);
std::optional<uid_t> peerOwner(int fd, PeerTable table);

}  // namespace gantrel::platform
