/*
 * The process that holds an exclusive flock on agent.lock in a private folder becomes the
 * receiver. It binds agent.socket there and runs a listener thread that takes one connection at a
 * time, checks the peer's user, reads one line, parses it and runs the handler's job after
 * answering "ok". Any other process calls handOff, which connects (retrying while the receiver
 * starts), sends its line and waits for "ok". claim comes first; stopReceiving wakes the listener
 * through a pipe, joins it, removes the socket and releases the lock.
 */
#include "platform/UrlHandoff.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "log/AgentLog.h"
#include "platform/Folders.h"
#include "platform/Timing.h"

namespace gantrel::platform {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

bool fillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating zero, so a path that would need truncating
    // is refused.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A deadline already past gives 0, so poll returns at once; a negative timeout would make it
    // wait without end.
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for the descriptor until the deadline; false on timeout or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        pollfd entry{fd, events, 0};
        const int ready = ::poll(&entry, 1, remainingMs(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        // On EINTR the remaining time is reckoned anew, so signals never stretch the total wait
        // past the deadline.
        if (errno != EINTR) return false;
    }
}

bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
    while (!data.empty()) {
        if (!waitFor(fd, POLLOUT, deadline)) return false;
        // MSG_NOSIGNAL keeps a peer that has closed from raising SIGPIPE. send may take only part
        // of the data, so the loop drops what went and waits again.
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(sent));
    }
    return true;
}

// Reads up to and including the first line feed (at most limit bytes); absent on
// timeout, error, an end before the line feed, or a longer text.
std::optional<std::string> receiveLine(int fd, size_t limit, Clock::time_point deadline) {
    std::string text;
    char buffer[4096];
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline)) return std::nullopt;
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::nullopt;
        }
        // The peer closed before sending a line feed.
        if (got == 0) return std::nullopt;
        text.append(buffer, static_cast<size_t>(got));
        const size_t end = text.find('\n');
        if (end != std::string::npos)
            return end + 1 == text.size() ? std::optional(text) : std::nullopt;
        if (text.size() > limit) return std::nullopt;
    }
}

}  // namespace

std::string UrlHandoff::defaultFolder() {
    const std::string runtime = folders::runtimeDir();
    if (!runtime.empty()) return runtime + "/orvane-gantrel";
    const std::string state = folders::stateHome();
    return state.empty() ? std::string() : state + "/orvane-gantrel/run";
}

bool UrlHandoff::preparePrivateFolder(const std::string& folder) {
    // Only an absolute path is accepted.
    if (folder.empty() || folder.front() != '/') return false;
    std::error_code error;
    // Errors here are ignored: the mkdir below decides whether the folder itself can be had.
    fs::create_directories(fs::path(folder).parent_path(), error);
    // EEXIST is accepted because the lstat checks below judge an existing entry.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0) return false;
    // A link, another user's folder or one that others may enter is never used.
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) return false;
    // Any group or other permission bit refuses the folder; for example, mode 0750 fails here.
    if ((info.st_mode & 077) != 0) return false;
    return true;
}

std::unique_ptr<UrlHandoff> UrlHandoff::claim(const std::string& folder) {
    if (!preparePrivateFolder(folder)) return nullptr;
    std::unique_ptr<UrlHandoff> handoff(new UrlHandoff(folder));
    sockaddr_un address{};
    // Checked before the lock file is made, so an over-long folder path creates nothing.
    if (!fillAddress(handoff->socketPath(), address)) return nullptr;
    const std::string lockPath = folder + "/agent.lock";
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    // A lock held elsewhere means another agent runs. The handoff is still returned with lockFd_
    // at -1, so isReceiver() is false and the caller uses handOff. The lock lasts as long as the
    // descriptor stays open.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        handoff->lockFd_ = fd;
    } else {
        ::close(fd);
    }
    return handoff;
}

UrlHandoff::~UrlHandoff() {
    stopReceiving();
    if (lockFd_ >= 0) ::close(lockFd_);
}

bool UrlHandoff::peerIsUser(int fd, uid_t uid) {
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    // The length check makes sure the kernel filled the whole ucred before its uid is trusted.
    return length == sizeof credentials && credentials.uid == uid;
}

std::optional<std::optional<std::string>> UrlHandoff::parseMessage(std::string_view message) {
    // kMaxMessage counts the line feed too.
    if (message.size() > kMaxMessage || message.empty() || message.back() != '\n')
        return std::nullopt;
    message.remove_suffix(1);
    // An outer optional holding an empty inner one stands for "activate".
    if (message == "activate") return std::optional<std::optional<std::string>>(std::in_place);
    constexpr std::string_view open = "open ";
    if (message.substr(0, open.size()) != open) return std::nullopt;
    message.remove_prefix(open.size());
    if (message.substr(0, std::strlen(kSchemePrefix)) != kSchemePrefix) return std::nullopt;
    for (const char c : message) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes below 0x20 and DEL are refused, so an embedded line feed or tab never reaches the
        // handler; bytes above 0x7f pass.
        if (byte < 0x20 || byte == 0x7f) return std::nullopt;
    }
    return std::optional<std::optional<std::string>>(std::in_place, std::string(message));
}

bool UrlHandoff::handOff(const std::optional<std::string>& url) const {
    const std::string message = url ? "open " + *url + "\n" : std::string("activate\n");
    sockaddr_un address{};
    if (!fillAddress(socketPath(), address)) return false;
    // One deadline covers the connect retries, the send and the wait for the reply.
    const auto deadline = Clock::now() + timing::get(timing::Wait::UrlHandoff);
    for (;;) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(fd);
            // The running agent may not listen yet: it is still starting.
            const bool starting = error == ENOENT || error == ECONNREFUSED || error == EAGAIN;
            if (!starting || Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        // The URL carries the user's tokens: it goes only to an agent of the same user.
        bool taken = peerIsUser(fd, ::geteuid()) && sendAll(fd, message, deadline);
        if (taken) {
            // A reply longer than 16 bytes, or anything other than exactly "ok\n", counts as not
            // taken.
            const auto reply = receiveLine(fd, 16, deadline);
            taken = reply && *reply == "ok\n";
        }
        ::close(fd);
        return taken;
    }
}

bool UrlHandoff::startReceiving(Handler handler) {
    const std::scoped_lock guard(mutex_);
    // Only the lock holder listens, and a second call while listening is refused.
    if (!isReceiver() || listenFd_ >= 0) return false;
    sockaddr_un address{};
    if (!fillAddress(socketPath(), address)) return false;
    // A socket left by an agent that ended without cleaning up; the lock says none runs.
    ::unlink(socketPath().c_str());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 16) != 0 || ::pipe2(stopPipe_, O_CLOEXEC) != 0) {
        AgentLog("URLs from other starts of the agent cannot be received: %s",
                 std::strerror(errno));
        ::close(fd);
        return false;
    }
    listenFd_ = fd;
    handler_ = std::move(handler);
    // The thread starts only after listenFd_, stopPipe_ and handler_ are set, and it reads them
    // without the mutex.
    listener_ = std::thread([this] { listenLoop(); });
    return true;
}

void UrlHandoff::stopReceiving() {
    const std::scoped_lock guard(mutex_);
    if (listenFd_ >= 0) {
        const char stop = 's';
        // One byte makes the pipe readable, and listenLoop returns on any event on it.
        [[maybe_unused]] const ssize_t written = ::write(stopPipe_[1], &stop, 1);
        // Joining waits for a hand-off being served to finish its job.
        if (listener_.joinable()) listener_.join();
        ::unlink(socketPath().c_str());
        ::close(listenFd_);
        ::close(stopPipe_[0]);
        ::close(stopPipe_[1]);
        listenFd_ = -1;
        // Resetting the descriptors makes later calls skip this block.
        stopPipe_[0] = stopPipe_[1] = -1;
    }
    // Giving up the lock lets the next start become the user's agent.
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

void UrlHandoff::listenLoop() {
    for (;;) {
        pollfd entries[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        // No timeout is set, so only the stop pipe or a poll error ends the loop.
        const int ready = ::poll(entries, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The stop is checked first, so a pending connection is left unserved once a stop is asked
        // for.
        if (entries[1].revents != 0) return;
        if (entries[0].revents == 0) continue;
        const int connection = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        // Serving runs on this thread, so a slow sender holds up the next connection until its
        // deadline.
        serve(connection);
        ::close(connection);
    }
}

void UrlHandoff::serve(int connection) {
    // A peer of another user is closed without anything being read from it.
    if (!peerIsUser(connection, ::geteuid())) {
        AgentLog("A process of another user tried to hand over a URL; it is ignored.");
        return;
    }
    const auto deadline = Clock::now() + timing::get(timing::Wait::UrlHandoff);
    const auto line = receiveLine(connection, kMaxMessage, deadline);
    const auto message = line ? parseMessage(*line) : std::nullopt;
    if (!message) {
        AgentLog("A malformed hand-over from another start of the agent is ignored.");
        return;
    }
    // Taken before it is answered: an "ok" promises that the message is carried out.
    const auto job = handler_ ? handler_(*message) : nullptr;
    if (!job) return;
    // If "ok" cannot be sent, the job is dropped unrun, matching what the sender concludes.
    if (!sendAll(connection, "ok\n", deadline)) return;
    job();
}

}  // namespace gantrel::platform
