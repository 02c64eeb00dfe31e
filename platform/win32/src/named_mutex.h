// Named mutexes across processes: a lock file per name in the user's runtime folder. A shared
// lock on its first byte says the mutex exists (held by every process with a handle to it), an
// exclusive lock on its second byte is ownership. Open-file-description locks go away with
// their process, so a mutex dies with the last process that has it open.
#pragma once

#include <memory>
#include <string>

#include "internal.h"

namespace kestrel::win32 {

class ProcessLock {
public:
    // Opens the lock file of a name and marks the mutex as existing. existed tells whether
    // another process (or this one, through another object) already had it; takeOwnership
    // asks for ownership when this call creates it. nullptr with the last error set on failure.
    static std::unique_ptr<ProcessLock> Open(std::u16string_view name, bool takeOwnership,
                                             bool& existed);
    ~ProcessLock();
    ProcessLock(const ProcessLock&) = delete;
    ProcessLock& operator=(const ProcessLock&) = delete;

    // Takes ownership without blocking; abandoned tells that the last owner's process ended
    // while it owned the mutex.
    bool TryLock(bool& abandoned);
    // Gives ownership up; an abandoned mutex stays marked for the next owner elsewhere.
    void Unlock(bool abandoned);

private:
    explicit ProcessLock(int fd) : fd_(fd) {}
    int fd_;
    bool locked_ = false;
};

// Mutex objects (sync.cpp): a new one, optionally process-wide, and taking it at once.
std::shared_ptr<KernelObject> MakeMutex(std::unique_ptr<ProcessLock> processLock);
DWORD AcquireMutexNow(KernelObject& mutex);

} // namespace kestrel::win32
