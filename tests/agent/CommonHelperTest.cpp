/*
 * Tests how CommonHelper maps a bundle identifier to desktop-entry file URLs, and how it turns a
 * zero-terminated UTF-32 string into UTF-8. Each lookup test builds a user data folder and two
 * system data folders under a temporary home, and points XDG_DATA_HOME and XDG_DATA_DIRS at them.
 * It then writes desktop entries into their applications subfolders and compares the returned URLs
 * with ones built from the written paths. The environment overrides sit in optionals so SetUp can
 * create them once the folder paths are known, and they last for the fixture's life.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/CommonHelper.h"
#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

namespace gantrel {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// ---------------------------------------------------------------------------------------
// Application lookup against desktop entries in folders the test makes.

class ApplicationLookup : public ::testing::Test {
  protected:
    // The folder paths can only be filled once home_ exists. The second system folder is given
    // with a trailing slash, yet the tests expect URLs built from the path without it, so the
    // lookup must not produce a doubled slash.
    void SetUp() override {
        user_ = home_ / "user";
        systemA_ = home_ / "sysA";
        systemB_ = home_ / "sysB";
        dataHome_.emplace("XDG_DATA_HOME", user_);
        dataDirs_.emplace("XDG_DATA_DIRS", systemA_ + ":" + systemB_ + "/");
    }

    // A minimal application entry. Extra lines are appended after Exec, inside the Desktop Entry
    // group, so a test can add keys such as Hidden or TryExec.
    static std::string entry(const std::string& extra = "") {
        return "[Desktop Entry]\nType=Application\nName=Client\nExec=client %f\n" + extra;
    }
    // Writes content to <dataDir>/applications/<relative> and returns the full path, which a test
    // turns into the expected URL. The relative part may include a subfolder.
    static std::string put(const std::string& dataDir, const std::string& relative,
                           const std::string& content = entry()) {
        const std::string path = dataDir + "/applications/" + relative;
        test::writeFile(path, content);
        return path;
    }
    static std::string url(const std::string& path) { return "file://" + urlEncode(path); }

    TempDir home_;
    std::string user_, systemA_, systemB_;
    std::optional<ScopedEnv> dataHome_, dataDirs_;
};

// An entry under a name that no identifier maps to does not satisfy the lookup, so the list form
// and both single forms give no value.
TEST_F(ApplicationLookup, NothingInstalledGivesNone) {
    put(systemA_, "unrelated.desktop");
    EXPECT_FALSE(CommonHelper::applicationURLsByBundleID("com.microsoft.rdc.mac"));
    EXPECT_FALSE(CommonHelper::applicationURLByBundleID("com.microsoft.rdc.mac", false));
    EXPECT_FALSE(CommonHelper::applicationURLByBundleID("com.microsoft.rdc.mac", true));
}

// The same entry sits in the user folder and in the second system folder. The list puts the user
// copy first, and requiring an installed application (true) skips the user copy and returns the
// system one.
TEST_F(ApplicationLookup, UserCopyFirstAndSystemCopyWhenItMustBeInstalled) {
    const std::string mine = put(user_, "org.remmina.Remmina.desktop");
    const std::string system = put(systemB_, "org.remmina.Remmina.desktop");
    const auto all = CommonHelper::applicationURLsByBundleID("com.microsoft.rdc.macos");
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<std::string>{url(mine), url(system)}));
    EXPECT_EQ(CommonHelper::applicationURLByBundleID("com.microsoft.rdc.macos", false), url(mine));
    EXPECT_EQ(CommonHelper::applicationURLByBundleID("com.microsoft.rdc.macos", true), url(system));
}

// An entry found only in the user folder counts when installation is not required, and gives none
// when it is.
TEST_F(ApplicationLookup, OnlyUserCopiesGiveNoneWhenItMustBeInstalled) {
    put(user_, "orvane-gantrel.desktop");
    EXPECT_TRUE(CommonHelper::applicationURLByBundleID("com.orvane.gantrel", false));
    EXPECT_FALSE(CommonHelper::applicationURLByBundleID("com.orvane.gantrel", true));
}

// Two different entry names map to one bundle identifier. The preferred name wins even though its
// folder comes later in XDG_DATA_DIRS, and once its file is removed the other entry is found.
TEST_F(ApplicationLookup, PreferredApplicationOfTheTableComesFirst) {
    const std::string fallback = put(systemA_, "xfreerdp.desktop");
    const std::string preferred = put(systemB_, "remmina.desktop");
    EXPECT_EQ(CommonHelper::applicationURLByBundleID("com.microsoft.rdc.mac", false),
              url(preferred));
    std::filesystem::remove(preferred);
    EXPECT_EQ(CommonHelper::applicationURLByBundleID("com.microsoft.rdc.mac", false),
              url(fallback));
}

// None of the identifiers looked up below may yield a URL while only these entries exist.
TEST_F(ApplicationLookup, EntriesThatNameNoInstalledApplicationAreSkipped) {
    // Hidden in the user's folder removes the system's copy too (XDG precedence).
    put(user_, "wfica.desktop", entry("Hidden=true\n"));
    put(systemA_, "wfica.desktop");
    // A TryExec program that is not there, a link rather than an application, no main group.
    put(systemA_, "halvorn-securetandrel.desktop", entry("TryExec=/nonexistent/tandrel\n"));
    put(systemA_, "halvorn-secureorsolen.desktop",
        "[Desktop Entry]\nType=Link\nURL=https://example.invalid/\n");
    put(systemA_, "halvorn-ferrowick.desktop", "[Other]\nType=Application\n");
    for (const char* id : {"com.citrix.receiver.nomas", "Halvorn.SecureTandrel",
                           "Halvorn.SecureOrsolen", "com.halvorn.Ferrowick"})
        EXPECT_FALSE(CommonHelper::applicationURLsByBundleID(id)) << id;
    // The same entry name in a later system folder, with a TryExec program that exists, is found.
    // The skipped copy in the first system folder does not hide it.
    put(systemB_, "halvorn-securetandrel.desktop", entry("TryExec=/bin/sh\n"));
    EXPECT_TRUE(CommonHelper::applicationURLsByBundleID("Halvorn.SecureTandrel"));
}

TEST_F(ApplicationLookup, SubfolderIDsOwnBundleIDsAndEscapedPaths) {
    // applications/halvorn/secureorsolen.desktop has the ID halvorn-secureorsolen.desktop.
    const std::string nested = put(systemA_, "halvorn/secureorsolen.desktop");
    // The file in the halvorn subfolder is found by its dash-joined ID, even when an installed
    // application is required.
    EXPECT_EQ(CommonHelper::applicationURLByBundleID("Halvorn.SecureOrsolen", true), url(nested));

    // Any bundle identifier also matches "<identifier>.desktop"; blanks and "%" are escaped.
    const std::string odd = home_ / "with blank%";
    const std::string path = put(odd, "com.halvorn.Ferrowick.desktop");
    // This local override replaces the fixture's XDG_DATA_DIRS while it is in scope, so the odd
    // folder is searched as a system folder.
    const ScopedEnv dirs("XDG_DATA_DIRS", systemA_ + ":" + odd);
    const auto found = CommonHelper::applicationURLByBundleID("com.halvorn.Ferrowick", true);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->find(' '), std::string::npos);
    ASSERT_EQ(found->rfind("file://", 0), 0u);
    EXPECT_EQ(urlDecode(found->substr(7)), path);
}

// The code points take one, two, three and four UTF-8 bytes in turn, and a null pointer gives an
// empty string.
TEST(StringFromWchar, ReadsUtf32) {
    const char32_t text[] = {U'a', U'\u00e4', U'\u20ac', U'\U0001F600', 0};
    EXPECT_EQ(CommonHelper::stringFromWchar(text), "a\u00e4\u20ac\U0001F600");
    EXPECT_EQ(CommonHelper::stringFromWchar(nullptr), "");
}

}  // namespace
}  // namespace gantrel
