/*
 * Builds the .rdp text from a bookmark's settings and the loopback listener's host and port, and
 * writes it to a file named after the bookmark. writeRdpFile checks that both the settings and a
 * listener address exist, then rdpFileText refuses the whole file if any written text would break
 * its line (textBreakingLine). Otherwise it appends fixed lines and setting-driven lines in a set
 * order, with appendProgramLines choosing between remote-application lines and an alternate shell.
 * The path comes from connectionFilePath and the write from writeConnectionFile.
 */
#include "bookmarks/RdpFile.h"

#include "bookmarks/ConnectionFile.h"
#include "log/AgentLog.h"
#include "transport/Helper.h"

namespace gantrel {

namespace {

// What the first written text that would break its line is.
std::optional<std::string_view> textBreakingLine(const RdpBookmarkSetting& setting,
                                                 std::string_view host, std::string_view port) {
    // The listener address is checked first; each returned name is only used to fill the log line
    // in rdpFileText.
    if (breaksLine(host) || breaksLine(port)) return "listener address";
    if (setting.program() && breaksLine(*setting.program())) return "program";
    // Desktop sessions write the arguments only together with a program.
    const bool commandLineWritten = setting.isRemoteApplicaton() != 0 || setting.program();
    if (commandLineWritten && setting.commandLine() && breaksLine(*setting.commandLine()))
        return "command line";
    if (setting.workDirectory() && breaksLine(*setting.workDirectory())) return "working directory";
    return std::nullopt;
}

// The value is written as digits and the line ends with a single line feed.
void appendNumberLine(std::string& text, std::string_view prefix, int32_t value) {
    text.append(prefix);
    text.append(std::to_string(value));
    text.push_back('\n');
}

// The value is appended verbatim, so callers rely on textBreakingLine having refused any value
// with a line break or NUL.
void appendTextLine(std::string& text, std::string_view prefix, std::string_view value) {
    text.append(prefix);
    text.append(value);
    text.push_back('\n');
}

// Remote-application mode names the program to start; a desktop session may replace its
// shell by the program. A program given as "||alias" or as a Windows path stays as it is;
// any other name is a published application's alias.
void appendProgramLines(std::string& text, const RdpBookmarkSetting& setting) {
    const auto& program = setting.program();
    const auto& commandLine = setting.commandLine();
    if (setting.isRemoteApplicaton() != 0) {
        appendNumberLine(text, "remoteapplicationmode:i: ", setting.isRemoteApplicaton());
        if (program) {
            // "calc" becomes "||calc", while "||calc" and "C:\Windows\notepad.exe" are written
            // unchanged.
            const bool keep =
                program->starts_with("||") || program->find('\\') != std::string::npos;
            appendTextLine(text,
                           keep ? "remoteapplicationprogram:s:" : "remoteapplicationprogram:s:||",
                           *program);
        }
        if (commandLine) appendTextLine(text, "remoteapplicationcmdline:s:", *commandLine);
        // Remote-application mode never writes an alternate shell line.
        return;
    }
    // The program and its arguments are joined by one space: "app.exe" with "/x" gives "alternate
    // shell:s:app.exe /x".
    if (program && commandLine)
        appendTextLine(text, "alternate shell:s:", *program + " " + *commandLine);
    else if (program)
        appendTextLine(text, "alternate shell:s:", *program);
}

}  // namespace

std::string rdpFilePath(const std::optional<std::string>& bookmarkName, std::string_view folder) {
    // An absent name is passed as an empty name, and the suffix is appended to whatever name
    // connectionFilePath forms.
    return connectionFilePath(bookmarkName.value_or(""), "-SecurcRDP.rdp", folder);
}

std::optional<std::string> rdpFileText(const RdpBookmarkSetting& setting, std::string_view host,
                                       std::string_view port) {
    // The check runs before any text is built, so a refused bookmark yields no file at all.
    if (const auto field = textBreakingLine(setting, host, port)) {
        // The field name is printed with an explicit length because a string_view need not end in
        // NUL.
        AgentLog("Generate rdp file failed: the bookmark's %.*s holds a line break or NUL",
                 static_cast<int>(field->size()), field->data());
        return std::nullopt;
    }
    std::string text;
    text.append("domain:s:\n");
    text.append("full address:s:").append(host).append(":").append(port).append("\n");
    appendNumberLine(text, "screen mode id:i:", setting.screenMode());
    appendNumberLine(text, "desktopwidth:i:", setting.width());
    appendNumberLine(text, "desktopheight:i:", setting.height());
    appendNumberLine(text, "session bpp:i:", setting.colorDepth());
    appendNumberLine(text, "displayconnectionbar:i: ", setting.isDisplayConnectionBar());
    appendNumberLine(text, "console/admin: ", setting.isConnectToServerConsole());
    appendNumberLine(text, "connect to console:i:", setting.isConnectToServerConsole());
    appendNumberLine(text, "administrative session:i:", setting.isConnectToServerConsole());
    appendNumberLine(text, "audiomode:i:", setting.audioMode());
    appendNumberLine(text, "audiocapturemode:i:", setting.audioCaptureMode());
    // Cameras are written only for a nonzero setting, while drives (below) are written only when
    // the setting is exactly 1.
    if (setting.isRedirectCamera() != 0) text.append("camerastoredirect:s:*\n");
    // This value and the security and compression lines further down are fixed whatever the
    // settings say.
    text.append("keyboardhook:i:2\n");
    appendNumberLine(text, "redirectclipboard:i:", setting.isRedirectClipBoard());
    appendNumberLine(text, "redirectprinters:i:", setting.isRedirectPrinters());
    appendNumberLine(text, "redirectcomports:i:", setting.isRedirectPorts());
    appendNumberLine(text, "redirectsmartcards:i:", setting.isRedirectSmartCards());
    appendNumberLine(text, "redirectposdevices:i:", setting.isRedirectPlug());
    if (setting.isRedirectDrives() == 1) text.append("drivestoredirect:s:*\n");
    appendProgramLines(text, setting);
    if (setting.workDirectory())
        appendTextLine(text, "shell working directory:s:", *setting.workDirectory());
    appendNumberLine(text, "disable wallpaper:i:", setting.disableWallpaper());
    appendNumberLine(text, "disable full window drag:i:", setting.disableFullWindowDrag());
    appendNumberLine(text, "disable menu anims:i:", setting.disableMenuAnimations());
    appendNumberLine(text, "disable themes:i:", setting.disableThemes());
    appendNumberLine(text, "allow font smoothing:i:", setting.allowFontSmoothing());
    appendNumberLine(text, "allow desktop composition:i:", setting.allowDesktopComposition());
    appendNumberLine(text, "bitmapcachepersistenable:i:", setting.enableBitmapCache());
    appendNumberLine(text, "autoreconnection enabled:i:", setting.enableAutoReconnection());
    text.append("disable cursor setting:i:1\n");
    text.append("authentication level:i:0\n");
    text.append("prompt for credentials:i:0\n");
    text.append("negotiate security layer:i:1\n");
    text.append("compression:i:1\n");
    // Both multimonitor lines are left out entirely when their setting is 0.
    if (setting.useMultimon() != 0)
        appendNumberLine(text, "use multimon:i:", setting.useMultimon());
    if (setting.spanMultimon() != 0)
        appendNumberLine(text, "span multimon:i:", setting.spanMultimon());
    return text;
}

std::optional<std::string> writeRdpFile(const std::shared_ptr<RdpBookmarkSetting>& setting,
                                        const std::shared_ptr<TcpLocal>& listener,
                                        std::string_view folder) {
    // endpoint stays null when there is no listener, and the check below covers that case too.
    const auto& endpoint = listener ? listener->endpoint() : nullptr;
    // The log names the settings as missing whenever they are absent; otherwise it blames the
    // listener's address.
    if (!setting || !endpoint || !endpoint->hostname() || !endpoint->port()) {
        AgentLog("Generate rdp file failed: %s",
                 setting ? "the local listener has no address" : "no bookmark settings");
        return std::nullopt;
    }
    const auto text = rdpFileText(*setting, *endpoint->hostname(), *endpoint->port());
    // rdpFileText has already logged which field it refused.
    if (!text) return std::nullopt;
    std::string path = rdpFilePath(setting->bookmarkName(), folder);
    // writeConnectionFile returns a failure text only when the write fails.
    if (const auto failure = writeConnectionFile(path, *text)) {
        AgentLog("Generate rdp file failed: %s", failure->c_str());
        return std::nullopt;
    }
    return path;
}

}  // namespace gantrel
