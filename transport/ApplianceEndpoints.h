#pragma once

#include <string>
#include <string_view>

// Every endpoint of the appliance's web server that the agent uses, in one place. Each
// exchange runs over its own Https connection to the request's host and port; what the
// agent relies on in each answer is noted beside it. Any other status, or no answer, is a
// failure of that exchange.
namespace gantrel::ApplianceEndpoints {

// POST: status 200 and the cookie "swap" (the session).
inline constexpr std::string_view ExtendAuthentication = "/cgi-bin/extendauthentication";

// GET downloads: status 200; the body is the archive.
inline constexpr std::string_view AgentArchive = "/OrvaneGantrel.tgz";
inline constexpr std::string_view RemoteSupportArchive = "/KQCMac.tgz";
inline constexpr std::string_view MeetingArchive = "/ZRMac.tgz";
inline constexpr std::string_view EpcPackageName = "OPSWAT-OSX.tgz";
inline constexpr std::string_view EpcPackageArchive = "/OPSWAT-OSX.tgz";

// GET: status 200; a body line "OPSWAT_VERSION: " or "QV_LINUX_EPC_VER: " with the version
// up to ";".
inline constexpr std::string_view EpcVersionQuery = "/cgi-bin/sslvpnclient?epcversionquery=qvv";
// GET: status 200; body lines that begin "X-FK-" and end "\r\n".
inline constexpr std::string_view EpcProfiles = "/cgi-bin/sslvpnclient?getepcprofiles=portal";
// POST: status 200; body lines "X-FK-epcret: " ("pass" or "block") and "X-FK-epcmsg: ".
inline constexpr std::string_view EpcResult = "/cgi-bin/epcs";
// POST: status 200.
inline constexpr std::string_view RegisterDevice = "/cgi-bin/registerDevice";
// POST: status 200; a JSON object with "status" and "epcStatus".
inline constexpr std::string_view SessionStatus = "/cgi-bin/sessionStatus";
// POST: status 200; a JSON object of bookmark settings, or one with "errormsg".
inline constexpr std::string_view TscBookmark = "/cgi-bin/tscbookmark";
// GET with WebSocket upgrade: status 101; JSON messages ("flag" 0x2000 with "serveraddr",
// 0x8000 with "credential_wrong"); a close frame.
inline constexpr std::string_view RdpFarmWebSocket = "/wsproxy?bmID=-3389";
// GET: status 200; a JSON object with "url".
inline constexpr std::string_view CitrixDownloadURLQuery =
    "/cgi-bin/citrixICA?queryCitrixDownloadURL=true";
// GET "/cgi-bin/citrixICA?val=%@": status 200; the ICA file as text lines.
inline constexpr std::string_view CitrixICAPrefix = "/cgi-bin/citrixICA?val=";
// GET: status 200; the package name between "Ferrowick-mac-" and ".zip".
inline constexpr std::string_view ClientDownload = "/cgi-bin/clientdownload";
// The tunnel service: a "CONNECT" text sent first on a new TLS connection; afterwards the
// connection carries the remote-desktop or Citrix traffic both ways, no reply is read.
inline constexpr std::string_view TunnelMethod = "CONNECT";

// "/cgi-bin/citrixICA?val=" followed by the value as the caller prepared it.
inline std::string citrixICAPath(std::string_view value) {
    std::string path(CitrixICAPrefix);
    path.append(value);
    return path;
}

}  // namespace gantrel::ApplianceEndpoints
