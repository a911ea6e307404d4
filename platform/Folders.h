#pragma once

#include <string>

// The user's standard folders, following the XDG base-directory conventions.
// Each call reads the environment afresh, so a test can point them elsewhere.
namespace gantrel::platform::folders {

std::string home();        // $HOME, else the password database
std::string stateHome();   // $XDG_STATE_HOME, default ~/.local/state (the log folder)
std::string dataHome();    // $XDG_DATA_HOME, default ~/.local/share (application support)
std::string configHome();  // $XDG_CONFIG_HOME, default ~/.config
std::string runtimeDir();  // $XDG_RUNTIME_DIR, empty when unset
std::string downloads();   // XDG user folder DOWNLOAD, default ~/Downloads
std::string userName();    // the current user's login name

}  // namespace gantrel::platform::folders
