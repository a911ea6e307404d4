/*
 * Tests for the text, encoding, JSON and number helpers and for DirectoryLocations, each pinning a
 * helper's behaviour with tables of inputs and expected outputs. The file-system tests work inside
 * a TempDir, pointing XDG_DATA_HOME at it through ScopedEnv where a location is looked up.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tests/support/TestSupport.h"
#include "transport/DirectoryLocations.h"
#include "transport/Helper.h"

using namespace gantrel;
using std::nullopt;
using std::optional;
using std::string;

// An empty string counts as empty, but absent text (nullopt) does not, and neither does a single
// space.
TEST(Helper, EmptinessIsFalseForAbsentText) {
    EXPECT_TRUE(isEmpty(string()));
    EXPECT_FALSE(isEmpty(string(" ")));
    EXPECT_FALSE(isEmpty(nullopt));
}

TEST(Helper, Base64RoundTripsAndRejectsBadInput) {
    struct Case {
        string plain;
        string encoded;
    };
    // The first three cases cover each padding length: one byte gives "==", two give "=", three
    // give none.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {string(16, '\x01'), "AQEBAQEBAQEBAQEBAQEBAQ=="},
        {"{\"user\":\"Ren\xC3\xA9\"}", "eyJ1c2VyIjoiUmVuw6kifQ=="},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.plain), c.encoded);
        EXPECT_EQ(base64Decode(c.encoded), c.plain) << c.encoded;
    }
    // Not Base64, or bytes that are no text: absent.
    for (const string bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9", "Zg=a", "/w=="})
        EXPECT_EQ(base64Decode(bad), nullopt) << bad;
    // "/w==" is the single byte 0xFF, which is not UTF-8 text, so base64Decode refuses it and only
    // base64DecodeBytes returns it.
    EXPECT_EQ(base64DecodeBytes("/w=="), string("\xFF"));
}

TEST(Helper, PercentEncodingKeepsOnlyTheSafeBytes) {
    // Space, '&', '%' and '"' are escaped, while the URL delimiters on the next line pass through,
    // so Base64 text such as "QUJD+/==" stays as it is.
    EXPECT_EQ(urlEncode("a b&c%d\"e"), "a%20b%26c%25d%22e");
    EXPECT_EQ(urlEncode("=/~_-.+@!#$'()*,:;?[]"), "=/~_-.+@!#$'()*,:;?[]");
    // The bytes of a multibyte character, control bytes and the characters not allowed in URLs are
    // escaped with uppercase hex.
    EXPECT_EQ(urlEncode("\xC3\xA9<>\\^`{|}\x7F\n"), "%C3%A9%3C%3E%5C%5E%60%7B%7C%7D%7F%0A");
    EXPECT_EQ(urlEncode("QUJD+/=="), "QUJD+/==");
    EXPECT_EQ(urlEncode(""), "");
}

TEST(Helper, FormValuesKeepOnlyUnreservedBytes) {
    // "+", "&" and "=" would change what a form decoder reads.
    EXPECT_EQ(formEncode("ab+c/=&d \xC3\xA9"), "ab%2Bc%2F%3D%26d%20%C3%A9");
    // Only letters, digits and "-._~" survive, so the Base64 text that urlEncode leaves alone is
    // fully escaped here.
    EXPECT_EQ(formEncode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(formEncode("QUJD+/=="), "QUJD%2B%2F%3D%3D");
    EXPECT_EQ(formEncode(""), "");
}

TEST(Helper, PercentDecoding) {
    struct Case {
        string encoded;
        optional<string> decoded;
    };
    // "+" decodes as itself, not as a space, and hex digits may be lowercase; a truncated or
    // non-hex escape gives absent, as does "%FF", a byte that cannot occur in UTF-8.
    const Case cases[] = {
        {"a%20b", "a b"},       {"a+b", "a+b"},    {"%C3%A9", "\xC3\xA9"},
        {"%c3%a9", "\xC3\xA9"}, {"100%", nullopt}, {"%2", nullopt},
        {"%zz", nullopt},       {"%FF", nullopt},  {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(urlDecode(c.encoded), c.decoded) << c.encoded;
    const string text = "name=Ren\xC3\xA9 & 100% sure";
    // Encoding then decoding returns text mixing spaces, '&', '%' and a multibyte character
    // unchanged.
    EXPECT_EQ(urlDecode(urlEncode(text)), text);
}

TEST(Helper, SubstringSearchIgnoresLetterCase) {
    // The search ignores case, and an empty needle never matches.
    EXPECT_TRUE(hasSubstring("Hello World", "WORLD"));
    EXPECT_FALSE(hasSubstring("Hello World", ""));
    EXPECT_FALSE(hasSubstring("Hello", "Hello!"));
}

TEST(Helper, ValueBetweenPrefixAndSuffix) {
    struct Case {
        string text;
        optional<std::string_view> prefix;
        optional<std::string_view> suffix;
        optional<string> value;
    };
    const string version = "Version: 1.2.3\n";
    // The prefix matches regardless of case; an absent prefix starts at the beginning and an
    // absent suffix runs to the end, while an empty or missing prefix or suffix gives absent. An
    // empty value, as in "k=;", still counts as found.
    const Case cases[] = {
        {version, "version: ", "\n", "1.2.3"}, {version, "VERSION: ", nullopt, "1.2.3\n"},
        {version, "Build: ", "\n", nullopt},   {version, nullopt, nullopt, version},
        {version, nullopt, ":", "Version"},    {version, "Version: ", "x", nullopt},
        {version, "", "\n", nullopt},          {version, "Version: ", "", nullopt},
        {"x=1;y=2;", "y=", ";", "2"},          {"k=;", "k=", ";", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(substringByPrefix(c.text, c.prefix, c.suffix), c.value) << c.text;
    // Within a range only.
    EXPECT_EQ(substringByPrefix("a=1;b=2;", "=", ";", {4, 4}), "2");
    // From offset 4 the text is "b=2;", so the line above finds "=" there and returns "2", while
    // "a=" lies only before the range.
    EXPECT_EQ(substringByPrefix("a=1;b=2;", "a=", ";", {4, 4}), nullopt);
}

TEST(Helper, JsonReadsOnlyObjectsAndArrays) {
    EXPECT_TRUE(parseJSON("[1,2]")->is_array());
    auto object = parseJSON("{\"a\":{\"b\":[1]}}");
    ASSERT_TRUE(object);
    (*object)["a"]["b"].push_back(2);  // the result is changeable throughout
    EXPECT_EQ((*object)["a"]["b"].size(), 2u);
    // Top-level scalars, truncated or empty input, and a string holding the byte 0xFF all give
    // absent.
    for (const string bad : {"42", "\"text\"", "{", "", "{\"a\":\"\xFF\"}"})
        EXPECT_EQ(parseJSON(bad), nullopt) << bad;
    EXPECT_EQ(parseJSON(*jsonString(Json::object())), Json::object());
    EXPECT_EQ(*jsonString(Json::object()), "{}");
    const Json nested = {{"a", 1}, {"b", {{"c", "d"}}}};
    // A nested value is written across several lines and reads back equal.
    const auto pretty = jsonString(nested);
    ASSERT_TRUE(pretty);
    EXPECT_NE(pretty->find('\n'), string::npos);
    EXPECT_EQ(parseJSON(*pretty), nested);
}

TEST(Helper, NumbersAndTruthValuesFollowOneRule) {
    struct Case {
        Json value;
        int64_t number;
        bool truth;
    };
    // Strings take leading spaces and a sign and stop at the first non-digit (" -7x" gives -7),
    // doubles are truncated (50.9 gives 50), and too large a number stops at INT64_MAX. Truth
    // follows its own rule: "yes" and "True" are true with number 0, "000" is false but "0009"
    // true, and empty containers and null are false.
    const Case cases[] = {
        {50, 50, true},
        {"50", 50, true},
        {" -7x", -7, true},
        {"  +12abc", 12, true},
        {50.9, 50, true},
        {0.5, 0, true},
        {0.0, 0, false},
        {true, 1, true},
        {false, 0, false},
        {"abc", 0, false},
        {"yes", 0, true},
        {"True", 0, true},
        {"0009", 9, true},
        {"000", 0, false},
        {"no", 0, false},
        {Json::array(), 0, false},
        {Json::object(), 0, false},
        {nullptr, 0, false},
        {"99999999999999999999", INT64_MAX, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(integerValue(&c.value), c.number) << c.value.dump();
        EXPECT_EQ(boolValue(&c.value), c.truth) << c.value.dump();
    }
    // A null pointer reads as 0 and false.
    EXPECT_EQ(integerValue(nullptr), 0);
    EXPECT_FALSE(boolValue(nullptr));
}

TEST(Helper, WideTextIsUtf32) {
    // The 1-, 2- and 4-byte UTF-8 sequences each become one code point.
    EXPECT_EQ(wcharFromString("a\xC3\xA9\xF0\x9F\x98\x80"),
              (std::u32string{U'a', U'\u00E9', U'\U0001F600'}));
}

TEST(DirectoryLocations, ApplicationSupportFolderIsMadeUnderDataHome) {
    test::TempDir home;
    test::ScopedEnv data("XDG_DATA_HOME", home / "data");
    // The folder is made as the orvane-gantrel subfolder of XDG_DATA_HOME and exists after the
    // call.
    const auto folder = DirectoryLocations::applicationSupportDirectory();
    ASSERT_TRUE(folder);
    EXPECT_EQ(*folder, home / "data/orvane-gantrel");
    EXPECT_TRUE(std::filesystem::is_directory(*folder));
    EXPECT_EQ(DirectoryLocations::applicationSupportDirectory(), folder);  // exists: same answer
}

TEST(DirectoryLocations, CanWriteAtPath) {
    test::TempDir dir;
    // A missing file in a missing folder: the folder is made.
    EXPECT_TRUE(DirectoryLocations::canWriteAtPath(dir / "new/sub/file.log"));
    EXPECT_TRUE(std::filesystem::is_directory(dir / "new/sub"));
    // A folder that cannot exist, since a file is in the way.
    test::writeFile(dir / "blocker", "x");
    EXPECT_FALSE(DirectoryLocations::canWriteAtPath(dir / "blocker/file.log"));
    std::string error;
    // With arguments it has no location for, findOrCreateDirectory returns false and describes the
    // failure in error.
    EXPECT_FALSE(DirectoryLocations::findOrCreateDirectory(99, 1, nullopt, &error));
    EXPECT_NE(error.find("No path found for directory in domain."), string::npos);
}

TEST(Helper, PortTextsAreDigitsFromOneTo65535) {
    // Leading zeros are accepted as long as the value lies between 1 and 65535.
    for (const char* good : {"1", "443", "8877", "65535", "00443"})
        EXPECT_TRUE(isPortText(good)) << good;
    // Rejected: empty text, values out of range, more than five digits, inner spaces, a trailing
    // carriage return, signs, hex and non-ASCII digits.
    for (const char* bad : {"", "0", "65536", "99999", "123456", "44 3", "1494\r", "-1", "+80",
                            "0x50", "٤٤٣"})
        EXPECT_FALSE(isPortText(bad)) << bad;
}
