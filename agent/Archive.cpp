#include "agent/Archive.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>

#include "log/AgentLog.h"
#include "platform/Spawn.h"
#include "platform/Staging.h"
#include "transport/DirectoryLocations.h"
#include "transport/Helper.h"

namespace gantrel {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------
// Child processes.

struct ToolResult {
    bool started = false;
    int exitStatus = -1;  // -1 when it did not end normally
    std::string output;
    std::string errors;
    bool succeeded() const { return started && exitStatus == 0; }
};

constexpr size_t kMaxErrorBytes = 64 * 1024;

// Runs a program with an argument vector (never a shell), stdin from /dev/null, and
// collects its standard output and error until it ends.
ToolResult runTool(const std::string& program, const std::vector<std::string>& arguments) {
    ToolResult result;
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return result;
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ::close(out[0]);
        ::close(out[1]);
        return result;
    }
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::vector<char*> argp = platform::execPointers(argv);
    // The tools' listings are parsed, so their output must not follow the user's locale.
    std::vector<std::string> envText =
        platform::environmentWith({{"LANG", std::nullopt}, {"LC_ALL", "C"}});
    const std::vector<char*> envp = platform::execPointers(envText);

    pid_t pid = -1;
    const int spawned =
        platform::startProgram(program, argp.data(), envp.data(), false, &pid, out[1], err[1]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }
    result.started = true;

    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.output, &result.errors};
    int open = 2;
    char buffer[8192];
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t count = ::read(fds[i].fd, buffer, sizeof buffer);
            if (count > 0) {
                // Only a complaint's beginning is ever logged: the rest is drained unkept.
                if (i == 0 || sinks[i]->size() < kMaxErrorBytes)
                    sinks[i]->append(buffer, static_cast<size_t>(count));
            } else if (count == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds)
        if (fd.fd >= 0) ::close(fd.fd);
    // A tool whose end cannot be seen (already reaped elsewhere) did not succeed.
    int status = 0;
    pid_t waited;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited == pid && WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

// The tool's complaint for the log: its non-empty lines (a tool may start with a blank
// one) joined, and no longer than a log line should be.
std::string complaint(std::string_view text) {
    constexpr size_t kMaxLength = 512;
    std::string joined;
    size_t start = 0;
    while (start < text.size() && joined.size() <= kMaxLength) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;
        if (!joined.empty()) joined += "; ";
        joined += line;
    }
    if (joined.size() > kMaxLength) {
        joined.resize(kMaxLength);
        // Never end in the middle of a UTF-8 character.
        while (!joined.empty() && (static_cast<unsigned char>(joined.back()) & 0xC0) == 0x80)
            joined.pop_back();
        if (!joined.empty() && static_cast<unsigned char>(joined.back()) >= 0xC0) joined.pop_back();
        joined += "...";
    }
    return joined;
}

// ---------------------------------------------------------------------------------------
// Archive checks.

std::vector<std::string> pathParts(std::string_view name, bool backslashSeparates = false) {
    std::vector<std::string> parts;
    std::string part;
    for (const char c : name) {
        if (c == '/' || (backslashSeparates && c == '\\')) {
            if (!part.empty()) parts.push_back(part);
            part.clear();
        } else {
            part.push_back(c);
        }
    }
    if (!part.empty()) parts.push_back(part);
    return parts;
}

// A name that stays inside the folder it is unpacked into: relative, without "..",
// and without control characters.
std::optional<std::string> unsafeName(std::string_view name, bool backslashSeparates = false) {
    if (name.empty()) return "an empty name";
    if (name.front() == '/' || (backslashSeparates && name.front() == '\\'))
        return "an absolute name";
    for (const unsigned char c : name)
        if (c < 0x20 || c == 0x7f) return "a control character in a name";
    for (const std::string& part : pathParts(name, backslashSeparates))
        if (part == "..") return "\"..\" in a name";
    return std::nullopt;
}

// The name as tar writes it with --strip-components; absent when nothing is left.
// tar counts a "." among the parts it drops ("./top/a" less one part is "top/a").
std::optional<std::vector<std::string>> strippedParts(std::string_view name, int64_t skip) {
    std::vector<std::string> parts = pathParts(name);
    if (skip > 0) {
        if (static_cast<int64_t>(parts.size()) <= skip) return std::nullopt;
        parts.erase(parts.begin(), parts.begin() + skip);
    }
    std::erase(parts, ".");
    return parts;
}

// The symbolic links an archive makes, by their place once unpacked (stripped parts):
// the target and the member's name as listed.
using ArchiveLinks = std::map<std::vector<std::string>, std::pair<std::string, std::string>>;

// The work that judging one listing's links may take, in path parts compared: far more
// than any real archive needs, and a bound on what a crafted one can make the agent do.
constexpr size_t kJudgingBudget = size_t{1} << 24;
// The longest link target the system makes.
constexpr size_t kMaxLinkTarget = 4095;

// Looks a path up among the archive's links, paying for it from the budget; false once
// the budget is spent (the caller then refuses).
bool findLink(const ArchiveLinks& links, const std::vector<std::string>& path, size_t& budget,
              ArchiveLinks::const_iterator& found) {
    const size_t cost = path.size() + 1;
    if (budget < cost) return false;
    budget -= cost;
    found = links.find(path);
    return true;
}

enum class Judgement { Inside, Outside, TooIntricate };

// Whether a path made by the archive (without its last part) passes through one of its links.
Judgement throughLink(const ArchiveLinks& links, const std::vector<std::string>& parts,
                      size_t& budget) {
    if (links.empty()) return Judgement::Inside;
    std::vector<std::string> prefix;
    ArchiveLinks::const_iterator found;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        prefix.push_back(parts[i]);
        if (!findLink(links, prefix, budget, found)) return Judgement::TooIntricate;
        if (found != links.end()) return Judgement::Outside;
    }
    return Judgement::Inside;
}

// Follows a link's target from the folder `at`, step by step, through every link of the
// archive it meets on the way, as the system will once everything is unpacked. Outside
// when it climbs above the top, is absolute, or takes more steps through links than the
// system itself would (a loop).
Judgement resolvesInside(const ArchiveLinks& links, std::vector<std::string>& at,
                         std::string_view target, int& hops, size_t& budget) {
    constexpr int kMaxHops = 40;
    if (target.empty() || target.front() == '/') return Judgement::Outside;
    const std::vector<std::string> parts = pathParts(target);
    if (budget < parts.size()) return Judgement::TooIntricate;
    budget -= parts.size();
    ArchiveLinks::const_iterator found;
    for (const std::string& part : parts) {
        if (part == ".") continue;
        if (part == "..") {
            if (at.empty()) return Judgement::Outside;
            at.pop_back();
            continue;
        }
        at.push_back(part);
        if (!findLink(links, at, budget, found)) return Judgement::TooIntricate;
        if (found == links.end()) continue;
        if (++hops > kMaxHops) return Judgement::Outside;
        at.pop_back();
        const Judgement next = resolvesInside(links, at, found->second.first, hops, budget);
        if (next != Judgement::Inside) return next;
    }
    return Judgement::Inside;
}

// The number the text's leading digits give, held at the largest when it is larger.
uint64_t leadingCount(std::string_view text) {
    uint64_t count = 0;
    for (size_t i = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        count = count > (UINT64_MAX - digit) / 10 ? UINT64_MAX : count * 10 + digit;
    }
    return count;
}

// One member of a tar listing made with --quoting-style=c and --numeric-owner.
struct TarMember {
    char type = '-';
    uint64_t size = 0;  // as listed: what unpacking it writes
    std::string name;
    std::optional<std::string> symlinkTarget;
    std::optional<std::string> hardlinkTarget;
};

// Reads a C-quoted text starting at the opening quote; advances pos past the closing one.
std::optional<std::string> unquote(std::string_view line, size_t& pos) {
    if (pos >= line.size() || line[pos] != '"') return std::nullopt;
    std::string text;
    for (++pos; pos < line.size(); ++pos) {
        char c = line[pos];
        if (c == '"') {
            ++pos;
            return text;
        }
        if (c != '\\') {
            text.push_back(c);
            continue;
        }
        if (++pos >= line.size()) return std::nullopt;
        c = line[pos];
        if (c >= '0' && c <= '7') {
            int value = 0;
            int digits = 0;
            while (digits < 3 && pos < line.size() && line[pos] >= '0' && line[pos] <= '7') {
                value = value * 8 + (line[pos] - '0');
                ++pos;
                ++digits;
            }
            --pos;
            text.push_back(static_cast<char>(value));
            continue;
        }
        static const std::map<char, char> escapes{
            {'n', '\n'}, {'t', '\t'}, {'r', '\r'},  {'a', '\a'}, {'b', '\b'},
            {'f', '\f'}, {'v', '\v'}, {'\\', '\\'}, {'"', '"'},  {'?', '?'}};
        const auto known = escapes.find(c);
        if (known == escapes.end()) return std::nullopt;
        text.push_back(known->second);
    }
    return std::nullopt;
}

std::optional<TarMember> parseListingLine(std::string_view line) {
    TarMember member;
    if (line.empty()) return std::nullopt;
    member.type = line.front();
    // The fields before the name (mode, numeric owner, size, date, time) hold no quote.
    size_t pos = line.find('"');
    if (pos == std::string_view::npos) return std::nullopt;
    // The third of them is the size; a device lists "major,minor" there instead.
    size_t field = 0;
    for (size_t at = 0; at < pos && field < 3;) {
        while (at < pos && line[at] == ' ') ++at;
        size_t end = at;
        while (end < pos && line[end] != ' ') ++end;
        if (end > at && ++field == 3) member.size = leadingCount(line.substr(at, end - at));
        at = end;
    }
    auto name = unquote(line, pos);
    if (!name) return std::nullopt;
    member.name = std::move(*name);
    const std::string_view rest = line.substr(pos);
    if (rest.empty()) return member;
    constexpr std::string_view symlink = " -> ";
    constexpr std::string_view hardlink = " link to ";
    size_t targetPos;
    if (rest.rfind(symlink, 0) == 0) {
        targetPos = pos + symlink.size();
    } else if (rest.rfind(hardlink, 0) == 0) {
        targetPos = pos + hardlink.size();
    } else {
        return std::nullopt;
    }
    auto target = unquote(line, targetPos);
    if (!target || targetPos != line.size()) return std::nullopt;
    if (rest.rfind(symlink, 0) == 0)
        member.symlinkTarget = std::move(*target);
    else
        member.hardlinkTarget = std::move(*target);
    return member;
}

}  // namespace

std::optional<std::string> Archive::tarListingRefusal(std::string_view listing, int64_t skip) {
    // Each member is judged against the links the archive makes, not only by its own
    // name: a link can lead through another one, a hard link can copy a link to a place
    // where its target means something else, and a member can be written through a link.
    ArchiveLinks links;
    size_t budget = kJudgingBudget;
    uint64_t total = 0;
    size_t start = 0;
    while (start < listing.size()) {
        size_t end = listing.find('\n', start);
        if (end == std::string::npos) end = listing.size();
        const std::string_view line(listing.data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const auto member = parseListingLine(line);
        if (!member) return "a member the listing does not show plainly";
        const std::string& name = member->name;
        total = member->size > UINT64_MAX - total ? UINT64_MAX : total + member->size;
        // Device nodes, FIFOs and the like have no place in what the agent unpacks.
        if (member->type != '-' && member->type != 'd' && member->type != 'l' &&
            member->type != 'h')
            return "a member that is neither a file, a folder nor a link (" + name + ")";
        if (auto why = unsafeName(name)) return *why + " (" + name + ")";
        if (member->hardlinkTarget) {
            if (auto why = unsafeName(*member->hardlinkTarget))
                return "a hard link to " + *why + " (" + name + ")";
        }
        const auto parts = strippedParts(name, skip);
        if (!parts) continue;  // dropped whole by the skip count
        if (parts->empty()) {
            if (member->type == 'd') continue;  // the top folder itself
            return "a member in place of the top folder (" + name + ")";
        }
        constexpr const char* kTooIntricate = "links too intricate to judge";
        switch (throughLink(links, *parts, budget)) {
            case Judgement::Inside:
                break;
            case Judgement::Outside:
                return "a member inside a link (" + name + ")";
            case Judgement::TooIntricate:
                return kTooIntricate;
        }
        // "c/." and "c/" reach an earlier link "c" through it instead of replacing it.
        const bool reachesThrough = name.back() == '/' || pathParts(name).back() == ".";
        if (reachesThrough && links.count(*parts)) return "a member inside a link (" + name + ")";
        if (member->hardlinkTarget) {
            const auto target = strippedParts(*member->hardlinkTarget, skip);
            if (!target || target->empty()) return "a hard link to nothing unpacked (" + name + ")";
            ArchiveLinks::const_iterator found;
            if (!findLink(links, *target, budget, found)) return kTooIntricate;
            const Judgement through = throughLink(links, *target, budget);
            if (through == Judgement::TooIntricate) return kTooIntricate;
            if (found != links.end() || through == Judgement::Outside)
                return "a hard link to a link, or through one (" + name + ")";
        }
        if (member->symlinkTarget) {
            if (member->symlinkTarget->size() > kMaxLinkTarget)
                return "a link longer than the system makes (" + name + ")";
            links[*parts] = {*member->symlinkTarget, name};
        }
    }
    // Links are judged once all are known: a later link changes where an earlier one leads.
    for (const auto& [parts, link] : links) {
        std::vector<std::string> at(parts.begin(), parts.end() - 1);
        int hops = 0;
        switch (resolvesInside(links, at, link.first, hops, budget)) {
            case Judgement::Inside:
                break;
            case Judgement::Outside:
                return "a link that leads outside (" + link.second + " -> " + link.first + ")";
            case Judgement::TooIntricate:
                return "links too intricate to judge";
        }
    }
    // A few kilobytes of gzip can list gigabytes of zeros: judged by what the listing says
    // unpacking writes, before any of it is written.
    if (total > kLargestUnpackedTotal)
        return "members of " + std::to_string(total) + " bytes in all, more than the " +
               std::to_string(kLargestUnpackedTotal) + " an archive may unpack to";
    return std::nullopt;
}

namespace {

// Every symbolic link in the unpacked tree must resolve inside it.
std::optional<std::string> linkOutside(const fs::path& root) {
    std::error_code error;
    const fs::path top = fs::canonical(root, error);
    if (error) return root.string();
    fs::recursive_directory_iterator walk(top, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        std::error_code linkError;
        if (!walk->is_symlink(linkError)) continue;
        const fs::path link = walk->path();
        const fs::path target = fs::read_symlink(link, linkError);
        if (linkError || target.is_absolute()) return link.string();
        const fs::path resolved = fs::weakly_canonical(link.parent_path() / target, linkError);
        if (linkError) return link.string();
        const auto relative = resolved.lexically_relative(top);
        if (relative.empty() || *relative.begin() == "..") return link.string();
    }
    if (error) return root.string();
    return std::nullopt;
}

// Files and folders keep their modes, but never set-user-ID, set-group-ID or a write
// bit for everyone (the agent may run as root); the path of anything that is not a
// file, a folder or a link, or whose mode cannot be set, is the answer.
std::optional<std::string> tidyModes(const fs::path& root) {
    std::error_code error;
    fs::recursive_directory_iterator walk(root, error);
    for (; !error && walk != fs::recursive_directory_iterator(); walk.increment(error)) {
        const std::string path = walk->path().string();
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return path;
        if (S_ISLNK(st.st_mode)) continue;
        if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return path;
        const mode_t mode = st.st_mode & 07777;
        const mode_t kept = mode & ~static_cast<mode_t>(S_ISUID | S_ISGID | S_IWOTH);
        if (kept != mode && ::chmod(path.c_str(), kept) != 0) return path;
    }
    if (error) return root.string();
    return std::nullopt;
}

// Moves everything in from into to: a folder into an existing folder is merged, any
// other entry replaces what was there (a link there is replaced, never followed).
bool moveInto(const fs::path& from, const fs::path& to) {
    std::error_code error;
    for (fs::directory_iterator entry(from, error), end; !error && entry != end;
         entry.increment(error)) {
        const fs::path target = to / entry->path().filename();
        const fs::file_status existing = fs::symlink_status(target, error);
        if (error && error != std::errc::no_such_file_or_directory) return false;
        error.clear();
        if (fs::exists(existing)) {
            const bool bothFolders =
                fs::is_directory(existing) && !entry->is_symlink() && entry->is_directory();
            if (bothFolders) {
                if (!moveInto(entry->path(), target)) return false;
                continue;
            }
            // A folder that holds anything is never thrown away to make room.
            if (!fs::remove(target, error)) return false;
        }
        fs::rename(entry->path(), target, error);
        if (error) return false;
    }
    return !error;
}

// A fresh private folder inside the destination, so that the final moves are renames.
// It is held while it lives, and removed by an orderly end or by the next run's recovery.
std::optional<fs::path> makeStagingFolder(const std::string& toPath) {
    const auto folder = platform::staging::makeUnpackFolder(toPath);
    if (!folder) return std::nullopt;
    return fs::path(*folder);
}

void removeStaging(const fs::path& staging) {
    platform::staging::removeUnpackFolder(staging.string());
}

bool prepareDestination(const std::string& toPath) {
    if (toPath.empty()) return false;
    return DirectoryLocations::createFullDirectoryAtPath(toPath);
}

constexpr const char* kTar = "/usr/bin/tar";
constexpr const char* kUnzip = "/usr/bin/unzip";

using ToolArguments = std::function<std::vector<std::string>(const std::string& staging)>;

// The steps after an archive's listing was accepted, for both archive kinds: the
// destination made, the tool run with the arguments for a fresh private folder in it,
// and the modes of what it unpacked tidied. Answers that private folder, or absent
// after the reason was logged and nothing is left behind. The tool's complaint for the
// log is its errors (with `outputComplains`, its output and errors).
std::optional<fs::path> unpackIntoStaging(const std::string& path, const std::string& toPath,
                                          const char* tool, const ToolArguments& arguments,
                                          bool outputComplains) {
    if (!prepareDestination(toPath)) {
        AgentLog("The folder %s cannot be made.", toPath.c_str());
        return std::nullopt;
    }
    const auto staging = makeStagingFolder(toPath);
    if (!staging) {
        AgentLog("No private folder can be made in %s.", toPath.c_str());
        return std::nullopt;
    }
    const ToolResult unpacked = runTool(tool, arguments(staging->string()));
    if (!unpacked.succeeded()) {
        AgentLog("Unpacking the archive %s failed: %s", path.c_str(),
                 complaint(outputComplains ? unpacked.output + unpacked.errors : unpacked.errors)
                     .c_str());
        removeStaging(*staging);
        return std::nullopt;
    }
    if (auto odd = tidyModes(*staging)) {
        AgentLog("The archive %s was not unpacked: %s is not a plain file, folder or link.",
                 path.c_str(), odd->c_str());
        removeStaging(*staging);
        return std::nullopt;
    }
    return staging;
}

// The same, and then everything unpacked moved into the destination.
bool unpackIntoPlace(const std::string& path, const std::string& toPath, const char* tool,
                     const ToolArguments& arguments, bool outputComplains) {
    const auto staging = unpackIntoStaging(path, toPath, tool, arguments, outputComplains);
    if (!staging) return false;
    if (auto link = linkOutside(*staging)) {
        AgentLog("The archive %s was not unpacked: a link leads outside (%s).", path.c_str(),
                 link->c_str());
        removeStaging(*staging);
        return false;
    }
    const bool moved = moveInto(*staging, toPath);
    if (!moved)
        AgentLog("The archive %s could not be moved into %s.", path.c_str(), toPath.c_str());
    removeStaging(*staging);
    return moved;
}

// Puts `replacement` where `target` is, whatever is there now (a folder goes whole, a
// link is replaced and never followed). What was there is thrown away after, and kept
// whenever the replacement could not be put in its place.
bool replaceWhole(const fs::path& replacement, const fs::path& target) {
    return platform::staging::replaceFolder(replacement.string(), target.string());
}

// Whether the listed tar archive may be unpacked with the skip count; logs why not.
bool tarAccepted(const std::string& path, int64_t skip) {
    // -P shows the names as stored: without it tar would hide a leading "/".
    const ToolResult listing =
        runTool(kTar, {"-P", "--quoting-style=c", "--numeric-owner", "-tvzf", path});
    if (!listing.succeeded()) {
        AgentLog("The archive %s cannot be read: %s", path.c_str(),
                 complaint(listing.errors).c_str());
        return false;
    }
    if (auto why = Archive::tarListingRefusal(listing.output, skip)) {
        AgentLog("The archive %s was not unpacked: it holds %s.", path.c_str(), why->c_str());
        return false;
    }
    return true;
}

ToolArguments tarArguments(const std::string& path, int64_t skip) {
    return [path, skip](const std::string& staging) {
        std::vector<std::string> arguments{"xzf", path, "-C", staging, "--no-same-owner"};
        if (skip >= 1) {
            arguments.push_back("--strip-components");
            arguments.push_back(std::to_string(skip));
        }
        return arguments;
    };
}

}  // namespace

bool Archive::unTarFromPath(const std::string& path, const std::string& toPath, int64_t skip) {
    if (path.empty() || !tarAccepted(path, skip)) return false;
    return unpackIntoPlace(path, toPath, kTar, tarArguments(path, skip), false);
}

bool Archive::unTarReplacingFolder(const std::string& path, const std::string& folderPath,
                                   int64_t skip) {
    fs::path folder = fs::path(folderPath).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // a trailing "/"
    if (path.empty() || folder.filename().empty() || !tarAccepted(path, skip)) return false;
    // Unpacked beside the folder, so that the swap is a rename on one file system.
    const auto staging = unpackIntoStaging(path, folder.parent_path().string(), kTar,
                                           tarArguments(path, skip), false);
    if (!staging) return false;
    bool taken = false;
    if (auto link = linkOutside(*staging)) {
        AgentLog("The archive %s was not unpacked: a link leads outside (%s).", path.c_str(),
                 link->c_str());
    } else if (::chmod(staging->c_str(), 0700) != 0) {
        // The archive's "./" may have given the private folder a mode of its own.
        AgentLog("The archive %s was not unpacked: %s cannot be kept private.", path.c_str(),
                 staging->c_str());
    } else {
        taken = replaceWhole(*staging, folder);
        if (!taken)
            AgentLog("The archive %s unpacked could not replace %s.", path.c_str(), folder.c_str());
    }
    if (!taken) removeStaging(*staging);
    return taken;
}

bool Archive::unTarFolderFromPath(const std::string& path, const std::string& toPath,
                                  const std::string& folder,
                                  const std::function<bool(const std::string&)>& accept) {
    if (path.empty() || folder.empty() || folder == "." || unsafeName(folder) ||
        folder.find('/') != std::string::npos)
        return false;
    if (!tarAccepted(path, 0)) return false;
    const auto staging = unpackIntoStaging(path, toPath, kTar, tarArguments(path, 0), false);
    if (!staging) return false;
    const fs::path unpacked = *staging / folder;
    std::error_code error;
    bool taken = false;
    if (!fs::is_directory(fs::symlink_status(unpacked, error))) {
        AgentLog("The archive %s holds no folder %s.", path.c_str(), folder.c_str());
    } else if (auto link = linkOutside(unpacked)) {
        // Only the folder is kept: a link to anything beside it would lead out of it.
        AgentLog("The archive %s was not unpacked: a link leads outside %s (%s).", path.c_str(),
                 folder.c_str(), link->c_str());
    } else if (!accept || accept(unpacked.string())) {
        taken = replaceWhole(unpacked, fs::path(toPath) / folder);
        if (!taken)
            AgentLog("The folder %s from the archive %s could not replace the one in %s.",
                     folder.c_str(), path.c_str(), toPath.c_str());
    }
    removeStaging(*staging);
    return taken;
}

bool Archive::unZipFromPath(const std::string& path, const std::string& toPath) {
    if (path.empty()) return false;
    const ToolResult listing = runTool(kUnzip, {"-Z1", path});
    if (!listing.succeeded()) {
        AgentLog("The archive %s cannot be read: %s", path.c_str(),
                 complaint(listing.output + listing.errors).c_str());
        return false;
    }
    size_t start = 0;
    while (start < listing.output.size()) {
        size_t end = listing.output.find('\n', start);
        if (end == std::string::npos) end = listing.output.size();
        const std::string name = listing.output.substr(start, end - start);
        start = end + 1;
        if (auto why = unsafeName(name, true)) {
            AgentLog("The archive %s was not unpacked: it holds %s (%s).", path.c_str(),
                     why->c_str(), name.c_str());
            return false;
        }
    }
    // The sizes the zip's directory gives, as for a tar archive: "unzip -Zt" sums them
    // ("N files, X bytes uncompressed, ...").
    const ToolResult totals = runTool(kUnzip, {"-Zt", path});
    const std::string_view summary(totals.output);
    const size_t unit = summary.find(" bytes uncompressed");
    size_t digits = unit == std::string_view::npos ? 0 : unit;
    while (digits > 0 && summary[digits - 1] >= '0' && summary[digits - 1] <= '9') --digits;
    if (!totals.succeeded() || unit == std::string_view::npos || digits == unit) {
        AgentLog("The archive %s cannot be read: %s", path.c_str(),
                 complaint(totals.output + totals.errors).c_str());
        return false;
    }
    const uint64_t total = leadingCount(summary.substr(digits, unit - digits));
    if (total > kLargestUnpackedTotal) {
        AgentLog(
            "The archive %s was not unpacked: it holds members of %llu bytes in all, more than "
            "the %llu an archive may unpack to.",
            path.c_str(), static_cast<unsigned long long>(total),
            static_cast<unsigned long long>(kLargestUnpackedTotal));
        return false;
    }
    return unpackIntoPlace(
        path, toPath, kUnzip,
        [&](const std::string& staging) {
            return std::vector<std::string>{"-o", "-q", path, "-d", staging};
        },
        true);
}

}  // namespace gantrel
