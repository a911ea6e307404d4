// The fake appliance's relaying tunnel end, which the bookmark tests stand on: a tunnel
// to a loopback target reaches that target both ways, and only for a session the
// appliance handed out; and its Citrix endpoints, which read each request as sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/FakeAppliance.h"
#include "tests/support/Loopback.h"
#include "transport/HttpRequest.h"
#include "transport/HttpResponse.h"
#include "transport/Https.h"

namespace gantrel {
namespace {

using std::string;

// A loopback TCP server for one connection: reads until "\n", answers "pong:" and what
// it read, then closes.
class OneShotTarget {
  public:
    OneShotTarget() {
        thread_ = std::thread([this] { serve(); });
    }
    ~OneShotTarget() {
        ::shutdown(listener_.fd(), SHUT_RDWR);
        thread_.join();
    }
    int port() const { return listener_.port(); }
    const string& received() const { return received_; }

  private:
    void serve() {
        pollfd entry{listener_.fd(), POLLIN, 0};
        if (::poll(&entry, 1, 20000) != 1) return;
        const int peer = listener_.accept();
        if (peer < 0) return;
        char c;
        while (::recv(peer, &c, 1, 0) == 1) {
            received_ += c;
            if (c == '\n') break;
        }
        const string answer = "pong:" + received_;
        ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(peer);
    }

    test::LoopbackListener listener_;
    string received_;
    std::thread thread_;
};

class ApplianceTunnelRelay : public ::testing::Test {
  protected:
    std::shared_ptr<Https> connected() {
        auto https = Https::https();
        https->addTrustedCAFile(appliance_.caFile());
        EXPECT_TRUE(https->connect(appliance_.host(), appliance_.portText(), nullptr));
        https->setBlocking(false, 20000);
        return https;
    }
    // Hands out the session "session-relay" as the portal does, in the cookie "swap".
    void handOutSession() {
        appliance_.route("GET", "/login",
                         {{"setCookies", {"swap=c2Vzc2lvbi1yZWxheQ==; path=/; secure"}}});
        auto https = connected();
        ASSERT_NE(https->sendRequest(
                      HttpRequest::httpRequestWithMethod("GET", appliance_.host(), "/login")),
                  nullptr);
    }
    // Sends the tunnel request and then the payload; answers all that comes back.
    string tunnel(const string& target, const string& session, const string& payload) {
        auto https = connected();
        const string request = "CONNECT " + target +
                               " HTTP/1.0\r\nProxy-Authorization: " + session +
                               "\r\nX-SSLVPN-PROTOCOL: 2.0\r\n\r\n" + payload;
        EXPECT_EQ(https->sendAll(request.data(), static_cast<int>(request.size())),
                  static_cast<int>(request.size()));
        string answer;
        char buffer[4096];
        for (int n; (n = https->recv(buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
        return answer;
    }
    test::FakeAppliance appliance_;
};

TEST_F(ApplianceTunnelRelay, RelaysToALoopbackTargetForAHandedOutSession) {
    handOutSession();
    OneShotTarget target;
    const string answer =
        tunnel("127.0.0.1:" + std::to_string(target.port()), "session-relay", "ping\n");
    EXPECT_EQ(answer, "HTTP/1.0 200 Connection established\r\n\r\npong:ping\n");
    EXPECT_EQ(target.received(), "ping\n");
    const auto seen = appliance_.waitForRequests(3);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2]["tunnel"], "relay");
    EXPECT_EQ(seen[2]["toTarget"], 5);
    EXPECT_EQ(seen[2]["fromTarget"], 10);
}

TEST_F(ApplianceTunnelRelay, RefusesAnUnknownSessionAndAnUnreachableTarget) {
    handOutSession();
    OneShotTarget target;
    const string where = "127.0.0.1:" + std::to_string(target.port());
    EXPECT_EQ(tunnel(where, "session-other", "ping\n"),
              "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n");
    EXPECT_EQ(tunnel("127.0.0.1:1", "session-relay", ""), "HTTP/1.0 502 Bad Gateway\r\n\r\n");
    EXPECT_EQ(target.received(), "");
}

// The Citrix endpoints read the request as the agent sends it: the target byte for byte,
// the token as formEncode writes it, and the session cookie alone on the Cookie line.
TEST_F(ApplianceTunnelRelay, TheCitrixEndpointsReadTheRequestAsSent) {
    handOutSession();
    const string session = "c2Vzc2lvbi1yZWxheQ==";
    struct Case {
        string path;
        std::vector<std::pair<string, string>> cookies;
        int status;
    };
    const std::vector<Case> cases = {
        {"/cgi-bin/citrixICA?queryCitrixDownloadURL=true", {{"swap", session}}, 200},
        {"/cgi-bin/citrixICA?queryCitrixDownloadURL=true", {}, 403},
        {"/cgi-bin/citrixICA?queryCitrixDownloadURL=true&x=1", {{"swap", session}}, 404},
        {"/cgi-bin/citrixICA?val=lf.1494", {{"swap", session}}, 200},
        {"/cgi-bin/citrixICA?val=lf.1494", {{"swap", session}, {"other", "1"}}, 403},
        {"/cgi-bin/citrixICA?val=l%66.1494", {{"swap", session}}, 400},
        {"/cgi-bin/citrixICA?val=lf+", {{"swap", session}}, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto request = HttpRequest::httpRequestWithMethod("GET", appliance_.host(), c.path);
        for (const auto& [name, value] : c.cookies) request->appendCookieWithKey(name, value);
        const auto response = connected()->sendRequest(request);
        ASSERT_NE(response, nullptr);
        EXPECT_EQ(response->code(), c.status);
    }
}

}  // namespace
}  // namespace gantrel
