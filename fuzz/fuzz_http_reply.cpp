// The appliance's (or a proxy's) reply to one HTTPS request: status line, header block,
// cookies and a body framed by length, by chunks or by the end of the stream. The reply
// is fed from memory to a real Https object, in receives of the sizes the input chooses,
// so that the reading loops meet partial receives as they do on the network.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "transport/Helper.h"
#include "transport/Https.h"

using namespace gantrel;

namespace {

// An Https connection whose peer is a byte buffer. Before a TLS session the connection
// reads and writes through recv and sendAll, so these two are the whole seam.
class MemoryHttps final : public Https {
  public:
    MemoryHttps(std::string_view reply, uint8_t pieceSeed) : reply_(reply), seed_(pieceSeed) {
        setSockfd(kNoDescriptor);
    }
    ~MemoryHttps() override { setSockfd(-1); }

    int sendAll(const void* buf, int len) override {
        sent_.append(static_cast<const char*>(buf), static_cast<size_t>(len));
        return len;
    }
    // The stream's orderly end, as a plain socket reports it: 0 and no code.
    int recv(void* buf, int len) override {
        if (len <= 0) return -1;
        if (at_ >= reply_.size()) return 0;
        // Piece sizes 1 to 16 bytes or whatever is asked, in a pattern from the seed.
        seed_ = static_cast<uint8_t>(seed_ * 33 + 7);
        size_t piece = (seed_ & 0x80) ? static_cast<size_t>(len) : 1 + (seed_ & 0x0f);
        piece = std::min({piece, static_cast<size_t>(len), reply_.size() - at_});
        std::memcpy(buf, reply_.data() + at_, piece);
        at_ += piece;
        return static_cast<int>(piece);
    }

    const std::string& sent() const { return sent_; }

  private:
    // Never used as a descriptor: the two overrides above are all that touch the peer.
    static constexpr int kNoDescriptor = 1 << 20;
    std::string_view reply_;
    size_t at_ = 0;
    uint8_t seed_;
    std::string sent_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view reply = fuzz::asText(data + 1, size - 1);
    MemoryHttps connection(reply, data[0]);
    // A proxy's answer to CONNECT, or the appliance's to a request (the seed's bit 0x40).
    const bool tunnel = data[0] & 0x40;
    const std::string method = tunnel ? "CONNECT" : "GET";
    const std::string path = tunnel ? "vpn.example.com:443" : "/cgi-bin/probe";
    auto request = HttpRequest::httpRequestWithMethod(method, "vpn.example.com", path);
    const auto response = connection.sendRequest(request);
    FUZZ_CHECK(connection.sent().rfind(method + " " + path + " HTTP/1.1\r\n", 0) == 0);
    if (!response) return 0;

    // A reply is given only whole, its body made of received bytes only.
    FUZZ_CHECK(response->bodyComplete());
    FUZZ_CHECK(response->data().size() <= reply.size());
    // An informational reply (the WebSocket's 101) and a proxy's success for CONNECT end at
    // their header block: what follows belongs to the next protocol.
    if (response->code() / 100 == 1 || (tunnel && response->code() / 100 == 2))
        FUZZ_CHECK(response->data().empty());
    else if (!response->chunked() && response->contentLengthSent())
        FUZZ_CHECK(response->data().size() == response->contentLength());
    // What callers read of a reply.
    (void)response->cookieValueForKey("swap");
    (void)parseJSON(response->data());
    (void)substringByPrefix(response->data(), "<result>", "</result>");
    return 0;
}
