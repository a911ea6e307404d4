/*
 * Points standard error at a file in its own temporary directory while the object lives, so a test
 * can read or search what was logged. The constructor keeps a duplicate of the original descriptor
 * in saved_; restore() puts it back once, so an early restore() followed by destruction does
 * nothing twice.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace gantrel::test {

// Everything written to standard error (the log lines) while the object lives.
class LogCapture {
  public:
    LogCapture() : saved_(::dup(STDERR_FILENO)) {
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~LogCapture() { restore(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::string& path() const { return file_; }
    std::string text() const { return readFile(file_); }
    bool contains(const std::string& part) const { return text().find(part) != std::string::npos; }
    size_t count(const std::string& part) const {
        const std::string all = text();
        size_t found = 0;
        // Overlapping matches count: "aa" in "aaa" counts 2.
        for (size_t at = all.find(part); at != std::string::npos; at = all.find(part, at + 1))
            ++found;
        return found;
    }
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

  private:
    TempDir dir_;
    // Needs dir_ first, which its declaration order gives.
    std::string file_ = dir_ / "log";
    int saved_;
};

}  // namespace gantrel::test
