// The link-time wrappers of the device client's memory calls that feed the client call log.
#include "client_calls.h"

#include <atomic>
#include <mutex>

#include <DeviceClient.h>

namespace memtest_testing {
namespace {

// Checked before the mutex is taken, so calls made while no log is running go straight through.
// The lock guards the list and the hook.
std::atomic<bool> g_active{false};
std::mutex g_lock;
std::vector<ClientCall> g_calls;
ClientCallLog::Hook g_hook;

// Records the call; false when the hook fails it.
bool Record(ClientCall::Kind kind, LONG lOffset, DWORD dwCount) {
    if (!g_active.load()) {
        return true;
    }
    const ClientCall call{kind, lOffset, dwCount};
    ClientCallLog::Hook hook;
    {
        std::lock_guard lock(g_lock);
        g_calls.push_back(call);
        // The hook is copied under the lock but called after its release: std::mutex is not
        // recursive, so a hook whose own memory call came back here would otherwise deadlock.
        hook = g_hook;
    }
    // The call is already in the log at this point, so a call the hook fails is still listed.
    if (!hook || hook(call)) {
        return true;
    }
    SetLastError(ERROR_IO_DEVICE);
    return false;
}

} // namespace

std::ostream& operator<<(std::ostream& out, const ClientCall& call) {
    return out << (call.kind == ClientCall::Read ? "Read" : "Write") << "(" << call.offset << ", "
               << call.count << ")";
}

void ClientCallLog::Start(Hook hook) {
    std::lock_guard lock(g_lock);
    g_calls.clear();
    g_hook = std::move(hook);
    g_active.store(true);
}

std::vector<ClientCall> ClientCallLog::Stop() {
    g_active.store(false);
    std::lock_guard lock(g_lock);
    g_hook = nullptr;
    return std::move(g_calls);
}

} // namespace memtest_testing

// The wrapped functions by their linker names: ReadMemory and WriteMemory of DeviceClient.h.
extern "C" {
// The linker's --wrap binds __real_ names to the client's own functions. The mangled part encodes
// the parameter types, so a changed signature in DeviceClient.h needs new names here: Pv is
// HANDLE, i is LONG, S_ repeats Pv for the buffer, j is DWORD.
BOOL __real__Z10ReadMemoryPviS_jPj(HANDLE, LONG, LPVOID, DWORD, LPDWORD);
BOOL __real__Z11WriteMemoryPviPKvjPj(HANDLE, LONG, LPCVOID, DWORD, LPDWORD);

BOOL __wrap__Z10ReadMemoryPviS_jPj(HANDLE hDevice, LONG lOffset, LPVOID pBuffer, DWORD dwCount,
                                   LPDWORD pdwRead) {
    if (!memtest_testing::Record(memtest_testing::ClientCall::Read, lOffset, dwCount)) {
        *pdwRead = 0;
        return FALSE;
    }
    return __real__Z10ReadMemoryPviS_jPj(hDevice, lOffset, pBuffer, dwCount, pdwRead);
}

BOOL __wrap__Z11WriteMemoryPviPKvjPj(HANDLE hDevice, LONG lOffset, LPCVOID pBuffer, DWORD dwCount,
                                     LPDWORD pdwWritten) {
    if (!memtest_testing::Record(memtest_testing::ClientCall::Write, lOffset, dwCount)) {
        *pdwWritten = 0;
        return FALSE;
    }
    return __real__Z11WriteMemoryPviPKvjPj(hDevice, lOffset, pBuffer, dwCount, pdwWritten);
}
}
