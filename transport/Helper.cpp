/*
 * Implements the shared text, Base64, URL, UTF-8 and JSON helpers. Base64 goes through OpenSSL's
 * EVP block coders, with the length and alphabet checked before decoding and the padding taken off
 * the count afterwards. Decoding to text, URL decoding and the UTF-32 conversion all rest on
 * isValidUtf8, and case-insensitive matching folds ASCII capitals only through foldCase and
 * findFolded. JSON enters through parseJSON, which refuses deep nesting before anything is built,
 * and members are read back through member, textMember, integerValue and boolValue, which turn any
 * JSON type into a number or truth value without throwing.
 */
#include "transport/Helper.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "log/AgentLog.h"

namespace gantrel {

bool isEmpty(const std::optional<std::string>& text) {
    return text && text->empty();
}

std::string base64Encode(std::string_view bytes) {
    if (bytes.empty()) return {};
    // EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a closing NUL, hence
    // the +1: 4 bytes need 4*2+1 = 9 places, and the resize keeps the 8 characters it reports.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(std::max(length, 0)));
    return out;
}

namespace {

bool isBase64Letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

char foldCase(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Position of the first case-insensitive occurrence of needle in haystack.
size_t findFolded(std::string_view haystack, std::string_view needle) {
    // std::search would find an empty needle at position 0, so it is refused here to keep empty
    // searches from matching.
    if (needle.empty() || needle.size() > haystack.size()) return std::string_view::npos;
    const auto it = std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                                [](char a, char b) { return foldCase(a) == foldCase(b); });
    return it == haystack.end() ? std::string_view::npos
                                : static_cast<size_t>(it - haystack.begin());
}

}  // namespace

std::optional<std::string> base64DecodeBytes(std::string_view text) {
    if (text.empty()) return std::string();
    // The length must be a multiple of 4; at most two trailing "=" are taken as padding, so an "="
    // anywhere else fails the letter test below.
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
    for (size_t i = 0; i < text.size() - padding; ++i)
        if (!isBase64Letter(text[i])) return std::nullopt;
    // Every 4 characters decode to 3 bytes, padding included: "QQ==" makes EVP_DecodeBlock report
    // 3, and the resize below keeps 3 - 2 = 1.
    std::string out(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as zero bytes.
    out.resize(static_cast<size_t>(length) - padding);
    return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
    auto bytes = base64DecodeBytes(text);
    if (!bytes || !isValidUtf8(*bytes)) return std::nullopt;
    return bytes;
}

namespace {

// Every byte but ASCII letters, digits and the `kept` characters as "%XX".
std::string percentEncode(std::string_view text, std::string_view kept) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // Bytes are tested unsigned, so each byte of a multibyte character is escaped: "é" (C3 A9)
    // becomes "%C3%A9", a blank "%20".
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
            (byte >= '0' && byte <= '9') || kept.find(c) != std::string_view::npos) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

}  // namespace

std::string trimmed(std::string_view text) {
    // A text of only blanks has no first non-blank and gives an empty result.
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

bool hasBlankOrControl(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F;
    });
}

bool breaksLine(std::string_view text) {
    // The set is built with an explicit length of 3; from a plain literal it would end at the NUL
    // and leave it out.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

bool isPortText(std::string_view text) {
    // Five digits at most keeps the sum far from overflow; leading zeros count, so "00080" is port
    // 80, while "0" and "65536" fail.
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value >= 1 && value <= 65535;
}

std::string lowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), foldCase);
    return out;
}

std::string urlEncode(std::string_view text) {
    return percentEncode(text, "!#$'()*+,-./:;=?@[]_~");
}

std::string formEncode(std::string_view value) {
    return percentEncode(value, "-._~");
}

std::optional<std::string> urlDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs two characters after the "%": a trailing "%4", or "%4G", makes the whole
        // text absent, as do decoded bytes that are not UTF-8 such as "%FF".
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    if (!isValidUtf8(out)) return std::nullopt;
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        size_t extra;
        uint32_t point;
        // Lead bytes 0xC0 and 0xC1 could only start overlong two-byte forms and 0xF5 upward would
        // pass U+10FFFF, so they reach the final else.
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            extra = 1;
            point = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            extra = 2;
            point = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            extra = 3;
            point = lead & 0x07;
        } else {
            return false;
        }
        // With the lead at i, the last continuation byte sits at i + extra, which must lie inside
        // the text.
        if (i + extra >= bytes.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
        if ((extra == 2 && point < 0x800) || (extra == 3 && point < 0x10000) ||
            (point >= 0xD800 && point <= 0xDFFF) || point > 0x10FFFF)
            return false;
        i += extra + 1;
    }
    return true;
}

bool hasSubstring(std::string_view text, std::string_view search) {
    return findFolded(text, search) != std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    // Sizes are compared first because std::equal with three iterators reads b for all of a's
    // length.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return foldCase(x) == foldCase(y);
           });
}

std::optional<std::string> substringByPrefix(std::string_view text,
                                             const std::optional<std::string_view>& prefix,
                                             const std::optional<std::string_view>& suffix,
                                             SearchRange range) {
    // string_view::substr throws for a start past the end, so such a range is refused here; a long
    // length is clipped to the text.
    if (range.location > text.size()) return std::nullopt;
    const std::string_view scope = text.substr(range.location, range.length);
    size_t start = 0;
    std::string_view space = scope;
    if (prefix) {
        const size_t found = findFolded(scope, *prefix);
        if (found == std::string_view::npos) return std::nullopt;
        start = found + prefix->size();
        space = scope.substr(start);
    }
    // With no suffix everything after the prefix is the value: prefix "id=" in "ID=42" gives "42",
    // the prefix matching regardless of case.
    if (!suffix) return std::string(scope.substr(start));
    const size_t end = findFolded(space, *suffix);
    if (end == std::string_view::npos) return std::nullopt;
    if (prefix) return std::string(space.substr(0, end));
    // Without a prefix the suffix is searched in the whole range, which here is the same
    // text as the search space.
    return std::string(scope.substr(0, end));
}

namespace {

// Whether objects and arrays nest deeper than the limit, counted on the raw text (the
// brackets inside strings do not count), before any of it is built.
bool nestsDeeperThan(std::string_view bytes, size_t limit) {
    // Only openings count against the limit, a closing bracket at depth 0 is ignored, and inside a
    // string a backslash skips the next character so an escaped quote does not end it; with the
    // limit 64 the 65th open "[" or "{" returns true.
    size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : bytes) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

std::optional<Json> parseJSON(std::string_view bytes) {
    if (nestsDeeperThan(bytes, kMaxJsonDepth)) return std::nullopt;
    // Parsing with exceptions off marks bad input as discarded instead of throwing; a valid scalar
    // such as 42 is refused below too.
    Json value = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (value.is_discarded() || !(value.is_object() || value.is_array())) return std::nullopt;
    return value;
}

std::optional<std::string> jsonString(const Json& dictionary) {
    try {
        // dump throws for a string that is not valid UTF-8; the exception is logged and becomes
        // absent.
        return dictionary.dump(2);
    } catch (const Json::exception& error) {
        AgentLog("Generate json string error: %s", error.what());
        return std::nullopt;
    }
}

std::u32string wcharFromString(std::string_view text) {
    std::u32string out;
    // Invalid input gives an empty result; having passed the check, the loop can take each length
    // from the lead byte without bounds tests.
    if (!isValidUtf8(text)) return out;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const size_t extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
        // The lead keeps its payload bits, 0x3F >> 1 = 0x1F for two-byte forms, 0x0F for three,
        // 0x07 for four; each continuation byte then adds six bits.
        char32_t point = extra == 0 ? lead : lead & (0x3F >> extra);
        for (size_t k = 1; k <= extra; ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(point);
        i += extra + 1;
    }
    return out;
}

int64_t leadingInteger(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' ||
                               text[i] == '\r' || text[i] == '\v' || text[i] == '\f'))
        ++i;
    bool negative = false;
    // Example: "  -12abc" skips the blanks, takes the sign and stops at "a", giving -12; "abc"
    // gives 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int digit = text[i] - '0';
        // The largest value that can still take this digit without passing INT64_MAX; past it the
        // result saturates, at INT64_MIN for a negative text.
        if (value > (kMax - digit) / 10)
            return negative ? std::numeric_limits<int64_t>::min() : kMax;
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

int64_t integerValue(const Json* value) {
    if (!value) return 0;
    if (value->is_boolean()) return value->get<bool>() ? 1 : 0;
    if (value->is_number_integer()) return value->get<int64_t>();
    if (value->is_number_unsigned()) {
        const uint64_t number = value->get<uint64_t>();
        return number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                   ? std::numeric_limits<int64_t>::max()
                   : static_cast<int64_t>(number);
    }
    if (value->is_number_float()) {
        const double number = std::trunc(value->get<double>());
        if (std::isnan(number)) return 0;
        // 9.2233720368547758e18 is 2^63; a truncated double at or beyond ±2^63 is outside int64_t,
        // so it is clamped before the cast, and NaN gives 0.
        if (number >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
        if (number <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(number);
    }
    if (value->is_string()) return leadingInteger(value->get_ref<const std::string&>());
    return 0;
}

bool boolValue(const Json* value) {
    if (!value) return false;
    if (value->is_boolean()) return value->get<bool>();
    // Any number but 0 is true, a fraction too: 0.5 is true.
    if (value->is_number_float()) return value->get<double>() != 0.0;
    if (value->is_number()) return integerValue(value) != 0;
    if (!value->is_string()) return false;
    const std::string& text = value->get_ref<const std::string&>();
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n')) ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    while (i < text.size() && text[i] == '0') ++i;
    if (i >= text.size()) return false;
    const char c = text[i];
    return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
}

const Json* member(const Json* object, std::string_view key) {
    if (!object || !object->is_object()) return nullptr;
    const auto found = object->find(key);
    // The pointer points into the object itself, so it must not outlive it.
    return found == object->end() ? nullptr : &*found;
}

std::optional<std::string> textMember(const Json* object, std::string_view key) {
    const Json* value = member(object, key);
    // A member of any other type, such as a number, gives absent rather than its text.
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace gantrel
