// Ctrl+C (SIGINT) and SIGTERM for long commands: they reach the handler of the running step
// through a thread that waits for them, so that nothing runs inside a signal handler.
#pragma once

#include <functional>

namespace kestrel::tools {

// Call once at the start of a command, before any thread exists. The first signal calls the
// installed handler; a second one ends the program at once.
void InstallStopSignals();

// Whether a stop signal came since InstallStopSignals.
bool StopRequested();

// The handler of the step that runs (an empty function removes it). It runs on the signal
// thread and must only wake the step.
void SetStopHandler(std::function<void()> handler);

} // namespace kestrel::tools
