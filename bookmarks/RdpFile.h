#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bookmarks/ConnectionFile.h"
#include "bookmarks/RdpBookmarkSetting.h"
#include "transport/TcpLocal.h"

// The .rdp file that the remote-desktop client opens: the bookmark's settings, with the
// agent's loopback listener as the address to connect to.
namespace gantrel {

// Where the .rdp files go; they outlive the agent and a later bookmark of the same name
// replaces its file.
inline constexpr std::string_view kRdpFileFolder = kConnectionFileFolder;

// "<folder>/<name>-SecurcRDP.rdp". The bookmark name is the appliance's: every byte but
// letters, digits and "-._~" is percent-encoded, so that no name can reach another folder
// or carry a character that means something to a program given the path.
std::string rdpFilePath(const std::optional<std::string>& bookmarkName,
                        std::string_view folder = kRdpFileFolder);

// The file's lines for a listener at host:port, each ended by a line feed. Absent (with a
// log line) when a value would not stay on its own line: a text holding a carriage return,
// a line feed or a NUL could add settings of its choosing.
std::optional<std::string> rdpFileText(const RdpBookmarkSetting& setting, std::string_view host,
                                       std::string_view port);

// Writes the file for the settings and the listening listener in one step (mode 0600,
// a link at the path is replaced, never followed) and returns its path; absent, with
// "Generate rdp file failed: ..." in the log, when it cannot be written.
std::optional<std::string> writeRdpFile(const std::shared_ptr<RdpBookmarkSetting>& setting,
                                        const std::shared_ptr<TcpLocal>& listener,
                                        std::string_view folder = kRdpFileFolder);

}  // namespace gantrel
