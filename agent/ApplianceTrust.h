#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gantrel {

// Which appliances the user trusts. Any web page can open a "halvorngantrel://" URL,
// so the first request that names a host asks the user before anything is sent to it;
// a certificate chain that does not verify is accepted only once the user has pinned
// that very certificate for that host. Both answers are kept in a per-user settings
// file (mode 0600) and re-used; they also hold in memory until the process ends, for
// every connection of every task, when that file cannot be written. Questions run as
// alerts on the main thread: call the asking operations from a request worker.
class ApplianceTrust {
  public:
    ApplianceTrust() = delete;

    // $XDG_CONFIG_HOME/orvane-gantrel/appliances.json
    static std::string settingsPath();

    // The form in which hosts are shown, compared and stored: the lowercase of the form
    // the agent uses (ApplianceHost); absent for a host it refuses.
    static std::optional<std::string> normalizedHost(const std::string& host);

    static bool isHostConfirmed(const std::string& host);
    // True when the host was confirmed before or the user confirms it now (then kept).
    // A declined, closed or unanswerable question gives false and keeps nothing.
    static bool confirmHost(const std::string& host);

    // The SHA-256 fingerprints (lowercase hex, no separators) pinned for the host.
    static std::vector<std::string> pinnedCertificates(const std::string& host);
    // Shows the host and fingerprint and asks whether to trust that certificate; on
    // yes the pin is kept and the answer is true. For a host with other pins the
    // question says that the certificate changed and shows the trusted fingerprints too.
    static bool trustCertificate(const std::string& host, const std::string& sha256Fingerprint);

    // "AB:CD:..." for the user; the fingerprint may be given with or without colons.
    static std::string displayFingerprint(const std::string& sha256Fingerprint);
    // The same in lines of kFingerprintBlockBytes bytes, as the questions show it.
    static std::string fingerprintBlock(const std::string& sha256Fingerprint);
    static constexpr size_t kFingerprintBlockBytes = 8;
    // Lowercase hex without separators; absent unless it is 32 bytes of hex.
    static std::optional<std::string> normalizedFingerprint(const std::string& sha256Fingerprint);
};

}  // namespace gantrel
