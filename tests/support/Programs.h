#pragma once

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace gantrel::test {

// The full path of a program found on PATH (empty when there is none).
inline std::string programPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + name;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

}  // namespace gantrel::test
