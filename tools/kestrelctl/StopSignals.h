// Ctrl+C (SIGINT), SIGTERM and SIGHUP for long commands: they reach the handler of the running
// step through a thread that waits for them, so that nothing runs inside a signal handler.
#pragma once

#include <functional>
#include <string>

namespace kestrel::tools {

// Call once at the start of a command, before any thread exists. The first signal calls the
// installed handler; a second one ends the program at once.
void InstallStopSignals();

// Whether a stop signal came since InstallStopSignals.
bool StopRequested();

// The handler of the step that runs (an empty function removes it). It runs on the signal
// thread and must only wake the step or end the program. A stop that came before it was set
// runs it at once.
void SetStopHandler(std::function<void()> handler);

// Ends the program as a stop signal does when nothing holds it: status 128 + the signal.
[[noreturn]] void EndByStopSignal();

// For a step that must not be cut short: from now on every stop signal only writes `notice`
// on standard error (StopRequested then tells that one came).
void HoldStopSignals(const std::string& notice);

} // namespace kestrel::tools
