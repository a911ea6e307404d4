#include "agent/ApplianceHost.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <unictype.h>
#include <uninorm.h>
#include <unistr.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "transport/UriHost.h"

namespace gantrel {

namespace {

// Far beyond any name a DNS query carries; the bound keeps IDNA's work small.
constexpr size_t kMaxRequestedBytes = 1024;

bool isLetterOrDigit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isHexDigit(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string codePoint(ucs4_t c) {
    char text[16];
    std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(c));
    return text;
}

ApplianceHost::Form refused(std::string why) {
    return {{}, std::move(why)};
}

std::vector<std::string_view> labelsOf(std::string_view name) {
    std::vector<std::string_view> labels;
    for (size_t start = 0;;) {
        const size_t dot = name.find('.', start);
        labels.push_back(name.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos) return labels;
        start = dot + 1;
    }
}

// Why a character has no place in a host name; empty when it may stand in a name in
// Unicode (IDNA then decides on it). Combining marks are IDNA's to judge: only the name's
// ASCII form is ever shown.
std::string unreadable(ucs4_t c) {
    const char* what = nullptr;
    if (uc_is_property_bidi_control(c))
        what = "a direction mark or isolate";
    else if (uc_is_general_category(c, UC_CATEGORY_Zl) || uc_is_general_category(c, UC_CATEGORY_Zp))
        what = "a line or paragraph separator";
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

// Why IDNA's mapping would change how a name with this character reads: a character
// whose compatibility form holds ASCII punctuation ("／", "＠", "⑴", "．") or one of the
// ideographic full stops, which IDNA turns into a label's dot. Such a character would be
// mapped away or into the punctuation, never shown; it is refused instead.
std::string mappedToPunctuation(ucs4_t c) {
    if (c == 0x3002 || c == 0xFF61)
        return "it holds " + codePoint(c) + ", which IDNA turns into a dot";
    uint8_t bytes[6];
    const int length = u8_uctomb(bytes, c, sizeof bytes);
    if (length <= 0) return {};
    size_t size = 0;
    uint8_t* mapped =
        u8_normalize(UNINORM_NFKC, bytes, static_cast<size_t>(length), nullptr, &size);
    if (!mapped) return {};
    const std::unique_ptr<uint8_t, decltype(&std::free)> owned(mapped, &std::free);
    for (size_t at = 0; at < size; ++at) {
        const char ascii = static_cast<char>(mapped[at]);
        if (mapped[at] < 0x80 && !isLetterOrDigit(ascii))
            return "it holds " + codePoint(c) + ", which IDNA turns into '" +
                   (mapped[at] < 0x20 || mapped[at] == 0x7F ? std::string("?")
                                                            : std::string(1, ascii)) +
                   "'";
    }
    return {};
}

// Why an ASCII label has no place in a host name; empty when it may stand there. An
// underscore is taken: internal names have them, and it changes nothing in how a name reads.
std::string notALabel(std::string_view label) {
    if (label.empty()) return "it has an empty label (two dots in a row, or a dot first)";
    if (label.size() > ApplianceHost::kMaxLabelBytes)
        return "a label of it is longer than " + std::to_string(ApplianceHost::kMaxLabelBytes) +
               " characters";
    for (const char c : label) {
        if (isLetterOrDigit(c) || c == '-' || c == '_') continue;
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            return "it holds " + codePoint(byte) + ", a control character";
        if (byte == ' ') return "it holds a blank";
        return std::string("it holds '") + c +
               "'; a host name has only letters, digits, hyphens, underscores and dots";
    }
    return {};
}

// A label the URL standard's host parser reads as a number: decimal digits, or "0x"
// and hexadecimal digits.
bool isNumber(std::string_view label) {
    if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
        for (const char c : label.substr(2))
            if (!isHexDigit(c)) return false;
        return true;
    }
    if (label.empty()) return false;
    for (const char c : label)
        if (!isDigit(c)) return false;
    return true;
}

// Four decimal numbers from 0 to 255, without leading zeros: the one way of writing an
// IPv4 address that every resolver reads alike.
bool isDottedQuad(const std::vector<std::string_view>& labels) {
    if (labels.size() != 4) return false;
    for (const std::string_view label : labels) {
        if (label.empty() || label.size() > 3 || (label.size() > 1 && label[0] == '0'))
            return false;
        int value = 0;
        for (const char c : label) {
            if (!isDigit(c)) return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return false;
    }
    return true;
}

// Why an ASCII name (without a final dot) is not one the agent uses; empty when it is.
std::string notAName(std::string_view name) {
    if (name.size() > ApplianceHost::kMaxNameBytes)
        return "it is longer than " + std::to_string(ApplianceHost::kMaxNameBytes) +
               " characters, more than a host name can be";
    const std::vector<std::string_view> labels = labelsOf(name);
    for (const std::string_view label : labels)
        if (std::string why = notALabel(label); !why.empty()) return why;
    // A resolver reads such a name as an address, in its own way ("010.0.0.1" as
    // 8.0.0.1, "127.1" as 127.0.0.1), so it would connect elsewhere than it shows.
    if (isNumber(labels.back()) && !isDottedQuad(labels))
        return "it reads as a number that a resolver may take for another address; an IPv4 "
               "address is four decimal numbers from 0 to 255 without leading zeros";
    return {};
}

bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) > 0x7F) return false;
    return true;
}

// The IPv6 address in the one form it is shown, kept and compared in (RFC 5952).
std::string canonicalIpv6(std::string_view literal) {
    in6_addr address{};
    ::inet_pton(AF_INET6, std::string(literal).c_str(), &address);
    char text[INET6_ADDRSTRLEN];
    return ::inet_ntop(AF_INET6, &address, text, sizeof text) ? text : std::string(literal);
}

// One label in Unicode (NFC) in its IDNA form.
ApplianceHost::Form idnaLabel(std::string_view label) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(label.data());
    for (size_t at = 0; at < label.size();) {
        ucs4_t c = 0;
        at += static_cast<size_t>(u8_mbtouc(&c, bytes + at, label.size() - at));
        // IDNA would drop ASCII punctuation next to Unicode, an underscore too.
        if (c < 0x80 && !isLetterOrDigit(static_cast<char>(c)) && c != '-')
            return refused(std::string("it holds '") + static_cast<char>(c) +
                           "' in a label in Unicode, which IDNA would drop");
        if (std::string why = mappedToPunctuation(c); !why.empty()) return refused(std::move(why));
    }
    char* converted = nullptr;
    const std::string text(label);
    const int result = idn2_lookup_u8(
        reinterpret_cast<const uint8_t*>(text.c_str()), reinterpret_cast<uint8_t**>(&converted),
        IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT | IDN2_USE_STD3_ASCII_RULES);
    const std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
    if (result != IDN2_OK || !converted)
        return refused(std::string("IDNA cannot turn it into an ASCII name (") +
                       idn2_strerror(result) + ")");
    const std::string ascii(converted);
    if (ascii.empty() || ascii.find('.') != std::string::npos)
        return refused("IDNA turns a label of it into something else than one label");
    return {ascii, {}};
}

ApplianceHost::Form fromUnicode(std::string_view host) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(host.data());
    if (u8_check(bytes, host.size()) != nullptr) return refused("it is not valid UTF-8");
    // Composed first, so that a name reads and is judged alike however it is spelt.
    size_t size = 0;
    uint8_t* normal = u8_normalize(UNINORM_NFC, bytes, host.size(), nullptr, &size);
    if (!normal) return refused("it cannot be normalised");
    const std::unique_ptr<uint8_t, decltype(&std::free)> owned(normal, &std::free);
    const std::string_view name(reinterpret_cast<const char*>(normal), size);
    for (size_t at = 0; at < name.size();) {
        ucs4_t c = 0;
        at += static_cast<size_t>(u8_mbtouc(&c, normal + at, name.size() - at));
        if (std::string why = unreadable(c); !why.empty()) return refused(std::move(why));
    }
    std::string ascii;
    for (const std::string_view label : labelsOf(name)) {
        if (label.data() != name.data()) ascii += '.';
        if (isAscii(label)) {
            ascii += label;
            continue;
        }
        ApplianceHost::Form converted = idnaLabel(label);
        if (!converted.usable()) return converted;
        ascii += converted.host;
    }
    return {ascii, {}};
}

}  // namespace

ApplianceHost::Form ApplianceHost::fromRequest(std::string_view host) {
    if (host.empty()) return refused("it is empty");
    if (host.size() > kMaxRequestedBytes)
        return refused("it is " + std::to_string(host.size()) +
                       " bytes long, more than a host name can be");
    // An IPv6 address as a URL writes it; the brackets are no part of the host.
    if (host.front() == '[') {
        if (host.size() < 2 || host.back() != ']' ||
            !isIpv6Literal(host.substr(1, host.size() - 2)))
            return refused("it is in brackets but is no IPv6 address");
        return {canonicalIpv6(host.substr(1, host.size() - 2)), {}};
    }
    if (isIpv6Literal(host)) return {canonicalIpv6(host), {}};
    // The root's dot names the same host; it is no part of the form used.
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    Form form = isAscii(host) ? Form{std::string(host), {}} : fromUnicode(host);
    if (!form.usable()) return form;
    if (std::string why = notAName(form.host); !why.empty())
        return refused(isAscii(host) ? why : "its ASCII form is no host name: " + why);
    return form;
}

}  // namespace gantrel
