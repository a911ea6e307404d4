#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// Helpers on texts, byte buffers and dictionaries that every part of the agent uses.
// Texts are UTF-8; bytes travel in std::string. "Absent" is an empty optional.
namespace gantrel {

using Json = nlohmann::json;

// True when the text has no characters; an absent text is not empty.
bool isEmpty(const std::optional<std::string>& text);

// Standard Base64 (RFC 4648, padded, one line). Empty in, empty out.
std::string base64Encode(std::string_view bytes);
// The decoded bytes as text: absent when the input is not Base64 or the bytes are
// not valid UTF-8.
std::optional<std::string> base64Decode(std::string_view text);
// The decoded bytes as they are; absent when the input is not Base64.
std::optional<std::string> base64DecodeBytes(std::string_view text);

// Percent-encodes every UTF-8 byte outside letters, digits and ~!#$'()*+,-./:;=?@[]_.
std::string urlEncode(std::string_view text);
// A value for an "application/x-www-form-urlencoded" body: every byte but letters,
// digits and "-._~" percent-encoded, so that the value arrives unchanged (urlEncode
// keeps "+", which a form decoder reads as a blank) and can add no field of its own.
std::string formEncode(std::string_view value);
// Replaces each %XX by its byte; absent on a bad escape or when the bytes are not UTF-8.
// A plus sign stays a plus sign.
std::optional<std::string> urlDecode(std::string_view text);

bool isValidUtf8(std::string_view bytes);

// The text without the blanks, tabs, carriage returns and line feeds around it.
std::string trimmed(std::string_view text);
// Whether the text holds a blank or an ASCII control character (bytes 0 to 0x20 and
// 0x7F): never part of a host name or a URL, and able to change a request line.
bool hasBlankOrControl(std::string_view text);
// Whether the text holds a carriage return, line feed or NUL: it would end or cut the
// line, header or form field it is written into.
bool breaksLine(std::string_view text);
// Whether the text is a port a connection can reach: ASCII digits only, 1 to 65535.
bool isPortText(std::string_view text);
// The text with its ASCII capitals in lower case (never the locale's: host names and
// schemes lower the same everywhere).
std::string lowercased(std::string_view text);

// Case-insensitive search (ASCII letters). An empty search text is never found.
bool hasSubstring(std::string_view text, std::string_view search);
// Equal but for the case of ASCII letters (never the locale's: header names and keywords
// compare the same everywhere).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

struct SearchRange {
    size_t location = 0;
    size_t length = std::string_view::npos;  // to the end of the text
};

// The value between the first prefix and the first suffix after it, compared without
// regard to case; a missing prefix or suffix (or an empty one) means no value.
// An absent prefix starts at the range's start, an absent suffix runs to its end.
std::optional<std::string> substringByPrefix(std::string_view text,
                                             const std::optional<std::string_view>& prefix,
                                             const std::optional<std::string_view>& suffix,
                                             SearchRange range = {});

// The deepest nesting of objects and arrays that parseJSON takes. JSON comes from the
// network and from URLs any web page can open; deeper text only costs memory and time.
inline constexpr size_t kMaxJsonDepth = 64;

// The JSON object or array that the UTF-8 bytes hold; absent otherwise, and for text
// nested deeper than kMaxJsonDepth.
std::optional<Json> parseJSON(std::string_view bytes);
// The value as pretty-printed JSON; absent (with a log line) when it cannot be written.
std::optional<std::string> jsonString(const Json& dictionary);

// The text as zero-terminated UTF-32 code points.
std::u32string wcharFromString(std::string_view text);

// Numbers and truth values read from JSON values and texts:
// a number by its integer part (true 1, false 0); a text by its leading decimal digits
// after blanks and an optional sign; anything else 0.
int64_t integerValue(const Json* value);
// The text's part of that rule: its leading decimal digits after blanks and an optional
// sign, saturating at the limits of 64 bits; 0 without digits.
int64_t leadingInteger(std::string_view text);
// True for a number that is not 0 (0.5 too), true, or a text whose first character after
// blanks, an optional sign and leading zeros is Y, T (either case) or a digit 1 to 9.
bool boolValue(const Json* value);
// The member of an object, or null when the object or the member is missing.
const Json* member(const Json* object, std::string_view key);
// A member that is a text; absent for anything else.
std::optional<std::string> textMember(const Json* object, std::string_view key);

}  // namespace gantrel
