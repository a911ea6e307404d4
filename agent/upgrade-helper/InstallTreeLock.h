#pragma once

#include <chrono>
#include <string>

namespace gantrel {

// One upgrade at a time for one install tree. Whoever changes the tree as an upgrade or
// puts right what a stopped one left (a helper from its recovery to the end of its install,
// the agent's recovery at start-up) holds an exclusive flock on the tree's top folder. The
// lock lives with the open folder: a holder that is killed lets go at once, and nothing is
// left on the disk to clean up.
class InstallTreeLock {
  public:
    enum class Outcome {
        Taken,
        Held,        // another holder still had it at the deadline
        Stopped,     // a stop signal came while waiting
        Unlockable,  // the file system locks no folder (NFS): nobody can hold it
        NoTree,      // the tree cannot be opened (errno says why)
    };

    InstallTreeLock() = default;
    InstallTreeLock(const InstallTreeLock&) = delete;
    InstallTreeLock& operator=(const InstallTreeLock&) = delete;
    ~InstallTreeLock();

    // Takes the lock on `tree`; while another holds it, looks again every UpgradeAgentPoll
    // until `deadline` (once, when it has passed) or a stop signal.
    Outcome take(const std::string& tree, std::chrono::steady_clock::time_point deadline);
    // Lets go (also when the object goes).
    void release();

  private:
    int fd_ = -1;
};

}  // namespace gantrel
