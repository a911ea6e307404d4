#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "tests/e2e/AgentRun.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestSupport.h"

namespace gantrel::test {

// The agent's listener ports (8877 to 8976) are the machine's, not the test's: test runs
// of other trees on the same machine take this lock too (ctest's resource lock keeps the
// tests of one run apart). Held for the object's life; waits at most two minutes.
class ListenerPortsLock {
  public:
    ListenerPortsLock()
        : fd_(::open("/tmp/orvane-gantrel-rdp-ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~ListenerPortsLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ListenerPortsLock(const ListenerPortsLock&) = delete;
    ListenerPortsLock& operator=(const ListenerPortsLock&) = delete;

  private:
    int fd_;
};

// One user running the built agent for RDP bookmarks against a fake appliance: a private
// home, the appliance allowed, an RDP client "installed" (a desktop entry of the client's
// role in the user's folder; no system folder is looked at), and the tunnel's waits shrunk.
class RdpUser {
  public:
    explicit RdpUser(const FakeAppliance& appliance, bool clientInstalled = true)
        : appliance_(appliance) {
        std::filesystem::create_directories(home_ / "data/applications");
        std::filesystem::create_directories(home_ / "system");
        if (clientInstalled)
            writeFile(home_ / "data/applications/xfreerdp.desktop",
                      "[Desktop Entry]\nType=Application\nName=FreeRDP\nExec=xfreerdp %f\n"
                      "MimeType=application/x-rdp;\n");
        answers_ = {{"alerts", {{"Connect to the appliance 127.0.0.1?", "Allow"}}},
                    {"prompts", nlohmann::json::object()}};
    }

    nlohmann::json& answers() { return answers_; }
    const TempDir& home() const { return home_; }

    nlohmann::json request(const nlohmann::json& bookmarkID) const {
        return {{"action", 40},
                {"host", "127.0.0.1"},
                {"port", appliance_.portText()},
                {"helperversion", "0.0.1"},
                {"extendid", "rdp"},
                {"bookmarkid", bookmarkID},
                {"csrftoken", "csrf_token=ab+c"},
                {"gantrelcode", "code-7"}};
    }

    // Starts the agent with the request; the caller waits for it.
    std::unique_ptr<Process> start(const nlohmann::json& request,
                                   std::map<std::string, std::optional<std::string>> extra = {}) {
        writeFile(home_ / "answers.json", answers_.dump());
        std::map<std::string, std::optional<std::string>> environment{
            {"SSL_CERT_FILE", appliance_.caFile()},
            {"ORVANE_GANTREL_ANSWERS", home_ / "answers.json"},
            {"XDG_DATA_DIRS", home_ / "system"},
            {"ORVANE_GANTREL_TIMING",
             "BookmarkListenerWait=50,BookmarkIdleEnd=400,BookmarkFirstConnection=2000,"
             "TunnelOpenPause=100,TunnelEndPoll=50,FarmDiscoveryPoll=50,"
             "FarmDiscoveryLimit=3000"}};
        for (auto& [name, value] : extra) environment[name] = value;
        return std::make_unique<Process>(GANTREL_AGENT_BINARY,
                                         std::vector<std::string>{agentURL(request)},
                                         agentEnvironment(home_, environment));
    }

    std::vector<nlohmann::json> journal(const std::string& kind) const {
        return journalRecords(home_ / "journal.jsonl", kind);
    }
    std::string log() const {
        return std::filesystem::exists(home_ / "state/OrvaneGantrel.log")
                   ? readFile(home_ / "state/OrvaneGantrel.log")
                   : std::string();
    }
    // The path of the .rdp file the agent handed to the client, once it has.
    std::optional<std::string> openedFile(std::chrono::milliseconds limit) const {
        std::optional<std::string> path;
        eventually(
            [&] {
                const auto opened = journal("open-file");
                if (!opened.empty()) path = opened[0]["path"].get<std::string>();
                return path.has_value();
            },
            limit);
        return path;
    }

  private:
    ListenerPortsLock ports_;
    const FakeAppliance& appliance_;
    TempDir home_;
    nlohmann::json answers_;
};

// The port the .rdp file names ("full address:s:127.0.0.1:<port>").
inline int rdpFilePort(const std::string& path) {
    const std::string text = readFile(path);
    const std::string prefix = "full address:s:127.0.0.1:";
    const size_t at = text.find(prefix);
    if (at == std::string::npos) return 0;
    return std::stoi(text.substr(at + prefix.size()));
}

}  // namespace gantrel::test
