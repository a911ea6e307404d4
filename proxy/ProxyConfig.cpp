/*
 * Keeps the proxy settings in two forms: the parsed settings document with fields copied out of
 * it, and a dictionary keyed by ProxySettingsKey that copyProxiesForURL turns into an ordered
 * entry list for a URL. loadProxyConfigFromFile fills both according to the file's type, and
 * saveProxyConfigToFile rebuilds the document from the fields. getProxyInfoForURL walks the
 * entries through proxyInfoForEntries, taking credentials from the document's manual section.
 * proxyConfigFilePath finds the user's file, copying the shipped default on first use.
 */
#include "proxy/ProxyConfig.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/AgentLog.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Resources.h"
#include "proxy/ProxyAutoConfiguration.h"
#include "proxy/ProxyServices.h"
#include "transport/DirectoryLocations.h"

namespace gantrel {

namespace {

using platform::files::readWholeFile;
using platform::files::replaceFile;
using platform::files::writeTemporaryBeside;

// Puts a whole file at the path unless one is there already.
bool createFile(const std::string& path, std::string_view bytes) {
    // The bytes go to a temporary file beside the target, which is then hard-linked into place;
    // link fails with EEXIST when a file is already there, so an existing settings file is never
    // overwritten.
    const auto temporary = writeTemporaryBeside(path, bytes);
    if (!temporary) return false;
    bool created = ::link(temporary->c_str(), path.c_str()) == 0;
    if (!created && errno != EEXIST) {
        // A file system without hard links: the small race with another first use is
        // harmless, both write the same default.
        struct stat info {};
        // Falls back to rename only when lstat finds nothing at the path.
        created =
            ::lstat(path.c_str(), &info) != 0 && ::rename(temporary->c_str(), path.c_str()) == 0;
    }
    ::unlink(temporary->c_str());
    return created;
}

// A member read as text: a text as it stands, a number as its integer part.
std::optional<std::string> textOrNumberMember(const Json* object, std::string_view key) {
    const Json* value = member(object, key);
    if (!value) return std::nullopt;
    if (value->is_string()) return value->get<std::string>();
    // A number member 8080 becomes the text "8080"; other kinds, such as a boolean, are absent.
    if (value->is_number()) return std::to_string(integerValue(value));
    return std::nullopt;
}

// Splits only at comma plus space, keeping empty pieces: "a, b,c" gives "a" and "b,c", and "a, "
// gives "a" and "". On the last piece found is npos, and substr clamps the length.
std::vector<std::string> splitBypasses(const std::string& text) {
    static constexpr std::string_view kSeparator = ", ";
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        const size_t found = text.find(kSeparator, start);
        parts.push_back(text.substr(start, found - start));
        if (found == std::string::npos) break;
        start = found + kSeparator.size();
    }
    return parts;
}

}  // namespace

ProxyConfig::ProxyConfig() = default;

void ProxyConfig::loadProxyConfigFromFile(const std::optional<std::string>& path) {
    // A missing path or unreadable file returns without changing anything; a document without a
    // "type" text is kept, proxyType_ becomes absent, and the settings dictionary and fields stay
    // as they were.
    if (!path) return;
    const auto bytes = readWholeFile(*path);
    if (!bytes) return;
    auto document = parseJSON(*bytes);
    if (!document || !document->is_object()) {
        configProxyDictionary_.reset();
        return;
    }
    configProxyDictionary_ = std::move(document);
    const Json* root = &*configProxyDictionary_;
    proxyType_ = textMember(root, "type");
    if (!proxyType_) return;

    // Each of system, pacurl and manual replaces systemTypeProxyDictionary_ whole; for any other
    // type the previous dictionary and fields stay.
    if (*proxyType_ == "system") {
        systemTypeProxyDictionary_ = Json{{ProxySettingsKey::SystemProxyServices, 1}};
    } else if (*proxyType_ == "pacurl") {
        // A pacurl type without a "pacurl" text still enables auto-configuration, with no URL in
        // the dictionary, and pacURL_ becomes absent.
        pacURL_ = textMember(root, "pacurl");
        Json settings = {{ProxySettingsKey::ProxyAutoConfigEnable, 1}};
        if (pacURL_) settings[ProxySettingsKey::ProxyAutoConfigURLString] = *pacURL_;
        systemTypeProxyDictionary_ = std::move(settings);
    } else if (*proxyType_ == "manual") {
        const Json* manual = member(root, "manual");
        Json settings = {{ProxySettingsKey::HTTPSEnable, 1},
                         {ProxySettingsKey::HTTPSPort, integerValue(member(manual, "port"))}};
        if (const auto host = textMember(manual, "hostname"))
            settings[ProxySettingsKey::HTTPSProxy] = *host;
        hostname_ = textMember(manual, "hostname");
        // port_ keeps a text, so a port given as 8080 or as "8080" both give "8080", while the
        // dictionary takes integerValue of the member.
        port_ = textOrNumberMember(manual, "port");
        username_ = textMember(manual, "username");
        password_ = textMember(manual, "password");
        bypasses_ = textMember(manual, "bypass");
        // An empty bypass text adds no exceptions list; "a, b" adds ["a", "b"].
        if (bypasses_ && !bypasses_->empty())
            settings[ProxySettingsKey::ExceptionsList] = splitBypasses(*bypasses_);
        systemTypeProxyDictionary_ = std::move(settings);
    }
}

void ProxyConfig::saveProxyConfigToFile(const std::optional<std::string>& path) {
    // The document is emptied and rebuilt from the fields alone, so members the loaded file had
    // beyond type, pacurl and manual are dropped. Absent fields are left out, and "manual" is
    // always written, possibly empty. With no path the document is still rebuilt but nothing is
    // written, and a failed write is only logged.
    if (!configProxyDictionary_ || !configProxyDictionary_->is_object())
        configProxyDictionary_ = Json::object();
    Json& document = *configProxyDictionary_;
    document.clear();
    if (proxyType_) document["type"] = *proxyType_;
    if (pacURL_) document["pacurl"] = *pacURL_;
    Json manual = Json::object();
    const std::pair<const char*, const std::optional<std::string>*> members[] = {
        {"hostname", &hostname_}, {"port", &port_},       {"username", &username_},
        {"password", &password_}, {"bypass", &bypasses_},
    };
    for (const auto& [key, value] : members)
        if (*value) manual[key] = **value;
    document["manual"] = std::move(manual);

    if (!path) return;
    const auto text = jsonString(document);
    if (!text) return;
    if (!replaceFile(*path, *text + "\n"))
        AgentLog("Cannot write the proxy settings file %s: %s", loggablePath(*path).c_str(),
                 std::strerror(errno));
}

std::shared_ptr<ProxyInfo> ProxyConfig::getProxyInfoForURL(const std::optional<std::string>& url) {
    // An absent, empty or unreadable URL, or no entries from copyProxiesForURL, gives a fresh
    // ProxyInfo record unchanged.
    if (!url || url->empty()) return ProxyInfo::proxyInfo();
    if (!parseURL(*url)) {
        AgentLog("The proxy lookup cannot read the URL %s; no proxy is used for it.",
                 loggable(*url, 300).c_str());
        return ProxyInfo::proxyInfo();
    }
    // The dictionary used is the one built by loadProxyConfigFromFile or set directly.
    const auto entries = copyProxiesForURL(*url, systemTypeProxyDictionary_);
    if (!entries) return ProxyInfo::proxyInfo();
    return proxyInfoForEntries(*entries, *url);
}

std::shared_ptr<ProxyInfo> ProxyConfig::proxyInfoForEntries(const std::vector<ProxyEntry>& entries,
                                                            const std::string& url) const {
    // Entries are walked in order, and None and Other entries are passed over. An HTTPS entry
    // fills the record and ends the walk, adding the manual user name and password unless the
    // document's type is "system". An auto-configuration entry runs its script: started false ends
    // the walk, and an error moves on to the next entry. Otherwise the first HTTPS proxy of the
    // answer fills the record without credentials but does not end the walk. For [script giving
    // a:1, HTTPS b:2] the record ends with b:2 and the manual credentials.
    auto info = ProxyInfo::proxyInfo();
    const Json* document = configProxyDictionary_ ? &*configProxyDictionary_ : nullptr;
    for (const auto& entry : entries) {
        if (entry.type == ProxyEntry::Type::HTTPS) {
            info->setProxyEnable(true);
            info->setProxyServer(entry.hostName);
            info->setProxyServerPort(std::to_string(entry.port));
            if (textMember(document, "type") != "system") {
                const Json* manual = member(document, "manual");
                info->setUsername(textMember(manual, "username"));
                info->setPassword(textMember(manual, "password"));
            }
            break;
        }
        if (entry.type == ProxyEntry::Type::AutoConfigurationURL) {
            const auto result = executeProxyAutoConfigurationURL(entry.autoConfigurationURL, url);
            if (!result.started) break;
            if (result.error) continue;
            for (const auto& found : result.proxies) {
                if (found.type != ProxyEntry::Type::HTTPS) continue;
                info->setProxyEnable(true);
                info->setProxyServer(found.hostName);
                info->setProxyServerPort(std::to_string(found.port));
                break;
            }
        }
    }
    if (info->proxyEnable())
        AgentLog("Proxy address %s:%s", loggablePath(info->proxyServer().value_or("")).c_str(),
                 loggablePath(info->proxyServerPort().value_or("")).c_str());
    return info;
}

std::optional<std::string> ProxyConfig::proxyConfigFilePath() {
    // An existing file is returned as it is. Otherwise the shipped proxy.json is copied in: the
    // folder is created and limited to its owner, and createFile never replaces a file. Any failed
    // step gives absent, except that a file another process made meanwhile is still returned.
    const std::string folder =
        platform::folders::configHome() + "/" + platform::resources::kExecutableName;
    const std::string path = folder + "/" + kSettingsFileName;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return path;

    // First use: the user's own copy of the shipped default.
    const std::string shipped = platform::resources::pathForResource("proxy", "json");
    if (shipped.empty()) return std::nullopt;
    const auto bytes = readWholeFile(shipped);
    if (!bytes) return std::nullopt;
    if (!DirectoryLocations::createFullDirectoryAtPath(folder)) return std::nullopt;
    ::chmod(folder.c_str(), 0700);
    if (createFile(path, *bytes)) return path;
    // Another process may have made it meanwhile.
    if (::stat(path.c_str(), &info) == 0) return path;
    return std::nullopt;
}

}  // namespace gantrel
