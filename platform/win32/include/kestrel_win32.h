// Our own entry points of the Win32 layer, beyond the platform's names: how the program's
// `main` hands over its command line, and how a thread that must keep working while it waits
// (the dialog framework's GUI thread) is served inside WaitForSingleObject.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <winbase.h>

namespace kestrel::win32 {

// Makes sure the standard descriptors 0, 1 and 2 are open: each closed one is opened on
// /dev/null, so that no file the program opens later takes its number and receives what is
// meant for standard output or error (a program started with them closed, by cron or a
// daemon). Every program's main calls it first, before anything opens a file. FALSE when
// /dev/null cannot be opened.
bool OpenStandardDescriptors();

// Builds the process's command line (GetCommandLineW) from main's arguments, quoting each as
// CommandLineToArgvW expects, so that splitting gives the arguments back unchanged. Without
// this call the command line is built from /proc/self/cmdline on first use.
void SetCommandLineFromArgv(int argc, const char* const* argv);

// Installs `serve` for the calling thread (an empty function removes it). While the thread
// waits in WaitForSingleObject, every InterruptWait for it runs `serve` on it; the wait then
// goes on with its original deadline.
void SetWaitServicer(std::function<void()> serve);

// Moves the clock of timed waits forward, as if that much time had passed (tests): every
// WaitForSingleObject deadline, of waits under way and of later ones, comes that much sooner.
void AdvanceWaitClock(DWORD dwMilliseconds);

// Asks a thread to run its wait servicer: at once when it is waiting, else at its next wait.
void InterruptWait(DWORD threadId);

// A card whose device the driver could not start: the Plug and Play step that failed, its
// NTSTATUS and the Win32 error number that status maps to, as the platform's device manager
// shows a device's problem. A card on the computer's own PCI bus also names its address and
// what the bus refused (a device that started may have such a problem too: step None).
enum class PnpStep : BYTE { DeviceAdd, PrepareHardware, None };
struct DeviceStartProblem {
    DWORD card = 0;
    PnpStep step = PnpStep::DeviceAdd;
    LONG status = 0;
    DWORD error = 0;
    std::string location;   // DDDD:BB:DD.F on the host bus, else empty
    std::string busProblem; // empty when the bus refused nothing
};

// The problems of every card whose device did not start or whose bus refused something, in
// card order. Boots the machine as the device calls do; when it cannot start, the result is
// empty and the last error is set.
std::vector<DeviceStartProblem> GetDeviceStartProblems();

// Why the machine could not start (for example its lock held past the wait's limit), as the
// first failed start reported it; empty while it started or was not tried.
std::string GetMachineStartFailure();

// The platform's error number for a failed POSIX call on a path, as the layer's own file calls
// report it: for programs that must open a file in a way CreateFileW cannot (without blocking
// on a FIFO, for instance).
DWORD ErrorFromPathErrno(int error, const std::string& path);

// Named objects live in a private folder of the user's (a lock file per name). When a
// CreateMutexW of this thread failed with ERROR_ACCESS_DENIED because a folder or lock file on
// the way is not the user's own (a symlink, a folder in place of a file, another user's file,
// access for others), this is its path; otherwise empty.
const std::string& RefusedNamedObjectPath();

} // namespace kestrel::win32
