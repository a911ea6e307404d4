#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace gantrel {

// The upgrade helper. The agent starts a copy of it from its working folder with the
// arguments "UpgradeRequest" and the Base64 request text and the environment variable
// "PACKAGE_PATH" (the downloaded package), then quits. The helper waits for that agent
// to end, installs the package over the install the agent ran from, in that install's
// layout, and starts the new agent with the request; when the install fails, the tree
// is left as it was and the agent that was there starts with the request instead. The
// package is a gzip-compressed tar archive holding the install tree (bin/, share/,
// lib/, libexec/) below one top folder.
//
// The package is unpacked into a working folder of the tree's top,
// ".orvane-gantrel-upgrade-XXXXXX", which holds a mark ("mark", naming the folder's own
// inode, locked while the helper runs) beside the unpacked package ("package"), and is
// then installed (PackageInstall). A stop signal (SIGTERM, SIGINT, SIGHUP) while the
// helper installs ends it once the install is undone; while it waits for the agent, at
// once. What a stopped helper left (SIGKILL, a power cut) is put right by the next run of
// the helper and the next start of the agent (recoverInstall). Two helpers for one tree take
// turns (installInTurn).
class UpgradeHelper {
  public:
    UpgradeHelper() = delete;

    // What the agent hands over.
    struct Handover {
        std::string requestText;  // Base64 of the request's JSON text
        std::string packagePath;
    };

    // The arguments after the program's name and the value of "PACKAGE_PATH"; absent,
    // with a log line, unless they are what the agent gives.
    static std::optional<Handover> handover(const std::vector<std::string>& arguments,
                                            const char* packagePath);
    // The executable of the process when it is the agent; absent otherwise.
    static std::optional<std::string> agentExecutable(pid_t pid);
    // Waits until the process that started this one has ended; false when it still
    // runs once the wait's bound has passed, or a stop signal has come.
    static bool waitForParentToEnd(pid_t parent);
    // The URL that gives the request to the new agent.
    static std::string requestURL(const std::string& requestText);
    // Installs the package over the tree (with `programsAtTop` in the build tree's
    // layout); false, with the tree left as it was, when it is refused or a step fails.
    static bool installPackage(const std::string& packagePath, const std::string& tree,
                               bool programsAtTop);
    // The agent's start: puts right what stopped upgrades left in the tree: their installs
    // are finished or undone (PackageInstall::recover), then their marked working folders
    // are removed. A folder of those names without the mark, or held by a running helper, is
    // left alone; so is the whole tree, with a log line, while a helper has its turn at it
    // (InstallTreeLock: taken without waiting).
    static void recoverInstall(const std::string& tree);

    // How a helper's turn at its tree ended.
    enum class Turn {
        Installed,
        NotInstalled,  // `install` failed: the tree is as it was
        NotPutRight,   // a stopped install's record is still there: nothing was installed
        NoTurn,        // another upgrade held the tree past UpgradeTreeTurn: nothing was done
        Stopped,       // a stop signal came before the install
        NoTree,        // the tree cannot be opened
    };
    // One upgrade at a time for one tree: waits its turn at the tree (InstallTreeLock, at
    // most UpgradeTreeTurn, with a log line), puts right what stopped upgrades left, and runs
    // `install` only once all of that is put right. The turn ends before it answers.
    static Turn installInTurn(const std::string& tree, const std::function<bool()>& install);
    // Starts the agent with the URL as its only argument, in a session of its own.
    static bool startAgent(const std::string& executable, const std::string& url);

    // The helper's whole run; answers the process's exit status.
    static int run(const std::vector<std::string>& arguments);
};

}  // namespace gantrel
