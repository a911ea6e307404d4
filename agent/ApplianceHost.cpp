#include "agent/ApplianceHost.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <unictype.h>
#include <unistr.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace gantrel {

namespace {

// Far beyond any name a DNS query carries; the bound keeps IDNA's work small.
constexpr size_t kMaxRequestedBytes = 1024;

bool isLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::string codePoint(ucs4_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

// Why a character has no place in a host name; empty when it may stand in a name in
// Unicode (IDNA then decides on it).
std::string unreadable(ucs4_t c) {
    const char* what = nullptr;
    if (uc_is_property_bidi_control(c))
        what = "a direction mark or isolate";
    else if (uc_is_general_category(c, UC_CATEGORY_Zl) || uc_is_general_category(c, UC_CATEGORY_Zp))
        what = "a line or paragraph separator";
    else if (uc_is_general_category(c, UC_CATEGORY_M))
        what = "a combining mark";
    else if (uc_is_general_category(c, UC_CATEGORY_Cc))
        what = "a control character";
    else if (uc_is_general_category(c, UC_CATEGORY_Cf) ||
             uc_is_property_default_ignorable_code_point(c))
        what = "an invisible (zero-width or format) character";
    else if (uc_is_general_category(c, UC_CATEGORY_Zs))
        what = "a blank";
    if (!what) return {};
    return "it holds " + codePoint(c) + ", " + what;
}

// Why an ASCII text is not a DNS name; empty when it is one. A single final dot (the
// root) is allowed, an empty label anywhere else is not.
std::string notADnsName(std::string_view name) {
    const std::string_view labels =
        name.size() > 1 && name.back() == '.' ? name.substr(0, name.size() - 1) : name;
    if (labels.size() > ApplianceHost::kMaxNameBytes)
        return "it is longer than " + std::to_string(ApplianceHost::kMaxNameBytes) +
               " characters, more than a host name can be";
    size_t label = 0;
    for (const char c : labels) {
        if (c == '.') {
            if (label == 0) return "it has an empty label (two dots in a row, or a dot first)";
            label = 0;
            continue;
        }
        if (!isLetterOrDigit(c) && c != '-') {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte == 0x7F)
                return "it holds " + codePoint(byte) + ", a control character";
            if (byte == ' ') return "it holds a blank";
            return std::string("it holds '") + c +
                   "'; a host name has only letters, digits, hyphens and dots";
        }
        if (++label > ApplianceHost::kMaxLabelBytes)
            return "a label of it is longer than " + std::to_string(ApplianceHost::kMaxLabelBytes) +
                   " characters";
    }
    if (label == 0) return "it has an empty label (it ends in two dots, or is only a dot)";
    return {};
}

bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    return true;
}

ApplianceHost::Form refused(std::string why) {
    return {{}, std::move(why)};
}

// An IPv6 literal, all of it: inet_pton would stop at a NUL byte.
bool isIpv6Literal(std::string_view host) {
    if (host.find(':') == std::string_view::npos) return false;
    for (const char c : host)
        if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    in6_addr address{};
    return ::inet_pton(AF_INET6, std::string(host).c_str(), &address) == 1;
}

ApplianceHost::Form fromAscii(std::string_view host) {
    if (isIpv6Literal(host)) return {std::string(host), {}};
    if (std::string why = notADnsName(host); !why.empty()) return refused(std::move(why));
    return {std::string(host), {}};
}

ApplianceHost::Form fromUnicode(std::string_view host) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(host.data());
    if (u8_check(bytes, host.size()) != nullptr) return refused("it is not valid UTF-8");
    for (size_t at = 0; at < host.size();) {
        ucs4_t c = 0;
        at += static_cast<size_t>(u8_mbtouc(&c, bytes + at, host.size() - at));
        if (std::string why = unreadable(c); !why.empty()) return refused(std::move(why));
    }

    char* converted = nullptr;
    const std::string text(host);
    const int result = idn2_lookup_u8(
        reinterpret_cast<const uint8_t*>(text.c_str()), reinterpret_cast<uint8_t**>(&converted),
        IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT | IDN2_USE_STD3_ASCII_RULES);
    const std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
    if (result != IDN2_OK || !converted)
        return refused(std::string("IDNA cannot turn it into an ASCII name (") +
                       idn2_strerror(result) + ")");
    const std::string ascii(converted);
    if (std::string why = notADnsName(ascii); !why.empty())
        return refused("its ASCII form is no host name: " + why);
    return {ascii, {}};
}

}  // namespace

ApplianceHost::Form ApplianceHost::fromRequest(std::string_view host) {
    if (host.empty()) return refused("it is empty");
    if (host.size() > kMaxRequestedBytes)
        return refused("it is " + std::to_string(host.size()) +
                       " bytes long, more than a host name can be");
    return isAscii(host) ? fromAscii(host) : fromUnicode(host);
}

}  // namespace gantrel
