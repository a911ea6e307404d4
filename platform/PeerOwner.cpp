#include "platform/PeerOwner.h"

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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace gantrel::platform {

namespace {

// The most the kernel is given to answer one lookup: it answers at once, but a wait on a
// peer is always bounded.
constexpr int kAnswerWaitMs = 1000;

// An address in IPv6 form, an IPv4 address as ::ffff:a.b.c.d: the kernel lists a
// dual-stack socket's connection to 127.0.0.1 with such addresses, so that both families'
// views of one connection compare equal in this form.
struct Address {
    unsigned char bytes[16] = {};

    static Address fromV4(const void* v4) {
        Address address;
        address.bytes[10] = 0xff;
        address.bytes[11] = 0xff;
        std::memcpy(address.bytes + 12, v4, 4);
        return address;
    }
    static Address fromV6(const void* v6) {
        Address address;
        std::memcpy(address.bytes, v6, 16);
        return address;
    }
    bool isV4() const {
        static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        return std::memcmp(bytes, kPrefix, sizeof kPrefix) == 0;
    }
    bool operator==(const Address& other) const {
        return std::memcmp(bytes, other.bytes, sizeof bytes) == 0;
    }
};

// The connection seen from the peer's socket: its own address and port first.
struct Ends {
    Address peerAddress;
    uint16_t peerPort = 0;  // network order
    Address localAddress;
    uint16_t localPort = 0;  // network order
    int family = 0;          // the accepted connection's own

    bool sameAs(const Address& source, uint16_t sourcePort, const Address& destination,
                uint16_t destinationPort) const {
        return sourcePort == peerPort && destinationPort == localPort && source == peerAddress &&
               destination == localAddress;
    }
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
        ends.localAddress = Address::fromV4(&l.sin_addr);
        ends.peerAddress = Address::fromV4(&p.sin_addr);
        ends.localPort = l.sin_port;
        ends.peerPort = p.sin_port;
        return true;
    }
    if (ends.family == AF_INET6) {
        const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
        const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
        ends.localAddress = Address::fromV6(&l.sin6_addr);
        ends.peerAddress = Address::fromV6(&p.sin6_addr);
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

// The better of two answers about one connection: an owner over none, none over a table
// that could not be read.
Answer better(const Answer& first, const Answer& second) {
    return second.lookup < first.lookup ? second : first;
}

// An address as the socket diagnostics of a family carry it.
Address diagAddress(int family, const uint32_t (&words)[4]) {
    return family == AF_INET ? Address::fromV4(&words[0]) : Address::fromV6(words);
}

// One exact lookup of the peer's socket among the sockets of a family.
Answer askSocketDiag(const Ends& ends, int family) {
    // An IPv4 socket has only IPv4 addresses.
    if (family == AF_INET && !(ends.peerAddress.isV4() && ends.localAddress.isV4())) return {};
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
    message.request.sdiag_family = static_cast<uint8_t>(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0u;
    message.request.id.idiag_sport = ends.peerPort;
    message.request.id.idiag_dport = ends.localPort;
    if (family == AF_INET) {
        std::memcpy(message.request.id.idiag_src, ends.peerAddress.bytes + 12, 4);
        std::memcpy(message.request.id.idiag_dst, ends.localAddress.bytes + 12, 4);
    } else {
        std::memcpy(message.request.id.idiag_src, ends.peerAddress.bytes, 16);
        std::memcpy(message.request.id.idiag_dst, ends.localAddress.bytes, 16);
    }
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
        // An error here (the socket is not among this family's, or no handler for it) is
        // told apart from nothing: the other family, then the /proc tables are asked.
        if (header->nlmsg_type == NLMSG_ERROR || header->nlmsg_type == NLMSG_DONE) return answer;
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        // The kernel may fall back to another socket of the same port (a listener): only
        // the socket of exactly this connection counts. Its family may be the other one
        // (IPv4 and IPv6 connections share one table).
        if ((found->idiag_family != AF_INET && found->idiag_family != AF_INET6) ||
            !ends.sameAs(
                diagAddress(found->idiag_family, found->id.idiag_src), found->id.idiag_sport,
                diagAddress(found->idiag_family, found->id.idiag_dst), found->id.idiag_dport))
            return {Lookup::NoOwner, 0};
        return ownerOf(found->idiag_state, found->idiag_inode, found->idiag_uid);
    }
    return answer;
}

// Both families, the accepted connection's own first.
Answer askSocketDiag(const Ends& ends) {
    const int other = ends.family == AF_INET ? AF_INET6 : AF_INET;
    const Answer first = askSocketDiag(ends, ends.family);
    if (first.lookup == Lookup::Owner) return first;
    return better(first, askSocketDiag(ends, other));
}

// An address as /proc/net/tcp (8 digits) or tcp6 (32) prints it: each 32-bit word of the
// address as it lies in memory, in hexadecimal.
bool parseProcAddress(const char* text, Address& address) {
    const size_t length = std::strlen(text);
    if (length != 8 && length != 32) return false;
    uint32_t words[4] = {};
    for (size_t word = 0; word < length / 8; ++word) {
        char digits[9] = {};
        std::memcpy(digits, text + word * 8, 8);
        words[word] = static_cast<uint32_t>(std::strtoul(digits, nullptr, 16));
    }
    address = length == 8 ? Address::fromV4(words) : Address::fromV6(words);
    return true;
}

Answer askProcNet(const Ends& ends, const char* path) {
    FILE* table = std::fopen(path, "re");
    if (!table) return {};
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
        if (lport != peerPort || rport != localPort) continue;
        Address source;
        Address destination;
        if (!parseProcAddress(local, source) || !parseProcAddress(remote, destination) ||
            !ends.sameAs(source, ends.peerPort, destination, ends.localPort))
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

// The IPv4 table, then the IPv6 one, where a dual-stack peer is listed.
Answer askProcNet(const Ends& ends) {
    const Answer first = askProcNet(ends, "/proc/net/tcp");
    if (first.lookup == Lookup::Owner) return first;
    return better(first, askProcNet(ends, "/proc/net/tcp6"));
}

// Asks the one table given, or the socket diagnostics and, when they cannot be used, the
// /proc tables.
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

}  // namespace gantrel::platform
