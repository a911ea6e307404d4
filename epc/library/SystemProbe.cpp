#include "epc/library/SystemProbe.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "epc/library/PolicyFields.h"

namespace gantrel::epclib {

namespace {

// Bounds that keep a look quick whatever the computer holds.
constexpr size_t kMaxProcesses = 100000;
constexpr size_t kPackageDatabaseLimit = 128u << 20;
constexpr size_t kCertificateFileLimit = 16u << 20;
constexpr size_t kMaxCertificateFiles = 4096;

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t end = text.find('\n', start);
        out.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

// "KEY=value" of a shell-style file, quotes removed.
std::optional<std::string> assignment(const std::string& text, const std::string& key) {
    for (const std::string& line : lines(text)) {
        const std::string entry = trimmedText(line);
        if (entry.rfind(key + "=", 0) != 0) continue;
        std::string value = trimmedText(entry.substr(key.size() + 1));
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
            value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

std::vector<std::string> folderEntries(const std::string& folder, size_t limit) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
        if (names.size() >= limit) break;
    }
    ::closedir(dir);
    return names;
}

bool isDigits(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

void addIssuers(BIO* bio, std::vector<std::pair<std::string, std::string>>& issuers) {
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        const X509_NAME* name = X509_get_issuer_name(certificate);
        std::string text;
        if (BIO* out = BIO_new(BIO_s_mem())) {
            if (X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253) >= 0) {
                char* data = nullptr;
                const long size = BIO_get_mem_data(out, &data);
                if (size > 0) text.assign(data, static_cast<size_t>(size));
            }
            BIO_free(out);
        }
        std::string common;
        const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
        if (index >= 0) {
            const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
            unsigned char* utf8 = nullptr;
            const int size = ASN1_STRING_to_UTF8(&utf8, value);
            if (size > 0) common.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(size));
            OPENSSL_free(utf8);
        }
        issuers.emplace_back(std::move(text), std::move(common));
        X509_free(certificate);
    }
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
    // O_NONBLOCK: a FIFO put where a file is expected must not hold the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // Regular files only (/proc and /sys files are such, read as they come).
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0) break;
        if (bytes.size() + static_cast<size_t>(got) > limit) {
            ::close(fd);
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return bytes;
}

SystemProbe::SystemProbe() = default;

SystemProbe::SystemProbe(Roots roots) : roots_(std::move(roots)) {}

std::string SystemProbe::homeFolder() const {
    if (!roots_.home.empty()) return roots_.home;
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return {};
}

std::set<std::string> SystemProbe::processNames() const {
    std::set<std::string> names;
    for (const std::string& pid : folderEntries(roots_.proc, kMaxProcesses)) {
        if (!isDigits(pid)) continue;
        const std::string folder = roots_.proc + "/" + pid;
        if (auto comm = readSmallFile(folder + "/comm", 4096)) {
            const std::string name = trimmedText(*comm);
            if (!name.empty()) names.insert(name);
        }
        if (auto cmdline = readSmallFile(folder + "/cmdline", 1 << 16)) {
            const std::string first = cmdline->substr(0, cmdline->find('\0'));
            const std::string base = first.substr(first.rfind('/') + 1);
            if (!base.empty()) names.insert(base);
        }
    }
    return names;
}

bool SystemProbe::processRunning(const std::string& name) const {
    if (name.empty()) return false;
    for (const std::string& running : processNames())
        if (equalsIgnoringCase(running, name)) return true;
    return false;
}

std::optional<std::string> SystemProbe::osVersion() const {
    auto text = readSmallFile(roots_.etc + "/os-release");
    if (!text) text = readSmallFile(roots_.etc + "/../usr/lib/os-release");
    if (!text) return std::nullopt;
    auto version = assignment(*text, "VERSION_ID");
    if (!version || version->empty()) return std::nullopt;
    return version;
}

std::vector<std::string> SystemProbe::domains() const {
    std::vector<std::string> found;
    const auto add = [&found](std::string domain) {
        domain = trimmedText(domain);
        while (!domain.empty() && domain.back() == '.') domain.pop_back();
        if (!domain.empty() && domain != "(none)" && domain != "localdomain")
            found.push_back(domain);
    };
    const std::string host =
        trimmedText(readSmallFile(roots_.proc + "/sys/kernel/hostname").value_or(""));
    if (const size_t dot = host.find('.'); dot != std::string::npos) add(host.substr(dot + 1));
    // A short host name's full name is often only in the hosts file.
    if (!host.empty() && host.find('.') == std::string::npos) {
        for (const std::string& line : lines(readSmallFile(roots_.etc + "/hosts").value_or(""))) {
            std::string entry = line.substr(0, line.find('#'));
            size_t at = 0;
            bool first = true;
            while (at < entry.size()) {
                const size_t start = entry.find_first_not_of(" \t", at);
                if (start == std::string::npos) break;
                const size_t end = entry.find_first_of(" \t", start);
                const std::string word = entry.substr(start, end - start);
                at = end == std::string::npos ? entry.size() : end;
                if (first) {
                    first = false;
                    continue;
                }
                if (word.size() > host.size() + 1 &&
                    equalsIgnoringCase(word.substr(0, host.size()), host) &&
                    word[host.size()] == '.')
                    add(word.substr(host.size() + 1));
            }
        }
    }
    add(readSmallFile(roots_.proc + "/sys/kernel/domainname").value_or(""));
    if (auto krb5 = readSmallFile(roots_.etc + "/krb5.conf")) {
        for (const std::string& line : lines(*krb5)) {
            const std::string entry = trimmedText(line);
            if (entry.rfind("default_realm", 0) != 0) continue;
            const size_t equals = entry.find('=');
            if (equals != std::string::npos) add(entry.substr(equals + 1));
        }
    }
    if (auto sssd = readSmallFile(roots_.etc + "/sssd/sssd.conf")) {
        for (const std::string& line : lines(*sssd)) {
            const std::string entry = trimmedText(line);
            if (entry.rfind("[domain/", 0) == 0 && entry.back() == ']')
                add(entry.substr(8, entry.size() - 9));
        }
    }
    return found;
}

std::optional<std::string> SystemProbe::deviceIdentifier() const {
    const std::string firmware =
        trimmedText(readSmallFile(roots_.sys + "/class/dmi/id/product_uuid", 4096).value_or(""));
    if (!firmware.empty()) return firmware;
    const std::string home = homeFolder();
    if (home.empty()) return std::nullopt;
    auto kept = readSmallFile(home + "/.halvorn/orvane-uuid", 4096);
    if (!kept || kept->empty()) return std::nullopt;
    return kept;
}

std::optional<std::string> SystemProbe::packageVersion(const std::string& package) const {
    const auto database = readSmallFile(roots_.dpkgStatus, kPackageDatabaseLimit);
    if (!database) return std::nullopt;
    // Stanzas are separated by empty lines; fields of interest are single lines.
    size_t start = 0;
    while (start < database->size()) {
        size_t end = database->find("\n\n", start);
        if (end == std::string::npos) end = database->size();
        const std::string stanza = database->substr(start, end - start);
        start = end + 2;
        std::optional<std::string> name, status, version;
        for (const std::string& line : lines(stanza)) {
            if (line.rfind("Package:", 0) == 0)
                name = trimmedText(line.substr(8));
            else if (line.rfind("Status:", 0) == 0)
                status = trimmedText(line.substr(7));
            else if (line.rfind("Version:", 0) == 0)
                version = trimmedText(line.substr(8));
        }
        if (name == package && status && status->find("ok installed") != std::string::npos &&
            version)
            return version;
    }
    return std::nullopt;
}

bool SystemProbe::commandInstalled(const std::string& command) const {
    for (const std::string& folder : roots_.commandFolders) {
        struct stat info {};
        const std::string path = folder + "/" + command;
        if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & 0111))
            return true;
    }
    return false;
}

std::optional<int64_t> SystemProbe::clamavSignatureAgeDays() const {
    std::optional<time_t> newest;
    for (const char* name : {"daily", "main", "bytecode"}) {
        for (const char* suffix : {".cvd", ".cld"}) {
            struct stat info {};
            const std::string path = roots_.clamavDatabase + "/" + name + suffix;
            if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
            if (!newest || info.st_mtime > *newest) newest = info.st_mtime;
        }
    }
    if (!newest) return std::nullopt;
    const time_t now = std::time(nullptr);
    return now > *newest ? static_cast<int64_t>((now - *newest) / 86400) : 0;
}

bool SystemProbe::ufwEnabled() const {
    const auto conf = readSmallFile(roots_.etc + "/ufw/ufw.conf");
    return conf && equalsIgnoringCase(assignment(*conf, "ENABLED").value_or(""), "yes");
}

bool SystemProbe::nftablesActive() const {
    bool enabled = false;
    for (const char* target : {"sysinit.target.wants", "multi-user.target.wants"}) {
        struct stat info {};
        const std::string unit = roots_.etc + "/systemd/system/" + target + "/nftables.service";
        if (::stat(unit.c_str(), &info) == 0) enabled = true;
    }
    if (!enabled) return false;
    const auto users =
        decimalNumber(readSmallFile(roots_.sys + "/module/nf_tables/refcnt", 64).value_or(""));
    return users && *users > 0;
}

std::vector<std::pair<std::string, std::string>> SystemProbe::certificateIssuers() const {
    std::vector<std::pair<std::string, std::string>> issuers;
    std::vector<std::string> files;
    for (const std::string& store : roots_.certificateStores) {
        struct stat info {};
        if (::stat(store.c_str(), &info) != 0) continue;
        if (S_ISREG(info.st_mode)) {
            files.push_back(store);
        } else if (S_ISDIR(info.st_mode)) {
            for (const std::string& name : folderEntries(store, kMaxCertificateFiles))
                files.push_back(store + "/" + name);
        }
    }
    for (const std::string& file : files) {
        const auto pem = readSmallFile(file, kCertificateFileLimit);
        if (!pem) continue;
        BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
        if (!bio) continue;
        addIssuers(bio, issuers);
        BIO_free(bio);
    }
    // The end of each bundle leaves a "no start line" error behind on this thread.
    ERR_clear_error();
    return issuers;
}

}  // namespace gantrel::epclib
