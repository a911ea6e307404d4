#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace gantrel::test {

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets (or with nullopt unsets) an environment variable for the object's life.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::vector<std::string> readLines(const std::string& path);
// The names in a folder (one level).
std::set<std::string> namesIn(const std::string& folder);
// What an install tree holds outside the agent's own folders at its top (".orvane-gantrel-*"):
// each file's content (a program by its size and digest, so that a failure shows no
// binary), each folder as "/", by path relative to the tree.
std::map<std::string, std::string> installTreeFiles(const std::string& tree);
// The agent's mark or record text `text` as a reboot may leave it to be read: the device
// part of its "dev:ino" tag numbered anew (same file system, same inode).
std::string withAnotherDevice(const std::string& text);
// The records of one kind in a journal file (one JSON object a line).
std::vector<nlohmann::json> journalRecords(const std::string& path, const std::string& kind);

// A child process with its output collected into files.
class Process {
  public:
    // Starts program with arguments; environment entries are added to (or, with an
    // empty optional, removed from) the current environment.
    Process(const std::string& program, const std::vector<std::string>& arguments,
            const std::map<std::string, std::optional<std::string>>& environment = {});
    ~Process();  // kills the process when it still runs
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The exit status, or absent when it did not end in time (it then still runs).
    std::optional<int> wait(std::chrono::milliseconds timeout);
    void kill();
    pid_t pid() const { return pid_; }
    // The most memory the process had resident (its own and that of the children it
    // waited for), in KiB; known once it has ended.
    std::optional<long> peakResidentKiB() const { return peakResident_; }
    std::string standardOutput() const;
    std::string standardError() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::optional<long> peakResident_;
    TempDir output_;
};

// Polls condition until it holds; false when it has not held within limit.
template <typename Condition>
bool eventually(Condition condition,
                std::chrono::milliseconds limit = std::chrono::milliseconds(30000)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A FIFO made at `path` for the object's life. After `grace` it opens its writing end
// now and then, so that a reader stuck opening it is let go (with an end of file) and a
// test that finds the reader stuck fails instead of hanging.
class StuckFifoRelease {
  public:
    StuckFifoRelease(std::string path, std::chrono::milliseconds grace);
    ~StuckFifoRelease();
    StuckFifoRelease(const StuckFifoRelease&) = delete;
    StuckFifoRelease& operator=(const StuckFifoRelease&) = delete;
    bool made() const { return made_; }
    // Whether a reader still held the FIFO open once the grace was over: it was stuck
    // there, and only this object let it go.
    bool releasedAReader() const { return released_; }

  private:
    std::string path_;
    bool made_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<bool> released_{false};
    std::thread releaser_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

// The folder of the source tree's tests (for fixtures and the fake appliance).
std::string testsSourceDir();

}  // namespace gantrel::test
