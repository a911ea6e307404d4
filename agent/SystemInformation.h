#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace gantrel {

// Five facts about the computer, gathered once when the object is made; a fact that
// cannot be read is absent. Read from gethostname, /etc/os-release, uname and the
// firmware's tables in /sys/class/dmi/id (serial number and UUID are often readable
// by root only, and then absent).
class SystemInformation {
  public:
    SystemInformation();
    // Reads the files below another root folder (the host name and uname stay the system's).
    explicit SystemInformation(std::string root);

    // A firmware fact by its registry name ("IOPlatformSerialNumber", "IOPlatformUUID").
    std::optional<std::string> strIORegistryEntry(const std::string& name) const;
    // A system value by name ("hw.model", "kern.osrelease", "kern.osversion",
    // "kern.hostname"); the default when it cannot be read.
    std::optional<std::string> strControlEntry(const std::string& name,
                                               const std::optional<std::string>& defaultStr) const;
    // A numeric system value ("hw.ncpu", "hw.memsize"); the default when it cannot be read.
    uint64_t numControlEntry(const std::string& name, uint64_t defaultNum) const;
    // "<distribution name and version> (<kernel release>)", e.g.
    // "Debian GNU/Linux 12 (bookworm) (6.1.0-18-amd64)"; absent without os-release.
    std::optional<std::string> getOSVersionInfo() const;
    void setupSystemInformation();

    const std::optional<std::string>& sysComputerName() const { return sysComputerName_; }
    void setSysComputerName(std::optional<std::string> value) {
        sysComputerName_ = std::move(value);
    }
    const std::optional<std::string>& sysOSVersion() const { return sysOSVersion_; }
    void setSysOSVersion(std::optional<std::string> value) { sysOSVersion_ = std::move(value); }
    const std::optional<std::string>& sysSerialNumber() const { return sysSerialNumber_; }
    void setSysSerialNumber(std::optional<std::string> value) {
        sysSerialNumber_ = std::move(value);
    }
    const std::optional<std::string>& sysUUID() const { return sysUUID_; }
    void setSysUUID(std::optional<std::string> value) { sysUUID_ = std::move(value); }
    const std::optional<std::string>& sysModelID() const { return sysModelID_; }
    void setSysModelID(std::optional<std::string> value) { sysModelID_ = std::move(value); }

  private:
    std::optional<std::string> readFact(const std::string& relativePath) const;

    std::string root_;
    std::optional<std::string> sysComputerName_;
    std::optional<std::string> sysOSVersion_;
    std::optional<std::string> sysSerialNumber_;
    std::optional<std::string> sysUUID_;
    std::optional<std::string> sysModelID_;
};

}  // namespace gantrel
