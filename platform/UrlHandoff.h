#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// One agent per user takes the URLs. The browser starts a new process for every
// "halvorngantrel:" URL; when an agent of the same user already runs, that process
// hands its URL to the running agent over a local socket and ends, and the running
// agent takes it as a get-URL event. A start by hand while an agent runs asks the
// running agent to become active instead.
//
// The socket and a lock file live in a folder only the user can enter (mode 0700):
// $XDG_RUNTIME_DIR/orvane-gantrel, else $XDG_STATE_HOME/orvane-gantrel/run. The lock
// (flock) says which process is the user's agent; each side checks with SO_PEERCRED
// that the other runs as the same user, since a URL carries the user's portal tokens.
//
// One message a connection: "open <url>\n" or "activate\n"; the receiver answers
// "ok\n" once it has taken the message, and closes without answer on anything else
// (also when it is about to end and can no longer carry the message out).
namespace gantrel::platform {

class UrlHandoff {
  public:
    // Decides on a hand-off before it is answered: a URL, or absent for "become
    // active". Answers the job that carries it out once "ok" has been sent, or no job
    // to refuse it: the connection is then closed without an answer, and the sender
    // runs an agent of its own. A job whose "ok" cannot be sent is dropped unrun.
    using Handler = std::function<std::function<void()>(std::optional<std::string> url)>;

    static constexpr size_t kMaxMessage = 1 << 20;
    static constexpr const char* kSchemePrefix = "halvorngantrel";

    // The folder for the socket and the lock, as above; empty when none can be named.
    static std::string defaultFolder();
    // Creates the folder (mode 0700) or checks that it is a folder of this user that
    // nobody else may enter (never through a link). False when it is not safe to use.
    static bool preparePrivateFolder(const std::string& folder);

    // Tries to become the user's agent in that folder. Absent when the folder cannot
    // be used; otherwise isReceiver() tells whether this process is now the agent.
    static std::unique_ptr<UrlHandoff> claim(const std::string& folder);
    ~UrlHandoff();
    UrlHandoff(const UrlHandoff&) = delete;
    UrlHandoff& operator=(const UrlHandoff&) = delete;

    bool isReceiver() const { return lockFd_ >= 0; }
    // Hands the message to the user's running agent; true once that agent took it.
    // Waits for an agent that is still starting, at most the hand-off wait.
    bool handOff(const std::optional<std::string>& url) const;

    // Listens for hand-offs (only as the receiver); the handler and its job run on
    // the listener's own thread, one message at a time. False when it cannot listen.
    bool startReceiving(Handler handler);
    // Stops listening and gives up the role, so the next start becomes the agent.
    // Callable from any thread but the handler's; later calls do nothing.
    void stopReceiving();

    std::string socketPath() const { return folder_ + "/agent.socket"; }

    // Whether the peer of a connected local socket runs as that user.
    static bool peerIsUser(int fd, uid_t uid);
    // The message of a hand-off: "open <url>\n" (the URL beginning with
    // "halvorngantrel", no control characters) or "activate\n". The outer optional is
    // absent for a malformed message; the inner one absent for "activate".
    static std::optional<std::optional<std::string>> parseMessage(std::string_view message);

  private:
    explicit UrlHandoff(std::string folder) : folder_(std::move(folder)) {}
    void listenLoop();
    void serve(int connection);

    std::string folder_;
    int lockFd_ = -1;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    Handler handler_;
    std::thread listener_;
    std::mutex mutex_;
};

}  // namespace gantrel::platform
