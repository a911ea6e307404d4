#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include "platform/PeerOwner.h"
#include "tests/support/Loopback.h"

namespace gantrel::platform {
namespace {

using namespace std::chrono_literals;
using test::ClientFamily;

// A connection accepted on a loopback listener, closed with the test.
struct Accepted {
    explicit Accepted(const test::LoopbackListener& listener) : fd(listener.accept()) {}
    ~Accepted() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

class PeerOwnerTables : public ::testing::TestWithParam<PeerTable> {};

// Both tables name the owner of the peer's socket, whichever family that socket is of
// (the accepted connection is IPv4 either way): this process's user for its own client,
// nobody for a client that runs as nobody.
TEST_P(PeerOwnerTables, NameTheUserWhoseProgramConnected) {
    struct Case {
        const char* name;
        ClientFamily family;
        bool foreign;
    };
    const Case cases[] = {
        {"own IPv4 socket", ClientFamily::V4, false},
        {"own IPv6 socket, v4-mapped", ClientFamily::V6Mapped, false},
        {"nobody's IPv4 socket", ClientFamily::V4, true},
        {"nobody's IPv6 socket, v4-mapped", ClientFamily::V6Mapped, true},
    };
    test::LoopbackListener listener;
    bool passedOver = false;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.foreign && !test::ForeignClient::canActAsAnotherUser()) {
            passedOver = true;
            continue;
        }
        std::unique_ptr<test::LoopbackClient> own;
        std::unique_ptr<test::ForeignClient> nobody;
        if (c.foreign) {
            nobody = std::make_unique<test::ForeignClient>(listener.port(), 65534, c.family);
            ASSERT_TRUE(nobody->connected());
        } else {
            own = std::make_unique<test::LoopbackClient>(listener.port(), c.family);
            ASSERT_TRUE(own->connected());
        }
        Accepted accepted(listener);
        const uid_t expected = c.foreign ? 65534u : ::geteuid();
        EXPECT_EQ(peerOwner(accepted.fd, GetParam()), expected);
        EXPECT_EQ(peerOwner(accepted.fd), expected);
    }
    if (passedOver) GTEST_SKIP() << "another user's clients need root";
}

// Nothing to look up: no connection, a listener, a socket of another kind; and a peer
// that has closed its socket, which no program owns any more.
TEST_P(PeerOwnerTables, NameNoOwnerWithoutALivePeer) {
    EXPECT_FALSE(peerOwner(-1, GetParam()));
    test::LoopbackListener listener;
    EXPECT_FALSE(peerOwner(listener.fd(), GetParam()));
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_FALSE(peerOwner(pair[0], GetParam()));
    ::close(pair[0]);
    ::close(pair[1]);

    for (const ClientFamily family : {ClientFamily::V4, ClientFamily::V6Mapped}) {
        test::LoopbackClient gone(listener.port(), family);
        Accepted accepted(listener);
        gone.close();
        EXPECT_TRUE(test::eventually([&] { return !peerOwner(accepted.fd, GetParam()); }, 20s));
    }
}

INSTANTIATE_TEST_SUITE_P(, PeerOwnerTables,
                         ::testing::Values(PeerTable::SocketDiag, PeerTable::ProcNet),
                         [](const auto& info) {
                             return info.param == PeerTable::SocketDiag ? "SocketDiag" : "ProcNet";
                         });

}  // namespace
}  // namespace gantrel::platform
