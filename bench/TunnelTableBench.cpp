// The tunnel's figures side by side, in one run: the agent's relay, a direct TLS stream
// between the same ends (the limit a relay can reach), socat and stunnel doing the same
// relay (plain TCP in, TLS 1.3 out to the appliance's end).
//
//   build/bench/gantrel_tunnel_table [--runs N] [--only throughput|rtt|burst]
//
// Every figure is the median of N runs (5). Rows:
//   upload, download, both at once   MB/s through one connection (both: the two
//                                    directions together), 256 MiB each way
//   round trip median / p99          64-byte messages echoed by the appliance's end, us
//   100 at once: set-up              from 100 clients starting to connect to each having
//                                    its first byte echoed back through its tunnel, ms
//   memory per relay (open / after)  the relay's processes' proportional set size with the
//                                    100 connections open, and 1 s after they closed,
//                                    above what it held before, divided by 100, KiB
//
// The appliance's end is this process: a TLS 1.3 server (AES-256-GCM only) with a thread
// per connection that reads ahead, so that it is not what limits a row. Each relay runs
// in a process of its own (the agent's relay is this program started as
// "relay <appliance port> <certificate fingerprint>": the accept loop and relay of the
// bookmark tunnel, with the pause after the tunnel request set to 0). The agent's relay
// checks the appliance's certificate (pinned); socat and stunnel are told not to.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "bookmarks/BookmarkTask.h"
#include "platform/Timing.h"
#include "transport/TcpLocal.h"

// Handed to posix_spawnp so that each relay process gets this process's environment.
extern char** environ;

namespace {

using namespace gantrel::bench;
using Clock = std::chrono::steady_clock;

// Payload of each round-trip message, in bytes.
constexpr int kMessage = 64;
// Round trips made first and left out of the figures.
constexpr int kWarmUps = 200;
// Round trips recorded per run after the warm-ups.
constexpr int kRoundTrips = 2000;
// Clients of the burst row; memory rises are divided by this count too.
constexpr int kBurst = 100;
// "BENCH/" (6) plus the mode character plus "\n" makes 8; "CONNECT " has the same length, which
// serve relies on to tell the two apart.
constexpr size_t kModeLineSize = 8;

// What the appliance's end does with a connection, named by the 8-byte line that the
// client sends first through the tunnel.
enum class Mode : char { Sink = 'S', Source = 'R', Both = 'B', Echo = 'E' };

// Mode::Echo, for instance, gives "BENCH/E\n".
std::string modeLine(Mode mode) {
    return std::string("BENCH/") + static_cast<char>(mode) + "\n";
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, so the caller's order is kept; an even count averages the two middle values
// ({1,2,3,4} gives 2.5), and an empty set gives 0.
double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Nearest rank without interpolation: 2000 values at 0.99 give index 1980; the min keeps a
    // share of 1.0 inside the vector.
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(share * values.size()));
    return values[at];
}

void noDelay(int fd) {
    // Turns off Nagle's algorithm so that 64-byte messages leave at once instead of waiting to be
    // coalesced.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

int connectTo(int port) {
    const int fd = connectToLoopback(port);
    // A refused connection passes -1 through untouched.
    if (fd >= 0) noDelay(fd);
    return fd;
}

bool sslReadExactly(SSL* ssl, char* buffer, size_t count) {
    for (size_t done = 0; done < count;) {
        // SSL_read may return fewer bytes than asked, so it loops; a close or error at any point
        // gives false.
        const int n = SSL_read(ssl, buffer + done, static_cast<int>(count - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// ---------------------------------------------------------------------------------------
// The appliance's end.

class ApplianceEnd {
  public:
    // One acceptor thread starts a detached thread per connection; active_ counts the live ones
    // under lock_, and the destructor waits for it to reach zero.
    ApplianceEnd() {
        context_ = SSL_CTX_new(TLS_server_method());
        if (!context_ || SSL_CTX_use_certificate(context_, identity().certificate) != 1 ||
            SSL_CTX_use_PrivateKey(context_, identity().key) != 1)
            die("cannot make the server context");
        // TLS 1.3 with the single AES-256-GCM suite, so every relay and the direct client
        // negotiate the same cipher.
        SSL_CTX_set_min_proto_version(context_, TLS1_3_VERSION);
        SSL_CTX_set_ciphersuites(context_, "TLS_AES_256_GCM_SHA384");
        // No session tickets, so no ticket messages follow the handshake on any connection.
        SSL_CTX_set_num_tickets(context_, 0);
        SSL_CTX_set_read_ahead(context_, 1);
        // Room for four maximal records: (16384 payload + 256 overhead + 5 header) × 4 = 66,580
        // bytes.
        SSL_CTX_set_default_read_buffer_len(context_, 4 * (16384 + 256 + 5));
        // A backlog of SOMAXCONN so that the burst's 100 simultaneous connects are not refused.
        listener_ = listenOnLoopback(&port_, SOMAXCONN);
        // Started last, once context_ and listener_ are set, since acceptLoop and serve use them.
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~ApplianceEnd() {
        // Set before the shutdown so that the failing accept ends the loop instead of being
        // retried.
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        std::unique_lock<std::mutex> lock(lock_);
        // The detached threads use context_ and received_, so both must outlive the last of them.
        ended_.wait(lock, [&] { return active_ == 0; });
        ::close(listener_);
        SSL_CTX_free(context_);
    }
    int port() const { return port_; }
    // Bytes the sinks received since the last reset.
    int64_t received() const { return received_.load(); }
    void reset() { received_ = 0; }

  private:
    void acceptLoop() {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            // After the destructor's shutdown accept fails and stopping_ ends the loop; any other
            // failure is retried.
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            noDelay(fd);
            {
                std::lock_guard<std::mutex> lock(lock_);
                // Counted before the thread starts, so the destructor cannot see zero while a
                // connection is still starting.
                ++active_;
            }
            std::thread([this, fd] {
                serve(fd);
                std::lock_guard<std::mutex> lock(lock_);
                if (--active_ == 0) ended_.notify_all();
            }).detach();
        }
    }

    // A direct client sends its mode line first; a relay first forwards a CONNECT request head,
    // and the client's mode line follows it.
    void serve(int fd) {
        SSL* ssl = SSL_new(context_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            char line[kModeLineSize];
            bool ok = sslReadExactly(ssl, line, kModeLineSize);
            if (ok && std::memcmp(line, "CONNECT ", 8) == 0) {
                // The agent's tunnel request: its head, then the client's mode line.
                std::string head(line, kModeLineSize);
                char c;
                // One byte at a time, so nothing after the blank line is taken from the session
                // and the mode line is still there to read.
                while (ok && head.find("\r\n\r\n") == std::string::npos) {
                    ok = SSL_read(ssl, &c, 1) == 1;
                    head.push_back(c);
                }
                ok = ok && sslReadExactly(ssl, line, kModeLineSize);
            }
            // line[6] is the mode character; any character the switch does not name makes run
            // return, and the connection is closed.
            if (ok && std::memcmp(line, "BENCH/", 6) == 0) run(ssl, fd, static_cast<Mode>(line[6]));
        }
        SSL_free(ssl);
        ::close(fd);
        // Clears this thread's error queue so a failed session leaves nothing behind.
        ERR_clear_error();
    }

    void run(SSL* ssl, int fd, Mode mode) {
        std::vector<char> buffer(65536, 's');
        const int size = static_cast<int>(buffer.size());
        switch (mode) {
            case Mode::Sink: {
                int n;
                while ((n = SSL_read(ssl, buffer.data(), size)) > 0) received_ += n;
                return;
            }
            case Mode::Source:
                // Full 16384-byte records until the peer closes; the source never stops on its
                // own.
                while (SSL_write(ssl, buffer.data(), 16384) > 0) {
                }
                return;
            case Mode::Echo: {
                int n;
                while ((n = SSL_read(ssl, buffer.data(), size)) > 0)
                    if (SSL_write(ssl, buffer.data(), n) <= 0) return;
                return;
            }
            case Mode::Both:
                both(ssl, fd, buffer);
                return;
        }
    }

    // Reads everything and writes kVolume at once, on one session: one thread, the
    // descriptor without blocking.
    void both(SSL* ssl, int fd, std::vector<char>& buffer) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        // Non-blocking loop: drains reads until OpenSSL wants more data, then writes until it
        // wants to write, and polls only when neither side moved.
        int64_t sent = 0;
        bool open = true;
        while (open || sent < kVolume) {
            bool progress = false;
            while (open) {
                const int n = SSL_read(ssl, buffer.data(), static_cast<int>(buffer.size()));
                if (n > 0) {
                    received_ += n;
                    progress = true;
                    continue;
                }
                // Anything but WANT_READ, a clean close included, ends the reading side; the
                // writing side goes on until kVolume is sent.
                if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ) open = false;
                break;
            }
            while (sent < kVolume) {
                const int n = SSL_write(ssl, buffer.data(), 16384);
                if (n > 0) {
                    sent += n;
                    progress = true;
                    continue;
                }
                // A write error other than WANT_WRITE ends the connection at once.
                if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_WRITE) return;
                break;
            }
            if (!open && sent >= kVolume) return;
            if (!progress) {
                pollfd entry{
                    fd, static_cast<short>((open ? POLLIN : 0) | (sent < kVolume ? POLLOUT : 0)),
                    0};
                ::poll(&entry, 1, 1000);
            }
        }
    }

    SSL_CTX* context_ = nullptr;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the destructor writes it while the acceptor thread reads it.
    std::atomic<bool> stopping_ = false;
    std::atomic<int64_t> received_ = 0;
    std::thread acceptor_;
    std::mutex lock_;
    std::condition_variable ended_;
    // Guarded by lock_; ended_ is signalled when it falls to zero.
    int active_ = 0;
};

// ---------------------------------------------------------------------------------------
// The client's connection: plain TCP to a relay, or TLS straight to the appliance's end.

class Connection {
  public:
    virtual ~Connection() = default;
    virtual bool send(const char* data, int length) = 0;
    virtual int recv(char* data, int length) = 0;
    bool recvExactly(char* data, int length) {
        for (int done = 0; done < length;) {
            // Loops because recv may return fewer bytes than asked; a close or error midway gives
            // false.
            const int n = recv(data + done, length - done);
            if (n <= 0) return false;
            done += n;
        }
        return true;
    }
    // Sends `volume` bytes while it receives `volume` bytes.
    virtual bool sendAndReceive(int64_t volume) = 0;
};

class PlainConnection : public Connection {
  public:
    // Takes ownership of fd and closes it in the destructor.
    explicit PlainConnection(int fd) : fd_(fd) {}
    ~PlainConnection() override { ::close(fd_); }
    bool send(const char* data, int length) override {
        for (int done = 0; done < length;) {
            // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising
            // SIGPIPE.
            const ssize_t n = ::send(fd_, data + done, length - done, MSG_NOSIGNAL);
            if (n <= 0) return false;
            done += static_cast<int>(n);
        }
        return true;
    }
    int recv(char* data, int length) override {
        return static_cast<int>(::recv(fd_, data, length, 0));
    }
    bool sendAndReceive(int64_t volume) override {
        std::atomic<bool> sentAll = true;
        // A plain socket can send and receive from two threads at once, so a second thread sends
        // while this one receives.
        std::thread sender([&] {
            std::vector<char> buffer(65536, 'c');
            // Whole 65,536-byte chunks, so the volume sent rounds up to a multiple of 65,536;
            // kVolume is exactly 4096 of them.
            for (int64_t sent = 0; sent < volume; sent += static_cast<int64_t>(buffer.size()))
                if (!send(buffer.data(), static_cast<int>(buffer.size()))) {
                    sentAll = false;
                    return;
                }
        });
        std::vector<char> buffer(65536);
        int64_t got = 0;
        while (got < volume) {
            const int n = recv(buffer.data(), static_cast<int>(buffer.size()));
            if (n <= 0) break;
            got += n;
        }
        sender.join();
        // True only if every chunk went out and at least volume bytes came back.
        return sentAll && got >= volume;
    }

  private:
    int fd_;
};

class TlsConnection : public Connection {
  public:
    // fd_ is declared before ssl_, so it is set first, as SSL_set_fd needs.
    TlsConnection(SSL_CTX* context, int fd) : fd_(fd), ssl_(SSL_new(context)) {
        SSL_set_fd(ssl_, fd_);
        SSL_set_read_ahead(ssl_, 1);
        // No verification on the context Bench supplies; a failed handshake ends the process.
        if (SSL_connect(ssl_) != 1) die("direct handshake failed");
    }
    ~TlsConnection() override {
        SSL_free(ssl_);
        ::close(fd_);
    }
    bool send(const char* data, int length) override {
        // On a blocking socket without partial writes enabled SSL_write sends all of it or fails,
        // so anything short of length is a failure.
        return SSL_write(ssl_, data, length) == length;
    }
    int recv(char* data, int length) override { return SSL_read(ssl_, data, length); }
    // One session cannot be driven from two threads: one thread, both directions.
    bool sendAndReceive(int64_t volume) override {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
        // One full record per write.
        std::vector<char> out(16384, 'c');
        std::vector<char> in(65536);
        int64_t sent = 0;
        int64_t got = 0;
        // Reads first on each pass, then writes, polls when neither moved, and puts the descriptor
        // back to blocking once both directions reach volume.
        while (sent < volume || got < volume) {
            bool progress = false;
            while (got < volume) {
                const int n = SSL_read(ssl_, in.data(), static_cast<int>(in.size()));
                if (n > 0) {
                    got += n;
                    progress = true;
                    continue;
                }
                // Any error but WANT_READ, a close included, fails the exchange.
                if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return false;
                break;
            }
            while (sent < volume) {
                const int n = SSL_write(ssl_, out.data(), static_cast<int>(out.size()));
                if (n > 0) {
                    sent += n;
                    progress = true;
                    continue;
                }
                if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_WRITE) return false;
                break;
            }
            if (!progress) {
                pollfd entry{
                    fd_,
                    static_cast<short>((got < volume ? POLLIN : 0) | (sent < volume ? POLLOUT : 0)),
                    0};
                ::poll(&entry, 1, 1000);
            }
        }
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
        return true;
    }

  private:
    int fd_;
    SSL* ssl_;
};

// ---------------------------------------------------------------------------------------
// The relays.

struct Relay {
    std::string name;
    // Direct rows connect to the appliance's end and have no process of their own.
    bool direct = false;  // no relay: the client speaks TLS to the appliance's end
    // -1 for the direct row and for a relay that failed to spawn; stop() skips both.
    pid_t pid = -1;
    int port = 0;  // where the client connects
};

// The pointers in argv point into arguments, which outlives the spawn; stderr always goes to
// /dev/null, and stdout goes to outputFd if given, else to /dev/null too.
pid_t spawn(const std::vector<std::string>& arguments, int outputFd = -1) {
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (outputFd >= 0) posix_spawn_file_actions_adddup2(&actions, outputFd, STDOUT_FILENO);
    // The dup2 copies made in the child drop close-on-exec, so only this parent-side descriptor is
    // closed at exec.
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    posix_spawn_file_actions_adddup2(&actions, quiet, STDERR_FILENO);
    if (outputFd < 0) posix_spawn_file_actions_adddup2(&actions, quiet, STDOUT_FILENO);
    pid_t pid = -1;
    // posix_spawnp searches PATH, so "socat" and "stunnel4" can be given by name; it returns an
    // error number and leaves pid unused on failure.
    const int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(quiet);
    return failed ? -1 : pid;
}

bool waitConnectable(int port) {
    // 500 tries 10 ms apart: about 5 s before giving up.
    for (int i = 0; i < 500; ++i) {
        const int fd = connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Starts this same program as "relay <port> <fingerprint>" and reads the port it listens on from
// the first line of its standard output.
std::optional<Relay> startAgentRelay(const ApplianceEnd& appliance) {
    int output[2];
    // Close-on-exec keeps the read end out of the child, so the parent's read sees end of file if
    // the child exits without writing a line.
    if (::pipe2(output, O_CLOEXEC) != 0) return std::nullopt;
    char self[4096] = {};
    // readlink writes no terminator; the zeroed buffer and sizeof - 1 leave one.
    if (::readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return std::nullopt;
    Relay relay{"agent relay"};
    relay.pid =
        spawn({self, "relay", std::to_string(appliance.port()), identity().fingerprint}, output[1]);
    ::close(output[1]);
    std::string line;
    char c;
    while (::read(output[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(output[0]);
    // A failed spawn also ends up here, since the pipe then has no writer left and read returns at
    // once.
    if (relay.pid < 0 || line.empty()) return std::nullopt;
    relay.port = std::atoi(line.c_str());
    return relay;
}

std::optional<Relay> startSocat(const ApplianceEnd& appliance) {
    Relay relay{"socat"};
    // A port that was free a moment ago, handed to socat as its listening port.
    relay.port = freeLoopbackPort();
    relay.pid =
        spawn({"socat",
               "TCP-LISTEN:" + std::to_string(relay.port) +
                   ",bind=127.0.0.1,reuseaddr,fork,backlog=4096,nodelay",
               "OPENSSL:127.0.0.1:" + std::to_string(appliance.port()) + ",verify=0,nodelay"});
    // Waits until socat accepts connections; a relay that fails to start is left out of the table.
    if (relay.pid < 0 || !waitConnectable(relay.port)) return std::nullopt;
    return relay;
}

std::optional<Relay> startStunnel(const ApplianceEnd& appliance, const std::string& folder) {
    Relay relay{"stunnel"};
    relay.port = freeLoopbackPort();
    const std::string config = folder + "/stunnel.conf";
    // foreground keeps the relay in the spawned process, so stop() can end it through its pid.
    std::ofstream(config) << "foreground = yes\npid =\ndebug = 0\nsyslog = no\n"
                          << "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n"
                          << "[tunnel]\nclient = yes\naccept = 127.0.0.1:" << relay.port
                          << "\nconnect = 127.0.0.1:" << appliance.port()
                          << "\nverifyChain = no\nverifyPeer = no\n";
    relay.pid = spawn({"stunnel4", config});
    // Tries the name stunnel4 first and then stunnel.
    if (relay.pid < 0) relay.pid = spawn({"stunnel", config});
    if (relay.pid < 0 || !waitConnectable(relay.port)) return std::nullopt;
    return relay;
}

void stop(Relay& relay) {
    // Does nothing for the direct row or an already stopped relay.
    if (relay.pid <= 0) return;
    ::kill(relay.pid, SIGTERM);
    int status = 0;
    ::waitpid(relay.pid, &status, 0);
    // Reset so that a second stop of the same relay does nothing.
    relay.pid = -1;
}

// The proportional set size of the process and its children, KiB.
double pssOf(pid_t pid) {
    // The process and its direct children only; socat's per-connection forks are of this kind,
    // grandchildren are not counted.
    std::vector<pid_t> tree{pid};
    if (DIR* proc = ::opendir("/proc")) {
        while (const dirent* entry = ::readdir(proc)) {
            // Non-numeric entries such as "self" parse as 0 and are skipped.
            const pid_t child = std::atoi(entry->d_name);
            if (child <= 0) continue;
            std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
            std::string text;
            std::getline(stat, text);
            // The stat line is "pid (comm) state ppid ..."; searching for the last ')' copes with
            // spaces or parentheses in comm; "1234 (socat) S 1000 ..." gives S and parent 1000.
            const size_t close = text.rfind(')');
            if (close == std::string::npos) continue;
            char state = 0;
            int parent = 0;
            if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2 &&
                parent == pid)
                tree.push_back(child);
        }
        ::closedir(proc);
    }
    double total = 0;
    for (const pid_t member : tree) {
        // The first "Pss:" value, in kB; a process already gone adds nothing.
        std::ifstream rollup("/proc/" + std::to_string(member) + "/smaps_rollup");
        std::string key;
        double value = 0;
        while (rollup >> key) {
            if (key == "Pss:") {
                rollup >> value;
                total += value;
                break;
            }
        }
    }
    return total;
}

// ---------------------------------------------------------------------------------------
// The measurements.

class Bench {
  public:
    Bench() {
        client_ = SSL_CTX_new(TLS_client_method());
        // Used only for the direct TLS row, without certificate checks.
        SSL_CTX_set_verify(client_, SSL_VERIFY_NONE, nullptr);
    }
    ~Bench() { SSL_CTX_free(client_); }

    std::unique_ptr<Connection> open(const Relay& relay, Mode mode) {
        // The mode line is the first thing sent: over TLS to the appliance directly, or as plain
        // data that the relay forwards after its own request head.
        const int fd = connectTo(relay.direct ? appliance_.port() : relay.port);
        if (fd < 0) die("cannot connect");
        std::unique_ptr<Connection> connection;
        if (relay.direct)
            connection = std::make_unique<TlsConnection>(client_, fd);
        else
            connection = std::make_unique<PlainConnection>(fd);
        const std::string line = modeLine(mode);
        if (!connection->send(line.data(), static_cast<int>(line.size()))) die("no mode line");
        return connection;
    }

    // MB/s of one connection moving kVolume (each way for Both).
    double throughput(const Relay& relay, Mode mode) {
        // received_ counts only sink bytes since this reset.
        appliance_.reset();
        auto connection = open(relay, mode);
        std::vector<char> buffer(65536, 'c');
        const auto start = Clock::now();
        double seconds = 0;
        if (mode == Mode::Sink) {
            for (int64_t sent = 0; sent < kVolume; sent += static_cast<int64_t>(buffer.size()))
                if (!connection->send(buffer.data(), static_cast<int>(buffer.size())))
                    die("upload failed");
            while (appliance_.received() < kVolume) std::this_thread::yield();
            seconds = secondsSince(start);
        } else if (mode == Mode::Source) {
            for (int64_t got = 0; got < kVolume;) {
                // The source never stops; destroying connection on return closes the path, and its
                // writes then fail.
                const int n = connection->recv(buffer.data(), static_cast<int>(buffer.size()));
                if (n <= 0) die("download failed");
                got += n;
            }
            seconds = secondsSince(start);
        } else {
            if (!connection->sendAndReceive(kVolume)) die("both ways failed");
            while (appliance_.received() < kVolume) std::this_thread::yield();
            seconds = secondsSince(start);
        }
        // Both directions count: 536,870,912 bytes in 2.0 s give 268.4 MB/s (1 MB = 10^6 bytes).
        const double bytes = static_cast<double>(mode == Mode::Both ? 2 * kVolume : kVolume);
        return bytes / seconds / 1e6;
    }

    // Median and 99th percentile of a 64-byte round trip, us.
    std::pair<double, double> roundTrip(const Relay& relay) {
        auto connection = open(relay, Mode::Echo);
        char message[kMessage];
        std::memset(message, 'm', sizeof message);
        std::vector<double> times;
        for (int i = 0; i < kWarmUps + kRoundTrips; ++i) {
            const auto start = Clock::now();
            // Each round trip waits for all 64 bytes back before the next is sent.
            if (!connection->send(message, kMessage) || !connection->recvExactly(message, kMessage))
                die("round trip failed");
            // Recorded in microseconds, after the 200 warm-ups only.
            if (i >= kWarmUps) times.push_back(secondsSince(start) * 1e6);
        }
        return {median(times), percentile(times, 0.99)};
    }

    struct Burst {
        double setupMs = 0;
        double openKiB = 0;   // per relay, the connections open
        double afterKiB = 0;  // per relay, 1 s after they closed
    };
    // Each of the 100 threads checks in through ready and spins on go; the main thread sets start
    // and then go, and the row is the time of the slowest first echo.
    Burst burst(const Relay& relay) {
        Burst result;
        // Baseline before the burst; the direct row has no process to measure.
        const double before = relay.direct ? 0 : pssOf(relay.pid);
        std::vector<std::unique_ptr<Connection>> connections(kBurst);
        std::atomic<int> ready = 0;
        std::atomic<bool> go = false;
        std::vector<std::thread> clients;
        std::vector<double> done(kBurst);
        // Written before go is stored, so every thread that sees go also sees start.
        Clock::time_point start;
        for (int i = 0; i < kBurst; ++i) {
            clients.emplace_back([&, i] {
                ++ready;
                while (!go) std::this_thread::yield();
                // Each client opens its own connection; any failure ends the whole process through
                // die.
                connections[i] = open(relay, Mode::Echo);
                char byte = 'x';
                if (!connections[i]->send(&byte, 1) || !connections[i]->recvExactly(&byte, 1))
                    die("burst echo failed");
                done[i] = secondsSince(start);
            });
        }
        while (ready < kBurst) std::this_thread::yield();
        start = Clock::now();
        go = true;
        for (auto& client : clients) client.join();
        // Set-up time is that of the slowest client, in ms.
        result.setupMs = *std::max_element(done.begin(), done.end()) * 1e3;
        if (!relay.direct) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            // 200 ms after the last echo; a rise of 12,800 KiB gives 128 KiB per relay.
            result.openKiB = (pssOf(relay.pid) - before) / kBurst;
        }
        // Destroys the 100 connections, closing each one.
        connections.clear();
        if (!relay.direct) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            // Same baseline, 1 s after the closes.
            result.afterKiB = (pssOf(relay.pid) - before) / kBurst;
        }
        return result;
    }

    ApplianceEnd& appliance() { return appliance_; }

  private:
    // Declared before client_, so the appliance's end is built, and listening, before the
    // constructor's body runs.
    ApplianceEnd appliance_;
    SSL_CTX* client_ = nullptr;
};

// ---------------------------------------------------------------------------------------
// The agent's relay in a process of its own.

class RelayTask : public gantrel::BookmarkTask {
  public:
    std::optional<std::string> tunnelNotifyString(
        const std::shared_ptr<gantrel::TcpLocal>&) override {
        // The appliance's end reads this head up to its blank line and ignores its content.
        return std::string(
            "CONNECT 10.1.2.3:1494 HTTP/1.0\r\nProxy-Authorization: session\r\n"
            "X-SSLVPN-PROTOCOL: 2.0\r\nX-SSLVPN-SERVICE: CITRIX\r\n"
            "User-Agent: Halvorn Secure Citrix Client\r\n\r\n");
    }
};

// The child-process mode of this program: trust pinned in a fresh settings folder, the pause after
// the tunnel request set to 0, and the two bookmark waits set to an hour each; stop() later ends
// the process with SIGTERM.
int runRelay(const std::string& appliancePort, const std::string& fingerprint) {
    trustApplianceCertificate(fingerprint);
    using gantrel::platform::timing::Wait;
    gantrel::platform::timing::set(Wait::TunnelOpenPause, std::chrono::milliseconds(0));
    gantrel::platform::timing::set(Wait::BookmarkFirstConnection, std::chrono::hours(1));
    gantrel::platform::timing::set(Wait::BookmarkIdleEnd, std::chrono::hours(1));
    auto task = std::make_shared<RelayTask>();
    task->setServer("127.0.0.1");
    task->setPort(appliancePort);
    auto listener = gantrel::TcpLocal::tcpLocal();
    if (!listener->startListen("127.0.0.1", static_cast<uint16_t>(freeLoopbackPort()), 100))
        die("no listener");
    // The line startAgentRelay waits for; stdout is a pipe and so buffered, hence the flush.
    std::printf("%s\n", listener->endpoint()->port()->c_str());
    std::fflush(stdout);
    task->setNativeAppActionStop(false);
    // Blocks in the accept loop; the process is usually ended by signal before this returns.
    task->nativeAppConnectionHandler(listener);
    return 0;
}

std::string formatted(double value, int decimals) {
    char text[64];
    // e.g. 123.456 with 1 decimal gives "123.5".
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    // Exactly four arguments with "relay" first select the relay child mode.
    if (argc == 4 && std::string(argv[1]) == "relay") return runRelay(argv[2], argv[3]);
    int runs = 5;
    std::string only;  // "throughput", "rtt" or "burst": those rows alone
    // Arguments are read in pairs; any other --only value runs no rows, and every figure then
    // prints as 0.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--only") only = argv[i + 1];
    }

    // Built first, so the appliance's end is listening before any relay starts.
    Bench bench;
    char folder[] = "/tmp/gantrel-table-XXXXXX";
    if (!::mkdtemp(folder)) die("no temporary folder");
    std::vector<Relay> relays;
    // The agent's relay is required; a missing socat or stunnel is simply left out of the table.
    if (auto agent = startAgentRelay(bench.appliance()))
        relays.push_back(*agent);
    else
        die("the agent's relay did not start");
    // Index 0 is the agent's relay and index 1 direct TLS; the ratios printed at the end depend on
    // this order.
    relays.push_back(Relay{"direct TLS", true});
    if (auto socat = startSocat(bench.appliance())) relays.push_back(*socat);
    if (auto stunnel = startStunnel(bench.appliance(), folder)) relays.push_back(*stunnel);

    struct Figures {
        std::vector<double> up, down, both, rttMedian, rttP99, setup, openKiB, afterKiB;
    };
    std::vector<Figures> figures(relays.size());
    // Each run measures every relay in turn before the next run starts.
    for (int run = 0; run < runs; ++run) {
        for (size_t r = 0; r < relays.size(); ++r) {
            Figures& f = figures[r];
            const bool all = only.empty();
            if (all || only == "throughput") {
                f.up.push_back(bench.throughput(relays[r], Mode::Sink));
                f.down.push_back(bench.throughput(relays[r], Mode::Source));
                f.both.push_back(bench.throughput(relays[r], Mode::Both));
            }
            if (all || only == "rtt") {
                const auto [middle, p99] = bench.roundTrip(relays[r]);
                f.rttMedian.push_back(middle);
                f.rttP99.push_back(p99);
            }
            if (all || only == "burst") {
                const auto burst = bench.burst(relays[r]);
                f.setup.push_back(burst.setupMs);
                f.openKiB.push_back(burst.openKiB);
                f.afterKiB.push_back(burst.afterKiB);
            }
        }
        std::fprintf(stderr, "run %d of %d done\n", run + 1, runs);
    }
    // The direct row has pid -1 and is skipped by stop().
    for (auto& relay : relays) stop(relay);

    double load[3] = {0, 0, 0};
    ::getloadavg(load, 3);
    std::printf(
        "Tunnel relay, TLS 1.3 %s on loopback, medians of %d runs (load %.1f %.1f %.1f)\n\n",
        "AES-256-GCM", runs, load[0], load[1], load[2]);
    // The name cell is 34 wide plus a space on each side, hence 36 dashes; each 12-wide value cell
    // likewise takes 14.
    std::printf("| %-34s |", "");
    for (const auto& relay : relays) std::printf(" %12s |", relay.name.c_str());
    std::printf("\n|%s|", std::string(36, '-').c_str());
    for (size_t r = 0; r < relays.size(); ++r) std::printf("%s|", std::string(14, '-').c_str());
    std::printf("\n");
    // pick selects one vector of figures; relayOnly rows show "-" for the direct row, which has no
    // process of its own.
    const auto row = [&](const char* name, auto pick, int decimals, bool relayOnly) {
        std::printf("| %-34s |", name);
        for (size_t r = 0; r < relays.size(); ++r) {
            const std::string text = relayOnly && relays[r].direct
                                         ? std::string("-")
                                         : formatted(median(pick(figures[r])), decimals);
            std::printf(" %12s |", text.c_str());
        }
        std::printf("\n");
    };
    row(
        "upload, MB/s", [](const Figures& f) { return f.up; }, 0, false);
    row(
        "download, MB/s", [](const Figures& f) { return f.down; }, 0, false);
    row(
        "both at once (sum), MB/s", [](const Figures& f) { return f.both; }, 0, false);
    row(
        "round trip 64 B, median, us", [](const Figures& f) { return f.rttMedian; }, 1, false);
    row(
        "round trip 64 B, p99, us", [](const Figures& f) { return f.rttP99; }, 1, false);
    row(
        "100 at once: set-up, ms", [](const Figures& f) { return f.setup; }, 1, false);
    row(
        "memory per relay, open, KiB", [](const Figures& f) { return f.openKiB; }, 0, true);
    row(
        "memory per relay, after, KiB", [](const Figures& f) { return f.afterKiB; }, 0, true);

    const Figures& agent = figures[0];
    const Figures& direct = figures[1];
    // Throughput ratios, e.g. an agent upload of 900 MB/s against 1000 MB/s direct gives 0.90; the
    // added round trip is the difference of the two medians.
    std::printf(
        "\nagent relay / direct TLS: upload %.2f, download %.2f, both %.2f; "
        "added round trip %.1f us\n",
        median(agent.up) / median(direct.up), median(agent.down) / median(direct.down),
        median(agent.both) / median(direct.both),
        median(agent.rttMedian) - median(direct.rttMedian));
    return 0;
}
