#include "bookmarks/RdpBookmarkSetting.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <limits>

namespace gantrel {

namespace {

// A text value as it stands; a number as its JSON text (a port may well arrive as 3389).
// Anything else (null, arrays, objects, truth values) carries no text.
std::optional<std::string> textOf(const Json* value) {
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    if (value->is_number()) return value->dump();
    return std::nullopt;
}

std::optional<std::string> textValue(const Json* dictionary, std::string_view key) {
    return textOf(member(dictionary, key));
}

// The number rule, held to 32 bits: a value beyond them stands at the nearest limit.
int32_t intValue(const Json* dictionary, std::string_view key) {
    const int64_t value = integerValue(member(dictionary, key));
    return static_cast<int32_t>(std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

bool truthValue(const Json* dictionary, std::string_view key) {
    return boolValue(member(dictionary, key));
}

// Present only when the key holds a Base64 text that decodes to UTF-8.
std::optional<std::string> decodedValue(const Json* dictionary, std::string_view key) {
    const Json* value = member(dictionary, key);
    if (!value || !value->is_string()) return std::nullopt;
    return base64Decode(value->get_ref<const std::string&>());
}

}  // namespace

std::shared_ptr<RdpBookmarkSetting> RdpBookmarkSetting::rdpBookmarkSettingWithDictionary(
    const Json* dictionary) {
    auto setting = std::make_shared<RdpBookmarkSetting>();
    setting->initWithDictionary(dictionary);
    return setting;
}

void RdpBookmarkSetting::initWithDictionary(const Json* dictionary) {
    if (!dictionary || !dictionary->is_object()) return;

    // Any "errormsg" marks a failed query, whatever its value: a value without text of its
    // own is kept as its JSON text so that the error stays present.
    if (const Json* error = member(dictionary, "errormsg")) {
        errorMessage_ = textOf(error);
        if (!errorMessage_) errorMessage_ = error->dump();
        return;
    }

    bookmarkName_ = textValue(dictionary, "bookmarkname");
    if (!bookmarkName_) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%ld", static_cast<long>(std::time(nullptr)));
        bookmarkName_ = seconds;
    }
    termServer_ = textValue(dictionary, "termServer");
    termServerPort_ = textValue(dictionary, "termServerPort");
    ssoUsername_ = textValue(dictionary, "ssoUserName");
    ssoPassword_ = textValue(dictionary, "ssoPassword");
    screenMode_ = truthValue(dictionary, "isFullScreen") ? 2 : 1;
    width_ = intValue(dictionary, "width");
    height_ = intValue(dictionary, "height");
    colorDepth_ = intValue(dictionary, "colorDepth");
    audioMode_ = intValue(dictionary, "audioMode");
    audioCaptureMode_ = intValue(dictionary, "audioCaptureMode");
    isRedirectCamera_ = intValue(dictionary, "isRedirectCamera");
    isDisplayConnectionBar_ = intValue(dictionary, "isDisplayConnectionBar");
    isConnectToServerConsole_ = intValue(dictionary, "isConnectToServerConsole");
    isRedirectClipBoard_ = intValue(dictionary, "isRedirectClipboard");
    isRedirectPrinters_ = intValue(dictionary, "isRedirectPrinters");
    isRedirectPorts_ = intValue(dictionary, "isRedirectPorts");
    isRedirectSmartCards_ = intValue(dictionary, "isRedirectSmartCards");
    isRedirectPlug_ = intValue(dictionary, "isRedirectPlug");
    isRedirectDrives_ = intValue(dictionary, "isRedirectDrives");
    isTsFarm_ = truthValue(dictionary, "isTsFarm");
    loadBalanceInfo_ = textValue(dictionary, "loadBalanceInfo");
    isRemoteApplicaton_ = intValue(dictionary, "isRemoteApplicaton");
    commandLine_ = decodedValue(dictionary, "appCmdline");
    program_ = decodedValue(dictionary, "startProgram");
    workDirectory_ = decodedValue(dictionary, "cwd");
    // The appliance's "is..." switches already say "disable": copied, never inverted.
    disableWallpaper_ = intValue(dictionary, "isWallpaper");
    disableFullWindowDrag_ = intValue(dictionary, "isShowConnentDragging");
    disableMenuAnimations_ = intValue(dictionary, "isMenuAnimation");
    disableThemes_ = intValue(dictionary, "isThemes");
    allowFontSmoothing_ = intValue(dictionary, "isFontSmoothing");
    allowDesktopComposition_ = intValue(dictionary, "isDesktopComposition");
    enableBitmapCache_ = intValue(dictionary, "isBitmapCaching");
    enableAutoReconnection_ = intValue(dictionary, "isAutoReconnection");
    useMultimon_ = intValue(dictionary, "isDualMonitors");
    spanMultimon_ = intValue(dictionary, "isSpanMonitors");
    isAcceptOnce_ = truthValue(dictionary, "acceptOnce");
}

}  // namespace gantrel
