#include "transport/PeerOwner.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace gantrel {

namespace {

// The most the kernel is given to answer one lookup: it answers at once, but a wait on a
// peer is always bounded.
constexpr int kAnswerWaitMs = 1000;

// The connection seen from the peer's socket: its own address and port first.
struct Ends {
    int family = 0;
    unsigned char peerAddress[16] = {};
    uint16_t peerPort = 0;  // network order
    unsigned char localAddress[16] = {};
    uint16_t localPort = 0;  // network order
    size_t addressSize = 0;
};

bool readEnds(int fd, Ends& ends) {
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localSize = sizeof local;
    socklen_t peerSize = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
        local.ss_family != peer.ss_family)
        return false;
    int type = 0;
    socklen_t typeSize = sizeof type;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeSize) != 0 || type != SOCK_STREAM)
        return false;
    ends.family = local.ss_family;
    if (ends.family == AF_INET) {
        const auto& l = reinterpret_cast<const sockaddr_in&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
        ends.addressSize = 4;
        std::memcpy(ends.localAddress, &l.sin_addr, 4);
        std::memcpy(ends.peerAddress, &p.sin_addr, 4);
        ends.localPort = l.sin_port;
        ends.peerPort = p.sin_port;
        return true;
    }
    if (ends.family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        ends.addressSize = 16;
        std::memcpy(ends.localAddress, &l.sin6_addr, 16);
        std::memcpy(ends.peerAddress, &p.sin6_addr, 16);
        ends.localPort = l.sin6_port;
        ends.peerPort = p.sin6_port;
        return true;
    }
    return false;
}

// What one table said.
enum class Lookup { Owner, NoOwner, Unavailable };

struct Answer {
    Lookup lookup = Lookup::Unavailable;
    uid_t uid = 0;
};

// A socket that is a program's own: not a listener, and still held by a program (a socket
// that its program closed keeps no inode, and the kernel reports no owner for it).
Answer ownerOf(int state, unsigned long inode, uid_t uid) {
    if (state == TCP_LISTEN || inode == 0) return {Lookup::NoOwner, 0};
    return {Lookup::Owner, uid};
}

Answer askSocketDiag(const Ends& ends) {
    const int link = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (link < 0) return {};
    struct {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one exact lookup, no dump
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = static_cast<uint8_t>(ends.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = ends.peerPort;
    message.request.id.idiag_dport = ends.localPort;
    std::memcpy(message.request.id.idiag_src, ends.peerAddress, ends.addressSize);
    std::memcpy(message.request.id.idiag_dst, ends.localAddress, ends.addressSize);
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    Answer answer;
    if (::sendto(link, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        ::close(link);
        return answer;
    }
    alignas(nlmsghdr) char buffer[8192];
    pollfd entry{link, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, kAnswerWaitMs);
    } while (ready < 0 && errno == EINTR);
    sockaddr_nl sender{};
    socklen_t senderSize = sizeof sender;
    const ssize_t received = ready == 1
                                 ? ::recvfrom(link, buffer, sizeof buffer, 0,
                                              reinterpret_cast<sockaddr*>(&sender), &senderSize)
                                 : -1;
    ::close(link);
    // Only the kernel's own answer counts.
    if (received <= 0 || sender.nl_pid != 0) return answer;

    int rest = static_cast<int>(received);
    // The kernel's message macros compare the int length with unsigned fields.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, rest);
         header = NLMSG_NEXT(header, rest)) {
#pragma GCC diagnostic pop
        if (header->nlmsg_seq != message.header.nlmsg_seq) continue;
        // An error here (the socket is not in the table, or no handler for TCP) is told
        // apart from nothing: the /proc table is asked instead.
        if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return answer;
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The kernel may fall back to another socket of the same port (a listener): only
        // the socket of exactly this connection counts.
        if (found->idiag_family != ends.family || found->id.idiag_sport != ends.peerPort ||
            found->id.idiag_dport != ends.localPort ||
            std::memcmp(found->id.idiag_src, ends.peerAddress, ends.addressSize) != 0 ||
            std::memcmp(found->id.idiag_dst, ends.localAddress, ends.addressSize) != 0)
            return {Lookup::NoOwner, 0};
        return ownerOf(found->idiag_state, found->idiag_inode, found->idiag_uid);
    }
    return answer;
}

// An address as /proc/net/tcp and tcp6 print it: each 32-bit word of the address as it
// lies in memory, in hexadecimal.
std::string procAddress(const unsigned char* address, size_t size) {
    std::string text;
    for (size_t at = 0; at < size; at += 4) {
        uint32_t word = 0;
        std::memcpy(&word, address + at, 4);
        char hex[9];
        std::snprintf(hex, sizeof hex, "%08X", word);
        text += hex;
    }
    return text;
}

Answer askProcNet(const Ends& ends) {
    FILE* table = std::fopen(ends.family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6", "re");
    if (!table) return {};
    const std::string peerAddress = procAddress(ends.peerAddress, ends.addressSize);
    const std::string localAddress = procAddress(ends.localAddress, ends.addressSize);
    const unsigned peerPort = ntohs(ends.peerPort);
    const unsigned localPort = ntohs(ends.localPort);
    Answer answer{Lookup::NoOwner, 0};
    char* line = nullptr;
    size_t capacity = 0;
    bool header = true;
    while (::getline(&line, &capacity, table) > 0) {
        if (header) {
            header = false;
            continue;
        }
        char local[33] = {};
        char remote[33] = {};
        unsigned lport = 0;
        unsigned rport = 0;
        unsigned state = 0;
        unsigned uid = 0;
        unsigned long inode = 0;
        // sl, local, remote, st, tx:rx queues, timer, retransmits, uid, timeout, inode
        if (std::sscanf(line, "%*d: %32[0-9A-Fa-f]:%x %32[0-9A-Fa-f]:%x %x %*s %*s %*s %u %*d %lu",
                        local, &lport, remote, &rport, &state, &uid, &inode) != 7)
            continue;
        if (lport != peerPort || rport != localPort || strcasecmp(local, peerAddress.c_str()) ||
            strcasecmp(remote, localAddress.c_str()))
            continue;
        // An old connection of the same four addresses (closed, waiting out its time) may
        // still be listed beside the live one.
        answer = ownerOf(static_cast<int>(state), inode, static_cast<uid_t>(uid));
        if (answer.lookup == Lookup::Owner) break;
    }
    std::free(line);
    std::fclose(table);
    return answer;
}

// Asks the one table given, or the socket diagnostics and, when they cannot be used, the
// /proc table.
std::optional<uid_t> lookUp(int fd, std::optional<PeerTable> only) {
    Ends ends;
    if (fd < 0 || !readEnds(fd, ends)) return std::nullopt;
    Answer answer;
    if (only != PeerTable::ProcNet) answer = askSocketDiag(ends);
    if (only != PeerTable::SocketDiag && answer.lookup == Lookup::Unavailable)
        answer = askProcNet(ends);
    if (answer.lookup != Lookup::Owner) return std::nullopt;
    return answer.uid;
}

}  // namespace

std::optional<uid_t> peerOwner(int fd) {
    return lookUp(fd, std::nullopt);
}

std::optional<uid_t> peerOwner(int fd, PeerTable table) {
    return lookUp(fd, table);
}

}  // namespace gantrel
