/*
 * Starts tinyproxy as a child process on a fresh loopback port, configured by a file in its own
 * temporary directory, and reads the proxy's log file afterwards. The constructor writes
 * tinyproxy.conf, launches the program (under setpriv with a parent-death signal when setpriv is
 * on PATH) and probes the port with accepts() until it listens. log() and connectTargets() both
 * read the LogFile named in that configuration.
 */
#include "tests/support/HttpProxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/support/Programs.h"

namespace gantrel::test {

using namespace std::chrono_literals;

namespace {

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

HttpProxy::HttpProxy() : HttpProxy(Options{}) {}

HttpProxy::HttpProxy(Options options) {
    // Looked up once per test program, with /usr/bin/tinyproxy when PATH has none.
    static const std::string tinyproxy = programPath("tinyproxy").empty()
                                             ? std::string("/usr/bin/tinyproxy")
                                             : programPath("tinyproxy");
    static const std::string setpriv = programPath("setpriv");
    // A port taken between choosing and binding it makes the proxy exit: choose again.
    for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
        const int port = freeLoopbackPort();
        std::string config = "Port " + std::to_string(port) +
                             "\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\n"
                             "LogLevel Connect\nDisableViaHeader Yes\nLogFile \"" +
                             (dir_ / "tinyproxy.log") + "\"\n";
        // Basic authentication only when both are set; a username alone leaves the proxy open.
        if (options.username && options.password)
            config += "BasicAuth " + *options.username + " " + *options.password + "\n";
        // One ConnectPort line per allowed port; with none, no restriction is written.
        for (const int allowed : options.connectPorts)
            config += "ConnectPort " + std::to_string(allowed) + "\n";
        const std::string configFile = dir_ / "tinyproxy.conf";
        writeFile(configFile, config);
        const std::vector<std::string> proxyArguments = {"-d", "-c", configFile};
        auto started =
            setpriv.empty()
                ? std::make_unique<Process>(tinyproxy, proxyArguments)
                : std::make_unique<Process>(
                      setpriv, std::vector<std::string>{"--pdeathsig", "KILL", "--", tinyproxy,
                                                        "-d", "-c", configFile});
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        // Stops at the deadline or once started->wait(0ms) is true, the proxy having exited, so
        // the next attempt picks another port.
        while (std::chrono::steady_clock::now() < deadline && !started->wait(0ms)) {
            if (accepts(port)) {
                process_ = std::move(started);
                port_ = port;
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
    }
    // After five attempts with no listening proxy, the log goes into the error message.
    if (!process_) throw std::runtime_error("tinyproxy did not start: " + log());
}

HttpProxy::~HttpProxy() = default;

std::string HttpProxy::log() const {
    return readFile(dir_ / "tinyproxy.log");
}

std::vector<std::string> HttpProxy::connectTargets() const {
    // Matches the lines tinyproxy logs at LogLevel Connect: "... CONNECT localhost:4711 HTTP/1.1"
    // yields "localhost:4711".
    static const std::regex request(R"(Request \(file descriptor \d+\): CONNECT (\S+) HTTP)");
    std::vector<std::string> targets;
    for (const auto& line : readLines(dir_ / "tinyproxy.log")) {
        std::smatch match;
        if (std::regex_search(line, match, request)) targets.push_back(match[1]);
    }
    return targets;
}

}  // namespace gantrel::test
