#pragma once

#include <functional>

namespace gantrel::platform {

// SIGTERM (a logout), SIGINT and SIGHUP end the agent as its own exit does. The
// handler only writes the signal's number to a pipe (all a handler may safely do); a
// thread of its own reads it and calls `onSignal` there, once, for the first signal. With
// no `onSignal` set (start-up before it, the process's last steps after it is cleared)
// the staged items are removed (staging::endAll) and the process ends by the signal.
// False when the pipe or the thread cannot be made (the signals keep their default).
bool watchStopSignals(std::function<void(int signal)> onSignal);
// Replaces the function (nullptr clears it); returns once a call in progress has ended.
void setStopSignalHandler(std::function<void(int signal)> onSignal);
// The first stop signal received, or 0.
int receivedStopSignal();
// After the main loop has returned, with the handler cleared: when a stop signal came,
// removes what is staged and ends the process by it. The watcher's own call for that
// signal may not have run yet, or still be under way, when the loop returns.
void endOnReceivedStopSignal();
// The first stop signal that reached the handler, or 0: set by the handler itself, so a
// thread that checks it between steps sees a signal before the watcher thread has taken
// it (the upgrade helper, which undoes its install rather than ending at once).
int arrivedStopSignal();
// Ends the process by the signal's default action, as an agent without handlers would
// end (a shell sees 128 + the signal's number), after flushing what is buffered.
[[noreturn]] void endBySignal(int signal);

}  // namespace gantrel::platform
