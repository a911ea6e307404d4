#pragma once

// What the fuzz targets share: a private scratch folder for parsers that read files, and
// the check that turns a broken property into a crash libFuzzer keeps.

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace gantrel::fuzz {

// A folder of this process's own, removed when it ends.
inline const std::string& scratchFolder() {
    static const std::string folder = [] {
        // Memory-backed when there is such a folder: parsers that write their files flush
        // them to the disk, which would otherwise set the pace.
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : "/tmp";
        if (!(tmp && *tmp) && ::access("/dev/shm", W_OK | X_OK) == 0) base = "/dev/shm";
        std::string pattern = base + "/gantrel-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        static const std::string removed = pattern;
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(removed, ignored);
        });
        return pattern;
    }();
    return folder;
}

// Writes the bytes as the file `name` in the scratch folder (replacing it) and answers
// its path.
inline std::string writeScratchFile(std::string_view name, const uint8_t* data, size_t size) {
    const std::string path = scratchFolder() + "/" + std::string(name);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        std::perror(path.c_str());
        std::abort();
    }
    for (size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) {
            std::perror(path.c_str());
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return path;
}

// Standard error as it was when the process started: scripts/fuzz closes the targets' own
// standard error (-close_fd_mask=2, the log lines), and a broken property must still say
// which it was.
inline const int kReportFd = ::dup(2);

inline std::string_view asText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace gantrel::fuzz

// A property the parser must keep; a broken one aborts, so libFuzzer saves the input.
#define FUZZ_CHECK(condition)                                                             \
    do {                                                                                  \
        if (!(condition)) {                                                               \
            ::dprintf(gantrel::fuzz::kReportFd, "%s:%d: property broken: %s\n", __FILE__, \
                      __LINE__, #condition);                                              \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)
