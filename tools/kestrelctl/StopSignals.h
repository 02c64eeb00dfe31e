// Ctrl+C (SIGINT), SIGTERM and SIGHUP for long commands: they reach the handler of the running
// step through a thread that waits for them, so that nothing runs inside a signal handler.
#pragma once

#include <functional>
#include <string>

namespace kestrel::tools {

// Call once at the start of a command, before any thread exists. The first signal calls the
// installed handler; a later one ends the program at once unless the signals are held.
void InstallStopSignals();

// Asks for a stop as a signal does, for a command that learns by itself that it must stop (its
// standard output was closed).
void RequestStop();

// Whether a stop was asked for since InstallStopSignals.
bool StopRequested();

// The handler of the step that runs (an empty function removes it). It runs on the signal
// thread and must only wake the step or end the program. A stop that came before it was set
// runs it at once, unless the signals are held.
void SetStopHandler(std::function<void()> handler);

// Ends the program as a stop signal does when nothing holds it: status 128 + the signal.
[[noreturn]] void EndByStopSignal();

// For a command that must not be cut short (a flash transfer, a self-test that puts things
// back): from now on no signal ends the program; each one writes `notice` on standard error.
// The handler in place is removed; the first signal still calls a handler that a later step
// sets (a memory test that may stop early), and StopRequested tells that one came.
void HoldStopSignals(const std::string& notice);

// A closed pipe on standard output no longer ends the program (SIGPIPE is ignored); writes to
// it fail with EPIPE instead, so that the command can see it, stop and clean up.
void KeepRunningOnClosedOutput();
// Whether the command chose so.
bool KeepsRunningOnClosedOutput();

} // namespace kestrel::tools
