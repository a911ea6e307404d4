#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace gantrel::epclib {

// What the EPC checks read of this computer, from files only (/proc, /sys, /etc, the
// package database): no network and no child process, so each look is quick and ends.
// The folders are fields so that tests can point them at a tree of their own.
class SystemProbe {
  public:
    struct Roots {
        std::string proc = "/proc";
        std::string sys = "/sys";
        std::string etc = "/etc";
        std::string dpkgStatus = "/var/lib/dpkg/status";
        std::string clamavDatabase = "/var/lib/clamav";
        std::string kernelModules = "/lib/modules";
        std::vector<std::string> commandFolders = {"/usr/bin", "/usr/sbin", "/bin", "/sbin"};
        // PEM bundles and folders of PEM files that make the system's certificate store.
        std::vector<std::string> certificateStores = {"/etc/ssl/certs/ca-certificates.crt",
                                                      "/usr/local/share/ca-certificates"};
        std::string home;  // empty: $HOME, else the password database
    };

    SystemProbe();
    explicit SystemProbe(Roots roots);

    // The names of the running processes (not the ended ones left unreaped): each one's
    // "comm", the last part of its program file's path and of its first argument, and,
    // when that argument is an interpreter (sh, bash, python3, perl...), the last part of
    // the script it runs.
    std::set<std::string> processNames() const;
    bool processRunning(const std::string& name) const;
    // The release this computer runs, as precise as the system keeps it: Debian's point
    // release ("12.11"), else the one VERSION of os-release carries ("22.04.3"), else
    // VERSION_ID ("39"); absent without VERSION_ID (a rolling release).
    std::optional<std::string> osVersion() const;
    // The domains this computer belongs to: the DNS domain of its full name, the NIS
    // domain, the Kerberos default realm and the domains of the SSSD configuration.
    std::vector<std::string> domains() const;
    // The identifier the agent registers the device with: the firmware UUID when it can
    // be read, else the one the agent keeps in "~/.halvorn/orvane-uuid".
    std::optional<std::string> deviceIdentifier() const;
    // The version of an installed Debian package; absent when it is not installed.
    std::optional<std::string> packageVersion(const std::string& package) const;
    bool commandInstalled(const std::string& command) const;
    // Whole days since the newest ClamAV signature database was written.
    std::optional<int64_t> clamavSignatureAgeDays() const;
    // ufw installed, ENABLED=yes in ufw.conf and the kernel's packet filter in use.
    bool ufwEnabled() const;
    // The nftables service enabled at boot with the kernel's nf_tables in use.
    bool nftablesActive() const;
    // The kernel module loaded with users (its refcnt), or built into the kernel (listed
    // in modules.builtin), where its use cannot be seen without privileges.
    bool kernelModuleInUse(const std::string& module) const;
    // A certificate's issuer in the forms a policy may name it by.
    struct Issuer {
        std::string rfc2253;     // "CN=Example CA,O=Example\, Inc.,C=US"
        std::string oneLine;     // "/C=US/O=Example, Inc./CN=Example CA"
        std::string commonName;  // "Example CA"
    };
    // The issuers of the store's certificates.
    std::vector<Issuer> certificateIssuers() const;

    const Roots& roots() const { return roots_; }
    std::string homeFolder() const;

  private:
    Roots roots_;
};

// A file's bytes, at most `limit` of them; absent when it cannot be read or is larger.
std::optional<std::string> readSmallFile(const std::string& path, size_t limit = 1 << 20);

}  // namespace gantrel::epclib
