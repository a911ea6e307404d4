/*
 * End-to-end tests of the built agent's Citrix requests (action 70) against the fake appliance.
 * The fixture sets up a home where the user allows the appliance and, when asked, a desktop entry
 * stands in for the Citrix client. One test follows the written ICA file to the agent's two local
 * listeners, each relayed by CONNECT through the appliance to a TaggingServer. The other two end
 * the request early: one without a client, one without an ICA file. The agent's journal, its log
 * and the appliance's recorded requests are what the tests read.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/AgentRun.h"
#include "tests/support/FakeAppliance.h"
#include "tests/support/Loopback.h"
#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

using namespace gantrel;
using namespace std::chrono_literals;
using std::string;

namespace {

// The agent's listener first hands the client this line, then the relayed bytes, so every expected
// reply below starts with it.
const string kEstablished = "HTTP/1.0 200 Connection established\r\n\r\n";

// A server behind the appliance: answers each piece it receives with its tag before it,
// for one connection.
class TaggingServer {
  public:
    // The thread starts in the body, after listener_ is built, so serve() always finds an open
    // listener.
    explicit TaggingServer(string tag) : tag_(std::move(tag)) {
        thread_ = std::thread([this] { serve(); });
    }
    // Shutting the listener down wakes a poll still waiting for a connection, so join() does not
    // wait out its 60 seconds when no one connected.
    ~TaggingServer() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return listener_.port(); }

  private:
    // Serves only the first connection. Each chunk it receives is echoed with the tag in front,
    // until the peer closes, 60 seconds pass in silence or a send fails.
    void serve() {
        pollfd entry{listener_.fd(), POLLIN, 0};
        if (::poll(&entry, 1, 60000) != 1) return;
        const int fd = listener_.accept();
        if (fd < 0) return;
        char buffer[4096];
        while (true) {
            pollfd peer{fd, POLLIN, 0};
            if (::poll(&peer, 1, 60000) != 1) break;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            const string answer = tag_ + ":" + string(buffer, static_cast<size_t>(n));
            // MSG_NOSIGNAL keeps a peer that already closed from raising SIGPIPE in the test
            // process.
            if (::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) break;
        }
        ::close(fd);
    }

    string tag_;
    test::LoopbackListener listener_;
    std::thread thread_;
};

// The listener's port that a line of the written file names.
int listenerPort(const string& ica, const string& key) {
    // The leading newline keeps "Address=" from matching inside "CGPAddress=". Prefixing the file
    // with a newline lets a key on the first line match too.
    const string prefix = "\n" + key + "127.0.0.1:";
    const size_t at = ("\n" + ica).find(prefix);
    // The search ran in a string one character longer than ica, so at + prefix.size() - 1 is where
    // the port's digits start in ica. stoi stops at the line's end. The result is -1 when the key
    // is absent.
    return at == string::npos ? -1 : std::stoi(ica.substr(at + prefix.size() - 1));
}

class CitrixEndToEnd : public ::testing::Test {
  protected:
    void SetUp() override {
        test::writeFile(
            home_ / "answers.json",
            nlohmann::json{{"alerts", {{"Connect to the appliance 127.0.0.1?", "Allow"}}}}.dump());
    }
    nlohmann::json request(const string& token) const {
        return {{"action", 70},
                {"host", "127.0.0.1"},
                {"port", appliance_.portText()},
                {"helperversion", "0.0.1"},
                {"extendid", "citrix-e2e"},
                {"ICAString", token}};
    }
    std::map<string, std::optional<string>> environment() const {
        // With the system data folders pointed inside the home, only a desktop entry the test
        // writes can count as an installed client.
        return test::agentEnvironment(home_, {{"XDG_DATA_DIRS", home_ / "system"},
                                              {"SSL_CERT_FILE", appliance_.caFile()},
                                              {"ORVANE_GANTREL_ANSWERS", home_ / "answers.json"}});
    }
    // Without this entry the agent reports the Citrix client as missing, as the second test shows.
    void installClient() const {
        test::writeFile(home_ / "data/applications/wfica.desktop",
                        "[Desktop Entry]\nType=Application\nName=Citrix\nExec=/bin/true %f\n");
    }
    std::vector<nlohmann::json> journal(const string& kind) const {
        return test::journalRecords(home_ / "journal.jsonl", kind);
    }
    string log() const { return test::readFile(home_ / "state/OrvaneGantrel.log"); }

    test::FakeAppliance appliance_;
    test::TempDir home_;
};

}  // namespace

// The client opens the written file and connects to both listeners; each connection is
// relayed through its own tunnel to the server its line named, behind the appliance.
TEST_F(CitrixEndToEnd, BothListenersRelayToTheirServersBehindTheAppliance) {
    installClient();
    TaggingServer address("address");
    TaggingServer cgp("cgp");
    // These ports are the ones the CONNECT lines must name further down.
    const string token = "lf." + std::to_string(address.port()) + "." + std::to_string(cgp.port());
    test::Process agent(GANTREL_AGENT_BINARY, {test::agentURL(request(token))}, environment());

    std::vector<nlohmann::json> opened;
    // Waits up to 600 × 50 ms, i.e. 30 s, for the agent to open the ICA file.
    for (int i = 0; i < 600 && opened.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        opened = journal("open-file");
    }
    ASSERT_EQ(opened.size(), 1u) << log() << appliance_.output();
    const string path = opened[0]["path"];
    EXPECT_EQ(path, "/tmp/" + token + "-SecurcICA.ica");
    const string ica = test::readFile(path);
    // The agent writes the file to /tmp, outside the temporary home, so the test removes it
    // itself.
    std::remove(path.c_str());
    const int addressPort = listenerPort(ica, "Address=");
    const int cgpPort = listenerPort(ica, "CGPAddress=");
    ASSERT_GT(addressPort, 0) << ica;
    ASSERT_GT(cgpPort, 0) << ica;
    EXPECT_NE(addressPort, cgpPort);
    EXPECT_NE(ica.find("[WFClient]\nVersion=2\n"), string::npos) << ica;

    // Both at once: each waits for its tunnel's pause on its own.
    test::LoopbackClient toAddress(addressPort);
    test::LoopbackClient toCgp(cgpPort);
    ASSERT_TRUE(toAddress.connected());
    ASSERT_TRUE(toCgp.connected());
    ASSERT_TRUE(toAddress.send("hello"));
    ASSERT_TRUE(toCgp.send("hi"));
    // 13 is "address:" (8 bytes) plus "hello" (5). For the CGP side, 6 is "cgp:" plus "hi".
    EXPECT_EQ(toAddress.receive(kEstablished.size() + 13, 20s), kEstablished + "address:hello");
    EXPECT_EQ(toCgp.receive(kEstablished.size() + 6, 20s), kEstablished + "cgp:hi");
    toAddress.close();
    toCgp.close();

    // The fake appliance's session id is "session-" followed by the request's extendid.
    const string session = "session-citrix-e2e";
    std::vector<string> heads;
    std::vector<nlohmann::json> relays;
    // Polls up to 400 × 50 ms, i.e. 20 s, rebuilding both lists each pass, until two relay records
    // have arrived.
    for (int i = 0; i < 400 && relays.size() < 2; ++i) {
        std::this_thread::sleep_for(50ms);
        heads.clear();
        relays.clear();
        for (const auto& seen : appliance_.requests()) {
            if (seen.contains("method") && seen["method"] == "CONNECT")
                heads.push_back(seen["head"]);
            if (seen.contains("tunnel")) relays.push_back(seen);
        }
    }
    const auto head = [&](int port) {
        return "CONNECT 127.0.0.1:" + std::to_string(port) +
               " HTTP/1.0\r\nProxy-Authorization: " + session +
               "\r\nX-SSLVPN-PROTOCOL: 2.0\r\nX-SSLVPN-SERVICE: CITRIX\r\n"
               "User-Agent: Halvorn Secure Citrix Client\r\n\r\n";
    };
    ASSERT_EQ(heads.size(), 2u) << appliance_.output();
    // The two tunnels open concurrently, so either CONNECT may come first.
    EXPECT_TRUE((heads[0] == head(address.port()) && heads[1] == head(cgp.port())) ||
                (heads[1] == head(address.port()) && heads[0] == head(cgp.port())))
        << heads[0] << heads[1];
    ASSERT_EQ(relays.size(), 2u) << appliance_.output();
    for (const auto& relay : relays) EXPECT_EQ(relay["tunnel"], "relay") << relay;

    // The tunnel stays for its idle time after the last connection; the test does not.
    EXPECT_FALSE(agent.wait(100ms));
    agent.kill();
    const string text = log();
    // The session id must reach the log neither as text nor in its Base64 form.
    EXPECT_EQ(text.find(session), string::npos) << text;
    EXPECT_EQ(text.find(base64Encode(session)), string::npos) << text;
}

// Without the Citrix client the user is told and sent to its download page (the address
// the appliance gave, percent-encoded), and the request ends.
TEST_F(CitrixEndToEnd, AMissingClientGetsTheAlertAndTheDownloadPage) {
    test::Process agent(GANTREL_AGENT_BINARY, {test::agentURL(request("lf"))}, environment());
    ASSERT_EQ(agent.wait(30s), 0) << agent.standardError();
    const auto alerts = journal("alert");
    // The first alert is the connection question, the second tells of the missing client.
    ASSERT_EQ(alerts.size(), 2u) << log();
    EXPECT_EQ(alerts[1]["messageText"],
              "Cannot find Citrix Receiver, please download the App and run the bookmark again.");
    const auto opened = journal("open-url");
    ASSERT_EQ(opened.size(), 1u);
    // The "&" inside the appliance's download address arrives as %26.
    EXPECT_EQ(opened[0]["url"], "https://downloads.example.com/citrix/linux?from=portal%26lang=en");
    EXPECT_TRUE(journal("open-file").empty());
    EXPECT_NE(log().find("Cannot find Citrix Receiver Application."), string::npos);
    // No request carried a "val=" query, so the ICA file was never asked for.
    for (const auto& seen : appliance_.requests())
        EXPECT_EQ(seen["path"].get<string>().find("val="), string::npos) << seen["path"];
}

// An appliance that has no ICA file for the token ends the request; nothing is opened.
TEST_F(CitrixEndToEnd, AnApplianceWithoutTheIcaFileEndsTheRequest) {
    installClient();
    test::Process agent(GANTREL_AGENT_BINARY, {test::agentURL(request("fail"))}, environment());
    ASSERT_EQ(agent.wait(30s), 0) << agent.standardError();
    EXPECT_NE(log().find("Cannot get the ica file content"), string::npos) << log();
    EXPECT_TRUE(journal("open-file").empty());
    // The token is passed unchanged as the val query of the last request the agent made.
    EXPECT_EQ(appliance_.requests().back()["path"], "/cgi-bin/citrixICA?val=fail");
}
