// Time to remove a tree of the agent's own (platform::removeTree), two shapes:
//
//   wide   20,000 empty files in 200 folders of one folder
//   deep   a chain of 3,000 nested folders, each of mode 0555 (each is made writable
//          before it is emptied)
//   marked the wide tree with a mark at its top that goes last (after the folder is
//          flushed to the disk), as an unpack folder is removed
//
//   build/bench/gantrel_tree_removal_bench [--runs N]
//
// Each figure is the wall time of removeTree alone (the tree is made before the clock
// starts), in ms: median, least and most of N runs (7), in a folder under $TMPDIR or /tmp.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/TreeRemoval.h"

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "bench: %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

void makeWide(const std::string& top) {
    if (::mkdir(top.c_str(), 0700) != 0) die("mkdir");
    for (int folder = 0; folder < 200; ++folder) {
        const std::string path = top + "/d" + std::to_string(folder);
        if (::mkdir(path.c_str(), 0700) != 0) die("mkdir");
        for (int file = 0; file < 100; ++file) {
            const int fd =
                ::open((path + "/f" + std::to_string(file)).c_str(), O_WRONLY | O_CREAT, 0600);
            if (fd < 0) die("open");
            ::close(fd);
        }
    }
}

// Deeper than a path may be long: made through descriptors, each folder sealed to 0555
// once its child is in it.
void makeDeep(const std::string& top) {
    if (::mkdir(top.c_str(), 0700) != 0) die("mkdir");
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY);
    for (int depth = 0; depth < 3000 && fd >= 0; ++depth) {
        if (::mkdirat(fd, "n", 0700) != 0) die("mkdirat");
        const int next = ::openat(fd, "n", O_RDONLY | O_DIRECTORY);
        if (depth > 0) ::fchmod(fd, 0555);
        ::close(fd);
        fd = next;
    }
    if (fd < 0) die("openat");
    ::fchmod(fd, 0555);
    ::close(fd);
}

void makeMarked(const std::string& top) {
    makeWide(top);
    const int fd = ::open((top + "/mark").c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd < 0) die("open");
    ::close(fd);
}

void measure(const char* label, const std::function<void(const std::string&)>& make,
             const std::string& top, int runs, const std::vector<std::string>& last = {}) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) {
        make(top);
        const auto start = std::chrono::steady_clock::now();
        const bool removed = gantrel::platform::removeTree(top, last);
        const auto end = std::chrono::steady_clock::now();
        if (!removed) die("the tree was not removed");
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(times.begin(), times.end());
    std::printf("%-6s median %7.1f ms   least %7.1f   most %7.1f   (%d runs)\n", label,
                times[times.size() / 2], times.front(), times.back(), runs);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 7;
    for (int at = 1; at + 1 < argc; ++at)
        if (std::strcmp(argv[at], "--runs") == 0) runs = std::max(1, std::atoi(argv[at + 1]));
    const char* tmp = std::getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/tree-removal-XXXXXX";
    if (!::mkdtemp(folder.data())) die("mkdtemp");
    measure("wide", makeWide, folder + "/wide", runs);
    measure("deep", makeDeep, folder + "/deep", runs);
    measure("marked", makeMarked, folder + "/marked", runs, {"mark"});
    ::rmdir(folder.c_str());
    return 0;
}
