#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "tests/support/TestSupport.h"

namespace gantrel::test {

// Points standard error at a file for the object's life, so a test can read the log lines.
class CapturedLog {
  public:
    CapturedLog() : saved_(::dup(STDERR_FILENO)) {
        const int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedLog() {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    std::string path() const { return dir_ / "stderr.log"; }
    std::string text() const { return readFile(path()); }

  private:
    TempDir dir_;
    int saved_;
};

}  // namespace gantrel::test
