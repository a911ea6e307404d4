/*
 * Implements the WebSocket client declared in Wss.h on top of its Https base. The constructor
 * draws a random handshake key and precomputes the accept value the server must echo. open
 * connects, sends the upgrade request, checks the 101 answer and starts a background reader that
 * keeps a shared_ptr to the object. The reader loop reads under sessionLock_ and feeds each byte
 * to recvInData, which parses frame headers, assembles fragments in data_ and hands finished
 * messages or close frames on. Senders build masked frames and write them under the same lock.
 * close raises stopRunning_, polls briefly, then either closes the session itself or leaves that
 * to the reader through releaseWhenReaderEnds_.
 */
#include "transport/Wss.h"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "log/AgentLog.h"
#include "platform/MainLoop.h"
#include "platform/Timing.h"
#include "transport/Helper.h"
#include "transport/UriHost.h"

namespace gantrel {

namespace {

// Each recv asks for at most this many bytes; the parser then takes them one byte at a time.
constexpr int kReadPiece = 1024;
// How many WssStopPoll sleeps close makes before it leaves the release to the reader.
constexpr int kStopWaits = 5;

// Keys and masks come from the system's cryptographic generator: a predictable mask
// would let a page that controls the payload steer the bytes a proxy sees.
bool randomBytes(void* out, int count) {
    return RAND_bytes(static_cast<unsigned char*>(out), count) == 1;
}

// The configured wait's count, narrowed to uint32_t for setBlocking.
uint32_t waitFor(platform::timing::Wait wait) {
    return static_cast<uint32_t>(platform::timing::get(wait).count());
}

// Null when the response lacks the header, so open can accept an absent Upgrade or Connection
// header yet refuse an absent Sec-WebSocket-Accept.
const std::string* headerNamed(const std::shared_ptr<HttpResponse>& response,
                               const std::string& name) {
    const auto& headers = response->headers();
    const auto found = headers.find(name);
    return found == headers.end() ? nullptr : &found->second;
}

}  // namespace

// Sixteen random bytes give a 24-character base64 key; the expected accept value is base64 of
// SHA-1 over that key followed by globalUUID_, 28 characters. When the generator fails, both stay
// empty and open refuses every answer.
Wss::Wss() {
    uint8_t key[16];
    if (randomBytes(key, sizeof key)) {
        clientSecKey_ = base64Encode(std::string_view(reinterpret_cast<char*>(key), sizeof key));
        const std::string text = clientSecKey_ + globalUUID_;
        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
        expectedServerSecKey_ =
            base64Encode(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
    }
    // Timed mode with the WssExchange wait, which running later passes to waitReadable through
    // timeout().
    setBlocking(false, waitFor(platform::timing::Wait::WssExchange));
}

// A function-local static, so the counter exists before any reader starts; open adds one and the
// reader's worker takes it away only after dropping its own reference.
std::atomic<int>& Wss::readersAlive() {
    static std::atomic<int> count{0};
    return count;
}

int Wss::runningReaders() {
    return readersAlive().load();
}

Wss::~Wss() {
    Wss::close();
}

void Wss::close() {
    // Compared with the reader's id so that a handler calling close skips the polling, since the
    // reader cannot end while it waits on itself.
    const bool onReader = readerThread_.load() == std::this_thread::get_id();
    if (wssRunning_.load()) {
        // running checks this after every pass, so the reader ends within about one timeout() of
        // it.
        stopRunning_.store(true);
        // A handler that closes its own connection cannot wait for itself.
        for (int i = 0; i < kStopWaits && !onReader; ++i) {
            std::this_thread::sleep_for(platform::timing::get(platform::timing::Wait::WssStopPoll));
            if (!wssRunning_.load()) break;
        }
    }
    releaseSession();
}

void Wss::releaseSession() {
    const std::scoped_lock lock(sessionLock_);
    // The reader checks releaseWhenReaderEnds_ under this same lock before it clears wssRunning_,
    // so a release requested while the reader runs is carried out by the reader.
    if (wssRunning_.load()) {
        releaseWhenReaderEnds_ = true;
        return;
    }
    Https::close();
}

bool Wss::open(const std::optional<std::string>& host, const std::optional<std::string>& port,
               const std::optional<std::string>& path, const std::shared_ptr<ProxyInfo>& proxy,
               const std::optional<std::string>& session, WssMessageHandler onMessageHandler,
               WssCloseHandler onCloseHandler) {
    // One conversation per object: a running reader keeps its handlers and its session.
    if (wssRunning_.load()) {
        fail(SocketErrorAlreadyOpen);
        return false;
    }
    setOnMessageHandler(std::move(onMessageHandler));
    setOnCloseHandler(std::move(onCloseHandler));
    // The handlers are replaced even when the connection then fails.
    if (!connect(host, port, proxy)) return false;

    const auto request = HttpRequest::httpRequestWithMethod("GET", host, path, "1.1");
    request->appendHttpHeaderWithKey("Upgrade", "websocket");
    request->appendHttpHeaderWithKey("Connection", "keep-alive, Upgrade");
    request->appendHttpHeaderWithKey("Sec-WebSocket-Version", "13");
    request->appendHttpHeaderWithKey("Sec-WebSocket-Protocol", "binary");
    request->appendHttpHeaderWithKey("Sec-WebSocket-Key", clientSecKey_);
    // uriHost brackets an IPv6 literal, as a URL's host requires.
    request->appendHttpHeaderWithKey("Origin", "https://" + uriHost(host.value_or("")));
    if (session) request->appendCookieWithKey("swap", *session);

    const auto response = sendRequest(request);
    if (!response) return false;
    if (response->code() != 101) {
        AgentLog("Websocket open failed, response code (%lu)",
                 static_cast<unsigned long>(response->code()));
        return false;
    }
    if (const auto* upgrade = headerNamed(response, "Upgrade");
        upgrade && !equalsIgnoringCase(*upgrade, "websocket")) {
        AgentLog("Websocket open failed, \"Upgrade\" value invalid (%s)",
                 loggablePath(*upgrade).c_str());
        return false;
    }
    if (const auto* connection = headerNamed(response, "Connection");
        connection && !equalsIgnoringCase(*connection, "upgrade")) {
        AgentLog("Websocket open failed, \"Connection\" value invalid (%s)",
                 loggablePath(*connection).c_str());
        return false;
    }
    const auto* accept = headerNamed(response, "Sec-WebSocket-Accept");
    // An empty expected value means the constructor could not draw a key, so no answer matches.
    if (!accept || expectedServerSecKey_.empty() || *accept != expectedServerSecKey_) {
        AgentLog("Websocket open failed, \"Sec-WebSocket-Accept\" value invalid");
        return false;
    }

    // The reader holds the connection while it runs.
    auto self = weak_from_this().lock();
    // weak_from_this is empty when no shared_ptr owns the object, for example one not made with
    // wss().
    if (!self) {
        fail(SocketErrorBadArgument);
        return false;
    }
    // Clears what a previous conversation left, including a refusal that ended its reader.
    data_.clear();
    resetFrame();
    frameRefused_ = false;
    stopRunning_.store(false);
    // Set before the worker starts, so a close right after open already waits for the reader.
    wssRunning_.store(true);
    // Counted before the worker starts, so runningReaders includes it from the moment open
    // returns.
    readersAlive().fetch_add(1);
    platform::runInBackground([self = std::move(self)]() mutable {
        self->readerThread_.store(std::this_thread::get_id());
        self->running();
        {
            // Released before the flag drops, so a user that sees the reader ended also
            // sees the connection closed.
            const std::scoped_lock lock(self->sessionLock_);
            if (self->releaseWhenReaderEnds_) {
                self->releaseWhenReaderEnds_ = false;
                self->Https::close();
            }
            self->wssRunning_.store(false);
        }
        self->readerThread_.store(std::thread::id());
        self.reset();  // the last owner's release runs here, after the reader has ended
        readersAlive().fetch_sub(1);
    });
    return true;
}

int32_t Wss::send(int32_t opcode, const char* data) {
    // A null text sends a frame with an empty payload.
    const size_t length = data ? std::strlen(data) : 0;
    if (length > static_cast<size_t>(INT32_MAX)) {
        fail(SocketErrorMessageTooLarge);
        return -1;
    }
    return send(opcode, data, static_cast<int32_t>(length));
}

int32_t Wss::send(int32_t opcode, const void* data, int32_t len) {
    if (!data && len > 0) {
        fail(SocketErrorBadArgument);
        return -1;
    }
    // A negative length widens to a huge unsigned one and is refused here.
    if (static_cast<uint64_t>(static_cast<int64_t>(len)) > maxDataSize_) {
        fail(SocketErrorMessageTooLarge);
        return -1;
    }
    const auto length = static_cast<uint64_t>(len);
    std::vector<uint8_t> frame;
    frame.reserve(14 + length);
    // FIN set and the opcode's low four bits: each message goes out as a single frame.
    frame.push_back(static_cast<uint8_t>(0x80 | (opcode & 0x0F)));
    // The 0x80 is the mask bit. A 300-byte payload is written as 0xFE, 0x01, 0x2C: code 126 then
    // 300 as two big-endian bytes.
    if (length <= 125) {
        frame.push_back(static_cast<uint8_t>(0x80 | length));
    } else if (length <= 65535) {
        frame.push_back(0x80 | 126);
        frame.push_back(static_cast<uint8_t>(length >> 8));
        frame.push_back(static_cast<uint8_t>(length));
    } else {
        frame.push_back(0x80 | 127);
        // Code 127 is followed by the length as eight big-endian bytes.
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(static_cast<uint8_t>(length >> shift));
    }
    uint8_t mask[4];
    if (!randomBytes(mask, sizeof mask)) {
        fail(SocketErrorIOFailed);
        return -1;
    }
    frame.insert(frame.end(), mask, mask + 4);
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Payload byte i is XORed with mask[i % 4].
    for (uint64_t i = 0; i < length; ++i) frame.push_back(bytes[i] ^ mask[i % 4]);
    // The header and key add up to 14 bytes, which could carry a payload allowed by a raised
    // maxDataSize_ past what sendAll's int length holds.
    if (frame.size() > static_cast<size_t>(INT32_MAX)) {
        fail(SocketErrorMessageTooLarge);
        return -1;
    }
    // The frame is built before the lock, so only the write itself is serialised with the reader.
    const std::scoped_lock lock(sessionLock_);
    return sendAll(frame.data(), static_cast<int>(frame.size()));
}

void Wss::running() {
    if (stopRunning_.load()) return;
    char buffer[kReadPiece];
    while (true) {
        // Taken before the read, so errorSetSince tells an error from this pass from an older one.
        const uint64_t mark = errorMark();
        int received = -1;
        // The wait for data holds up no sender; the read itself is serialised with them.
        // Bytes the session already decrypted are read without waiting.
        bool pending = false;
        {
            const std::scoped_lock lock(sessionLock_);
            // Bytes already decrypted inside the session do not make the descriptor readable, so
            // waiting first could stall on data that is already there.
            pending = ssl() && SSL_pending(ssl()) > 0;
            if (pending) received = recv(buffer, sizeof buffer);
        }
        if (!pending && waitReadable(timeout())) {
            const std::scoped_lock lock(sessionLock_);
            received = recv(buffer, sizeof buffer);
        }
        // A wait that ran out leaves received at -1 and so also takes the error branch.
        if (received > 0) {
            for (int i = 0; i < received; ++i) {
                recvInData(buffer[i]);
                if (frameRefused_) {
                    AgentLog("Websocket frame refused, its message would pass %llu bytes",
                             static_cast<unsigned long long>(kMaxReceivedMessage));
                    fail(SocketErrorMessageTooLarge);
                    return;
                }
            }
        } else {
            const int code = error();
            // Only a timeout or interruption recorded during this pass repeats; end of stream or
            // any other error ends the reader.
            const bool repeat = errorSetSince(mark) &&
                                (code == SocketErrorTimeout || code == SocketErrorInterrupted);
            if (!repeat) {
                AgentLog("Websocket running issue (%d)", code);
                return;
            }
        }
        if (stopRunning_.load()) return;
        // Nobody but this reader holds the connection any more: nobody can read its
        // messages or close it, so the conversation ends here.
        if (weak_from_this().use_count() <= 1) return;
    }
}

// Zeroing restarts the header parse at its first byte.
void Wss::resetFrame() {
    std::memset(&frame_, 0, sizeof frame_);
}

void Wss::recvInData(char byte) {
    _wss_frame_& f = frame_;
    // Until the length is known, bytes fill headerBytes; after that, they are payload appended to
    // data_.
    if (!(f.headerStarted && f.lengthKnown)) {
        f.headerBytes[f.receivedCount] = static_cast<uint8_t>(byte);
    } else {
        data_.push_back(byte);
    }
    f.receivedCount += 1;

    if (!f.headerStarted) {
        if (f.receivedCount < 2) return;
        f.finalFragment = (f.headerBytes[0] >> 7) & 1;
        f.frameOpcode = f.headerBytes[0] & 0x0F;
        f.lengthCode = f.headerBytes[1] & 0x7F;
        f.headerStarted = 1;
    }
    // For example 0x82 0x7E 0x01 0x00 gives a final binary frame whose length, 256, is known after
    // the fourth byte.
    if (!f.lengthKnown) {
        if (f.lengthCode == 127) {
            if (f.receivedCount < 10) return;
            uint64_t length = 0;
            for (int i = 2; i < 10; ++i) length = (length << 8) | f.headerBytes[i];
            f.payloadLength = length;
        } else if (f.lengthCode == 126) {
            if (f.receivedCount < 4) return;
            f.payloadLength = (static_cast<uint64_t>(f.headerBytes[2]) << 8) | f.headerBytes[3];
        } else {
            f.payloadLength = f.lengthCode;
        }
        f.lengthKnown = 1;
        // From here receivedCount counts payload bytes, and frameStart_ marks where they begin.
        f.receivedCount = 0;
        frameStart_ = data_.size();
        // The bound covers the whole message: with 0x1FFFF00 bytes already assembled only 0x100
        // more fit, so a 0x200-byte frame is refused.
        if (f.payloadLength >
            kMaxReceivedMessage - std::min<uint64_t>(data_.size(), kMaxReceivedMessage)) {
            frameRefused_ = true;
            return;
        }
    }
    // A zero-length payload completes the frame as soon as its length is known.
    if (f.payloadLength > static_cast<uint64_t>(f.receivedCount)) return;

    // A non-final fragment leaves its payload in data_ and the next frame continues the message.
    if (!f.finalFragment) {
        resetFrame();
    } else if (!(f.frameOpcode & 0x08)) {
        if (onMessageHandler_) onMessageHandler_(data_);
        data_.clear();
        resetFrame();
    } else {
        // A control frame may come between the fragments of a message: its payload is
        // taken off the end again, so the message being assembled stays whole.
        handleControlFrame(f);
        data_.resize(std::min(frameStart_, data_.size()));
        resetFrame();
    }
}

void Wss::handleControlFrame(_wss_frame_& frame) {
    // Only close (8) is acted on; other control frames are dropped with no reply.
    if (frame.frameOpcode != 8) return;
    const std::string payload = data_.substr(std::min(frameStart_, data_.size()));
    // A single byte cannot hold a status code: logged and ignored, and the reader goes on.
    if (payload.size() == 1) {
        AgentLog("Websocket handle close frame failed.");
        return;
    }
    uint16_t code = 0;
    // Big-endian status, for example 0x03 0xE8 gives 1000.
    if (payload.size() >= 2)
        code = static_cast<uint16_t>((static_cast<uint8_t>(payload[0]) << 8) |
                                     static_cast<uint8_t>(payload[1]));
    if (onCloseHandler_) {
        std::optional<std::string> reason;
        if (payload.size() >= 3) reason = payload.substr(2);
        onCloseHandler_(code, reason);
    }
    // The reader stops after finishing the current byte and checking stopRunning_ at the end of
    // its pass.
    stopRunning_.store(true);
}

}  // namespace gantrel
