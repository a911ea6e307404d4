#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

// The files a bookmark hands to an outside client (.rdp, .ica): written whole in one step
// under one folder, where they outlive the agent and a later bookmark of the same name
// replaces its file.
namespace gantrel {

inline constexpr std::string_view kConnectionFileFolder = "/tmp";

// "<folder>/<name><suffix>". The name is the appliance's: every byte but letters, digits
// and "-._~" is percent-encoded, so that no name can reach another folder or carry a
// character that means something to a program given the path. A name too long for a file
// name keeps its start, cut between two characters, and gains a digest of the whole name.
std::string connectionFilePath(std::string_view name, std::string_view suffix,
                               std::string_view folder = kConnectionFileFolder);

// Writes the text in one step (mode 0600; a temporary file beside it and a rename, so a
// link at the path is replaced, never followed, and a reader never meets half a file).
// Absent on success; otherwise the system's description of the failure.
std::optional<std::string> writeConnectionFile(const std::string& path, std::string_view text);

// The same for a text made piece by piece: `produce` hands each piece, in order, to the
// sink it is given (which answers false once the file cannot take it) and answers whether
// every piece went; the file appears whole or not at all.
using TextSink = std::function<bool(std::string_view)>;
std::optional<std::string> writeConnectionFile(const std::string& path,
                                               const std::function<bool(const TextSink&)>& produce);

}  // namespace gantrel
