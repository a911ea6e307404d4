// The WebSocket client against a server that is not ours: Debian's python3-websockets
// (tests/e2e/peers/websocket_peer.py) over TLS on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FakeAppliance.h"
#include "tests/support/TestSupport.h"
#include "transport/Wss.h"

namespace gantrel {
namespace {

using namespace std::chrono_literals;
using std::string;

constexpr const char* kPython = "/usr/bin/python3";
constexpr auto kPeerWait = 20s;

class WebSocketPeer : public ::testing::Test {
  protected:
    void SetUp() override {
        test::Process probe(kPython, {"-c", "import websockets"});
        if (!std::filesystem::exists(kPython) || probe.wait(20s) != 0)
            GTEST_SKIP() << "python3-websockets is not installed (scripts/install-deps)";
        const auto& certificate = test::applianceCertificate();
        peer_ = std::make_unique<test::Process>(
            kPython,
            std::vector<string>{test::testsSourceDir() + "/e2e/peers/websocket_peer.py", "--dir",
                                dir_.path(), "--cert", certificate.certificateFile, "--key",
                                certificate.keyFile});
        ASSERT_TRUE(
            test::eventually([&] { return std::filesystem::exists(dir_ / "port"); }, kPeerWait))
            << peer_->standardError();
        port_ = test::readFile(dir_ / "port");
    }

    bool open() {
        wss_->addTrustedCAFile(test::applianceCertificate().caFile);
        return wss_->open(
            "127.0.0.1", port_, string("/wsproxy?bmID=-3389"), nullptr, string("c2Vzc2lvbg=="),
            [this](const string& data) {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.push_back(data);
            },
            [this](uint16_t code, const std::optional<string>& reason) {
                std::lock_guard<std::mutex> lock(mutex_);
                closes_.emplace_back(code, reason.value_or(""));
            });
    }
    // Sends one message and waits for the next message to arrive.
    std::optional<string> exchange(int opcode, const string& data) {
        size_t before = 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            before = messages_.size();
        }
        if (wss_->send(opcode, data.data(), static_cast<int32_t>(data.size())) < 1)
            return std::nullopt;
        if (!test::eventually(
                [&] {
                    std::lock_guard<std::mutex> lock(mutex_);
                    return messages_.size() > before;
                },
                kPeerWait))
            return std::nullopt;
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_[before];
    }
    std::vector<nlohmann::json> peerRecords() {
        std::vector<nlohmann::json> records;
        for (const string& line : test::readLines(dir_ / "peer.jsonl"))
            if (!line.empty()) records.push_back(nlohmann::json::parse(line));
        return records;
    }

    test::TempDir dir_;
    std::unique_ptr<test::Process> peer_;
    string port_;
    std::shared_ptr<Wss> wss_ = Wss::wss();
    std::mutex mutex_;
    std::vector<string> messages_;
    std::vector<std::pair<uint16_t, string>> closes_;
};

TEST_F(WebSocketPeer, HandshakeMaskedMessagesFragmentsLargeMessagesAndTheClose) {
    ASSERT_TRUE(open()) << "error " << wss_->error() << "\n" << peer_->standardError();

    // The peer refuses unmasked client frames, so every echo shows the masking is right.
    EXPECT_EQ(exchange(1, "hello"), "hello");
    EXPECT_EQ(exchange(1, string("{\"serveraddr\": \"10.0.0.1\"}")),
              "{\"serveraddr\": \"10.0.0.1\"}");
    string large(3 << 20, '\0');
    std::mt19937 generator(7);
    for (char& c : large) c = static_cast<char>(generator());
    EXPECT_EQ(exchange(2, large), large);                        // a 64-bit length both ways
    EXPECT_EQ(exchange(2, string(300, 'm')), string(300, 'm'));  // a 16-bit length

    // A message the peer sends in five fragments arrives as one.
    const auto assembled = exchange(1, "fragments:5:70000");
    ASSERT_TRUE(assembled);
    ASSERT_EQ(assembled->size(), 350000u);
    bool ordered = true;
    for (size_t i = 0; i < assembled->size(); ++i)
        ordered = ordered && static_cast<unsigned char>((*assembled)[i]) == i % 251;
    EXPECT_TRUE(ordered);

    // The peer's close ends the reader, with its code and reason.
    ASSERT_GE(wss_->send(1, "close", 5), 1);
    EXPECT_TRUE(test::eventually([&] { return !wss_->wssRunning(); }, kPeerWait));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ASSERT_EQ(closes_.size(), 1u);
        EXPECT_EQ(closes_[0], (std::pair<uint16_t, string>{1000, "bye"}));
    }
    wss_->close();

    const auto records = peerRecords();
    ASSERT_GE(records.size(), 6u);
    EXPECT_EQ(records[0]["path"], "/wsproxy?bmID=-3389");
    bool cookie = false;
    for (const auto& header : records[0]["headers"])
        cookie = cookie || (header[0] == "Cookie" &&
                            header[1].get<string>().find("swap=c2Vzc2lvbg==") != string::npos);
    EXPECT_TRUE(cookie) << records[0].dump();
    EXPECT_EQ(records[3]["type"], "binary");
    EXPECT_EQ(records[3]["length"], 3 << 20);
}

// The client's own close: the peer answers it and the reader ends.
TEST_F(WebSocketPeer, TheClientsCloseIsAnswered) {
    ASSERT_TRUE(open()) << peer_->standardError();
    EXPECT_EQ(exchange(1, "x"), "x");
    const string payload("\x03\xe8", 2);
    ASSERT_GE(wss_->send(8, payload.data(), 2), 1);
    EXPECT_TRUE(test::eventually([&] { return !wss_->wssRunning(); }, kPeerWait));
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_EQ(closes_.size(), 1u);
    EXPECT_EQ(closes_[0].first, 1000);
}

}  // namespace
}  // namespace gantrel
