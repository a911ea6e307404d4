/*
 * Reads one farm reply's flag word into a Kind, with the server address for Address replies.
 */
#include "bookmarks/RdpMessageReply.h"

#include "bookmarks/RdpMessage.h"
#include "transport/Helper.h"

namespace gantrel {

RdpMessageReply RdpMessageReply::parse(std::string_view payload) {
    RdpMessageReply reply;
    if (payload.empty()) return reply;
    const auto object = parseJSON(payload);
    if (!object || !object->is_object()) return reply;
    const uint64_t flag = static_cast<uint64_t>(integerValue(member(&*object, rdp_key::kFlag)));
    // Address is tested first, so a reply with both reply bits set counts as Address.
    if (flag & rdp_flag::kAddressReply) {
        reply.kind_ = Kind::Address;
        reply.serverAddress_ = textMember(&*object, rdp_key::kServerAddr);
    } else if ((flag & rdp_flag::kCredentialReply) && member(&*object, rdp_key::kCredentialWrong)) {
        reply.kind_ = Kind::CredentialWrong;
    }
    return reply;
}

}  // namespace gantrel
