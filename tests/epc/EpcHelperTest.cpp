/*
 * Tests EpcHelper, which turns comma-separated policy strings into readable failure sentences, and
 * generateEpcFailedDetailMessage, which joins those sentences. getReadableStringWithPolicy picks a
 * describer by the first table keyword found in the policy, in any case. It chooses the allow
 * wording for type 0 and the deny wording for any other type, and logDetail adds a braced list
 * built from the policy's later fields. Most expectations sit in tables of cases. The last test
 * feeds random policies and checks that the output keeps its shape.
 */
#include <gtest/gtest.h>

#include <random>

#include "epc/EpcHelper.h"
#include "epc/EpcProfileList.h"

using namespace gantrel;
using std::string;
using std::vector;

// Only these five operators have words. Padding, doubling or reversing an operator gives an empty
// string, and in a detailed sentence that empty string leaves the double space seen in "File
// system scaned  2 days".
TEST(EpcHelper, ComparisonWords) {
    const std::pair<string, string> cases[] = {
        {">", "greater than"},
        {">=", "equal or greater than"},
        {"=", "equal"},
        {"<", "less than"},
        {"<=", "equal or less than"},
        {"", ""},
        {"==", ""},
        {" >", ""},
        {"=>", ""},
        {"GT", ""},
    };
    // The operator is streamed after a failed check so the failing case can be told apart from the
    // others.
    for (const auto& [op, words] : cases) EXPECT_EQ(EpcHelper().getCompareString(op), words) << op;
}

TEST(EpcHelper, DescribesPoliciesByTable) {
    struct Case {
        string policy;
        int32_t type;
        bool logDetail;
        string expected;
    };
    // Fields count from 0 after splitting on commas, and the policy's first two fields are never
    // shown. For antivirus, the vendor and product come first, then operator and value pairs for
    // version, signature age and scan age, then a realtime flag. In the "V,,>,,,5,~,2,true" case,
    // ">" with no value and 5 with no operator are both dropped. The unknown "~" keeps its number
    // with blank words, and a lowercase "true" adds nothing. In "FileGuard", "FILE" is found in
    // any case, so that policy reads as a file policy.
    const Case cases[] = {
        // Short sentences, both lists, every kind.
        {"OPSWATAV,x,y,V", 0, false, "-Antivirus required."},
        {"OPSWATAV,x,y,V", 1, false, "-Antivirus found not allowed."},
        {"OPSWATPFW,x", 0, false, "-Firewall required."},
        {"OPSWATPFW,x", 1, false, "-Firewall cannot match."},
        {"PROCESS,x,Finder", 0, false, "-Application missing."},
        {"PROCESS,x,Finder", 1, false, "-Application not allowed."},
        {"CERTIFICATE,x", 0, false, "-Certificate not found."},
        {"CERTIFICATE,x", 1, false, "-Certificate not allowed."},
        {"DIRECTORY,x", 0, false, "-Directory missing."},
        {"DIRECTORY,x", 1, false, "-Directory not allowed."},
        {"EQUIPMENTID,x", 0, false, "-Equipment ID does not match."},
        {"EQUIPMENTID,x", 1, false, "-Equipment ID does not match."},
        {"FILE,x", 0, false, "-File not found."},
        {"FILE,x", 1, false, "-File cannot matched."},
        {"USERDOMAIN,x", 0, false, "-System must be part of domain."},
        {"USERDOMAIN,x", 1, false, "-System cannot join specified domain."},
        {"OSVERSION,x", 0, false, "-Mac OSX version not match."},
        {"OSVERSION,x", 1, false, "-Mac OSX version not match."},
        // Any type but 0 is the deny list.
        {"PROCESS,x,a", -1, false, "-Application not allowed."},
        {"PROCESS,x,a", 7, true, "-Application not allowed: {a}"},
        // Keywords anywhere, in any case; the first in the table's order decides.
        {"process,x,Finder", 0, true, "-Application missing: {Finder}"},
        {"FILE,x,PROCESS", 0, false, "-Application missing."},
        {"OPSWATAS,x,y,FileGuard", 0, false, "-File not found."},
        {"x,y,OPSWATPFW-OPSWATAV", 1, false, "-Antivirus found not allowed."},
        // No keyword: no description, detailed or not.
        {"OPSWATAS,x,y,Spy", 0, false, ""},
        {"REGISTRY,x,HKLM", 1, true, ""},
        {"", 0, true, ""},
        // Detailed sentences.
        {"OPSWATAV,x,y,Vendor,Product,>=,10", 1, true,
         "-Antivirus found not allowed: {Vendor, Product, Version equal or greater than 10}"},
        {"OPSWATAV,x,y,Vendor,Product,>=,10,<,3,<=,7,TRUE", 0, true,
         "-Antivirus required: {Vendor, Product, Version equal or greater than 10, Signatures "
         "updated less than 3 days, File system scaned equal or less than 7 days, Realtime "
         "protection required}"},
        {"OPSWATAV,x,y,,,,,,,,,TRUE", 0, true,
         "-Antivirus required: {, Realtime protection required}"},
        {"OPSWATAV,x,y,V,,>,,,5,~,2,true", 0, true,
         "-Antivirus required: {V, File system scaned  2 days}"},
        {"OPSWATAV", 0, true, "-Antivirus required: {}"},
        {"OPSWATPFW,x,y,Vendor,FW,=,2", 1, true,
         "-Firewall cannot match: {Vendor, FW, Version equal 2}"},
        {"OPSWATPFW,x,y,V,,,2", 0, true, "-Firewall required: {V}"},
        {"PROCESS,x,Finder", 0, true, "-Application missing: {Finder}"},
        {"PROCESS,x,Finder", 1, true, "-Application not allowed: {Finder}"},
        {"PROCESS", 1, true, "-Application not allowed: {}"},
        {"CERTIFICATE,x,y,FALSE,z,Root CA", 0, true,
         "-Certificate not found: {Search system or user store, Issuer: Root CA}"},
        {"CERTIFICATE,x,y,FALSE,z,Root CA", 1, true,
         "-Certificate not allowed: {, Issuer: Root CA}"},
        {"CERTIFICATE,x,y,TRUE", 0, true, "-Certificate not found: {Search system store}"},
        {"CERTIFICATE,x,y,false", 0, true, "-Certificate not found: {Search system store}"},
        {"CERTIFICATE,x,y,,z,CA", 0, true, "-Certificate not found: {, Issuer: CA}"},
        {"DIRECTORY,x,/opt/x", 0, true, "-Directory missing: {/opt/x}"},
        {"DIRECTORY,x,/opt/x", 1, true, "-Directory not allowed: {/opt/x}"},
        {"EQUIPMENTID,x,ABC", 0, true, "-Equipment ID does not match: {ABC}"},
        {"EQUIPMENTID,x,ABC", 1, true, "-Equipment ID cannot have the following value(s): {ABC}"},
        {"FILE,x,/etc/hosts,>,100,<,30,d,WINDOWS_CATALOG", 0, true,
         "-File not found: {/etc/hosts, Size greater than 100 bytes, Last modified less than days "
         "30, Need to be system files}"},
        {"FILE,x,/a,,,>=,2,D,abc123", 1, true,
         "-File cannot have the following value(s): {/a, Last modified equal or greater than Days "
         "2, Hash value is abc123}"},
        {"FILE,x,/a,,,=,5,h", 0, true, "-File not found: {/a, Last modified equal h 5}"},
        {"FILE,x,,=,9,<,5", 0, true, "-File not found: {, Size equal 9 bytes}"},
        {"FILE,x,,,,,,,windows_catalog", 0, true,
         "-File not found: {, Hash value is windows_catalog}"},
        {"USERDOMAIN,x,corp.example", 0, true, "-System must be part of domain: {corp.example}"},
        {"USERDOMAIN,x,corp.example", 1, true, "-System cannot be in domain: {corp.example}"},
        {"OSVERSION,x,~,10.15", 0, true, "-Mac OS X version required: {Version  10.15}"},
        {"OSVERSION,x,>=,10.15,2", 1, true,
         "-Mac OS X version cannot be: {Version equal or greater than 10.15, SP2}"},
        {"OSVERSION,x,,,2", 0, true, "-Mac OS X version required: {, SP2}"},
        // Characters outside ASCII pass unchanged.
        {"PROCESS,x,Caf\xC3\xA9", 0, true, "-Application missing: {Caf\xC3\xA9}"},
    };
    // A const helper shows that every describer called here works on a const object.
    const EpcHelper helper;
    for (const auto& c : cases)
        EXPECT_EQ(helper.getReadableStringWithPolicy(c.policy, c.type, c.logDetail), c.expected)
            << c.policy << " type " << c.type << " detail " << c.logDetail;
}

// Antispyware and registry policies have describers that the keyword table never picks.
TEST(EpcHelper, AntispywareAndRegistryDescribersCalledDirectly) {
    // These calls pass a policy straight to a describer, bypassing keyword lookup. That is how an
    // OPSWATAS policy gets the Antispyware wording, while through the table it matches nothing or
    // FILE.
    const EpcHelper helper;
    EXPECT_EQ(helper.getReadableAv("OPSWATAS,x,y,Spy,Tool,<,3", 0, true),
              "-Antispyware required: {Spy, Tool, Version less than 3}");
    EXPECT_EQ(helper.getReadableAv("OPSWATAS,x,y,Spy", 1, true),
              "-Antispyware found not allowed: {Spy}");
    // For a registry policy, the fields after the two leading ones are key, value name, data and
    // operator. The operator follows the data yet is printed before it, so "42,=" reads as "Data
    // equal 42".
    EXPECT_EQ(helper.getReadableRegistry("REG,x,HKLM\\Soft,Val,42,=", 0),
              "-Registry entry not found: {Key name: HKLM\\Soft, Value name: Val, Data equal 42}");
    EXPECT_EQ(helper.getReadableRegistry("REG,x,,Val", 1),
              "-Registry entry not allowed: {, Value name: Val}");
    // An operator with no data and three empty names gives empty braces, unlike "REG,x,,Val",
    // which keeps a leading comma for the empty key.
    EXPECT_EQ(helper.getReadableRegistry("REG,x,,,,<", 1), "-Registry entry not allowed: {}");
}

// Allow sentences come before deny sentences, and each one ends with ';'. A policy without a
// description adds nothing, so lists that hold only unknown policies give an empty string.
TEST(EpcHelper, FailedPoliciesJoinAllowThenDeny) {
    struct Case {
        vector<string> allow;
        vector<string> deny;
        bool logDetail;
        string expected;
    };
    // In the third case, "OPSWATAS,x,y,Spy" sits in the allow list but adds no sentence, because
    // no table keyword matches it.
    const Case cases[] = {
        {{}, {}, true, ""},
        {{"OPSWATAV,x"}, {"FILE,x"}, false, "-Antivirus required.;-File cannot matched.;"},
        {{"PROCESS,x,Finder", "OPSWATAS,x,y,Spy"},
         {"PROCESS,x,Evil"},
         true,
         "-Application missing: {Finder};-Application not allowed: {Evil};"},
        {{"nothing known"}, {"REGISTRY,x"}, false, ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(generateEpcFailedDetailMessage(c.allow, c.deny, c.logDetail), c.expected);

    // The failed lists hold decoded policies, as a parsed list gives them.
    EpcProfileList list;
    // "\\;" is a semicolon escaped inside the profile string. The parsed policy holds a plain ';',
    // which passes into the sentence and is not mistaken for the separator that follows it.
    list.parseProfileString("{p:[PROCESS,x,Caf\xC3\xA9\\;Bar]}");
    EXPECT_EQ(generateEpcFailedDetailMessage(list.profileList()[0]->profilePolicys(), {}, true),
              "-Application missing: {Caf\xC3\xA9;Bar};");
}

// The seed of 1214 makes all 3000 rounds repeatable. Each policy starts with a table keyword, so
// the text must never be empty, and a detailed text must end with '}'. The pieces shift fields
// with commas and add NUL, a lone 0xFF byte and multibyte text.
TEST(EpcHelper, ArbitraryPoliciesNeverFail) {
    std::mt19937 random(1214);
    const string keywords[] = {"OPSWATAV",    "OPSWATPFW", "PROCESS",    "CERTIFICATE", "DIRECTORY",
                               "EQUIPMENTID", "FILE",      "USERDOMAIN", "OSVERSION"};
    const string pieces[] = {",",
                             ",,",
                             ">=",
                             "<",
                             "TRUE",
                             "FALSE",
                             "d",
                             "WINDOWS_CATALOG",
                             "x",
                             "\xC3\xA9",
                             string(1, '\0'),
                             "\xFF"};
    const EpcHelper helper;
    for (int round = 0; round < 3000; ++round) {
        // The moduli 9 and 12 equal the sizes of the two arrays, so every index stays in range.
        string policy = keywords[random() % 9];
        const size_t count = random() % 30;
        for (size_t i = 0; i < count; ++i) policy += pieces[random() % 12];
        for (const bool detail : {false, true}) {
            // The type comes from random() % 2, so the allow and deny wordings are both reached.
            const string text = helper.getReadableStringWithPolicy(policy, random() % 2, detail);
            EXPECT_FALSE(text.empty()) << policy;
            if (detail) {
                EXPECT_EQ(text.back(), '}') << policy;
            }
        }
        // These results are ignored; the calls only have to return for arbitrary input.
        helper.getReadableAv(policy, 0, true);
        helper.getReadableRegistry(policy, 1);
    }
}
