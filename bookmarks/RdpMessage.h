#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "transport/Helper.h"

namespace gantrel {

// The keys of the remote-desktop farm messages, one table shared with the appliance. The
// agent sends and reads only a few of them; the rest are kept so that the table stays whole.
namespace rdp_key {
inline constexpr std::string_view kFlag = "flag";
inline constexpr std::string_view kFlagExnted = "flag_exnted";
inline constexpr std::string_view kLicenseStatus = "license_status";
inline constexpr std::string_view kLicenseInfo = "license_info";
inline constexpr std::string_view kHardwareId = "hardware_id";
inline constexpr std::string_view kSecureInfo = "secure_info";
inline constexpr std::string_view kCertificate = "certificate";
inline constexpr std::string_view kWidth = "width";
inline constexpr std::string_view kHeight = "height";
inline constexpr std::string_view kUsername = "username";
inline constexpr std::string_view kPassword = "password";
inline constexpr std::string_view kDomain = "domain";
inline constexpr std::string_view kRdpdr = "rdpdr";
inline constexpr std::string_view kRedirectPrinter = "redirect_printer";
inline constexpr std::string_view kCliprdr = "cliprdr";
inline constexpr std::string_view kRdpsnd = "rdpsnd";
inline constexpr std::string_view kMcsUserId = "mcs_user_id";
inline constexpr std::string_view kSelectedProtocol = "selected_protocol";
inline constexpr std::string_view kCredentialNeed = "credential_need";
inline constexpr std::string_view kCredentialWrong = "credential_wrong";
inline constexpr std::string_view kCertificateWarn = "certificate_warn";
inline constexpr std::string_view kCertificateUntrust = "certificate_untrust";
inline constexpr std::string_view kCertificateUnreadable = "certificate_unreadable";
inline constexpr std::string_view kPrintPreview = "print_preview";
inline constexpr std::string_view kPrintStatus = "print_status";
inline constexpr std::string_view kPrintData = "print_data";
inline constexpr std::string_view kRedirection = "redirection";
inline constexpr std::string_view kRedirectionType = "redirection_type";
inline constexpr std::string_view kRedirectionData = "redirection_data";
inline constexpr std::string_view kServerAddr = "serveraddr";
inline constexpr std::string_view kKeyboardLayout = "keyboardlayout";
inline constexpr std::string_view kTimezoneName = "timezonename";
inline constexpr std::string_view kClientHostname = "clienthostname";
inline constexpr std::string_view kLoadBalanceInfo = "loadbalanceinfo";
inline constexpr std::string_view kMessage = "message";
}  // namespace rdp_key

// The flag bits of the farm messages that the agent sets or tests.
namespace rdp_flag {
inline constexpr uint16_t kBase = 0x0001;             // always set; client name, load balance
inline constexpr uint16_t kHardwareId = 0x0002;       // "hardware_id" present
inline constexpr uint16_t kCredential = 0x0010;       // user name, password, domain
inline constexpr uint16_t kServerAddress = 0x0800;    // "serveraddr" present
inline constexpr uint16_t kAddressReply = 0x2000;     // reply: may carry "serveraddr"; done
inline constexpr uint16_t kCredentialReply = 0x8000;  // reply: with "credential_wrong"
}  // namespace rdp_flag

// One farm message: a JSON object whose "flag" is the OR of the bits of everything added.
// Used by one worker at a time.
class RdpMessage {
  public:
    RdpMessage() = default;
    static RdpMessage rdpMessage() { return RdpMessage(); }

    void addFlag(uint16_t bits) { flag_ |= bits; }
    // Only a present key (and value) sets its member and its bits.
    void addNumber(uint16_t bits, const std::optional<std::string>& key, uint32_t number);
    void addString(uint16_t bits, const std::optional<std::string>& key,
                   const std::optional<std::string>& value);
    // The bytes as their Base64 text.
    void addData(uint16_t bits, const std::optional<std::string>& key,
                 const std::optional<std::string>& bytes);
    // The pretty-printed JSON object with "flag" set; absent when it cannot be written.
    std::optional<std::string> generateMessage();

    // The 20 bytes that identify this computer to the farm: the number 2 (32-bit little
    // endian), then the MD5 digest of the computer name's UTF-8 bytes.
    static std::string hardwareIdentifier(std::string_view computerName);

    uint16_t flag() const { return flag_; }
    void setFlag(uint16_t flag) { flag_ = flag; }
    const Json& content() const { return content_; }
    void setContent(Json content) { content_ = std::move(content); }

  private:
    uint16_t flag_ = 0;
    Json content_ = Json::object();
};

}  // namespace gantrel
