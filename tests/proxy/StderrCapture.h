/*
 * Redirects standard error into a file in the object's own temporary folder, from construction
 * until restore or destruction. text reads back what has been written so far.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace gantrel::test {

// Collects what is written to standard error (the log lines) for the object's life.
class StderrCapture {
  public:
    StderrCapture() : file_(folder_ / "stderr") {
        // A duplicate of the original standard error is kept so that restore can put it back.
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    // restore sets saved_ to -1, so calling it explicitly and then again from the destructor does
    // nothing the second time.
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    std::string text() const { return readFile(file_); }
    void restore() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }

  private:
    // Declared before file_ so that it is constructed first, because file_'s initializer uses
    // folder_.
    TempDir folder_;
    std::string file_;
    int saved_ = -1;
};

}  // namespace gantrel::test
