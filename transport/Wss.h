#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "transport/Https.h"

namespace gantrel {

// Called on the reader's worker with each complete data message. The buffer is the
// connection's own and is emptied when the handler returns: a handler that keeps the
// bytes copies them.
using WssMessageHandler = std::function<void(const std::string& data)>;
// Called on the reader's worker when the server's close frame arrives: its status code
// (0 for an empty payload) and its reason (absent unless there are bytes after the code).
using WssCloseHandler =
    std::function<void(uint16_t code, const std::optional<std::string>& reason)>;

// The frame being read, one per connection, touched by its reader only.
struct _wss_frame_ {
    uint8_t headerBytes[14];
    int32_t receivedCount;
    uint8_t finalFragment;
    uint8_t frameOpcode;
    uint8_t lengthCode;
    uint64_t payloadLength;
    uint8_t headerStarted;
    uint8_t lengthKnown;
};

// The client end of a WebSocket (RFC 6455, subprotocol "binary") over an Https connection
// to the appliance, direct or through a proxy. After a successful open a reader on a
// worker of its own assembles the server's frames into messages and hands each to the
// message handler; frames are sent whole and masked with send from any thread. Make it
// with wss(): the reader holds the object while it runs.
//
// One TLS session serves the reader and the senders: the reader's TLS read and each
// frame's write are serialised per connection; the reader's wait for data and the
// handlers run outside that, so a handler may send.
class Wss : public Https, public std::enable_shared_from_this<Wss> {
  public:
    // Received messages are bounded too, so that a peer cannot announce a payload that
    // exhausts the memory: a frame that would make the message pass this ends the reader.
    static constexpr uint64_t kMaxReceivedMessage = 0x2000000;

    Wss();
    ~Wss() override;
    static std::shared_ptr<Wss> wss() { return std::make_shared<Wss>(); }

    // Stops the reader (waiting at most five times 1 s), then ends the TLS session and
    // closes the descriptor; no close frame is sent. When the reader is still inside a
    // handler after the wait (or close is called from a handler), the session is released
    // by the reader as soon as it leaves, never under it.
    void close() override;
    // Connects, sends the upgrade request (with the cookie "swap" when session is present)
    // and checks the answer; true when it was accepted and the reader has been started.
    // After false the connection may still be open: the caller closes it.
    bool open(const std::optional<std::string>& host, const std::optional<std::string>& port,
              const std::optional<std::string>& path, const std::shared_ptr<ProxyInfo>& proxy,
              const std::optional<std::string>& session, WssMessageHandler onMessageHandler,
              WssCloseHandler onCloseHandler);
    using Https::send;
    // One frame with the text's bytes up to its NUL (none: no payload).
    int32_t send(int32_t opcode, const char* data);
    // One whole masked frame: the bytes written (header, masking key and payload), or -1
    // with `error` set (SocketErrorBadArgument, SocketErrorMessageTooLarge, a write code).
    int32_t send(int32_t opcode, const void* data, int32_t len);
    // The reader loop; runs on the reader's worker only.
    void running();
    // Feeds one received byte to the frame parser.
    void recvInData(char byte);
    void handleControlFrame(_wss_frame_& frame);

    bool stopRunning() const { return stopRunning_.load(); }
    void setStopRunning(bool stopRunning) { stopRunning_.store(stopRunning); }
    bool wssRunning() const { return wssRunning_.load(); }
    // Readers of all connections that have not yet ended, their last release included.
    static int runningReaders();
    void setWssRunning(bool wssRunning) { wssRunning_.store(wssRunning); }
    const WssMessageHandler& onMessageHandler() const { return onMessageHandler_; }
    void setOnMessageHandler(WssMessageHandler handler) { onMessageHandler_ = std::move(handler); }
    const WssCloseHandler& onCloseHandler() const { return onCloseHandler_; }
    void setOnCloseHandler(WssCloseHandler handler) { onCloseHandler_ = std::move(handler); }
    const std::string& clientSecKey() const { return clientSecKey_; }
    void setClientSecKey(std::string key) { clientSecKey_ = std::move(key); }
    const std::string& expectedServerSecKey() const { return expectedServerSecKey_; }
    void setExpectedServerSecKey(std::string key) { expectedServerSecKey_ = std::move(key); }
    const std::string& globalUUID() const { return globalUUID_; }
    void setGlobalUUID(std::string uuid) { globalUUID_ = std::move(uuid); }
    const std::string& data() const { return data_; }
    void setData(std::string data) { data_ = std::move(data); }
    uint64_t maxDataSize() const { return maxDataSize_; }
    void setMaxDataSize(uint64_t maxDataSize) { maxDataSize_ = maxDataSize; }

  private:
    void resetFrame();
    // The base's close under the session lock, unless the reader is still in it: then the
    // reader does it when it ends.
    void releaseSession();

    std::atomic<bool> stopRunning_ = true;
    static std::atomic<int>& readersAlive();
    std::atomic<bool> wssRunning_ = false;
    WssMessageHandler onMessageHandler_;
    WssCloseHandler onCloseHandler_;
    std::string clientSecKey_;
    std::string expectedServerSecKey_;
    std::string globalUUID_ = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    std::string data_;
    uint64_t maxDataSize_ = 0x2000000;

    _wss_frame_ frame_{};
    size_t frameStart_ = 0;               // where the current frame's payload begins in data_
    bool frameRefused_ = false;           // the frame being read would pass kMaxReceivedMessage
    std::mutex sessionLock_;              // one TLS read or frame write at a time
    bool releaseWhenReaderEnds_ = false;  // under sessionLock_
    std::atomic<std::thread::id> readerThread_{};
};

}  // namespace gantrel
