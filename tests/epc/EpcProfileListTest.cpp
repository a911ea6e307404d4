/*
 * Pins down how EpcProfileList turns a brace-delimited text into named profiles whose policies are
 * held twice: as received, with escapes kept, and decoded, with escapes removed. The helpers
 * flatten a parsed list into plain Profile records, so one equality compares a whole result, and
 * they check the pairing that every parse must keep. The tests cover table rows, appending and
 * clearing, decodePolicy, isCharNeedEncode, a random round trip, long policies, and mangled or
 * huge texts, in that order. The static helpers serve as the reference that parsed results must
 * match.
 */
#include <gtest/gtest.h>

#include <random>

#include "epc/EpcProfileList.h"

using namespace gantrel;
using namespace std::string_literals;
using std::nullopt;
using std::optional;
using std::string;
using std::vector;

namespace {

// Defaulted equality compares name, received and decoded in order, so a difference in any entry,
// in their order or in their count fails.
struct Profile {
    string name;
    vector<string> received;
    vector<string> decoded;  // empty: the same as received
    bool operator==(const Profile&) const = default;
};

// Prints a Profile in failure messages, pairing each received policy with the decoded one at the
// same index; a missing partner prints "?" instead of reading past the end.
std::ostream& operator<<(std::ostream& out, const Profile& p) {
    out << "'" << p.name << "' [";
    for (size_t i = 0; i < p.received.size(); ++i)
        out << (i ? " ; " : "") << "'" << p.received[i] << "' -> '"
            << (i < p.decoded.size() ? p.decoded[i] : string("?")) << "'";
    return out << "]";
}

// A missing name is a non-fatal failure and becomes "<absent>", so the comparison still runs and
// shows which profile lacked it.
vector<Profile> profilesOf(const EpcProfileList& list) {
    vector<Profile> out;
    for (const auto& profile : list.profileList()) {
        EXPECT_TRUE(profile->profileName().has_value());
        out.push_back({profile->profileName().value_or("<absent>"), profile->orgProfilePolicys(),
                       profile->profilePolicys()});
    }
    return out;
}

// A row with no decoded list expects decoding to change nothing, so received is copied over; the
// table itself, passed here by value, stays as written.
vector<Profile> withDecoded(vector<Profile> expected) {
    for (auto& p : expected)
        if (p.decoded.empty()) p.decoded = p.received;
    return expected;
}

// A fresh list per call keeps rows apart.
vector<Profile> parse(const optional<string>& text) {
    EpcProfileList list;
    list.parseProfileString(text);
    EXPECT_EQ(list.isEmpty(), list.profileList().empty());
    return profilesOf(list);
}

// What every parse must keep, whatever the text: both arrays in step, each decoded entry the
// decoding of the received one, no empty policy.
void expectConsistent(const EpcProfileList& list, const string& text) {
    // ASSERT ends this helper on a nameless profile or unequal arrays, since the loop below
    // indexes decoded by the size of received.
    for (const auto& profile : list.profileList()) {
        ASSERT_TRUE(profile->profileName().has_value()) << text;
        ASSERT_EQ(profile->profilePolicys().size(), profile->orgProfilePolicys().size()) << text;
        for (size_t i = 0; i < profile->orgProfilePolicys().size(); ++i) {
            EXPECT_FALSE(profile->orgProfilePolicys()[i].empty()) << text;
            EXPECT_EQ(profile->profilePolicys()[i],
                      EpcProfileList::decodePolicy(profile->orgProfilePolicys()[i]))
                << text;
        }
    }
}

// Puts a backslash before each byte that isCharNeedEncode marks and copies the rest, multi-byte
// characters included: a;b:c becomes a\;b\:c.
string escaped(const string& raw) {
    string out;
    for (const char c : raw) {
        if (EpcProfileList::isCharNeedEncode(c)) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace

TEST(EpcProfileList, ParsesTextsByTable) {
    struct Case {
        optional<string> text;
        vector<Profile> expected;
    };
    // As the rows show, the text between the first "{" and a final "}" is cut at each "]|", so a
    // lone "|" stays inside a policy and "||" leaves a "|" on the next name. A name runs to its
    // first unescaped ":". Its policies lie between the next "[" and the segment's last "]" and
    // split at each unescaped ";", with empty pieces dropped. Traced: in a\\\;b the first two
    // backslashes are an escaped backslash and \; is an escaped ";", so one policy remains and it
    // decodes to a\;b.
    const Case cases[] = {
        // Nothing to parse, or no closing brace as the very last byte.
        {nullopt, {}},
        {"", {}},
        {"{}", {}},
        {"{", {}},
        {"}", {}},
        {"}{", {}},
        {"{p1:[a]} ", {}},
        {"{p1:[a]}\r\n", {}},
        {"p1:[a]", {}},
        {"{p1:[a]}}", {}},
        // Well-formed lists.
        {"{p1:[a;b\\;c]|p2:[]}", {{"p1", {"a", "b\\;c"}, {"a", "b;c"}}, {"p2", {}}}},
        {"junk{p1:[a]}", {{"p1", {"a"}}}},
        {"{p1:[]}", {{"p1", {}}}},
        {"{:[a]}", {{"", {"a"}}}},
        {"{p1:[a;b]|p2:[c]}", {{"p1", {"a", "b"}}, {"p2", {"c"}}}},
        {"{p1:[a|b]}", {{"p1", {"a|b"}}}},
        {"{{p1:[a]}", {{"{p1", {"a"}}}},
        {"x{y{p:[a]}", {{"y{p", {"a"}}}},
        {"{p1:[]:[x]}", {{"p1", {"]:[x"}}}},
        // Separators at the ends or doubled.
        {"{p1:[a]|}", {{"p1", {"a"}}}},
        {"{p1:[a]|p2:[b]|}", {{"p1", {"a"}}, {"p2", {"b"}}}},
        {"{p1:[a]||p2:[b]}", {{"p1", {"a"}}, {"|p2", {"b"}}}},
        {"{p1:[a;;b]}", {{"p1", {"a", "b"}}}},
        {"{p1:[;a;b]}", {{"p1", {"a", "b"}}}},
        {"{p1:[a;b;]}", {{"p1", {"a", "b"}}}},
        {"{p1:[;]}", {{"p1", {}}}},
        // Malformed segments: no ":" ends the parse, no "[" after it skips the segment,
        // an unclosed last segment ends the parse.
        {"{p1:[a]|p2[b]|p3:[c]}", {{"p1", {"a"}}}},
        {"{p1:[a]|p2:b]|p3:[c]}", {{"p1", {"a"}}, {"p3", {"c"}}}},
        {"{p1:[a]|p2:}", {{"p1", {"a"}}}},
        {"{p1:}", {}},
        {"{p1:[a]|p2:[b}", {{"p1", {"a"}}}},
        {"{p1:[a]|p2:[}", {{"p1", {"a"}}}},
        {"{p\\:1:[a]|p2:[b]}", {{"p\\:1", {"a"}}, {"p2", {"b"}}}},
        {"{p\\:1[a]}", {}},
        // Escapes: names keep them, policies are kept both ways.
        {"{\\:p:[a]}", {{"\\:p", {"a"}}}},
        {"{p1\\\\:[a]}", {{"p1\\\\", {"a"}}}},
        {"{p1:[a\\;b]}", {{"p1", {"a\\;b"}, {"a;b"}}}},
        {"{p1:[\\;b]}", {{"p1", {"\\;b"}, {";b"}}}},
        {"{p1:[a\\\\;b]}", {{"p1", {"a\\\\", "b"}, {"a\\", "b"}}}},
        {"{p1:[a\\\\\\;b]}", {{"p1", {"a\\\\\\;b"}, {"a\\;b"}}}},
        {"{p1:[a\\]|p2:[b]}", {{"p1", {"a\\"}, {"a"}}, {"p2", {"b"}}}},
        {"{p1:[x\\{\\}\\[\\]\\|\\:]}", {{"p1", {"x\\{\\}\\[\\]\\|\\:"}, {"x{}[]|:"}}}},
        // Characters outside ASCII pass unchanged.
        {"{Pr\xC3\xBC"
         "fung:[PROCESS,x,Caf\xC3\xA9\\;Bar;\xE6\x97\xA5\xE6\x9C\xAC]}",
         {{"Pr\xC3\xBC"
           "fung",
           {"PROCESS,x,Caf\xC3\xA9\\;Bar", "\xE6\x97\xA5\xE6\x9C\xAC"},
           {"PROCESS,x,Caf\xC3\xA9;Bar", "\xE6\x97\xA5\xE6\x9C\xAC"}}}},
        {"{p:[\\\xC3\xA9]}", {{"p", {"\\\xC3\xA9"}, {"\xC3\xA9"}}}},
    };
    // The text, or "<absent>" for nullopt, names the failing row.
    for (const auto& c : cases)
        EXPECT_EQ(parse(c.text), withDecoded(c.expected)) << c.text.value_or("<absent>");
}

// The malformed third text leaves p1, p2 and p3 at indexes 0 to 2, and clear on a list that was
// never filled is allowed.
TEST(EpcProfileList, ParsingAppendsUntilCleared) {
    EpcProfileList list;
    EXPECT_TRUE(list.isEmpty());
    list.clear();  // never filled: nothing to do
    list.parseProfileString("{p1:[a]}");
    list.parseProfileString("{p2:[b]|p3:[c]}");
    list.parseProfileString("{p4:[b}");  // malformed: adds nothing, removes nothing
    ASSERT_EQ(list.profileList().size(), 3u);
    EXPECT_EQ(list.profileList()[2]->profileName(), "p3");
    EXPECT_FALSE(list.isEmpty());
    list.clear();
    EXPECT_TRUE(list.isEmpty());
}

// Each call appends to the given profile's two arrays the way the list parser does, and the
// profile needs no name; a nullopt content or a null profile is ignored.
TEST(EpcProfileList, ContentSplitsIntoExistingProfileAndIgnoresAbsentArguments) {
    auto profile = std::make_shared<EpcProfile>();
    EXPECT_FALSE(profile->profileName().has_value());
    EpcProfileList::parsePolicysWithProfileContent("a;b\\;c", profile);
    EpcProfileList::parsePolicysWithProfileContent("d", profile);
    EpcProfileList::parsePolicysWithProfileContent(nullopt, profile);
    EpcProfileList::parsePolicysWithProfileContent("e", nullptr);
    EXPECT_EQ(profile->orgProfilePolicys(), (vector<string>{"a", "b\\;c", "d"}));
    EXPECT_EQ(profile->profilePolicys(), (vector<string>{"a", "b;c", "d"}));
}

TEST(EpcProfileList, DecodesPolicies) {
    const std::pair<optional<string>, string> cases[] = {
        {nullopt, ""},      {"", ""},
        {"plain", "plain"}, {"a\\\\b\\;c", "a\\b;c"},
        {"\\", ""},         {"ab\\", "ab"},
        {"\\\\", "\\"},     {"\\\\\\", "\\"},
        {"\\a\\b", "ab"},   {"\\\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"},
    };
    for (const auto& [policy, decoded] : cases)
        EXPECT_EQ(EpcProfileList::decodePolicy(policy), decoded) << policy.value_or("<absent>");
}

// Byte values pass through the char cast, NUL and bytes above 127 included; escapeSet holds no
// NUL, so byte 0 must not need encoding.
TEST(EpcProfileList, EscapeSetIsExactlyEightBytes) {
    const string escapeSet = "{[:;|]}\\";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        EXPECT_EQ(EpcProfileList::isCharNeedEncode(c), escapeSet.find(c) != string::npos) << byte;
    }
}

// Lists written with every special character escaped come back as written: names and
// received policies rebuild the very text, and decoding gives the original policies.
TEST(EpcProfileList, EscapedListsRoundTrip) {
    std::mt19937 random(20261214);
    const string alphabet = "{[:;|]}\\,a ";
    const auto rawText = [&](size_t minLength, size_t maxLength) {
        string text;
        const size_t length = std::uniform_int_distribution<size_t>(minLength, maxLength)(random);
        for (size_t i = 0; i < length; ++i) {
            // Keep multi-byte characters whole.
            const size_t pick = random() % 12;
            // Picks 0 to 10 index the eleven-byte alphabet; pick 11 appends one of two multi-byte
            // characters.
            if (pick < 11)
                text += alphabet[pick];
            else
                text += (random() % 2) ? "\xC3\xA9" : "\xE6\x97\xA5";
        }
        return text;
    };
    for (int round = 0; round < 500; ++round) {
        vector<Profile> expected;
        string text = "{";
        const size_t profiles = 1 + random() % 4;
        for (size_t p = 0; p < profiles; ++p) {
            // Names may be empty and are kept escaped, because the parser does not decode names.
            Profile profile{escaped(rawText(0, 6)), {}, {}};
            text += (p ? "|" : "") + profile.name + ":[";
            // Each raw policy has at least one byte, so its escaped form is never an empty piece
            // that the parser would drop.
            const size_t policies = random() % 4;
            for (size_t i = 0; i < policies; ++i) {
                const string raw = rawText(1, 12);
                profile.received.push_back(escaped(raw));
                profile.decoded.push_back(raw);
                // The escaped text goes into received and the raw one into decoded, so decoding
                // must undo escaped exactly.
                text += (i ? ";" : "") + escaped(raw);
            }
            text += "]";
            expected.push_back(profile);
        }
        text += "}";

        EpcProfileList list;
        list.parseProfileString(text);
        ASSERT_EQ(profilesOf(list), expected) << text;
        // Rejoining names and received policies with the same separators must give the input back
        // byte for byte, which shows that no escaped separator moved a boundary.
        string rebuilt = "{";
        for (size_t p = 0; p < list.profileList().size(); ++p) {
            const auto& profile = *list.profileList()[p];
            rebuilt += (p ? "|" : "") + *profile.profileName() + ":[";
            for (size_t i = 0; i < profile.orgProfilePolicys().size(); ++i)
                rebuilt += (i ? ";" : "") + profile.orgProfilePolicys()[i];
            rebuilt += "]";
        }
        EXPECT_EQ(rebuilt + "}", text);
    }
}

TEST(EpcProfileList, LongPoliciesEnterWhole) {
    // "FILE," is five bytes, so each policy is exactly length bytes long (just under, at, and far
    // over 1024) and must come back whole beside b.
    for (const size_t length : {size_t{1023}, size_t{1024}, size_t{1} << 20}) {
        const string policy = "FILE," + string(length - 5, 'x');
        const auto profiles = parse("{p:[" + policy + ";b]}");
        ASSERT_EQ(profiles.size(), 1u);
        EXPECT_EQ(profiles[0].received, (vector<string>{policy, "b"})) << length;
        EXPECT_EQ(profiles[0].decoded, (vector<string>{policy, "b"})) << length;
    }
    // A policy of escapes only: 2000 received bytes, 1000 decoded.
    string escapes;
    for (int i = 0; i < 1000; ++i) escapes += "\\;";
    const auto profiles = parse("{p:[" + escapes + "]}");
    ASSERT_EQ(profiles.size(), 1u);
    EXPECT_EQ(profiles[0].received, vector<string>{escapes});
    EXPECT_EQ(profiles[0].decoded, vector<string>{string(1000, ';')});
}

// Cut, garbled and oversized texts never crash, never hang and never break the pairing of
// the two arrays.
TEST(EpcProfileList, MalformedTextsKeepProfilesConsistent) {
    const string wellFormed =
        "{p1:[OPSWATAV,x,y,V\\,P;PROCESS,x,a\\;b]|p\\:2:[]|p3:[FILE,x,\xC3\xA9\\\\;c\\]]}";
    // Both halves of every cut are parsed, the second into the list that the first may have
    // filled.
    for (size_t length = 0; length <= wellFormed.size(); ++length) {
        EpcProfileList list;
        list.parseProfileString(wellFormed.substr(0, length));
        expectConsistent(list, wellFormed.substr(0, length));
        list.parseProfileString(wellFormed.substr(length));
        expectConsistent(list, wellFormed.substr(length));
    }

    std::mt19937 random(14122026);
    // The s suffix keeps the embedded NUL, where a plain literal would end the string; a lone 0xFF
    // or half of a multi-byte character makes invalid UTF-8.
    const string alphabet = "{[:;|]}\\ax\0\xC3\xA9\xFF"s;
    for (int round = 0; round < 5000; ++round) {
        string text = wellFormed;
        const int edits = 1 + static_cast<int>(random() % 6);
        for (int e = 0; e < edits; ++e) {
            // Positions reach size inclusive, so inserts can append; a delete or overwrite at that
            // position is skipped.
            const size_t at = random() % (text.size() + 1);
            const char c = alphabet[random() % alphabet.size()];
            switch (random() % 3) {
                case 0:
                    text.insert(at, 1, c);
                    break;
                case 1:
                    if (at < text.size()) text.erase(at, 1);
                    break;
                default:
                    if (at < text.size()) text[at] = c;
            }
        }
        EpcProfileList list;
        list.parseProfileString(text);
        expectConsistent(list, text);
    }

    // Oversized texts of nothing but structure or escapes.
    const size_t big = size_t{1} << 20;
    // Each text repeats one structural byte 2^20 times, or twice that for the braces; failure
    // messages show only the first 16 bytes.
    const string oversized[] = {
        string(big, '{') + string(big, '}'), "{" + string(big, '\\') + "}",
        "{" + string(big, ':') + "}",        "{p:[" + string(big, ';') + "]}",
        "{" + string(big, '|') + "}",
    };
    for (const auto& text : oversized) {
        EpcProfileList list;
        list.parseProfileString(text);
        expectConsistent(list, text.substr(0, 16));
    }
    string manyProfiles = "{";
    // All 100000 same-named profiles are kept, not merged.
    for (int i = 0; i < 100000; ++i) manyProfiles += (i ? "|p:[a;b]" : "p:[a;b]");
    EpcProfileList list;
    list.parseProfileString(manyProfiles + "}");
    EXPECT_EQ(list.profileList().size(), 100000u);
}
