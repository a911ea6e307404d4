#pragma once

#include <string>

// Where the agent's own files live: the install tree found from the running
// executable (<prefix>/bin or the build tree's top, with share/, lib/ and libexec/).
namespace gantrel::platform::resources {

std::string executablePath();
std::string prefix();      // the folder that holds share/, lib/ and libexec/
// The install tree of an agent executable given by path (the upgrade helper's view).
std::string prefixOfExecutable(const std::string& executable);
std::string shareDir();    // <prefix>/share/orvane-gantrel
std::string libDir();      // <prefix>/lib/orvane-gantrel
std::string libexecDir();  // <prefix>/libexec/orvane-gantrel
// A resource among the shared files, e.g. ("proxy", "json"); empty when missing.
std::string pathForResource(const std::string& name, const std::string& type);

// Tests point the resources at a tree of their own.
void setPrefixForTesting(const std::string& prefix);

inline constexpr const char* kExecutableName = "orvane-gantrel";
inline constexpr const char* kBundleIdentifier = "com.orvane.gantrel";

}  // namespace gantrel::platform::resources
