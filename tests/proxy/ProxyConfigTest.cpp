/*
 * Tests how ProxyConfig loads, saves and locates its JSON settings file. Parameterized load cases
 * pair a document with the expected accessor values and the derived system settings dictionary.
 * Save cases pair a document with the one written back. Other tests check that failed loads keep
 * earlier values, that files get modes 0600 and 0700, and that writes cut short by RLIMIT_FSIZE
 * leave no partial file. The proxyConfigFilePath tests copy a shipped default from a test resource
 * prefix into XDG_CONFIG_HOME once.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "platform/Resources.h"
#include "proxy/ProxyConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

using test::readFile;
using test::TempDir;
using test::writeFile;
namespace Key = ProxySettingsKey;

// The expected optionals separate absent from empty. Under "manual", a member missing from the
// file reads as nullopt, while pacURL reads as "". Under every other type, each text accessor
// reads as "".
struct LoadCase {
    const char* name;
    const char* document;
    std::optional<std::string> proxyType;
    Json systemSettings;
    std::optional<std::string> hostname, port, username, password, bypasses, pacURL;
};

// gtest prints the case by its name in failure messages instead of dumping its bytes.
void PrintTo(const LoadCase& c, std::ostream* out) {
    *out << c.name;
}

class ProxyConfigLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(ProxyConfigLoad, ReadsOnlyTheChosenTypesValues) {
    const LoadCase& c = GetParam();
    TempDir folder;
    writeFile(folder / "proxy.json", c.document);
    ProxyConfig config;
    config.loadProxyConfigFromFile(folder / "proxy.json");

    EXPECT_EQ(config.proxyType(), c.proxyType);
    // Only the chosen type adds keys. "manual" sets the HTTPS keys, "pacurl" sets the auto-config
    // keys and "system" sets SystemProxyServices. "direct", unknown types and a missing type give
    // an empty object.
    EXPECT_EQ(config.systemTypeProxyDictionary(), c.systemSettings);
    EXPECT_EQ(config.hostname(), c.hostname);
    EXPECT_EQ(config.port(), c.port);
    EXPECT_EQ(config.username(), c.username);
    EXPECT_EQ(config.password(), c.password);
    EXPECT_EQ(config.bypasses(), c.bypasses);
    EXPECT_EQ(config.pacURL(), c.pacURL);
}

// Worked examples from these cases. "a.example, b.example" splits at comma-blank into two
// exceptions, but "a.example,b.example" stays one. An empty bypass adds no ExceptionsList. Port
// "x80" gives HTTPSPort 0, while port() still returns "x80". The JSON number 3128 reads back as
// the text "3128". With no manual object, HTTPSProxy is left out and the port is 0.
const LoadCase kLoadCases[] = {
    {"ManualTwoBypassesAtCommaBlank",
     R"({"type":"manual","manual":{"hostname":"proxy.lan","port":"8080","username":"u",
         "password":"p","bypass":"a.example, b.example"}})",
     "manual",
     Json{{Key::HTTPSEnable, 1},
          {Key::HTTPSProxy, "proxy.lan"},
          {Key::HTTPSPort, 8080},
          {Key::ExceptionsList, {"a.example", "b.example"}}},
     "proxy.lan", "8080", "u", "p", "a.example, b.example", ""},
    {"ManualCommaAloneIsOneException",
     R"({"type":"manual","manual":{"hostname":"h","port":"1","bypass":"a.example,b.example"}})",
     "manual",
     Json{{Key::HTTPSEnable, 1},
          {Key::HTTPSProxy, "h"},
          {Key::HTTPSPort, 1},
          {Key::ExceptionsList, {"a.example,b.example"}}},
     "h", "1", std::nullopt, std::nullopt, "a.example,b.example", ""},
    {"ManualEmptyBypassGivesNoExceptions",
     R"({"type":"manual","manual":{"hostname":"h","port":"x80","bypass":""}})", "manual",
     Json{{Key::HTTPSEnable, 1}, {Key::HTTPSProxy, "h"}, {Key::HTTPSPort, 0}}, "h", "x80",
     std::nullopt, std::nullopt, "", ""},
    {"ManualPortAsJsonNumber", R"({"type":"manual","manual":{"hostname":"h","port":3128}})",
     "manual", Json{{Key::HTTPSEnable, 1}, {Key::HTTPSProxy, "h"}, {Key::HTTPSPort, 3128}}, "h",
     "3128", std::nullopt, std::nullopt, std::nullopt, ""},
    {"ManualWithoutManualObject", R"({"type":"manual"})", "manual",
     Json{{Key::HTTPSEnable, 1}, {Key::HTTPSPort, 0}}, std::nullopt, std::nullopt, std::nullopt,
     std::nullopt, std::nullopt, ""},
    {"PacURL",
     R"({"type":"pacurl","pacurl":"file:///etc/proxy.pac","manual":{"hostname":"ignored"}})",
     "pacurl",
     Json{{Key::ProxyAutoConfigEnable, 1},
          {Key::ProxyAutoConfigURLString, "file:///etc/proxy.pac"}},
     "", "", "", "", "", "file:///etc/proxy.pac"},
    {"SystemAsksTheSystemServices", R"({"type":"system","manual":{"username":"u","password":"p"}})",
     "system", Json{{Key::SystemProxyServices, 1}}, "", "", "", "", "", ""},
    {"DirectLeavesManualValuesAlone",
     R"({"type":"direct","pacurl":"file:///x.pac","manual":{"hostname":"h","port":"1"}})", "direct",
     Json::object(), "", "", "", "", "", ""},
    {"UnknownType", R"({"type":"socks","manual":{"hostname":"h"}})", "socks", Json::object(), "",
     "", "", "", "", ""},
    {"NoType", R"({"manual":{"hostname":"h"}})", std::nullopt, Json::object(), "", "", "", "", "",
     ""},
    {"TypeNotText", R"({"type":1})", std::nullopt, Json::object(), "", "", "", "", "", ""},
};

// Test names come from the case names, so each name must be a unique valid identifier.
INSTANTIATE_TEST_SUITE_P(Documents, ProxyConfigLoad, testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyConfig, UnreadableFileLeavesTheModelAndBadJsonOnlyTheDocument) {
    TempDir folder;
    writeFile(folder / "good.json", R"({"type":"manual","manual":{"hostname":"h","port":"8080"}})");
    writeFile(folder / "bad.json", "{\"type\": \"manual\", ");
    writeFile(folder / "array.json", R"([{"type":"system"}])");
    ProxyConfig config;
    config.loadProxyConfigFromFile(folder / "good.json");
    // This snapshot, taken before the failed loads, is compared at the end of the test.
    const Json settings = config.systemTypeProxyDictionary();

    // A missing file and an absent path both leave the loaded document in place.
    config.loadProxyConfigFromFile(folder / "missing.json");
    config.loadProxyConfigFromFile(std::nullopt);
    ASSERT_TRUE(config.configProxyDictionary());

    config.loadProxyConfigFromFile(folder / "bad.json");
    // Text that does not parse drops the document.
    EXPECT_FALSE(config.configProxyDictionary());
    config.loadProxyConfigFromFile(folder / "good.json");
    // Valid JSON that is not an object also drops the document. good.json is reloaded first so
    // this case starts from a held document.
    config.loadProxyConfigFromFile(folder / "array.json");
    EXPECT_FALSE(config.configProxyDictionary());
    // The values read from good.json survive both failed loads.
    EXPECT_EQ(config.proxyType(), "manual");
    EXPECT_EQ(config.hostname(), "h");
    EXPECT_EQ(config.systemTypeProxyDictionary(), settings);
}

struct SaveCase {
    const char* name;
    std::optional<std::string> document;  // absent: no file at all
    Json expected;
};

void PrintTo(const SaveCase& c, std::ostream* out) {
    *out << c.name;
}

class ProxyConfigSave : public testing::TestWithParam<SaveCase> {};

// Loads, then saves to the same path. A case with no document saves over a file that did not
// exist.
TEST_P(ProxyConfigSave, WritesBackWhatWasLoadedForTheChosenType) {
    const SaveCase& c = GetParam();
    TempDir folder;
    const std::string path = folder / "proxy.json";
    if (c.document) writeFile(path, *c.document);
    ProxyConfig config;
    config.loadProxyConfigFromFile(path);
    config.saveProxyConfigToFile(path);

    const std::string written = readFile(path);
    EXPECT_EQ(Json::parse(written), c.expected) << written;
    // This relies on two-space indentation with "manual" as a top-level object that is not empty,
    // which holds in every case.
    EXPECT_NE(written.find("\n  \"manual\": {\n"), std::string::npos) << "pretty-printed";
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The 0600 mode also applies to a file that the save creates.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The manual block written when the loaded type is not "manual": all five members as empty text.
const Json kEmptyManual = {
    {"hostname", ""}, {"port", ""}, {"username", ""}, {"password", ""}, {"bypass", ""}};

// From these cases: unknown keys such as "other" are dropped, and "pacurl" is written as "" unless
// the type is "pacurl". A numeric port is written as text. Manual members missing from the file
// stay out. Other types write kEmptyManual. A file that did not parse, or no file at all, saves as
// "direct".
const SaveCase kSaveCases[] = {
    {"ManualAllFiveMembers",
     R"({"type":"manual","pacurl":"","other":1,"manual":{"hostname":"h","port":"8080",
         "username":"u","password":"p","bypass":"a, b"}})",
     Json{{"type", "manual"},
          {"pacurl", ""},
          {"manual",
           {{"hostname", "h"},
            {"port", "8080"},
            {"username", "u"},
            {"password", "p"},
            {"bypass", "a, b"}}}}},
    {"ManualPortNumberIsWrittenAsText",
     R"({"type":"manual","manual":{"hostname":"h","port":3128}})",
     Json{{"type", "manual"}, {"pacurl", ""}, {"manual", {{"hostname", "h"}, {"port", "3128"}}}}},
    {"ManualMissingMembersStayOut", R"({"type":"manual","manual":{"hostname":"h"}})",
     Json{{"type", "manual"}, {"pacurl", ""}, {"manual", {{"hostname", "h"}}}}},
    {"DirectWithManualObjectComesBackEmpty",
     R"({"type":"direct","pacurl":"file:///p.pac","manual":{"hostname":"h","port":"1"}})",
     Json{{"type", "direct"}, {"pacurl", ""}, {"manual", kEmptyManual}}},
    {"PacURL", R"({"type":"pacurl","pacurl":"http://127.0.0.1/p.pac"})",
     Json{{"type", "pacurl"}, {"pacurl", "http://127.0.0.1/p.pac"}, {"manual", kEmptyManual}}},
    {"FileThatDidNotParse", "not json",
     Json{{"type", "direct"}, {"pacurl", ""}, {"manual", kEmptyManual}}},
    {"NoFileYet", std::nullopt, Json{{"type", "direct"}, {"pacurl", ""}, {"manual", kEmptyManual}}},
};

INSTANTIATE_TEST_SUITE_P(Documents, ProxyConfigSave, testing::ValuesIn(kSaveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProxyConfig, SaveTightensAnExistingFileAndAbsentPathWritesNothing) {
    TempDir folder;
    const std::string path = folder / "proxy.json";
    writeFile(path, R"({"type":"direct"})");
    ::chmod(path.c_str(), 0644);
    ProxyConfig config;
    config.setPassword(std::string("secret"));
    config.saveProxyConfigToFile(path);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The model was never loaded from this file, yet the password set on it is written under
    // "manual".
    EXPECT_EQ(Json::parse(readFile(path))["manual"]["password"], "secret");

    config.saveProxyConfigToFile(std::nullopt);  // nothing to check but that it is harmless
    EXPECT_TRUE(config.configProxyDictionary());
}

// Writes of this process stop short at `bytes`, as on a full disk: a write past it fails.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        // SIGXFSZ is ignored, so a write past the limit fails with an error instead of ending the
        // process. The old handler and limit are kept for the destructor.
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        // Only the soft limit is lowered. The hard limit is left as it was, so the destructor can
        // raise the soft limit back.
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previousHandler_);
    }
    // Not copyable, so the limit and the handler are restored exactly once.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    rlimit previous_{};
    void (*previousHandler_)(int) = nullptr;
};

TEST(ProxyConfig, SaveThatCannotBeWrittenWholeKeepsTheFileAsItWas) {
    TempDir folder;
    const std::string path = folder / "proxy.json";
    const std::string saved =
        R"({"type":"manual","manual":{"hostname":"proxy.lan","port":"3128"}})";
    writeFile(path, saved);
    ProxyConfig config;
    config.loadProxyConfigFromFile(path);
    // 4096 bytes of hostname push the saved document well past the 256-byte limit set below.
    config.setHostname(std::string(4096, 'h'));
    {
        const test::LogCapture log;
        // The limit is scoped to this block, so the reads and the directory listing after it run
        // without it.
        const FileSizeLimit full(256);
        config.saveProxyConfigToFile(path);
        EXPECT_TRUE(log.contains("Cannot write the proxy settings file " + path + ": "))
            << log.text();
    }
    // The file keeps its old bytes, and only proxy.json remains in the folder.
    EXPECT_EQ(readFile(path), saved);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"proxy.json"}) << "nothing left behind";
}

// The user's settings file, made from the shipped default on first use.
TEST(ProxyConfigFilePath, MadeFromTheShippedDefaultOnceAndPrivate) {
    // XDG_CONFIG_HOME points at a folder that does not exist yet. The first call must create
    // orvane-gantrel in it with mode 0700 and copy the shipped file there with mode 0600.
    TempDir home;
    TempDir install;
    const std::string shipped = R"({"type":"system"})";
    writeFile(install / "share/orvane-gantrel/proxy.json", shipped);
    platform::resources::setPrefixForTesting(install.path());
    test::ScopedEnv config("XDG_CONFIG_HOME", home / "config");

    const auto path = ProxyConfig::proxyConfigFilePath();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, home / "config/orvane-gantrel/proxy.json");
    EXPECT_EQ(readFile(*path), shipped);
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((home / "config/orvane-gantrel").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    writeFile(*path, R"({"type":"manual"})");
    // Once the user's file exists, the same path is returned and its contents are not replaced by
    // the default.
    EXPECT_EQ(ProxyConfig::proxyConfigFilePath(), path);
    EXPECT_EQ(readFile(*path), R"({"type":"manual"})") << "the user's own file is kept";

    test::ScopedEnv other("XDG_CONFIG_HOME", home / "elsewhere");
    platform::resources::setPrefixForTesting(home / "no-install");
    // There is no user file under the new home and no default under the new prefix, so no path is
    // given.
    EXPECT_FALSE(ProxyConfig::proxyConfigFilePath()) << "no file and no default";
    // The prefix is process-wide, so it is reset for the tests that follow.
    platform::resources::setPrefixForTesting("");
}

TEST(ProxyConfigFilePath, FirstCopyThatCannotBeWrittenWholeLeavesNoFile) {
    TempDir home;
    TempDir install;
    // The shipped default is over 4096 bytes, past the 256-byte limit.
    const std::string shipped =
        R"({"type":"direct","pacurl":")" + std::string(4096, 'p') + R"(","manual":{}})";
    writeFile(install / "share/orvane-gantrel/proxy.json", shipped);
    platform::resources::setPrefixForTesting(install.path());
    test::ScopedEnv config("XDG_CONFIG_HOME", home.path());
    {
        const FileSizeLimit full(256);
        EXPECT_FALSE(ProxyConfig::proxyConfigFilePath());
    }
    const std::string folder = home / "orvane-gantrel";
    // The folder itself was made; only the copy is missing.
    EXPECT_TRUE(std::filesystem::is_empty(folder))
        << "no cut-short copy to be taken for the user's";
    const auto path = ProxyConfig::proxyConfigFilePath();
    ASSERT_TRUE(path);
    // With the limit gone, the next call copies the default whole.
    EXPECT_EQ(readFile(*path), shipped) << "the next use makes it whole";
    platform::resources::setPrefixForTesting("");
}

}  // namespace
}  // namespace gantrel
