// The guard that kestrelctl, Wren and Plover take before they change the module memory or the
// flash. kestrelctl's self-test keeps what it changes in a journal in the machine folder and
// puts it back when it ends, or at the next kestrelctl command after it was killed: a change
// made meanwhile would be undone then, so it is refused instead.
#pragma once

#include <string>

#include <windows.h>

// The self-test's journal folder in the machine folder, and its manifest in that folder: the
// journal holds something to put back while the manifest exists.
inline constexpr char SELFTEST_JOURNAL_FOLDER[] = "selftest-journal";
inline constexpr char SELFTEST_JOURNAL_MANIFEST[] = "journal";

enum class SelfTestState {
    None,    // no self-test runs and none left anything to put back
    Running, // a self-test holds the memory and the flash
    Pending, // an interrupted self-test left its journal to be put back
};

// Held from Acquire to its destruction: while any program holds it, no self-test starts on the
// machine (a shared lock on the machine folder; the self-test takes it exclusively).
class CSelfTestGuard {
public:
    CSelfTestGuard() = default;
    ~CSelfTestGuard();
    CSelfTestGuard(const CSelfTestGuard&) = delete;
    CSelfTestGuard& operator=(const CSelfTestGuard&) = delete;

    // Takes the guard when the state is None and returns the state; otherwise nothing is held.
    // A machine folder that does not exist yet has no self-test: None, and nothing to hold.
    SelfTestState Acquire();

    // Why a change is refused in `state` (Running or Pending), naming the journal.
    static std::u16string RefusalText(SelfTestState state);

private:
    int m_fd = -1;
};

// For the self-test: locks the machine folder, open as `machineFolderFd`, against the guards
// of other programs for as long as that descriptor stays open. FALSE when one holds a guard.
BOOL LockOutGuards(int machineFolderFd);
