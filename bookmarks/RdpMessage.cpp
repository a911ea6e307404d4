/*
 * Builds farm messages as a JSON object, ORing each added member's flag bits into flag_. The flag
 * itself is written into the object only when the message is generated. hardwareIdentifier derives
 * the computer's 20-byte identifier separately.
 */
#include "bookmarks/RdpMessage.h"

#include <openssl/evp.h>

namespace gantrel {

void RdpMessage::addNumber(uint16_t bits, const std::optional<std::string>& key, uint32_t number) {
    if (!key) return;
    flag_ |= bits;
    content_[*key] = number;
}

void RdpMessage::addString(uint16_t bits, const std::optional<std::string>& key,
                           const std::optional<std::string>& value) {
    if (!key || !value) return;
    flag_ |= bits;
    content_[*key] = *value;
}

void RdpMessage::addData(uint16_t bits, const std::optional<std::string>& key,
                         const std::optional<std::string>& bytes) {
    // Absent bytes add nothing; present bytes follow addString's rule that an absent key also adds
    // nothing.
    if (!bytes) return;
    addString(bits, key, base64Encode(*bytes));
}

std::optional<std::string> RdpMessage::generateMessage() {
    // The flag is written last so that it covers every member added so far.
    content_[std::string(rdp_key::kFlag)] = flag_;
    return jsonString(content_);
}

std::string RdpMessage::hardwareIdentifier(std::string_view computerName) {
    // Bytes 0 to 3 hold 2 as little-endian (02 00 00 00); bytes 4 to 19 start as zeros and stay
    // zero if hashing fails.
    std::string identifier(20, '\0');
    identifier[0] = 2;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (!context) return identifier;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestInit_ex(context, EVP_md5(), nullptr) == 1 &&
        EVP_DigestUpdate(context, computerName.data(), computerName.size()) == 1 &&
        EVP_DigestFinal_ex(context, digest, &length) == 1 && length == 16) {
        // The 16-byte MD5 digest fills bytes 4 to 19, and only a full 16-byte digest is copied.
        identifier.replace(4, 16, reinterpret_cast<const char*>(digest), 16);
    }
    EVP_MD_CTX_free(context);
    return identifier;
}

}  // namespace gantrel
