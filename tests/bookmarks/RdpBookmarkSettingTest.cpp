/*
 * Tests how RdpBookmarkSetting fills itself from a JSON reply passed by pointer to
 * rdpBookmarkSettingWithDictionary. Number and flag keys are read by one shared number rule, text
 * keys are kept as sent or Base64-decoded, and a missing name defaults to the current time. An
 * error reply or a value that is not an object stops all reading. Each test builds a reply, hands
 * its address over through settingFrom and checks the accessors.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <functional>
#include <limits>

#include "bookmarks/RdpBookmarkSetting.h"

namespace gantrel {
namespace {

// The factory takes a pointer, so the reply is passed by address; the null-pointer case is called
// directly in NoObjectGivesTheStartValues.
std::shared_ptr<RdpBookmarkSetting> settingFrom(const Json& reply) {
    return RdpBookmarkSetting::rdpBookmarkSettingWithDictionary(&reply);
}

// One reply value with the integer and the truth value it must yield. Both a missing key and a key
// holding JSON null use nullptr as the value, so missing is what tells them apart.
struct NumberCase {
    Json value;  // null here stands for a missing key
    bool missing;
    int32_t integer;
    bool truth;
};

// One reply value read both as a number and as a truth value, through keys of each kind.
TEST(RdpBookmarkSettingTest, NumbersAndTruthValuesFollowTheNumberRule) {
    // Traced expectations: numbers drop their fraction toward zero (3.9 gives 3, -2.7 gives -2).
    // Text skips leading spaces, takes a sign and digits, and ignores the rest ("  +42px" gives
    // 42). Out-of-range values clamp to the int32 limits (5e10 and "99999999999" give the
    // maximum). Text without digits gives 0 while still being true for "yes", "True" and "  t",
    // but false for "no", "false" and "".
    const NumberCase cases[] = {
        {nullptr, true, 0, false},
        {3.9, false, 3, true},
        {-2.7, false, -2, true},
        // A fraction counts by its integer part, yet any number but 0 is true.
        {0.5, false, 0, true},
        {-0.25, false, 0, true},
        {0.0, false, 0, false},
        {true, false, 1, true},
        {false, false, 0, false},
        {"  +42px", false, 42, true},
        {" -7", false, -7, true},
        {"-007", false, -7, true},
        {"000", false, 0, false},
        {"yes", false, 0, true},
        {"True", false, 0, true},
        {"  t", false, 0, true},
        {"no", false, 0, false},
        {"false", false, 0, false},
        {"", false, 0, false},
        {nullptr, false, 0, false},
        {Json::array({1}), false, 0, false},
        {Json::object({{"a", 1}}), false, 0, false},
        {5e10, false, std::numeric_limits<int32_t>::max(), true},
        {-5e10, false, std::numeric_limits<int32_t>::min(), true},
        {"99999999999", false, std::numeric_limits<int32_t>::max(), true},
    };
    const char* integerKeys[] = {"width",
                                 "height",
                                 "colorDepth",
                                 "audioMode",
                                 "audioCaptureMode",
                                 "isRedirectCamera",
                                 "isDisplayConnectionBar",
                                 "isConnectToServerConsole",
                                 "isRedirectClipboard",
                                 "isRedirectPrinters",
                                 "isRedirectPorts",
                                 "isRedirectSmartCards",
                                 "isRedirectPlug",
                                 "isRedirectDrives",
                                 "isRemoteApplicaton",
                                 "isWallpaper",
                                 "isShowConnentDragging",
                                 "isMenuAnimation",
                                 "isThemes",
                                 "isFontSmoothing",
                                 "isDesktopComposition",
                                 "isBitmapCaching",
                                 "isAutoReconnection",
                                 "isDualMonitors",
                                 "isSpanMonitors"};
    for (const auto& c : cases) {
        // The trace names the failing case, either "missing" or the value's JSON text.
        SCOPED_TRACE(c.missing ? std::string("missing") : c.value.dump());
        Json reply = Json::object();
        // In the missing case the reply stays an empty object, so every accessor must show its
        // default: 0, false, and screen mode 1.
        if (!c.missing) {
            for (const char* key : integerKeys) reply[key] = c.value;
            // These three keys are read as truth values rather than integers, so they are checked
            // against c.truth instead of c.integer.
            reply["isTsFarm"] = c.value;
            reply["acceptOnce"] = c.value;
            reply["isFullScreen"] = c.value;
        }
        const auto s = settingFrom(reply);
        const int32_t integers[] = {s->width(),
                                    s->height(),
                                    s->colorDepth(),
                                    s->audioMode(),
                                    s->audioCaptureMode(),
                                    s->isRedirectCamera(),
                                    s->isDisplayConnectionBar(),
                                    s->isConnectToServerConsole(),
                                    s->isRedirectClipBoard(),
                                    s->isRedirectPrinters(),
                                    s->isRedirectPorts(),
                                    s->isRedirectSmartCards(),
                                    s->isRedirectPlug(),
                                    s->isRedirectDrives(),
                                    s->isRemoteApplicaton(),
                                    s->disableWallpaper(),
                                    s->disableFullWindowDrag(),
                                    s->disableMenuAnimations(),
                                    s->disableThemes(),
                                    s->allowFontSmoothing(),
                                    s->allowDesktopComposition(),
                                    s->enableBitmapCache(),
                                    s->enableAutoReconnection(),
                                    s->useMultimon(),
                                    s->spanMultimon()};
        // std::size gives 25 here, the length of integerKeys, so integerKeys[i] names the key
        // whose reading failed.
        for (size_t i = 0; i < std::size(integers); ++i)
            EXPECT_EQ(integers[i], c.integer) << integerKeys[i];
        EXPECT_EQ(s->isTsFarm(), c.truth);
        EXPECT_EQ(s->isAcceptOnce(), c.truth);
        // Screen mode is derived from isFullScreen: true gives 2 and false gives 1. A missing key
        // also gives 1, unlike the 0 left by an error reply or a non-object.
        EXPECT_EQ(s->screenMode(), c.truth ? 2 : 1);
    }
}

TEST(RdpBookmarkSettingTest, TextsStayAsSentAndBase64TextsAreDecoded) {
    // appCmdline, startProgram and cwd are Base64-decoded on reading, while the sso credentials
    // stay encoded and are decoded later by the discovery task.
    const auto s = settingFrom({{"bookmarkname", "My PC"},
                                {"termServer", "rdp.example.test"},
                                {"termServerPort", 3389},
                                {"ssoUserName", "dXNlcg=="},
                                {"ssoPassword", "cGFzcw=="},
                                {"loadBalanceInfo", "tsv://MS Terminal Services Plugin.1.Farm"},
                                {"appCmdline", "L2FyZyAx"},
                                {"startProgram", "Y2FsYw=="},
                                {"cwd", "not base64!"}});
    // With no errormsg key the error stays absent, which is what lets the other keys be read.
    EXPECT_FALSE(s->errorMessage());
    EXPECT_EQ(s->bookmarkName(), "My PC");
    EXPECT_EQ(s->termServer(), "rdp.example.test");
    EXPECT_EQ(s->termServerPort(), "3389");  // a number arrives as its decimal text
    EXPECT_EQ(s->ssoUsername(), "dXNlcg==");
    EXPECT_EQ(s->ssoPassword(), "cGFzcw==");
    EXPECT_EQ(s->loadBalanceInfo(), "tsv://MS Terminal Services Plugin.1.Farm");
    EXPECT_EQ(s->commandLine(), "/arg 1");
    EXPECT_EQ(s->program(), "calc");
    EXPECT_FALSE(s->workDirectory());  // not Base64: nothing to write
}

TEST(RdpBookmarkSettingTest, MissingOrUnusableTextsStayAbsent) {
    // Text keys holding null, an array, a boolean or a number stay absent. A number is turned into
    // text only for the port, as shown in the test above, and an array is not.
    const auto s = settingFrom({{"termServer", nullptr},
                                {"termServerPort", Json::array()},
                                {"loadBalanceInfo", true},
                                {"startProgram", 5},
                                {"cwd", ""}});
    EXPECT_FALSE(s->termServer());
    EXPECT_FALSE(s->termServerPort());
    EXPECT_FALSE(s->loadBalanceInfo());
    // Keys that were never sent are absent too.
    EXPECT_FALSE(s->ssoUsername());
    EXPECT_FALSE(s->ssoPassword());
    EXPECT_FALSE(s->program());
    EXPECT_FALSE(s->commandLine());
    EXPECT_EQ(s->workDirectory(), "");  // present and empty: the key was there
}

TEST(RdpBookmarkSettingTest, WithoutANameTheBookmarkIsNamedByTheTime) {
    // The name is read as seconds since the epoch, and before and after bracket the call so the
    // test passes even if a second ticks over during it.
    const long before = static_cast<long>(std::time(nullptr));
    const auto s = settingFrom(Json::object());
    const long after = static_cast<long>(std::time(nullptr));
    ASSERT_TRUE(s->bookmarkName());
    const std::string& name = *s->bookmarkName();
    ASSERT_FALSE(name.empty());
    // The default name must be all digits, with no sign or separator, before std::stol parses it.
    EXPECT_EQ(name.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_GE(std::stol(name), before);
    EXPECT_LE(std::stol(name), after);
    // An empty name still counts as present, so no time default replaces it.
    EXPECT_EQ(settingFrom({{"bookmarkname", ""}})->bookmarkName(), "");
}

// An error reply describes no bookmark: nothing else is read, not even the defaults.
TEST(RdpBookmarkSettingTest, AnErrorReplyFillsOnlyTheError) {
    // Any errormsg value marks an error, even an empty string or null. Strings are kept as they
    // are and other values become their JSON text: 7 gives "7" and an object gives "{}".
    const Json errors[] = {"", "needcredential", 7, nullptr, Json::object()};
    const std::string expected[] = {"", "needcredential", "7", "null", "{}"};
    for (size_t i = 0; i < std::size(errors); ++i) {
        const auto s = settingFrom({{"errormsg", errors[i]},
                                    {"bookmarkname", "pc"},
                                    {"isFullScreen", 1},
                                    {"width", 800},
                                    {"isTsFarm", true}});
        EXPECT_EQ(s->errorMessage(), expected[i]);
        EXPECT_FALSE(s->bookmarkName());
        // 0 rather than 1 shows that even the default derived from a missing isFullScreen was not
        // applied.
        EXPECT_EQ(s->screenMode(), 0);
        EXPECT_EQ(s->width(), 0);
        EXPECT_FALSE(s->isTsFarm());
    }
}

TEST(RdpBookmarkSettingTest, NoObjectGivesTheStartValues) {
    // An array, a string and a number are not objects; the object inside the array is not looked
    // into, so its width of 5 is never read.
    const Json notObjects[] = {Json::array({Json::object({{"width", 5}})}), "text", 3};
    for (const auto& reply : notObjects) {
        const auto s = settingFrom(reply);
        EXPECT_FALSE(s->errorMessage());
        EXPECT_FALSE(s->bookmarkName());
        EXPECT_EQ(s->screenMode(), 0);
        EXPECT_EQ(s->width(), 0);
    }
    // A null pointer still yields a setting object, holding the start values.
    const auto none = RdpBookmarkSetting::rdpBookmarkSettingWithDictionary(nullptr);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->bookmarkName());
    EXPECT_EQ(none->screenMode(), 0);
}

}  // namespace
}  // namespace gantrel
