#pragma once

#include <memory>

#include "platform/Platform.h"

namespace gantrel::platform {

// The Qt desktop backend: Qt's application loop as the main loop, modal alerts,
// the two windows, and the workspace through xdg-open and posix_spawn. The
// application object is made on the first call and kept for the process.
// Absent when no display is there to open (Qt would end the process instead).
std::unique_ptr<Backend> makeDesktopBackend(int argc, char** argv);

}  // namespace gantrel::platform
