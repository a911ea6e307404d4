#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/Staging.h"
#include "platform/StopSignals.h"
#include "tests/support/TestSupport.h"

using namespace gantrel;
using namespace gantrel::platform;
namespace fs = std::filesystem;

// A stop signal that lands as the main loop returns: the watcher's call for it may not
// have removed anything yet (here it never does), and the process still ends by the
// signal with nothing it staged left behind.
TEST(StopSignals, AnEndAfterTheLoopRemovesWhatIsStagedThenEndsByTheSignal) {
    test::TempDir folder;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A handler that does nothing stands for a watcher that has not got to its work.
        if (!watchStopSignals([](int) {})) ::_exit(10);
        std::string name;
        staging::Hold staged = staging::makeTemporaryFile(folder / "package.tgz", name);
        if (!staged || !staging::makeUnpackFolder(folder.path())) ::_exit(11);
        ::raise(SIGTERM);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (receivedStopSignal() == 0) {
            if (std::chrono::steady_clock::now() > limit) ::_exit(12);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        setStopSignalHandler(nullptr);
        endOnReceivedStopSignal();
        ::_exit(13);  // not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(fs::is_empty(folder.path())) << fs::directory_iterator(folder.path())->path();
}
