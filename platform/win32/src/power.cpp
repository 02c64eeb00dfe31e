// The process's access token, its shutdown privilege and ExitWindowsEx, which powers off the
// simulated machine. The host computer is touched only by the power-off command that a machine
// folder on the host bus names; without one the request is refused.
#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <vector>

#include <unistd.h>

#include <machine/machine.h>

#include "files.h"

namespace kestrel::win32 {

namespace {

// The privileges a user's token holds, all disabled until adjusted.
struct Privilege {
    std::u16string_view name;
    DWORD luid;
};
constexpr Privilege kPrivileges[] = {
    {u"SeShutdownPrivilege", 19}, {u"SeChangeNotifyPrivilege", 23},
    {u"SeUndockPrivilege", 25},   {u"SeIncreaseWorkingSetPrivilege", 33},
    {u"SeTimeZonePrivilege", 34},
};
// Privileges known by name but not held by a user's token.
constexpr Privilege kNotHeld[] = {
    {u"SeDebugPrivilege", 20},  {u"SeRemoteShutdownPrivilege", 24}, {u"SeSystemtimePrivilege", 12},
    {u"SeBackupPrivilege", 17}, {u"SeRestorePrivilege", 18},
};
constexpr DWORD kShutdownLuid = 19;

// The token is one per process: every token handle shares the enabled states.
std::atomic<std::uint64_t> gEnabled{0}; // bit n: privilege with LUID n enabled
std::mutex gAdjustMutex;                // one adjustment at a time

bool Held(DWORD luid) {
    for (const auto& privilege : kPrivileges) {
        if (privilege.luid == luid) {
            return true;
        }
    }
    return false;
}

class TokenObject : public KernelObject {
public:
    explicit TokenObject(DWORD access) : KernelObject(ObjectKind::Token), access_(access) {}
    DWORD Access() const { return access_; }

private:
    DWORD access_;
};

} // namespace

} // namespace kestrel::win32

using namespace kestrel::win32;
namespace kernel = kestrel::kernel;

HANDLE WINAPI GetCurrentProcess() {
    return CurrentProcessPseudoHandle();
}

DWORD WINAPI GetCurrentProcessId() {
    return static_cast<DWORD>(::getpid());
}

BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle) {
    if (ProcessHandle != CurrentProcessPseudoHandle()) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (TokenHandle == nullptr) {
        return Fail(ERROR_NOACCESS);
    }
    DWORD access = DesiredAccess;
    if (access & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        access |= TOKEN_ALL_ACCESS;
    }
    if (access & GENERIC_READ) {
        access |= TOKEN_QUERY;
    }
    if (access & GENERIC_WRITE) {
        access |= TOKEN_ADJUST_PRIVILEGES | TOKEN_ADJUST_GROUPS | TOKEN_ADJUST_DEFAULT;
    }
    *TokenHandle = HandleTable::Instance().Insert(std::make_shared<TokenObject>(access));
    return TRUE;
}

BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid) {
    if (lpSystemName != nullptr && *lpSystemName != 0) {
        return Fail(ERROR_NOT_SUPPORTED); // only the local system is known
    }
    if (lpName == nullptr || lpLuid == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    for (const auto* table : {std::begin(kPrivileges), std::begin(kNotHeld)}) {
        const auto* end =
            table == std::begin(kPrivileges) ? std::end(kPrivileges) : std::end(kNotHeld);
        for (const auto* privilege = table; privilege != end; ++privilege) {
            const std::u16string name(privilege->name);
            if (_wcsicmp(name.c_str(), lpName) == 0) {
                lpLuid->LowPart = privilege->luid;
                lpLuid->HighPart = 0;
                return TRUE;
            }
        }
    }
    return Fail(ERROR_NO_SUCH_PRIVILEGE);
}

BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges,
                                  PTOKEN_PRIVILEGES NewState, DWORD BufferLength,
                                  PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength) {
    const auto token = Lookup<TokenObject>(TokenHandle, ObjectKind::Token);
    if (token == nullptr) {
        return FALSE;
    }
    if (!(token->Access() & TOKEN_ADJUST_PRIVILEGES) ||
        (PreviousState != nullptr && !(token->Access() & TOKEN_QUERY))) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (!DisableAllPrivileges && NewState == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }

    // Work out the changes first, so that a too-small PreviousState changes nothing.
    std::lock_guard lock(gAdjustMutex);
    std::uint64_t enabled = gEnabled.load();
    bool allAssigned = true;
    std::vector<LUID_AND_ATTRIBUTES> changed;
    auto apply = [&](DWORD luid, bool enable) {
        if (!Held(luid) || luid >= 64) {
            allAssigned = false;
            return;
        }
        const std::uint64_t bit = std::uint64_t{1} << luid;
        const bool wasEnabled = (enabled & bit) != 0;
        if (wasEnabled != enable) {
            changed.push_back({{luid, 0}, wasEnabled ? DWORD{SE_PRIVILEGE_ENABLED} : DWORD{0}});
            enabled = enable ? (enabled | bit) : (enabled & ~bit);
        }
    };
    if (DisableAllPrivileges) {
        for (const auto& privilege : kPrivileges) {
            apply(privilege.luid, false);
        }
    } else {
        for (DWORD i = 0; i < NewState->PrivilegeCount; ++i) {
            const LUID_AND_ATTRIBUTES& entry = NewState->Privileges[i];
            if (entry.Luid.HighPart != 0) {
                allAssigned = false;
                continue;
            }
            apply(entry.Luid.LowPart, (entry.Attributes & SE_PRIVILEGE_ENABLED) != 0);
        }
    }
    if (PreviousState != nullptr) {
        const DWORD needed = static_cast<DWORD>(offsetof(TOKEN_PRIVILEGES, Privileges) +
                                                std::max<std::size_t>(changed.size(), 1) *
                                                    sizeof(LUID_AND_ATTRIBUTES));
        if (ReturnLength == nullptr) {
            return Fail(ERROR_NOACCESS);
        }
        *ReturnLength = needed;
        if (BufferLength < needed) {
            return Fail(ERROR_INSUFFICIENT_BUFFER);
        }
        PreviousState->PrivilegeCount = static_cast<DWORD>(changed.size());
        std::memcpy(PreviousState->Privileges, changed.data(),
                    changed.size() * sizeof(LUID_AND_ATTRIBUTES));
    }
    gEnabled.store(enabled);
    // Success, with ERROR_NOT_ALL_ASSIGNED when a privilege is not in the token.
    SetLastError(allAssigned ? ERROR_SUCCESS : ERROR_NOT_ALL_ASSIGNED);
    return TRUE;
}

BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD) {
    constexpr UINT kActions = EWX_SHUTDOWN | EWX_REBOOT | EWX_POWEROFF;
    if ((uFlags & kActions) == 0) {
        return Fail(ERROR_NOT_SUPPORTED); // logging off: there is no session to end
    }
    if (!(gEnabled.load() & (std::uint64_t{1} << kShutdownLuid))) {
        return Fail(ERROR_PRIVILEGE_NOT_HELD);
    }
    kernel::System* system = RunningSystem();
    if (system == nullptr) {
        return FALSE;
    }
    // The machine's fault switch (or a host bus without a power-off command) refuses the
    // request as a missing privilege would.
    if (system->Machine().PowerOffRefused()) {
        return Fail(ERROR_PRIVILEGE_NOT_HELD);
    }
    // Shutting down, restarting and powering off all end with the machine off: it comes back,
    // power-cycled, when the next program starts it.
    try {
        system->PowerOff();
    } catch (const std::exception&) {
        return Fail(ERROR_GEN_FAILURE); // the host's power-off command failed
    }
    return TRUE;
}
