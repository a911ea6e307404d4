#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "tests/support/Loopback.h"
#include "transport/PeerOwner.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;

// A connection accepted on a loopback listener, closed with the test.
struct Accepted {
    explicit Accepted(const test::LoopbackListener& listener) : fd(listener.accept()) {}
    ~Accepted() {
        if (fd >= 0) ::close(fd);
    }
    int fd;
};

class PeerOwnerTables : public ::testing::TestWithParam<PeerTable> {};

// Both tables name the owner of the peer's socket: this process's user for its own
// client, nobody for a client that runs as nobody.
TEST_P(PeerOwnerTables, NameTheUserWhoseProgramConnected) {
    test::LoopbackListener listener;
    {
        test::LoopbackClient own(listener.port());
        ASSERT_TRUE(own.connected());
        Accepted accepted(listener);
        EXPECT_EQ(peerOwner(accepted.fd, GetParam()), ::geteuid());
        EXPECT_EQ(peerOwner(accepted.fd), ::geteuid());
    }
    if (!test::ForeignClient::canActAsAnotherUser()) GTEST_SKIP() << "needs root";
    test::ForeignClient nobody(listener.port());
    ASSERT_TRUE(nobody.connected());
    Accepted accepted(listener);
    EXPECT_EQ(peerOwner(accepted.fd, GetParam()), 65534u);
    EXPECT_EQ(peerOwner(accepted.fd), 65534u);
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

    test::LoopbackClient gone(listener.port());
    Accepted accepted(listener);
    gone.close();
    EXPECT_TRUE(test::eventually([&] { return !peerOwner(accepted.fd, GetParam()); }, 2s));
}

INSTANTIATE_TEST_SUITE_P(, PeerOwnerTables,
                         ::testing::Values(PeerTable::SocketDiag, PeerTable::ProcNet),
                         [](const auto& info) {
                             return info.param == PeerTable::SocketDiag ? "SocketDiag" : "ProcNet";
                         });

}  // namespace
}  // namespace gantrel
