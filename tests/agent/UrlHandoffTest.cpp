// One agent per user takes the URLs; later starts hand theirs over a private socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/Timing.h"
#include "platform/UrlHandoff.h"
#include "tests/support/LogCapture.h"
#include "tests/support/SavedWaits.h"
#include "tests/support/TestSupport.h"

using namespace gantrel;
using gantrel::platform::UrlHandoff;
using std::optional;
using std::string;
using namespace std::chrono_literals;

namespace {

// What a receiver was handed, in order.
struct Received {
    // Guards messages, which the jobs append to while the test thread waits on arrived.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<optional<string>> messages;
    bool refusing = false;  // the receiver is ending: it takes nothing
    // Builds the Handler given to startReceiving: for each handed URL it returns either no job at
    // all (a refusal) or a job that appends the URL under the lock and wakes every waiter.
    UrlHandoff::Handler handler() {
        return [this](optional<string> url) -> std::function<void()> {
            // Read without the lock, so the tests set it before startReceiving is called.
            if (refusing) return nullptr;
            // The URL is moved into the job, so each job carries its own copy; an empty optional
            // stands for an "activate" hand-over.
            return [this, url = std::move(url)] {
                const std::scoped_lock guard(mutex);
                messages.push_back(url);
                arrived.notify_all();
            };
        };
    }
};

}  // namespace

TEST(UrlHandoff, MessagesAreOneWellFormedLine) {
    // A URL of the hand-off scheme whose payload ends in percent-encoded characters, used as the
    // well-formed example.
    const string url = "halvorngantrel://eyJhY3Rpb24iOjUwfQ%3D%3D";
    struct Case {
        string message;
        // The outer nullopt means the message is rejected; an inner nullopt means a valid
        // "activate" line with no URL; an inner value is the URL of an "open" line.
        optional<optional<string>> parsed;
    };
    // Only the first two are accepted; each accepted message is exactly one line ending in "\n".
    // The last case pushes the message past kMaxMessage.
    const Case cases[] = {
        {"open " + url + "\n", optional<string>(url)},
        {"activate\n", optional<string>()},
        {"open " + url, std::nullopt},                           // no line end
        {"open " + url + "\nopen " + url + "\n", std::nullopt},  // two lines
        {"open https://example.com/\n", std::nullopt},           // another scheme
        {"open halvorngantrel://a\rb\n", std::nullopt},          // a control character
        {"open halvorngantrel://a\0b\n", std::nullopt},
        {"OPEN " + url + "\n", std::nullopt},
        {"", std::nullopt},
        {"open " + url + string(UrlHandoff::kMaxMessage, 'A') + "\n", std::nullopt},
    };
    for (const auto& c : cases) {
        // Only the first 60 characters are printed, so a failure on the oversized case stays
        // readable.
        EXPECT_EQ(UrlHandoff::parseMessage(c.message), c.parsed) << c.message.substr(0, 60);
    }
    // The embedded NUL above is cut by the literal; build it explicitly.
    const string withNul = string("open halvorngantrel://a") + '\0' + "b\n";
    // Appending the char '\0' to a std::string keeps it, unlike the literal above, which ends at
    // the NUL and so fails only for lacking a line end.
    EXPECT_EQ(UrlHandoff::parseMessage(withNul), std::nullopt);
}

TEST(UrlHandoff, PeerCheckComparesTheConnectedProcessesUser) {
    int pair[2];
    // Both ends belong to this process, so the peer's user is this process's effective uid, and
    // geteuid() + 1 stands for any other user.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    EXPECT_TRUE(UrlHandoff::peerIsUser(pair[0], ::geteuid()));
    EXPECT_FALSE(UrlHandoff::peerIsUser(pair[0], ::geteuid() + 1));
    ::close(pair[0]);
    ::close(pair[1]);
    EXPECT_FALSE(UrlHandoff::peerIsUser(-1, ::geteuid())) << "no connection, no user";
}

TEST(UrlHandoff, FolderMustBeTheUsersOwnAndClosedToOthers) {
    test::TempDir dir;
    EXPECT_TRUE(UrlHandoff::preparePrivateFolder(dir / "fresh"));
    struct stat info {};
    ASSERT_EQ(::stat((dir / "fresh").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    ASSERT_EQ(::mkdir((dir / "open").c_str(), 0755), 0);
    // The chmod sets exactly 0755 whatever the umask removed from the mode passed to mkdir.
    ASSERT_EQ(::chmod((dir / "open").c_str(), 0755), 0);
    EXPECT_FALSE(UrlHandoff::preparePrivateFolder(dir / "open"));
    EXPECT_FALSE(UrlHandoff::claim(dir / "open"));

    ASSERT_EQ(::symlink((dir / "fresh").c_str(), (dir / "link").c_str()), 0);
    // Refused even though the link points at the private folder made above.
    EXPECT_FALSE(UrlHandoff::preparePrivateFolder(dir / "link")) << "never through a link";
    EXPECT_FALSE(UrlHandoff::preparePrivateFolder("relative/folder"));
}

TEST(UrlHandoff, SecondStartHandsItsUrlToTheFirstAndTheRoleIsFreedOnStop) {
    test::TempDir dir;
    const string folder = dir / "run";
    Received received;
    auto first = UrlHandoff::claim(folder);
    // The first claim on an empty folder becomes the receiver; later claims on the same folder are
    // senders.
    ASSERT_TRUE(first && first->isReceiver());
    ASSERT_TRUE(first->startReceiving(received.handler()));

    auto second = UrlHandoff::claim(folder);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->isReceiver());
    EXPECT_TRUE(second->handOff(string("halvorngantrel://payload")));
    EXPECT_TRUE(second->handOff(std::nullopt));
    {
        std::unique_lock lock(received.mutex);
        // Delivery is asynchronous, so the test waits up to 5s for both messages to arrive, in the
        // order they were sent.
        ASSERT_TRUE(
            received.arrived.wait_for(lock, 5s, [&] { return received.messages.size() == 2; }));
        EXPECT_EQ(received.messages[0], optional<string>("halvorngantrel://payload"));
        EXPECT_EQ(received.messages[1], std::nullopt);
    }

    // Once the first stops, nobody takes URLs, and the next start becomes the agent
    // (a socket left behind does not stand in its way).
    first->stopReceiving();
    // With no receiver, handOff waits at most this long before failing; it is then set to 3000ms
    // for what follows.
    platform::timing::set(platform::timing::Wait::UrlHandoff, 200ms);
    EXPECT_FALSE(second->handOff(string("halvorngantrel://late")));
    platform::timing::set(platform::timing::Wait::UrlHandoff, 3000ms);
    auto third = UrlHandoff::claim(folder);
    ASSERT_TRUE(third);
    // The socket left by the stopped receiver is still there, yet the third claim takes the
    // receiver role.
    EXPECT_TRUE(third->isReceiver());
    EXPECT_TRUE(third->startReceiving(received.handler()));
}

TEST(UrlHandoff, AReceiverThatRefusesAnswersNothingAndTheSenderRunsOnItsOwn) {
    test::SavedWaits waits;
    // A wait far longer than the bound below: a refusal that came only with the wait's end
    // cannot pass for one given at once, however busy the machine.
    platform::timing::set(platform::timing::Wait::UrlHandoff, 120s);
    test::TempDir dir;
    Received received;
    received.refusing = true;
    auto receiver = UrlHandoff::claim(dir / "run");
    ASSERT_TRUE(receiver && receiver->startReceiving(received.handler()));
    auto sender = UrlHandoff::claim(dir / "run");
    ASSERT_TRUE(sender);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(sender->handOff(string("halvorngantrel://payload")));
    // 60s is half the 120s wait, so passing this bound shows the refusal arrived before the wait
    // ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 60s) << "refused at once, not timed out";
    receiver->stopReceiving();
    EXPECT_TRUE(received.messages.empty());
}

TEST(UrlHandoff, MalformedHandOffIsIgnoredWithALogLine) {
    test::TempDir dir;
    Received received;
    auto receiver = UrlHandoff::claim(dir / "run");
    ASSERT_TRUE(receiver && receiver->startReceiving(received.handler()));
    test::LogCapture log;

    // A raw client, not handOff, so that a line handOff would never send reaches the receiver.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, receiver->socketPath().c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const string message = "open file:///etc/passwd\n";
    ASSERT_EQ(::write(fd, message.data(), message.size()), static_cast<ssize_t>(message.size()));
    char reply[8];
    // A read of 0 bytes means the receiver closed the connection without writing anything back.
    EXPECT_EQ(::read(fd, reply, sizeof reply), 0) << "closed without an answer";
    ::close(fd);

    receiver->stopReceiving();
    EXPECT_TRUE(log.contains("malformed hand-over")) << log.text();
    EXPECT_TRUE(received.messages.empty());
}
