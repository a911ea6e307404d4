/*
 * Holds one RDP bookmark's settings as plain getter and setter pairs, filled once by
 * initWithDictionary from the appliance's reply object and then read by the bookmark task. The
 * static factory creates a shared record and fills it, so callers keep a shared pointer that the
 * task and its tunnel worker can both hold. In a reply carrying "errormsg" only errorMessage is
 * set and every other field keeps its start value. Otherwise texts stay absent when the key is
 * missing or holds no string or number, and numbers are clamped to 32 bits. After a farm discovery
 * the task may replace termServer with the address it found.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "transport/Helper.h"

namespace gantrel {

// One RDP bookmark as the appliance describes it in its bookmark reply: what the .rdp file
// says, and what the tunnel and the farm discovery need (real server, single-sign-on
// credentials, load-balance information). Texts start absent, numbers 0, flags false.
class RdpBookmarkSetting {
  public:
    // Every field keeps its in-class start value, so a record built this way and never filled
    // reads as empty rather than as a bookmark.
    RdpBookmarkSetting() = default;

    // A new record filled from the reply object; no object (or a value that is not an object)
    // leaves every field at its start value.
    static std::shared_ptr<RdpBookmarkSetting> rdpBookmarkSettingWithDictionary(
        const Json* dictionary);

    // Fills the record from the reply object. When the reply holds "errormsg" only the error
    // is taken: the rest of the reply describes no bookmark.
    void initWithDictionary(const Json* dictionary);

    // Present only when the reply held "errormsg"; the task compares it, ignoring case, with
    // "needcredential" to decide between asking the user for credentials and showing the
    // appliance's error.
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    void setErrorMessage(std::optional<std::string> value) { errorMessage_ = std::move(value); }
    // After a fill without an error this is never absent: a missing "bookmarkname" becomes the
    // current time in seconds as decimal text.
    const std::optional<std::string>& bookmarkName() const { return bookmarkName_; }
    void setBookmarkName(std::optional<std::string> value) { bookmarkName_ = std::move(value); }
    // Checked together with the port against the tunnel target rule before anything opens and
    // again for each tunnel request; a farm discovery may overwrite it with the address the farm
    // named.
    const std::optional<std::string>& termServer() const { return termServer_; }
    void setTermServer(std::optional<std::string> value) { termServer_ = std::move(value); }
    // Kept as text: a number in the reply arrives as its JSON text, so 3389 becomes "3389", while
    // a truth value or null leaves it absent.
    const std::optional<std::string>& termServerPort() const { return termServerPort_; }
    void setTermServerPort(std::optional<std::string> value) { termServerPort_ = std::move(value); }
    // Base64 as received; the farm discovery decodes them.
    const std::optional<std::string>& ssoUsername() const { return ssoUsername_; }
    void setSsoUsername(std::optional<std::string> value) { ssoUsername_ = std::move(value); }
    const std::optional<std::string>& ssoPassword() const { return ssoPassword_; }
    void setSsoPassword(std::optional<std::string> value) { ssoPassword_ = std::move(value); }

    // 1 windowed, 2 full screen.
    int32_t screenMode() const { return screenMode_; }
    void setScreenMode(int32_t value) { screenMode_ = value; }
    // Like every int32 field, a reply value beyond 32 bits is held at the nearest limit, and a
    // missing key gives 0.
    int32_t width() const { return width_; }
    void setWidth(int32_t value) { width_ = value; }
    int32_t height() const { return height_; }
    void setHeight(int32_t value) { height_ = value; }
    int32_t colorDepth() const { return colorDepth_; }
    void setColorDepth(int32_t value) { colorDepth_ = value; }
    int32_t audioMode() const { return audioMode_; }
    void setAudioMode(int32_t value) { audioMode_ = value; }
    int32_t audioCaptureMode() const { return audioCaptureMode_; }
    void setAudioCaptureMode(int32_t value) { audioCaptureMode_ = value; }
    int32_t isRedirectCamera() const { return isRedirectCamera_; }
    void setIsRedirectCamera(int32_t value) { isRedirectCamera_ = value; }
    // When true, the task queries the farm over a WebSocket for the real server before it writes
    // the file and starts the tunnel.
    bool isTsFarm() const { return isTsFarm_; }
    void setIsTsFarm(bool value) { isTsFarm_ = value; }
    // Sent in the farm discovery message only when present and not empty.
    const std::optional<std::string>& loadBalanceInfo() const { return loadBalanceInfo_; }
    void setLoadBalanceInfo(std::optional<std::string> value) {
        loadBalanceInfo_ = std::move(value);
    }
    int32_t isDisplayConnectionBar() const { return isDisplayConnectionBar_; }
    void setIsDisplayConnectionBar(int32_t value) { isDisplayConnectionBar_ = value; }
    int32_t isConnectToServerConsole() const { return isConnectToServerConsole_; }
    void setIsConnectToServerConsole(int32_t value) { isConnectToServerConsole_ = value; }
    int32_t isRedirectClipBoard() const { return isRedirectClipBoard_; }
    void setIsRedirectClipBoard(int32_t value) { isRedirectClipBoard_ = value; }
    int32_t isRedirectPrinters() const { return isRedirectPrinters_; }
    void setIsRedirectPrinters(int32_t value) { isRedirectPrinters_ = value; }
    int32_t isRedirectPorts() const { return isRedirectPorts_; }
    void setIsRedirectPorts(int32_t value) { isRedirectPorts_ = value; }
    int32_t isRedirectSmartCards() const { return isRedirectSmartCards_; }
    void setIsRedirectSmartCards(int32_t value) { isRedirectSmartCards_ = value; }
    int32_t isRedirectPlug() const { return isRedirectPlug_; }
    void setIsRedirectPlug(int32_t value) { isRedirectPlug_ = value; }
    // Only 1 redirects every drive.
    int32_t isRedirectDrives() const { return isRedirectDrives_; }
    void setIsRedirectDrives(int32_t value) { isRedirectDrives_ = value; }
    // Non-zero: remote-application mode; the value itself goes into the file.
    int32_t isRemoteApplicaton() const { return isRemoteApplicaton_; }
    void setIsRemoteApplicaton(int32_t value) { isRemoteApplicaton_ = value; }
    // Decoded from Base64; absent when the key is missing, is not a string, or does not decode to
    // UTF-8, and the same rule holds for program and workDirectory.
    const std::optional<std::string>& commandLine() const { return commandLine_; }
    void setCommandLine(std::optional<std::string> value) { commandLine_ = std::move(value); }
    // The remote application, or the alternate shell of a desktop session.
    const std::optional<std::string>& program() const { return program_; }
    void setProgram(std::optional<std::string> value) { program_ = std::move(value); }
    const std::optional<std::string>& workDirectory() const { return workDirectory_; }
    void setWorkDirectory(std::optional<std::string> value) { workDirectory_ = std::move(value); }
    // These switches and the allow and enable fields below are copied from the reply's integer
    // values as they stand, so any value other than 0 or 1 passes through unchanged.
    int32_t disableWallpaper() const { return disableWallpaper_; }
    void setDisableWallpaper(int32_t value) { disableWallpaper_ = value; }
    int32_t disableFullWindowDrag() const { return disableFullWindowDrag_; }
    void setDisableFullWindowDrag(int32_t value) { disableFullWindowDrag_ = value; }
    int32_t disableMenuAnimations() const { return disableMenuAnimations_; }
    void setDisableMenuAnimations(int32_t value) { disableMenuAnimations_ = value; }
    int32_t disableThemes() const { return disableThemes_; }
    void setDisableThemes(int32_t value) { disableThemes_ = value; }
    int32_t allowFontSmoothing() const { return allowFontSmoothing_; }
    void setAllowFontSmoothing(int32_t value) { allowFontSmoothing_ = value; }
    int32_t allowDesktopComposition() const { return allowDesktopComposition_; }
    void setAllowDesktopComposition(int32_t value) { allowDesktopComposition_ = value; }
    int32_t enableBitmapCache() const { return enableBitmapCache_; }
    void setEnableBitmapCache(int32_t value) { enableBitmapCache_ = value; }
    int32_t enableAutoReconnection() const { return enableAutoReconnection_; }
    void setEnableAutoReconnection(int32_t value) { enableAutoReconnection_ = value; }
    int32_t useMultimon() const { return useMultimon_; }
    void setUseMultimon(int32_t value) { useMultimon_ = value; }
    int32_t spanMultimon() const { return spanMultimon_; }
    void setSpanMultimon(int32_t value) { spanMultimon_ = value; }
    // The listener serves only its first connection.
    bool isAcceptOnce() const { return isAcceptOnce_; }
    void setIsAcceptOnce(bool value) { isAcceptOnce_ = value; }

  private:
    // Set only together with the start values of the other fields, since a fill that sees an error
    // returns before touching them.
    std::optional<std::string> errorMessage_;
    std::optional<std::string> bookmarkName_;
    std::optional<std::string> termServer_;
    std::optional<std::string> termServerPort_;
    std::optional<std::string> ssoUsername_;
    std::optional<std::string> ssoPassword_;
    int32_t screenMode_ = 0;
    int32_t width_ = 0;
    int32_t height_ = 0;
    int32_t colorDepth_ = 0;
    int32_t audioMode_ = 0;
    int32_t audioCaptureMode_ = 0;
    int32_t isRedirectCamera_ = 0;
    bool isTsFarm_ = false;
    std::optional<std::string> loadBalanceInfo_;
    int32_t isDisplayConnectionBar_ = 0;
    int32_t isConnectToServerConsole_ = 0;
    int32_t isRedirectClipBoard_ = 0;
    int32_t isRedirectPrinters_ = 0;
    int32_t isRedirectPorts_ = 0;
    int32_t isRedirectSmartCards_ = 0;
    int32_t isRedirectPlug_ = 0;
    int32_t isRedirectDrives_ = 0;
    int32_t isRemoteApplicaton_ = 0;
    std::optional<std::string> commandLine_;
    std::optional<std::string> program_;
    std::optional<std::string> workDirectory_;
    int32_t disableWallpaper_ = 0;
    int32_t disableFullWindowDrag_ = 0;
    int32_t disableMenuAnimations_ = 0;
    int32_t disableThemes_ = 0;
    int32_t allowFontSmoothing_ = 0;
    int32_t allowDesktopComposition_ = 0;
    int32_t enableBitmapCache_ = 0;
    int32_t enableAutoReconnection_ = 0;
    int32_t useMultimon_ = 0;
    int32_t spanMultimon_ = 0;
    bool isAcceptOnce_ = false;
};

}  // namespace gantrel
