// The server's side of a WebSocket conversation: frames, fragmented messages, control
// frames between fragments and the close frame, fed byte by byte to the connection's
// frame reader as its reader does. Oracle: a model that reads the same stream whole,
// frame by frame, must see the same messages and the same close.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "transport/Wss.h"

using namespace gantrel;

namespace {

struct Event {
    bool close = false;
    std::string message;  // a data message
    uint16_t code = 0;    // a close
    std::optional<std::string> reason;
    bool operator==(const Event&) const = default;
};

struct Model {
    std::vector<Event> events;
    size_t consumed = 0;  // bytes the reader takes before it stops (or all of them)
};

// Frames as RFC 6455 lays them out, read from the whole stream. A frame without its final
// bit adds its payload to the message being assembled; a final data frame completes it; a
// final control frame is set aside without touching the message, and a close ends the
// reading. A frame that would take the message past the bound ends the reading after its
// length. A server never masks, so the mask bit has no meaning here.
Model model(std::string_view stream) {
    Model m;
    std::string assembling;
    size_t at = 0;
    auto byte = [&](size_t i) { return static_cast<uint8_t>(stream[i]); };
    while (at + 2 <= stream.size()) {
        const bool final = byte(at) & 0x80;
        const uint8_t opcode = byte(at) & 0x0f;
        const uint8_t lengthCode = byte(at + 1) & 0x7f;
        size_t header = 2;
        uint64_t length = lengthCode;
        if (lengthCode == 126) {
            header = 4;
            if (at + header > stream.size()) break;
            length = (uint64_t{byte(at + 2)} << 8) | byte(at + 3);
        } else if (lengthCode == 127) {
            header = 10;
            if (at + header > stream.size()) break;
            length = 0;
            for (size_t i = 2; i < 10; ++i) length = (length << 8) | byte(at + i);
        }
        if (length > Wss::kMaxReceivedMessage - assembling.size()) {
            m.consumed = at + header;
            return m;
        }
        if (length > stream.size() - at - header) break;
        const std::string_view payload = stream.substr(at + header, length);
        at += header + length;
        if (!final) {
            assembling.append(payload);
        } else if (!(opcode & 0x08)) {
            assembling.append(payload);
            m.events.push_back({false, assembling, 0, std::nullopt});
            assembling.clear();
        } else if (opcode == 8 && payload.size() != 1) {
            Event close{true, {}, 0, std::nullopt};
            if (payload.size() >= 2)
                close.code =
                    static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
            if (payload.size() >= 3) close.reason = std::string(payload.substr(2));
            m.events.push_back(close);
            m.consumed = at;
            return m;
        }
    }
    m.consumed = stream.size();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view stream = fuzz::asText(data, size);
    std::vector<Event> events;
    auto connection = Wss::wss();
    connection->setOnMessageHandler([&](const std::string& message) {
        events.push_back({false, message, 0, std::nullopt});
    });
    connection->setOnCloseHandler([&](uint16_t code, const std::optional<std::string>& reason) {
        events.push_back({true, {}, code, reason});
    });
    connection->setStopRunning(false);

    const Model expected = model(stream);
    // The reader stops after a close and after a refused frame; the model says where.
    for (size_t i = 0; i < expected.consumed; ++i) {
        connection->recvInData(stream[i]);
        FUZZ_CHECK(!connection->stopRunning() || i + 1 == expected.consumed);
    }
    FUZZ_CHECK(events == expected.events);
    return 0;
}
