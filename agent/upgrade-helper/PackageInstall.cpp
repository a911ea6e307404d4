#include "agent/upgrade-helper/PackageInstall.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "log/AgentLog.h"

namespace gantrel {

namespace fs = std::filesystem;

namespace {

// One step taken in the tree, and how it is undone.
struct Step {
    enum class Kind { MadeFolder, SetAside, Placed } kind;
    fs::path place;
    fs::path saved;  // SetAside: where the tree's own file waits
};

void undo(const std::vector<Step>& steps) {
    for (auto step = steps.rbegin(); step != steps.rend(); ++step) {
        std::error_code error;
        switch (step->kind) {
            case Step::Kind::Placed:
            case Step::Kind::MadeFolder:
                fs::remove(step->place, error);
                break;
            case Step::Kind::SetAside:
                fs::rename(step->saved, step->place, error);
                break;
        }
        if (error)
            AgentLog("Undoing the upgrade at %s failed: %s", step->place.c_str(),
                     error.message().c_str());
    }
}

// Each entry of the package, a folder before what it holds.
std::vector<fs::path> entriesOf(const fs::path& staged, std::error_code& error) {
    std::vector<fs::path> entries;
    fs::recursive_directory_iterator entry(staged, error), end;
    for (; !error && entry != end; entry.increment(error))
        entries.push_back(entry->path().lexically_relative(staged));
    // In a fixed order, whatever the file system's: a folder sorts before its contents.
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace

fs::path PackageInstall::placeInTree(const fs::path& relative, bool programsAtTop) {
    if (!programsAtTop || relative.empty() || *relative.begin() != "bin") return relative;
    fs::path place;
    for (auto part = std::next(relative.begin()); part != relative.end(); ++part) place /= *part;
    return place;
}

bool PackageInstall::install(const fs::path& staged, const fs::path& tree, bool programsAtTop) {
    std::error_code error;
    const std::vector<fs::path> entries = entriesOf(staged, error);
    if (error) {
        AgentLog("The unpacked package in %s cannot be read: %s", staged.c_str(),
                 error.message().c_str());
        return false;
    }
    // The tree's own files that the package replaces wait here until all is in place.
    std::string pattern = (tree / ".orvane-gantrel-replaced-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
        AgentLog("No private folder can be made in %s.", tree.c_str());
        return false;
    }
    const fs::path aside = pattern;

    std::vector<Step> steps;
    std::string failure;
    size_t number = 0;
    for (const fs::path& relative : entries) {
        const fs::path source = staged / relative;
        const fs::path placeRelative = placeInTree(relative, programsAtTop);
        if (placeRelative.empty()) continue;
        const fs::path place = tree / placeRelative;
        const fs::file_status found = fs::symlink_status(place, error);
        const bool exists = fs::exists(found);
        if (fs::is_directory(fs::symlink_status(source, error))) {
            if (fs::is_directory(found)) continue;
            if (exists || !fs::create_directory(place, error)) {
                failure = place.string() + " is not a folder" +
                          (error ? ": " + error.message() : std::string());
                break;
            }
            steps.push_back({Step::Kind::MadeFolder, place, {}});
            continue;
        }
        if (fs::is_directory(found)) {
            failure = "a folder stands at " + place.string();
            break;
        }
        if (exists) {
            const fs::path saved = aside / std::to_string(number++);
            fs::rename(place, saved, error);
            if (error) {
                failure = place.string() + " cannot be set aside: " + error.message();
                break;
            }
            steps.push_back({Step::Kind::SetAside, place, saved});
        }
        fs::rename(source, place, error);
        if (error) {
            failure = place.string() + " cannot be put in place: " + error.message();
            break;
        }
        steps.push_back({Step::Kind::Placed, place, {}});
    }
    if (failure.empty()) {
        fs::remove_all(aside, error);
        return true;
    }
    AgentLog("The upgrade cannot be installed into %s (%s); every change is undone.", tree.c_str(),
             failure.c_str());
    undo(steps);
    // Left only when a file of the tree could not be put back.
    fs::remove(aside, error);
    return false;
}

}  // namespace gantrel
