// Every test program runs in a home of its own, so no test reads or writes the
// settings, logs or application folders of whoever runs the tests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/TestSupport.h"

int main(int argc, char** argv) {
    gantrel::test::TempDir home;
    ::setenv("HOME", home.path().c_str(), 1);
    for (const auto& [name, folder] : {std::pair{"XDG_CONFIG_HOME", ".config"},
                                       std::pair{"XDG_DATA_HOME", ".local/share"},
                                       std::pair{"XDG_STATE_HOME", ".local/state"},
                                       std::pair{"XDG_CACHE_HOME", ".cache"}}) {
        const std::string path = home / folder;
        std::filesystem::create_directories(path);
        ::setenv(name, path.c_str(), 1);
    }
    // Agents started by a test hand their URLs only to agents of the same test.
    const std::string runtime = home / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
