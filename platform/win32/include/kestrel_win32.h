// Our own entry points of the Win32 layer, beyond the platform's names: how the program's
// `main` hands over its command line, and how a thread that must keep working while it waits
// (the dialog framework's GUI thread) is served inside WaitForSingleObject.
#pragma once

#include <functional>
#include <vector>

#include <winbase.h>

namespace kestrel::win32 {

// Builds the process's command line (GetCommandLineW) from main's arguments, quoting each as
// CommandLineToArgvW expects, so that splitting gives the arguments back unchanged. Without
// this call the command line is built from /proc/self/cmdline on first use.
void SetCommandLineFromArgv(int argc, const char* const* argv);

// Installs `serve` for the calling thread (an empty function removes it). While the thread
// waits in WaitForSingleObject, every InterruptWait for it runs `serve` on it; the wait then
// goes on with its original deadline.
void SetWaitServicer(std::function<void()> serve);

// Asks a thread to run its wait servicer: at once when it is waiting, else at its next wait.
void InterruptWait(DWORD threadId);

// A card whose device the driver could not start: the Plug and Play step that failed, its
// NTSTATUS and the Win32 error number that status maps to, as the platform's device manager
// shows a device's problem.
enum class PnpStep : BYTE { DeviceAdd, PrepareHardware };
struct DeviceStartProblem {
    DWORD card = 0;
    PnpStep step = PnpStep::DeviceAdd;
    LONG status = 0;
    DWORD error = 0;
};

// The problems of every card whose device did not start, in card order. Boots the machine as
// the device calls do; when it cannot start, the result is empty and the last error is set.
std::vector<DeviceStartProblem> GetDeviceStartProblems();

} // namespace kestrel::win32
