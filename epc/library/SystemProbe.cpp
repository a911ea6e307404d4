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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "epc/library/PolicyFields.h"

namespace gantrel::epclib {

namespace {

// Bounds that keep a look quick whatever the computer holds.
constexpr size_t kMaxProcesses = 100000;
constexpr size_t kPackageDatabaseLimit = 128u << 20;
constexpr size_t kCertificateFileLimit = 16u << 20;
constexpr size_t kMaxCertificateFiles = 4096;
// modules.builtin lists a few thousand paths.
constexpr size_t kModulesListLimit = 4u << 20;
// Enough of a command line for the program and its script; the rest is not read.
constexpr size_t kCommandLineLimit = 64u << 10;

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

// The digits and dots that lead a text ("22.04.3" of "22.04.3 LTS"), without a final dot.
std::string leadingRelease(const std::string& text) {
    const std::string trimmed = trimmedText(text);
    size_t end = 0;
    while (end < trimmed.size() &&
           ((trimmed[end] >= '0' && trimmed[end] <= '9') || (trimmed[end] == '.' && end > 0)))
        ++end;
    while (end > 0 && trimmed[end - 1] == '.') --end;
    return trimmed.substr(0, end);
}

std::string baseName(const std::string& path) {
    return path.substr(path.rfind('/') + 1);
}

// The target of a symbolic link; absent when it cannot be read (another user's process).
std::optional<std::string> linkTarget(const std::string& path) {
    char target[4096];
    const ssize_t size = ::readlink(path.c_str(), target, sizeof target);
    if (size <= 0 || static_cast<size_t>(size) >= sizeof target) return std::nullopt;
    return std::string(target, static_cast<size_t>(size));
}

// What becomes of a file longer than the bytes a look reads of it.
enum class Longer { Refused, Cut };

std::optional<std::string> readRegularFile(const std::string& path, size_t limit, Longer longer) {
    // O_NONBLOCK: a FIFO put where a file is expected must not hold the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    // Regular files only (/proc and /sys files are such, read as they come).
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (bytes.size() + static_cast<size_t>(got) > limit) {
            if (longer == Longer::Refused) return std::nullopt;
            bytes.append(buffer, limit - bytes.size());
            break;
        }
        bytes.append(buffer, static_cast<size_t>(got));
    }
    return bytes;
}

// An interpreter by its names without a version ("python3.11" is "python"), and how it
// reads its own options: those followed by a separate value, the one that names the
// script (php's -f), and those after which the program comes from elsewhere than a file
// (a command text, a module, the standard input), so that no script names it.
struct Interpreter {
    std::vector<std::string_view> names;
    std::vector<std::string_view> withValue;
    std::string_view scriptOption;
    std::vector<std::string_view> noScript;
};

const Interpreter* interpreter(std::string name) {
    static const Interpreter kInterpreters[] = {
        {{"sh", "bash", "dash", "zsh", "ksh", "mksh", "ash", "csh", "tcsh", "fish"},
         {"-o", "+o", "-O", "+O"},
         {},
         {"-c", "-s", "-"}},
        {{"python", "pypy"}, {"-W", "-X", "--check-hash-based-pycs"}, {}, {"-c", "-m", "-"}},
        {{"perl"}, {"-I", "-M", "-m"}, {}, {"-e", "-E", "-"}},
        {{"ruby"}, {"-I", "-r", "-C", "-E", "--encoding"}, {}, {"-e", "-"}},
        {{"node", "nodejs"},
         {"-r", "--require", "--import", "--loader", "-C"},
         {},
         {"-e", "--eval", "-p", "--print", "-"}},
        {{"php"}, {"-c", "-d", "-z"}, "-f", {"-r", "-"}},
        {{"lua"}, {"-l"}, {}, {"-e", "-"}},
        {{"tclsh", "wish"}, {"-encoding"}, {}, {}},
    };
    if (!name.empty() && name.front() == '-') name.erase(0, 1);  // a login shell
    while (!name.empty() && ((name.back() >= '0' && name.back() <= '9') || name.back() == '.'))
        name.pop_back();
    for (const Interpreter& candidate : kInterpreters)
        if (std::find(candidate.names.begin(), candidate.names.end(), name) !=
            candidate.names.end())
            return &candidate;
    return nullptr;
}

// The names a command line gives its process: the last part of its first argument, and
// when that is an interpreter, the last part of the script it runs (its first argument
// that is no option of the interpreter).
std::vector<std::string> commandLineNames(const std::string& cmdline) {
    std::vector<std::string> arguments;
    for (size_t start = 0; start < cmdline.size();) {
        const size_t end = std::min(cmdline.find('\0', start), cmdline.size());
        arguments.push_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    if (arguments.empty()) return {};
    std::vector<std::string> names{baseName(arguments[0])};
    const Interpreter* options = interpreter(names[0]);
    if (!options) return names;
    const auto among = [](const std::vector<std::string_view>& list, const std::string& arg) {
        return std::find(list.begin(), list.end(), arg) != list.end();
    };
    for (size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "--" ||
            (!options->scriptOption.empty() && argument == options->scriptOption)) {
            if (i + 1 < arguments.size()) names.push_back(baseName(arguments[i + 1]));
            break;
        }
        if (among(options->noScript, argument)) break;
        if (among(options->withValue, argument)) {
            ++i;
            continue;
        }
        if (argument.size() > 1 && (argument[0] == '-' || argument[0] == '+')) continue;
        names.push_back(baseName(argument));
        break;
    }
    return names;
}

bool isDigits(const std::string& text) {
    if (text.empty()) return false;
    for (const char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

std::string utf8Text(const ASN1_STRING* value) {
    std::string text;
    unsigned char* utf8 = nullptr;
    const int size = ASN1_STRING_to_UTF8(&utf8, value);
    if (size > 0) text.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(size));
    OPENSSL_free(utf8);
    return text;
}

// The RFC 2253 text as OpenSSL prints it, but with the characters outside ASCII as UTF-8
// (not escaped as \XX), so that a policy can name them as they read.
std::string rfc2253Text(const X509_NAME* name) {
    std::string text;
    BIO* out = BIO_new(BIO_s_mem());
    if (!out) return text;
    if (X509_NAME_print_ex(out, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
        char* data = nullptr;
        const long size = BIO_get_mem_data(out, &data);
        if (size > 0) text.assign(data, static_cast<size_t>(size));
    }
    BIO_free(out);
    return text;
}

// The one-line form, "/C=US/O=Example, Inc./CN=Example CA": each part as its short name
// and UTF-8 value in the certificate's order, the parts of one multi-valued part joined
// by "+". Commas stand as they are, so a policy field can hold it.
std::string oneLineText(const X509_NAME* name) {
    std::string text;
    int previousSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const ASN1_OBJECT* object = X509_NAME_ENTRY_get_object(entry);
        const int nid = OBJ_obj2nid(object);
        std::string shortName;
        if (nid != NID_undef) {
            shortName = OBJ_nid2sn(nid);
        } else {
            char numeric[128];
            if (OBJ_obj2txt(numeric, sizeof numeric, object, 1) > 0) shortName = numeric;
        }
        const int set = X509_NAME_ENTRY_set(entry);
        text += set == previousSet ? "+" : "/";
        previousSet = set;
        text += shortName + "=" + utf8Text(X509_NAME_ENTRY_get_data(entry));
    }
    return text;
}

void addIssuers(BIO* bio, std::vector<SystemProbe::Issuer>& issuers) {
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        const X509_NAME* name = X509_get_issuer_name(certificate);
        SystemProbe::Issuer issuer;
        issuer.rfc2253 = rfc2253Text(name);
        issuer.oneLine = oneLineText(name);
        const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
        if (index >= 0)
            issuer.commonName =
                utf8Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
        issuers.push_back(std::move(issuer));
        X509_free(certificate);
    }
}

}  // namespace

std::optional<std::string> readSmallFile(const std::string& path, size_t limit) {
    return readRegularFile(path, limit, Longer::Refused);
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
    const auto add = [&names](const std::string& name) {
        if (!name.empty()) names.insert(name);
    };
    for (const std::string& pid : folderEntries(roots_.proc, kMaxProcesses)) {
        if (!isDigits(pid)) continue;
        const std::string folder = roots_.proc + "/" + pid;
        // An ended process that its parent has not yet reaped runs no more.
        if (const auto stat = readSmallFile(folder + "/stat", 4096)) {
            const size_t close = stat->rfind(')');
            if (close != std::string::npos && close + 2 < stat->size() &&
                (stat->at(close + 2) == 'Z' || stat->at(close + 2) == 'X'))
                continue;
        }
        // comm is cut to 15 bytes; the program's file and its first argument are not.
        if (auto comm = readSmallFile(folder + "/comm", 4096)) add(trimmedText(*comm));
        if (auto program = linkTarget(folder + "/exe")) {
            constexpr std::string_view kDeleted = " (deleted)";
            if (program->size() > kDeleted.size() &&
                program->compare(program->size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
                program->resize(program->size() - kDeleted.size());
            add(baseName(*program));
        }
        if (auto cmdline = readRegularFile(folder + "/cmdline", kCommandLineLimit, Longer::Cut))
            for (const std::string& name : commandLineNames(*cmdline)) add(name);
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
    // A rolling release (no VERSION_ID) has no release number to compare.
    const std::string release = assignment(*text, "VERSION_ID").value_or("");
    if (release.empty()) return std::nullopt;
    // VERSION_ID names the release ("12", "22.04"); the point release the computer runs
    // is kept elsewhere: Debian's /etc/debian_version ("12.11"), or the number that leads
    // VERSION ("22.04.3 LTS (Jammy Jellyfish)"). Either counts only when it continues
    // VERSION_ID: on Ubuntu debian_version names the Debian release it was taken from.
    const auto continuing = [&release](const std::string& candidate) {
        return candidate.size() > release.size() + 1 &&
               candidate.compare(0, release.size(), release) == 0 &&
               candidate[release.size()] == '.';
    };
    for (const std::string& candidate :
         {leadingRelease(readSmallFile(roots_.etc + "/debian_version", 4096).value_or("")),
          leadingRelease(assignment(*text, "VERSION").value_or(""))})
        if (continuing(candidate)) return candidate;
    return release;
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

bool SystemProbe::kernelModuleInUse(const std::string& module) const {
    if (const auto users = decimalNumber(
            readSmallFile(roots_.sys + "/module/" + module + "/refcnt", 64).value_or("")))
        return *users > 0;
    // Built into the kernel: always there, and what it holds is not for a user to read.
    const std::string release =
        trimmedText(readSmallFile(roots_.proc + "/sys/kernel/osrelease", 256).value_or(""));
    if (release.empty() || release.find('/') != std::string::npos) return false;
    const auto builtin =
        readSmallFile(roots_.kernelModules + "/" + release + "/modules.builtin", kModulesListLimit);
    if (!builtin) return false;
    for (const std::string& line : lines(*builtin))
        if (baseName(trimmedText(line)) == module + ".ko") return true;
    return false;
}

bool SystemProbe::ufwEnabled() const {
    const auto conf = readSmallFile(roots_.etc + "/ufw/ufw.conf");
    if (!conf || !equalsIgnoringCase(assignment(*conf, "ENABLED").value_or(""), "yes"))
        return false;
    // ufw.conf stays behind when the package is removed, and says what the boot should do:
    // ufw must be installed, and the kernel's packet filter that holds its rules in use
    // (nf_tables under iptables-nft, ip_tables under the legacy iptables).
    if (!packageVersion("ufw") && !commandInstalled("ufw")) return false;
    return kernelModuleInUse("nf_tables") || kernelModuleInUse("ip_tables") ||
           kernelModuleInUse("ip6_tables");
}

bool SystemProbe::nftablesActive() const {
    bool enabled = false;
    for (const char* target : {"sysinit.target.wants", "multi-user.target.wants"}) {
        struct stat info {};
        const std::string unit = roots_.etc + "/systemd/system/" + target + "/nftables.service";
        if (::stat(unit.c_str(), &info) == 0) enabled = true;
    }
    return enabled && kernelModuleInUse("nf_tables");
}

std::vector<SystemProbe::Issuer> SystemProbe::certificateIssuers() const {
    std::vector<Issuer> issuers;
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
