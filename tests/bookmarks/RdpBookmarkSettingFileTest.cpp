/*
 * Checks how a bookmark's settings become an RDP file. rdpFileText renders the lines for a setting
 * plus a loopback host and port. rdpFilePath turns a bookmark name into a percent-escaped file
 * name under /tmp. writeRdpFile combines both for a listening TcpLocal and a chosen folder.
 * Settings come either from a JSON reply through settingFrom or from setters, so both the
 * dictionary's key names and the per-field text are covered. The write tests use a private TempDir
 * in place of /tmp and a listener started in SetUp; they check the bytes, mode and name of the
 * file, and that each failure leaves the folder empty with one log line.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "bookmarks/RdpBookmarkSetting.h"
#include "bookmarks/RdpFile.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;
using namespace std::string_literals;

// Builds a setting the way an appliance reply would, so tests can pass a brace-initialized JSON
// literal and also exercise the reply's key names and mixed value types.
std::shared_ptr<RdpBookmarkSetting> settingFrom(const Json& reply) {
    return RdpBookmarkSetting::rdpBookmarkSettingWithDictionary(&reply);
}

TEST(RdpFileTest, AFullBookmarkGivesEveryLineInOrder) {
    const auto s = settingFrom({{"bookmarkname", "Office PC"},
                                {"termServer", "10.0.0.5"},
                                {"termServerPort", "3389"},
                                {"ssoUserName", "dXNlcg=="},
                                {"ssoPassword", "cGFzcw=="},
                                {"isFullScreen", true},
                                {"width", 1920},
                                {"height", "1080"},
                                {"colorDepth", 32},
                                {"audioMode", 2},
                                {"audioCaptureMode", 1},
                                {"isRedirectCamera", 2},
                                {"isDisplayConnectionBar", 1},
                                {"isConnectToServerConsole", 1},
                                {"isRedirectClipboard", 1},
                                {"isRedirectPrinters", 2},
                                {"isRedirectPorts", 3},
                                {"isRedirectSmartCards", 4},
                                {"isRedirectPlug", 5},
                                {"isRedirectDrives", 1},
                                {"isRemoteApplicaton", 1},
                                {"appCmdline", "L2ZpbGUgcmVwb3J0LnR4dA=="},
                                {"startProgram", "Y2FsYw=="},
                                {"cwd", "QzpcVXNlcnNcbWU="},
                                {"isWallpaper", 1},
                                {"isShowConnentDragging", 2},
                                {"isMenuAnimation", 3},
                                {"isThemes", 4},
                                {"isFontSmoothing", 5},
                                {"isDesktopComposition", 6},
                                {"isBitmapCaching", 7},
                                {"isAutoReconnection", 8},
                                {"isDualMonitors", 1},
                                {"isSpanMonitors", -1}});
    // Worked cases from this reply. isFullScreen true gives screen mode id 2, against 1 when
    // absent. height given as the text "1080" still prints 1080. startProgram, appCmdline and cwd
    // appear decoded. The program gets the "||" prefix because the bookmark is in
    // remote-application mode. isRedirectCamera 2 and isRedirectDrives 1 each write a "*" line.
    // The two SSO fields give no line at all.
    EXPECT_EQ(rdpFileText(*s, "127.0.0.1", "8877"),
              "domain:s:\n"
              "full address:s:127.0.0.1:8877\n"
              "screen mode id:i:2\n"
              "desktopwidth:i:1920\n"
              "desktopheight:i:1080\n"
              "session bpp:i:32\n"
              "displayconnectionbar:i: 1\n"
              "console/admin: 1\n"
              "connect to console:i:1\n"
              "administrative session:i:1\n"
              "audiomode:i:2\n"
              "audiocapturemode:i:1\n"
              "camerastoredirect:s:*\n"
              "keyboardhook:i:2\n"
              "redirectclipboard:i:1\n"
              "redirectprinters:i:2\n"
              "redirectcomports:i:3\n"
              "redirectsmartcards:i:4\n"
              "redirectposdevices:i:5\n"
              "drivestoredirect:s:*\n"
              "remoteapplicationmode:i: 1\n"
              "remoteapplicationprogram:s:||calc\n"
              "remoteapplicationcmdline:s:/file report.txt\n"
              "shell working directory:s:C:\\Users\\me\n"
              "disable wallpaper:i:1\n"
              "disable full window drag:i:2\n"
              "disable menu anims:i:3\n"
              "disable themes:i:4\n"
              "allow font smoothing:i:5\n"
              "allow desktop composition:i:6\n"
              "bitmapcachepersistenable:i:7\n"
              "autoreconnection enabled:i:8\n"
              "disable cursor setting:i:1\n"
              "authentication level:i:0\n"
              "prompt for credentials:i:0\n"
              "negotiate security layer:i:1\n"
              "compression:i:1\n"
              "use multimon:i:1\n"
              "span multimon:i:-1\n");
}

TEST(RdpFileTest, AnEmptyBookmarkGivesTheFixedLinesOnly) {
    // These two values are chosen because neither writes its line, unlike camera 2 and drives 1 in
    // the full case. The multimon lines and program lines also vanish when their keys are absent,
    // while the trailing fixed lines stay.
    const auto s = settingFrom({{"isRedirectDrives", 2}, {"isRedirectCamera", 0}});
    EXPECT_EQ(rdpFileText(*s, "127.0.0.1", "8901"),
              "domain:s:\n"
              "full address:s:127.0.0.1:8901\n"
              "screen mode id:i:1\n"
              "desktopwidth:i:0\n"
              "desktopheight:i:0\n"
              "session bpp:i:0\n"
              "displayconnectionbar:i: 0\n"
              "console/admin: 0\n"
              "connect to console:i:0\n"
              "administrative session:i:0\n"
              "audiomode:i:0\n"
              "audiocapturemode:i:0\n"
              "keyboardhook:i:2\n"
              "redirectclipboard:i:0\n"
              "redirectprinters:i:0\n"
              "redirectcomports:i:0\n"
              "redirectsmartcards:i:0\n"
              "redirectposdevices:i:0\n"
              "disable wallpaper:i:0\n"
              "disable full window drag:i:0\n"
              "disable menu anims:i:0\n"
              "disable themes:i:0\n"
              "allow font smoothing:i:0\n"
              "allow desktop composition:i:0\n"
              "bitmapcachepersistenable:i:0\n"
              "autoreconnection enabled:i:0\n"
              "disable cursor setting:i:1\n"
              "authentication level:i:0\n"
              "prompt for credentials:i:0\n"
              "negotiate security layer:i:1\n"
              "compression:i:1\n");
}

// One row of the program-lines table; the optionals stand for fields the bookmark does not carry
// at all, as distinct from empty text.
struct ProgramCase {
    int32_t remoteApplication;
    std::optional<std::string> program;
    std::optional<std::string> commandLine;
    std::optional<std::string> workDirectory;
    std::string lines;  // between the device lines and the wallpaper line
};

TEST(RdpFileTest, ProgramLinesFollowTheMode) {
    // Any nonzero mode, including -1, writes the mode line. In that mode "||" is added to a bare
    // name or an empty one, but not doubled, and not put before the full path. With mode 0 the
    // program and command line share one alternate shell line, joined by a space. A command line
    // without a program writes nothing there, not even one holding a line break. An empty work
    // directory still writes its line.
    const ProgramCase cases[] = {
        {1, "calc", std::nullopt, std::nullopt,
         "remoteapplicationmode:i: 1\nremoteapplicationprogram:s:||calc\n"},
        {1, "||calc", std::nullopt, std::nullopt,
         "remoteapplicationmode:i: 1\nremoteapplicationprogram:s:||calc\n"},
        {1, "C:\\Windows\\notepad.exe", "-n", std::nullopt,
         "remoteapplicationmode:i: 1\nremoteapplicationprogram:s:C:\\Windows\\notepad.exe\n"
         "remoteapplicationcmdline:s:-n\n"},
        {-1, std::nullopt, "", "D:\\",
         "remoteapplicationmode:i: -1\nremoteapplicationcmdline:s:\n"
         "shell working directory:s:D:\\\n"},
        {1, "", std::nullopt, std::nullopt,
         "remoteapplicationmode:i: 1\nremoteapplicationprogram:s:||\n"},
        {0, "notepad", std::nullopt, std::nullopt, "alternate shell:s:notepad\n"},
        {0, "notepad", "a.txt", "C:\\",
         "alternate shell:s:notepad a.txt\n"
         "shell working directory:s:C:\\\n"},
        {0, std::nullopt, "a.txt", std::nullopt, ""},
        {0, std::nullopt, "never\nwritten", std::nullopt, ""},
        {0, std::nullopt, std::nullopt, "", "shell working directory:s:\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        RdpBookmarkSetting s;
        s.setIsRemoteApplicaton(c.remoteApplication);
        s.setProgram(c.program);
        s.setCommandLine(c.commandLine);
        s.setWorkDirectory(c.workDirectory);
        const auto text = rdpFileText(s, "127.0.0.1", "8877");
        ASSERT_TRUE(text);
        const std::string before = "redirectposdevices:i:0\n";
        // The slice runs from after the last device line to the wallpaper line, the first fixed
        // line after the program block, so an empty expectation means no program line was written.
        const size_t start = text->find(before) + before.size();
        const size_t end = text->find("disable wallpaper:i:");
        EXPECT_EQ(text->substr(start, end - start), c.lines);
    }
}

TEST(RdpFileTest, ThePathKeepsTheNameInsideTheFolder) {
    // Each byte outside letters, digits, dot and hyphen is percent-escaped; for example, the two
    // UTF-8 bytes of ü become %C3%BC and a slash becomes %2F. A name therefore cannot name another
    // folder, and an empty or absent name gives the same bare suffix.
    EXPECT_EQ(rdpFilePath("My PC"), "/tmp/My%20PC-SecurcRDP.rdp");
    EXPECT_EQ(rdpFilePath("1702512000"), "/tmp/1702512000-SecurcRDP.rdp");
    EXPECT_EQ(rdpFilePath(""), "/tmp/-SecurcRDP.rdp");
    EXPECT_EQ(rdpFilePath(std::nullopt), "/tmp/-SecurcRDP.rdp");
    EXPECT_EQ(rdpFilePath("../etc/cron.d/x"), "/tmp/..%2Fetc%2Fcron.d%2Fx-SecurcRDP.rdp");
    EXPECT_EQ(rdpFilePath("/root"), "/tmp/%2Froot-SecurcRDP.rdp");
    EXPECT_EQ(rdpFilePath("a\nb $(x)'\"*"), "/tmp/a%0Ab%20%24%28x%29%27%22%2A-SecurcRDP.rdp");
    EXPECT_EQ(rdpFilePath("Büro"), "/tmp/B%C3%BCro-SecurcRDP.rdp");
}

// Writes through a real loopback listener into a private folder in place of /tmp.
class RdpFileWriteTest : public ::testing::Test {
  protected:
    // Listens on a free loopback port with a backlog of 100; that port is what the written file's
    // full address line must carry.
    void SetUp() override {
        listener = TcpLocal::tcpLocal();
        ASSERT_TRUE(listener->startListen("127.0.0.1", test::freeLoopbackPort(), 100));
    }
    // Passes the private folder where the code would otherwise use /tmp.
    std::optional<std::string> write(const std::shared_ptr<RdpBookmarkSetting>& setting) {
        return writeRdpFile(setting, listener, folder.path());
    }
    // Sorted so comparisons do not depend on the order the directory yields entries.
    std::vector<std::string> folderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path()))
            names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir folder;
    std::shared_ptr<TcpLocal> listener;
};

TEST_F(RdpFileWriteTest, WritesTheFileForTheListenerPrivatelyAndReplacesAnOlderOne) {
    const auto s = settingFrom({{"bookmarkname", "My PC"}, {"width", 1024}});
    // The older file is longer than the new text. The exact byte match below therefore shows it is
    // replaced or truncated, not overwritten in place with a leftover tail.
    test::writeFile(folder / "My%20PC-SecurcRDP.rdp", "an older bookmark, longer than the new");
    const auto path = write(s);
    ASSERT_EQ(path, folder / "My%20PC-SecurcRDP.rdp");
    const std::string bytes = test::readFile(*path);
    EXPECT_EQ(bytes, rdpFileText(*s, "127.0.0.1", *listener->endpoint()->port()));
    EXPECT_NE(bytes.find("full address:s:127.0.0.1:" + *listener->endpoint()->port() + "\n"),
              std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    // Only the owner may read or write, since the file text comes from the bookmark.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A single entry shows no temporary or extra file is left beside the result.
    EXPECT_EQ(folderEntries(), std::vector<std::string>{"My%20PC-SecurcRDP.rdp"});
}

TEST_F(RdpFileWriteTest, ANameWithSlashesStaysInTheFolder) {
    // ".." on its own stays a plain name once the suffix is added, and every slash becomes %2F.
    for (const char* name : {"../escape", "sub/dir", "/etc/passwd", ".."}) {
        const auto path = write(settingFrom({{"bookmarkname", name}}));
        ASSERT_TRUE(path) << name;
        EXPECT_EQ(fs::path(*path).parent_path(), fs::path(folder.path())) << name;
    }
    // Sorted by byte: '%' sorts before '.', and both sort before 's'.
    EXPECT_EQ(folderEntries(), (std::vector<std::string>{
                                   "%2Fetc%2Fpasswd-SecurcRDP.rdp", "..%2Fescape-SecurcRDP.rdp",
                                   "..-SecurcRDP.rdp", "sub%2Fdir-SecurcRDP.rdp"}));
}

// Someone may plant a link at the predictable name in a shared folder: the write must
// replace the link, never write through it.
TEST_F(RdpFileWriteTest, ALinkAtThePathIsReplacedNotFollowed) {
    TempDir elsewhere;
    test::writeFile(elsewhere / "victim", "keep me");
    ASSERT_EQ(::symlink((elsewhere / "victim").c_str(), (folder / "pc-SecurcRDP.rdp").c_str()), 0);
    // A dangling link covers the case where following it would create a new file elsewhere.
    ASSERT_EQ(::symlink((elsewhere / "missing").c_str(), (folder / "new-SecurcRDP.rdp").c_str()),
              0);

    for (const char* name : {"pc", "new"}) {
        const auto path = write(settingFrom({{"bookmarkname", name}}));
        ASSERT_TRUE(path) << name;
        EXPECT_FALSE(fs::is_symlink(*path)) << name;
        EXPECT_TRUE(fs::is_regular_file(*path)) << name;
        EXPECT_EQ(test::readFile(*path).rfind("domain:s:\n", 0), 0u) << name;
    }
    // The link's target keeps its text and the dangling target is never created, so both writes
    // went to the link's own path.
    EXPECT_EQ(test::readFile(elsewhere / "victim"), "keep me");
    EXPECT_FALSE(fs::exists(elsewhere / "missing"));
}

// A decoded value with a line break could add settings of the appliance's choosing (another
// address, a different program): the file is refused.
TEST_F(RdpFileWriteTest, AValueThatWouldBreakItsLineRefusesTheFile) {
    // One value holds LF, one CR and one NUL; the s suffix keeps the embedded NUL, which a plain
    // literal would cut off at "ca".
    const std::string hostile[] = {"calc\nfull address:s:evil:3389", "calc\r", "ca\0lc"s};
    for (const auto& value : hostile) {
        for (int field = 0; field < 3; ++field) {
            // field % 2 puts only the command-line case in remote-application mode. In mode 0 a
            // command line without a program is not written, so its break would never reach the
            // file.
            auto s = settingFrom({{"bookmarkname", "pc"}, {"isRemoteApplicaton", field % 2}});
            if (field == 0) s->setProgram(value);
            if (field == 1) s->setCommandLine(value);  // remote-application mode: written
            if (field == 2) s->setWorkDirectory(value);
            LogCapture log;
            EXPECT_FALSE(write(s)) << field;
            log.restore();
            EXPECT_TRUE(log.contains("Generate rdp file failed: the bookmark's ")) << log.text();
            EXPECT_TRUE(log.contains(" holds a line break or NUL")) << log.text();
        }
    }
    // No refused case leaves a file behind, not even a partial one.
    EXPECT_TRUE(folderEntries().empty());
}

TEST_F(RdpFileWriteTest, AFolderThatCannotTakeTheFileFailsWithALogLine) {
    const auto s = settingFrom({{"bookmarkname", "pc"}});
    LogCapture log;
    // Four refusals: a folder that does not exist, no listener, no setting, and a listener that
    // never listened and so has no port to write.
    EXPECT_FALSE(writeRdpFile(s, listener, folder / "missing"));
    EXPECT_FALSE(writeRdpFile(s, nullptr, folder.path()));
    EXPECT_FALSE(writeRdpFile(nullptr, listener, folder.path()));
    EXPECT_FALSE(writeRdpFile(s, TcpLocal::tcpLocal(), folder.path()));  // not listening
    log.restore();
    // For a missing folder, the log line names the full target path followed by the system's error
    // text.
    EXPECT_TRUE(log.contains("Generate rdp file failed: " + folder / "missing" +
                             "/pc-SecurcRDP.rdp: No such file or directory"))
        << log.text();
    // Exactly one failure line per refused write, so none is silent and none is logged twice.
    EXPECT_EQ(log.count("Generate rdp file failed: "), 4u) << log.text();
    EXPECT_TRUE(folderEntries().empty());
}

}  // namespace
}  // namespace gantrel
