// Preloaded (LD_PRELOAD) into the built agent and the tools it runs, to stop them at a
// chosen point of an install as a logout, a crash or a slow disk would. The point is
// named by GANTREL_TEST_STOP:
//   "before-exchange"  the agent is killed (SIGKILL) as it is about to swap the unpacked
//                      folder in: unpacking is over, nothing is replaced yet
//   "after-exchange"   killed right after the swap, before the old folder is removed
//   "between-renames"  the swap's exchange is refused (EINVAL, as on a file system
//                      without it) and the agent is killed right after the first of the
//                      two renames has moved the old folder aside
//   "slow-unpack"      tar pauses a minute before it creates a member named "slow"
//   "slow-listing"     the tool that lists an archive (tar -t, unzip -Z1) pauses a minute
//                      as it starts
//   "swap-after-listing"  the tool that lists an archive renames GANTREL_TEST_SWAP_FROM over
//                      GANTREL_TEST_SWAP_TO as it ends, as another download would between
//                      the listing and the unpacking (once: the first file is gone after)
//   "pause-after-listing" the tool that lists an archive, as it ends, makes the file
//                      "<GANTREL_TEST_RESUME>.waiting" and waits until GANTREL_TEST_RESUME
//                      exists (two minutes at most; no longer once it is there)
//   "upgrade-between-moves"       the upgrade helper is killed (SIGKILL) right after the
//                                 second of the package's files is moved into the tree
//   "upgrade-term-between-moves"  the same point, with SIGTERM (as a logout sends)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace {

bool stopAt(std::string_view point) {
    const char* chosen = getenv("GANTREL_TEST_STOP");
    return chosen && point == chosen;
}

bool endsWith(const char* path, std::string_view end) {
    const std::string_view text = path ? path : "";
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

template <typename Function>
Function next(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void pauseIfSlowMember(const char* path, int flags) {
    if (!(flags & O_CREAT) || !stopAt("slow-unpack")) return;
    if (std::string_view(program_invocation_short_name) != "tar") return;
    if (endsWith(path, "/slow") || std::string_view(path ? path : "") == "slow") sleep(60);
}

// Whether this process is the tool listing an archive: its arguments are read as the
// kernel holds them.
bool listingTool() {
    const std::string_view name = program_invocation_short_name;
    if (name != "tar" && name != "unzip") return false;
    const int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string arguments;
    char buffer[4096];
    ssize_t count;
    while ((count = read(fd, buffer, sizeof buffer)) > 0) arguments.append(buffer, count);
    close(fd);
    for (size_t start = 0; start < arguments.size();) {
        const size_t end = arguments.find('\0', start);
        const std::string_view argument =
            std::string_view(arguments).substr(start, end == std::string::npos ? end : end - start);
        if (argument == "-tvzf" || argument == "-Z1") return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

__attribute__((constructor)) void atStart() {
    if (stopAt("slow-listing") && listingTool()) sleep(60);
}

__attribute__((destructor)) void atEnd() {
    if (stopAt("swap-after-listing") && listingTool()) {
        const char* from = getenv("GANTREL_TEST_SWAP_FROM");
        const char* to = getenv("GANTREL_TEST_SWAP_TO");
        if (from && to) rename(from, to);
    }
    if (stopAt("pause-after-listing") && listingTool()) {
        const char* resume = getenv("GANTREL_TEST_RESUME");
        if (!resume || access(resume, F_OK) == 0) return;
        close(
            open((std::string(resume) + ".waiting").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        for (int i = 0; i < 1200 && access(resume, F_OK) != 0; ++i) usleep(100000);
    }
}

}  // namespace

extern "C" {

int renameat2(int oldDir, const char* oldPath, int newDir, const char* newPath,
              unsigned int flags) {
    using Renameat2 = int (*)(int, const char*, int, const char*, unsigned int);
    static const auto real = next<Renameat2>("renameat2");
    if (flags & RENAME_EXCHANGE) {
        if (stopAt("before-exchange")) kill(getpid(), SIGKILL);
        if (stopAt("between-renames")) {
            errno = EINVAL;
            return -1;
        }
    }
    const int result = real(oldDir, oldPath, newDir, newPath, flags);
    if ((flags & RENAME_EXCHANGE) && result == 0 && stopAt("after-exchange"))
        kill(getpid(), SIGKILL);
    return result;
}

int rename(const char* oldPath, const char* newPath) {
    using Rename = int (*)(const char*, const char*);
    static const auto real = next<Rename>("rename");
    const int result = real(oldPath, newPath);
    if (result == 0 && stopAt("between-renames") && endsWith(newPath, "/replaced"))
        kill(getpid(), SIGKILL);
    // A move of the upgrade helper's: out of its working folder, into the tree.
    const bool placed = result == 0 && strstr(oldPath, "/.orvane-gantrel-upgrade-") &&
                        !strstr(newPath, "/.orvane-gantrel-");
    static int moves = 0;
    if (placed && (stopAt("upgrade-between-moves") || stopAt("upgrade-term-between-moves")) &&
        ++moves == 2)
        // raise: the handler has run by the time the helper takes its next step.
        raise(stopAt("upgrade-between-moves") ? SIGKILL : SIGTERM);
    return result;
}

int openat(int dir, const char* path, int flags, ...) {
    using Openat = int (*)(int, const char*, int, ...);
    static const auto real = next<Openat>("openat");
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(rest, int)) : 0;
    va_end(rest);
    pauseIfSlowMember(path, flags);
    return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    using Openat = int (*)(int, const char*, int, ...);
    static const auto real = next<Openat>("openat64");
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & O_CREAT) ? static_cast<mode_t>(va_arg(rest, int)) : 0;
    va_end(rest);
    pauseIfSlowMember(path, flags);
    return real(dir, path, flags, mode);
}

}  // extern "C"
