// The link-time wrappers of the device client's memory calls that feed the client call log.
#include "client_calls.h"

#include <atomic>
#include <mutex>

#include <DeviceClient.h>

namespace memtest_testing {
namespace {

std::atomic<bool> g_active{false};
std::mutex g_lock;
std::vector<ClientCall> g_calls;

void Record(ClientCall::Kind kind, LONG lOffset, DWORD dwCount) {
    if (!g_active.load()) {
        return;
    }
    std::lock_guard lock(g_lock);
    g_calls.push_back({kind, lOffset, dwCount});
}

} // namespace

std::ostream& operator<<(std::ostream& out, const ClientCall& call) {
    return out << (call.kind == ClientCall::Read ? "Read" : "Write") << "(" << call.offset << ", "
               << call.count << ")";
}

void ClientCallLog::Start() {
    std::lock_guard lock(g_lock);
    g_calls.clear();
    g_active.store(true);
}

std::vector<ClientCall> ClientCallLog::Stop() {
    g_active.store(false);
    std::lock_guard lock(g_lock);
    return std::move(g_calls);
}

} // namespace memtest_testing

// The wrapped functions by their linker names: ReadMemory and WriteMemory of DeviceClient.h.
extern "C" {
BOOL __real__Z10ReadMemoryPviS_jPj(HANDLE, LONG, LPVOID, DWORD, LPDWORD);
BOOL __real__Z11WriteMemoryPviPKvjPj(HANDLE, LONG, LPCVOID, DWORD, LPDWORD);

BOOL __wrap__Z10ReadMemoryPviS_jPj(HANDLE hDevice, LONG lOffset, LPVOID pBuffer, DWORD dwCount,
                                   LPDWORD pdwRead) {
    memtest_testing::Record(memtest_testing::ClientCall::Read, lOffset, dwCount);
    return __real__Z10ReadMemoryPviS_jPj(hDevice, lOffset, pBuffer, dwCount, pdwRead);
}

BOOL __wrap__Z11WriteMemoryPviPKvjPj(HANDLE hDevice, LONG lOffset, LPCVOID pBuffer, DWORD dwCount,
                                     LPDWORD pdwWritten) {
    memtest_testing::Record(memtest_testing::ClientCall::Write, lOffset, dwCount);
    return __real__Z11WriteMemoryPviPKvjPj(hDevice, lOffset, pBuffer, dwCount, pdwWritten);
}
}
