#include "launchers/CompanionClient.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "agent/Archive.h"
#include "agent/CommonHelper.h"
#include "agent/Task.h"
#include "log/AgentLog.h"
#include "platform/Folders.h"
#include "platform/Staging.h"
#include "transport/DirectoryLocations.h"
#include "transport/Helper.h"

namespace gantrel {

namespace fs = std::filesystem;

namespace {

// The raw Exec value of the entry's main group; absent when there is none.
std::optional<std::string> execValue(const std::string& path) {
    const auto keys = CommonHelper::desktopEntryKeys(path);
    if (!keys) return std::nullopt;
    const auto exec = keys->find("Exec");
    if (exec == keys->end()) return std::nullopt;
    return exec->second;
}

// The escapes of a desktop entry's string values: \s \n \t \r \\.
std::string unescapeValue(std::string_view value) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '\\' || i + 1 == value.size()) {
            text.push_back(value[i]);
            continue;
        }
        switch (value[++i]) {
            case 's':
                text.push_back(' ');
                break;
            case 'n':
                text.push_back('\n');
                break;
            case 't':
                text.push_back('\t');
                break;
            case 'r':
                text.push_back('\r');
                break;
            case '\\':
                text.push_back('\\');
                break;
            default:
                text.push_back('\\');
                text.push_back(value[i]);
        }
    }
    return text;
}

// One argument of the Exec line with its field codes resolved: "%%" is a percent sign,
// every other code stands for something only a file manager supplies and is dropped.
// Absent when the argument was field codes alone.
std::optional<std::string> withoutFieldCodes(const std::string& argument) {
    std::string text;
    bool hadCode = false;
    for (size_t i = 0; i < argument.size(); ++i) {
        if (argument[i] != '%' || i + 1 == argument.size()) {
            text.push_back(argument[i]);
            continue;
        }
        if (argument[++i] == '%') {
            text.push_back('%');
        } else {
            hadCode = true;
        }
    }
    if (hadCode && text.empty()) return std::nullopt;
    return text;
}

// Splits an Exec line into its arguments: blanks separate, double quotes group, and
// inside quotes a backslash takes the next character as it is.
std::optional<std::vector<std::string>> splitExec(const std::string& line) {
    std::vector<std::string> arguments;
    std::string current;
    bool inArgument = false;
    bool quoted = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '"') {
                quoted = false;
            } else if (c == '\\' && i + 1 < line.size()) {
                current.push_back(line[++i]);
            } else {
                current.push_back(c);
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            if (inArgument) arguments.push_back(std::move(current));
            current.clear();
            inArgument = false;
            continue;
        }
        inArgument = true;
        if (c == '"') {
            quoted = true;
        } else {
            current.push_back(c);
        }
    }
    if (quoted) return std::nullopt;  // an open quote: the line means nothing sure
    if (inArgument) arguments.push_back(std::move(current));
    return arguments;
}

// Installs into one destination take turns: a second request for the same client (the
// portal can open two URLs, a URL can be opened twice) would otherwise download its
// archive over the one being installed and replace the folder being filled. Within this
// agent, which takes every request of the user; an agent that runs on its own beside it
// unpacks only what it judged itself (one open archive), and folders are swapped whole.
std::unique_lock<std::mutex> installTurn(const std::string& destination) {
    // Never destroyed (a request may still wait at the end), and one per client folder.
    static auto* guard = new std::mutex;
    static auto* turns = new std::map<std::string, std::mutex>;
    std::mutex* turn;
    {
        const std::scoped_lock lock(*guard);
        turn = &(*turns)[destination];
    }
    std::unique_lock<std::mutex> held(*turn, std::try_to_lock);
    if (!held.owns_lock()) {
        AgentLog("Another request installs %s: this one waits its turn.",
                 loggablePath(destination).c_str());
        held.lock();
    }
    return held;
}

bool isExecutableFile(const std::string& path) {
    std::error_code error;
    return fs::is_regular_file(path, error) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string CompanionClient::unpackedProgram() const {
    return platform::folders::downloads() + "/" + folderName + "/" + folderName;
}

std::optional<std::string> CompanionClient::install(Task& task) const {
    const std::string downloads = platform::folders::downloads();
    // The download is written beside its final name, so the folder must be there first.
    const std::string archive = downloads + "/" + archiveName;
    const auto turn = installTurn(downloads + "/" + folderName);
    // A stopped agent's half-done install (a client folder moved aside, a download, an
    // unpack folder) is put back or removed first.
    platform::staging::recoverFolder(downloads, {archiveName});
    if (!DirectoryLocations::createFullDirectoryAtPath(downloads) ||
        !task.downloadApplicationByCgiPath(archivePath, archive)) {
        AgentLog("%s", downloadFailed.c_str());
        return std::nullopt;
    }
    // Only the client's own folder comes out of the archive, and it replaces the old one
    // whole once it is known to hold the program: the rest of the Downloads folder is the
    // user's, and a copy left by an earlier download never stands in for a missing one.
    const bool unpacked = Archive::unTarFolderFromPath(
        archive, downloads, folderName, [this, &archive](const std::string& folder) {
            if (isExecutableFile(folder + "/" + folderName)) return true;
            AgentLog("The archive %s holds no program %s/%s.", loggablePath(archive).c_str(),
                     folderName.c_str(), folderName.c_str());
            return false;
        });
    const std::string program = unpackedProgram();
    if (!unpacked || !isExecutableFile(program)) {
        AgentLog("%s", installFailed.c_str());
        return std::nullopt;
    }
    return program;
}

std::optional<LaunchCommand> CompanionClient::commandForApplicationURL(const std::string& url) {
    constexpr std::string_view scheme = "file://";
    if (url.rfind(scheme, 0) != 0) return std::nullopt;
    const auto path = urlDecode(std::string_view(url).substr(scheme.size()));
    if (!path || path->empty() || path->front() != '/') return std::nullopt;
    if (fs::path(*path).extension() == ".desktop") return commandForDesktopEntry(*path);
    return LaunchCommand{*path, {}};
}

std::optional<LaunchCommand> CompanionClient::commandForDesktopEntry(const std::string& path) {
    const auto exec = execValue(path);
    if (!exec) return std::nullopt;
    const auto parts = splitExec(unescapeValue(*exec));
    if (!parts) return std::nullopt;
    std::vector<std::string> arguments;
    for (const std::string& part : *parts)
        if (auto argument = withoutFieldCodes(part)) arguments.push_back(std::move(*argument));
    if (arguments.empty() || arguments.front().empty()) return std::nullopt;
    LaunchCommand command{std::move(arguments.front()), {}};
    command.arguments.assign(std::make_move_iterator(arguments.begin() + 1),
                             std::make_move_iterator(arguments.end()));
    return command;
}

}  // namespace gantrel
