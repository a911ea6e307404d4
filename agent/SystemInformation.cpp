/*
 * Gathers five facts about the computer when the object is built: the constructor trims the root
 * and calls setupSystemInformation, which fills each cached field through strControlEntry,
 * getOSVersionInfo or strIORegistryEntry. File facts are read by readFact below the chosen root,
 * while the host name and uname values always come from the running system.
 */
#include "agent/SystemInformation.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <sstream>

#include "platform/Files.h"
#include "transport/Helper.h"

namespace gantrel {

namespace {

// One value of an os-release file: quotes removed, backslash escapes undone.
std::string osReleaseValue(const std::string& raw) {
    // Example: the raw text "A\"B" in quotes becomes A"B: matching outer quotes go, then each
    // backslash is dropped and the character after it kept; a lone trailing backslash stays.
    std::string text = trimmed(raw);
    if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'') &&
        text.back() == text.front())
        text = text.substr(1, text.size() - 2);
    std::string value;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) ++i;
        value.push_back(text[i]);
    }
    return value;
}

std::optional<utsname> systemName() {
    utsname name{};
    if (::uname(&name) != 0) return std::nullopt;
    return name;
}

std::optional<std::string> nonEmpty(std::string text) {
    text = trimmed(text);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace

SystemInformation::SystemInformation() : SystemInformation("/") {}

SystemInformation::SystemInformation(std::string root) : root_(std::move(root)) {
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    setupSystemInformation();
}

std::optional<std::string> SystemInformation::readFact(const std::string& relativePath) const {
    const auto content =
        platform::files::readWholeFile((root_ == "/" ? std::string() : root_) + "/" + relativePath);
    if (!content) return std::nullopt;
    // A file holding only whitespace counts as absent, like one that cannot be read.
    return nonEmpty(*content);
}

std::optional<std::string> SystemInformation::strIORegistryEntry(const std::string& name) const {
    static const std::map<std::string, std::string> files{
        {"IOPlatformSerialNumber", "sys/class/dmi/id/product_serial"},
        {"IOPlatformUUID", "sys/class/dmi/id/product_uuid"},
    };
    const auto file = files.find(name);
    if (file == files.end()) return std::nullopt;
    return readFact(file->second);
}

std::optional<std::string> SystemInformation::strControlEntry(
    const std::string& name, const std::optional<std::string>& defaultStr) const {
    std::optional<std::string> value;
    if (name == "hw.model") {
        value = readFact("sys/class/dmi/id/product_name");
    } else if (name == "kern.hostname") {
        char host[HOST_NAME_MAX + 1] = {};
        // The zeroed buffer and a length one short of it keep a terminator even if the name is cut
        // off.
        if (::gethostname(host, sizeof host - 1) == 0) value = nonEmpty(host);
    } else if (name == "kern.osrelease" || name == "kern.osversion") {
        if (const auto uts = systemName())
            value = nonEmpty(name == "kern.osrelease" ? uts->release : uts->version);
    }
    return value ? value : defaultStr;
}

uint64_t SystemInformation::numControlEntry(const std::string& name, uint64_t defaultNum) const {
    // -1 marks "not read", so an unknown name, a sysconf failure or a zero count all give the
    // default.
    long value = -1;
    if (name == "hw.ncpu") {
        value = ::sysconf(_SC_NPROCESSORS_CONF);
    } else if (name == "hw.memsize") {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        // Example: 4194304 pages of 4096 bytes give 16 GiB; if either value is unknown, the -1
        // above makes the result the default.
        if (pages > 0 && pageSize > 0)
            return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize);
    }
    return value > 0 ? static_cast<uint64_t>(value) : defaultNum;
}

std::optional<std::string> SystemInformation::getOSVersionInfo() const {
    auto content = readFact("etc/os-release");
    if (!content) content = readFact("usr/lib/os-release");
    if (!content) return std::nullopt;
    std::map<std::string, std::string> keys;
    std::istringstream lines(*content);
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.find('=');
        if (line.empty() || line.front() == '#' || equals == std::string::npos) continue;
        // A later line with the same key overwrites an earlier one.
        keys[trimmed(line.substr(0, equals))] = osReleaseValue(line.substr(equals + 1));
    }
    std::string version = keys["PRETTY_NAME"];
    // When both keys are empty, " " trims to "" and the result is absent.
    if (version.empty()) version = trimmed(keys["NAME"] + " " + keys["VERSION_ID"]);
    if (version.empty()) return std::nullopt;
    // The kernel release comes from uname, also when another root was given.
    if (const auto release = strControlEntry("kern.osrelease", std::nullopt))
        version += " (" + *release + ")";
    return version;
}

void SystemInformation::setupSystemInformation() {
    sysComputerName_ = strControlEntry("kern.hostname", std::nullopt);
    sysOSVersion_ = getOSVersionInfo();
    sysSerialNumber_ = strIORegistryEntry("IOPlatformSerialNumber");
    sysUUID_ = strIORegistryEntry("IOPlatformUUID");
    sysModelID_ = strControlEntry("hw.model", std::nullopt);
}

}  // namespace gantrel
