#include "epc/library/EpcEvaluator.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>

namespace gantrel::epclib {

namespace {

// The largest file whose hash a check computes: larger ones do not match. The bound is
// on the bytes read, not only the size reported: /proc and /sys files report a small
// size (or none) and may read far longer (/proc/self/pagemap reads hundreds of GiB).
constexpr off_t kLargestHashedFile = off_t{64} << 20;

// A comparison given by an operator field and a value field. Neither: no condition.
// Only one of them, or an operator that names no comparison: a condition that cannot be
// read, so it does not hold.
struct Condition {
    bool given = false;
    bool readable = false;
    Compare compare = Compare::Equal;
    std::string value;
};

Condition condition(const PolicyFields& fields, size_t op, size_t value) {
    Condition c;
    if (!fields.has(op) && !fields.has(value)) return c;
    c.given = true;
    const auto compare = compareOperator(fields[op]);
    if (!compare || !fields.has(value)) return c;
    c.readable = true;
    c.compare = *compare;
    c.value = fields[value];
    return c;
}

// Whether a number meets a condition (no condition: it does).
bool numberMeets(const Condition& c, std::optional<int64_t> number) {
    if (!c.given) return true;
    const auto wanted = decimalNumber(c.value);
    if (!c.readable || !wanted || !number) return false;
    return meets(*number < *wanted ? -1 : (*number > *wanted ? 1 : 0), c.compare);
}

bool versionMeets(const Condition& c, const std::optional<std::string>& version) {
    if (!c.given) return true;
    if (!c.readable || !version) return false;
    return meets(compareVersions(*version, c.value), c.compare);
}

// A vendor or product field names any of the given names (an empty field: any).
bool names(const std::string& field, std::initializer_list<std::string_view> known) {
    if (field.empty()) return true;
    for (const std::string_view name : known)
        if (equalsIgnoringCase(field, name)) return true;
    return false;
}

// The file's digest in lower-case hexadecimal with the algorithm its length implies.
std::optional<std::string> fileDigest(const std::string& path, size_t hexLength) {
    const EVP_MD* algorithm = hexLength == 32    ? EVP_md5()
                              : hexLength == 40  ? EVP_sha1()
                              : hexLength == 64  ? EVP_sha256()
                              : hexLength == 128 ? EVP_sha512()
                                                 : nullptr;
    if (!algorithm) return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
        ::close(*f);
        delete f;
    });
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > kLargestHashedFile)
        return std::nullopt;
    const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(),
                                                                     EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) return std::nullopt;
    char buffer[65536];
    off_t total = 0;
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        total += got;
        if (total > kLargestHashedFile) return std::nullopt;
        if (EVP_DigestUpdate(context.get(), buffer, static_cast<size_t>(got)) != 1)
            return std::nullopt;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return std::nullopt;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 0x0F];
    }
    return hex;
}

}  // namespace

bool EpcEvaluator::evaluate(std::string_view policy) const {
    const PolicyFields fields(policy);
    const std::string kind = fields[0];
    const auto is = [&kind](std::string_view name) { return equalsIgnoringCase(kind, name); };
    if (is("PROCESS")) return process(fields);
    if (is("FILE")) return file(fields);
    if (is("DIRECTORY")) return directory(fields);
    if (is("OSVERSION")) return osVersion(fields);
    if (is("USERDOMAIN")) return userDomain(fields);
    if (is("EQUIPMENTID")) return equipmentId(fields);
    if (is("OPSWATAV") || is("OPSWATAS")) return antiMalware(fields);
    if (is("OPSWATPFW")) return firewall(fields);
    if (is("CERTIFICATE")) return certificate(fields);
    // REGISTRY, and whatever else, cannot be judged on this computer.
    return false;
}

bool EpcEvaluator::process(const PolicyFields& fields) const {
    return probe_.processRunning(fields[2]);
}

bool EpcEvaluator::file(const PolicyFields& fields) const {
    const std::string path = fields[2];
    if (path.empty() || path.front() != '/') return false;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    if (!numberMeets(condition(fields, 3, 4), static_cast<int64_t>(info.st_size))) return false;
    // Last modified: operator, count, and the unit the count is in (d, h or m).
    if (fields.has(5) || fields.has(6) || fields.has(7)) {
        const Condition modified = condition(fields, 5, 6);
        const std::string unit = lowered(fields[7]);
        const int64_t seconds = unit.find('d') != std::string::npos   ? 86400
                                : unit.find('h') != std::string::npos ? 3600
                                : unit.find('m') != std::string::npos ? 60
                                                                      : 0;
        const auto count = decimalNumber(modified.value);
        if (!modified.readable || seconds == 0 || !count) return false;
        const int64_t age = static_cast<int64_t>(std::time(nullptr)) - info.st_mtime;
        // A count beyond any age holds the limit at the end of the range, never wraps it.
        constexpr int64_t kLongest = std::numeric_limits<int64_t>::max();
        const int64_t limit = *count > kLongest / seconds      ? kLongest
                              : *count < -(kLongest / seconds) ? -kLongest
                                                               : *count * seconds;
        if (!meets(age < limit ? -1 : (age > limit ? 1 : 0), modified.compare)) return false;
    }
    if (fields.has(8)) {
        // A signature catalog is a feature of another operating system.
        if (fields[8] == "WINDOWS_CATALOG") return false;
        const std::string wanted = lowered(fields[8]);
        const auto digest = fileDigest(path, wanted.size());
        if (!digest || *digest != wanted) return false;
    }
    return true;
}

bool EpcEvaluator::directory(const PolicyFields& fields) const {
    const std::string path = fields[2];
    struct stat info {};
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode);
}

bool EpcEvaluator::osVersion(const PolicyFields& fields) const {
    const Condition version = condition(fields, 2, 3);
    if (!version.given || !version.readable) return false;
    auto release = probe_.osVersion();
    if (!release) return false;
    // A value of fewer parts names a whole release line: "=,12" holds on 12.11 and ">,12"
    // does not, as they did when only the major release was compared.
    const size_t parts =
        static_cast<size_t>(std::count(version.value.begin(), version.value.end(), '.')) + 1;
    size_t end = 0;
    for (size_t part = 0; part < parts; ++part) {
        end = release->find('.', part == 0 ? 0 : end + 1);
        if (end == std::string::npos) break;
    }
    if (end != std::string::npos) release->resize(end);
    return versionMeets(version, release);
}

bool EpcEvaluator::userDomain(const PolicyFields& fields) const {
    std::string wanted = fields[2];
    while (!wanted.empty() && wanted.back() == '.') wanted.pop_back();
    if (wanted.empty()) return false;
    for (const std::string& domain : probe_.domains())
        if (equalsIgnoringCase(domain, wanted)) return true;
    return false;
}

bool EpcEvaluator::equipmentId(const PolicyFields& fields) const {
    const auto identifier = probe_.deviceIdentifier();
    if (!identifier) return false;
    // Field 2 and any after it: each a value the identifier may have.
    for (size_t i = 2; i < fields.size(); ++i)
        if (fields.has(i) && equalsIgnoringCase(fields[i], trimmedText(*identifier))) return true;
    return false;
}

bool EpcEvaluator::antiMalware(const PolicyFields& fields) const {
    // ClamAV: the one anti-malware product of this distribution.
    if (!names(fields[3], {"ClamAV", "Cisco", "Cisco Systems", "Cisco Talos"}) ||
        !names(fields[4], {"ClamAV", "Clam AntiVirus"}))
        return false;
    auto version = probe_.packageVersion("clamav");
    if (!version) version = probe_.packageVersion("clamav-daemon");
    if (!version && !probe_.commandInstalled("clamscan") && !probe_.commandInstalled("clamd"))
        return false;
    if (!versionMeets(condition(fields, 5, 6), version)) return false;
    if (!numberMeets(condition(fields, 7, 8), probe_.clamavSignatureAgeDays())) return false;
    // When the file system was last scanned is kept nowhere this library can read.
    if (condition(fields, 9, 10).given) return false;
    if (fields[11] == "TRUE" && !probe_.processRunning("clamonacc")) return false;
    return true;
}

bool EpcEvaluator::firewall(const PolicyFields& fields) const {
    struct Product {
        std::initializer_list<std::string_view> vendors;
        std::initializer_list<std::string_view> products;
        const char* package;
        bool active;
    };
    const Product products[] = {
        {{"Netfilter", "netfilter.org"}, {"nftables"}, "nftables", probe_.nftablesActive()},
        {{"Canonical", "Ubuntu"}, {"ufw", "Uncomplicated Firewall"}, "ufw", probe_.ufwEnabled()},
        {{"Red Hat", "firewalld"}, {"firewalld"}, "firewalld", probe_.processRunning("firewalld")},
    };
    for (const Product& product : products) {
        if (!product.active || !names(fields[3], product.vendors) ||
            !names(fields[4], product.products))
            continue;
        if (versionMeets(condition(fields, 5, 6), probe_.packageVersion(product.package)))
            return true;
    }
    return false;
}

bool EpcEvaluator::certificate(const PolicyFields& fields) const {
    // The issuer is the last field, and a whole name holds commas ("CN=A,O=B,C=US", or
    // "/C=US/O=Example, Inc./CN=A"): it runs to the end of the policy. Field 5 alone still
    // names a common name, as when more fields follow it.
    const std::string whole = fields.rest(5);
    const std::string field = fields[5];
    if (field.empty()) return false;
    for (const SystemProbe::Issuer& issuer : probe_.certificateIssuers())
        if (equalsIgnoringCase(issuer.commonName, whole) ||
            equalsIgnoringCase(issuer.commonName, field) ||
            equalsIgnoringCase(issuer.rfc2253, whole) || equalsIgnoringCase(issuer.oneLine, whole))
            return true;
    return false;
}

}  // namespace gantrel::epclib
