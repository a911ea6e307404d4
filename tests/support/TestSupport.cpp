/*
 * Test helpers that give each test a throwaway folder and environment changes undone at scope end,
 * read and write files, summarize install trees, run child processes with their output kept in
 * files, and let go of readers stuck on a FIFO. Each RAII type undoes its effect in its
 * destructor: TempDir removes its folder, ScopedEnv restores the variable, StuckFifoRelease stops
 * and joins its thread, and Process kills a child nobody reaped. Process owns a TempDir for its
 * stdout and stderr files, so the captured output goes away with the Process object.
 */
#include "tests/support/TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

// The live process environment, which the Process constructor copies as the base of the child's
// environment.
extern char** environ;

namespace gantrel::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place, which is why the pattern is a mutable
    // std::string passed by data().
    std::string pattern = (fs::temp_directory_path() / "gantrel-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

// Owner permissions on the top folder are added back first, so remove_all can list and empty it
// even if a test took them away; errors go into a code instead of being thrown, since a destructor
// must not throw.
TempDir::~TempDir() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // The old value is captured before any change so the destructor can put it back; if the
    // variable was unset, previous_ stays empty and the destructor unsets it rather than setting
    // it to an empty string.
    if (const char* old = std::getenv(name_.c_str())) previous_ = old;
    if (value)
        ::setenv(name_.c_str(), value->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    else
        ::unsetenv(name_.c_str());
}

StuckFifoRelease::StuckFifoRelease(std::string path, std::chrono::milliseconds grace)
    : path_(std::move(path)) {
    // made_ is false when mkfifo fails, for instance when something already exists at the path;
    // the thread is started either way.
    made_ = ::mkfifo(path_.c_str(), 0600) == 0;
    // The thread captures this, so the destructor must join it before the members it reads are
    // destroyed.
    releaser_ = std::thread([this, grace] {
        const auto from = std::chrono::steady_clock::now() + grace;
        while (!stop_) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Until the grace has passed the loop only sleeps, so nothing opens the writing end
            // early.
            if (std::chrono::steady_clock::now() < from) continue;
            // Fails (ENXIO) while nobody reads; lets a waiting reader's open return.
            const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd < 0) continue;
            // The path may hold a plain file by now, put there by the code under test.
            struct stat status {};
            // released_ is set only when the open found a reader and the path is still a FIFO;
            // once set it stays true.
            if (::fstat(fd, &status) == 0 && S_ISFIFO(status.st_mode)) released_ = true;
            ::close(fd);
        }
    });
}

StuckFifoRelease::~StuckFifoRelease() {
    // Setting stop_ ends the loop within one 20 ms sleep plus at most one open, so the join is
    // short.
    stop_ = true;
    releaser_.join();
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// Top-level entries whose relative path starts with ".orvane-gantrel-" are skipped along with
// everything below them; deeper entries with that name are kept, because their relative path
// begins with a parent folder.
std::map<std::string, std::string> installTreeFiles(const std::string& tree) {
    std::map<std::string, std::string> found;
    for (auto entry = fs::recursive_directory_iterator(tree);
         entry != fs::recursive_directory_iterator(); ++entry) {
        const std::string relative = entry->path().lexically_relative(tree).string();
        if (relative.rfind(".orvane-gantrel-", 0) == 0) {
            entry.disable_recursion_pending();
            continue;
        }
        if (entry->is_directory()) {
            found[relative] = "/";
            continue;
        }
        const auto content = readFile(entry->path());
        // Short files are stored as they are; a 300-byte file becomes "300 bytes #" followed by
        // its std::hash, so two trees compare equal only when both sizes and hashes match.
        found[relative] = content.size() < 256
                              ? content
                              : std::to_string(content.size()) + " bytes #" +
                                    std::to_string(std::hash<std::string>{}(content));
    }
    return found;
}

std::set<std::string> namesIn(const std::string& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
    return names;
}

std::string withAnotherDevice(const std::string& text) {
    // Only the first digits:digits match is rewritten: "ino 12:34 x" becomes "ino 4105:34 x" (12 +
    // 4093), and text with no match comes back unchanged.
    static const std::regex tag("([0-9]+):([0-9]+)");
    std::smatch found;
    if (!std::regex_search(text, found, tag)) return text;
    const std::string device = std::to_string(std::stoull(found[1].str()) + 4093);
    return found.prefix().str() + device + ":" + found[2].str() + found.suffix().str();
}

void writeFile(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream file(path);
    // A missing file yields no lines; lines are split on '\n' only, so a trailing '\r' stays part
    // of the line.
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::vector<nlohmann::json> journalRecords(const std::string& path, const std::string& kind) {
    std::vector<nlohmann::json> records;
    for (const std::string& line : readLines(path)) {
        // Parsing without exceptions turns a bad line into a discarded value, which fails
        // is_object and is skipped; a record without "kind" compares as "".
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_object() && record.value("kind", "") == kind) records.push_back(record);
    }
    return records;
}

Process::Process(const std::string& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::optional<std::string>>& environment) {
    std::map<std::string, std::string> merged;
    // The current environment is copied into a sorted map, then each entry of environment
    // overrides its variable or, when empty, removes it.
    for (char** entry = environ; *entry; ++entry) {
        const std::string text = *entry;
        const size_t equals = text.find('=');
        if (equals != std::string::npos) merged[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : environment) {
        if (value)
            merged[name] = *value;
        else
            merged.erase(name);
    }
    std::vector<std::string> envTexts;
    for (const auto& [name, value] : merged) envTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    // envp and argv point into envTexts and argTexts, so those vectors must stay alive and
    // unchanged until posix_spawn returns.
    for (auto& text : envTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    // argv[0] is the program path as given; posix_spawn does no PATH search, so program must name
    // the file itself.
    std::vector<std::string> argTexts = {program};
    argTexts.insert(argTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argTexts) argv.push_back(text.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input reads /dev/null, so a child that reads it gets end of file at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = output_ / "stdout";
    const std::string err = output_ / "stderr";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Process group 0 makes the child lead a new group whose id is its pid, which lets kill()
    // signal -pid_ and reach descendants still in that group.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int result =
        posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) throw std::runtime_error("cannot start " + program);
}

Process::~Process() {
    if (!status_) kill();
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
        int status = 0;
        struct rusage usage {};
        const pid_t done = ::wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_) {
            // A normal exit keeps its code; a death by signal becomes 128 plus the signal number,
            // so SIGKILL (9) gives 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            peakResident_ = usage.ru_maxrss;
            return status_;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void Process::kill() {
    // Returns when the child was already reaped or never started.
    if (status_ || pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // The signal goes to the group and to the child itself, in case it left the group; waiting up
    // to 10 s then reaps it, so status_ gets set.
    wait(std::chrono::seconds(10));
}

std::string Process::standardOutput() const {
    return readFile(output_ / "stdout");
}
std::string Process::standardError() const {
    return readFile(output_ / "stderr");
}

int freeLoopbackPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

std::string testsSourceDir() {
    // The path comes from the GANTREL_TESTS_SOURCE_DIR macro, fixed when this file is compiled.
    return GANTREL_TESTS_SOURCE_DIR;
}

}  // namespace gantrel::test
