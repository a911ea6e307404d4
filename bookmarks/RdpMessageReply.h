#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace gantrel {

// What one farm reply of the appliance asks of the agent, read from its flag word.
class RdpMessageReply {
  public:
    enum class Kind {
        Ignored,          // not JSON, not an object, or a flag the agent does not act on
        Address,          // 0x2000: the exchange is done; may name the server to use
        CredentialWrong,  // 0x8000 with "credential_wrong": send the request again
    };

    // Reads the payload of one data message; never fails.
    static RdpMessageReply parse(std::string_view payload);

    Kind kind() const { return kind_; }
    // The "serveraddr" text of an Address reply, when it has one.
    const std::optional<std::string>& serverAddress() const { return serverAddress_; }

  private:
    Kind kind_ = Kind::Ignored;
    std::optional<std::string> serverAddress_;
};

}  // namespace gantrel
