#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gantrel {

class Task;

// How a companion client is started: the program and the arguments that come before
// the ones the task adds.
struct LaunchCommand {
    std::string program;
    std::vector<std::string> arguments;
};

// A companion client that the appliance serves as a gzip-compressed tar archive. On
// Linux the archive holds one folder named after the client with an executable
// program of the same name in it ("SecureTandrel/SecureTandrel"); it is unpacked into
// the user's Downloads folder and started from there.
struct CompanionClient {
    std::string archivePath;     // path of the archive on the appliance
    std::string archiveName;     // file name of the archive in the Downloads folder
    std::string folderName;      // the folder the archive holds, and its program's name
    std::string downloadFailed;  // log lines of the two failures
    std::string installFailed;

    // <Downloads>/<folderName>/<folderName>
    std::string unpackedProgram() const;

    // Downloads the archive through the task's connection, puts the client's folder
    // from it in place of <Downloads>/<folderName> (with the safe-extraction rules;
    // nothing else in Downloads is touched) and answers the program that is then there.
    // Absent, with the failure's log line, when the download fails, the archive is
    // refused or its folder holds no program; an earlier copy then stays as it was.
    std::optional<std::string> install(Task& task) const;

    // The command that starts an application found by lookup or unpacked: a
    // "file://" URL (percent-encoded path) of a desktop entry is started with its
    // Exec program and fixed arguments; any other file URL names the program itself.
    // Absent when the URL names nothing that can be started.
    static std::optional<LaunchCommand> commandForApplicationURL(const std::string& url);

    // The program and fixed arguments of a desktop entry's Exec value: quoting and
    // escapes resolved, field codes ("%f", "%U", ...) left out. Absent when the entry
    // has no usable Exec key.
    static std::optional<LaunchCommand> commandForDesktopEntry(const std::string& path);
};

}  // namespace gantrel
