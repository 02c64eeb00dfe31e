// Waitable objects: threads, events and mutexes, all guarded by the common wait lock.
#pragma once

#include "internal.h"

namespace kestrel::win32 {

class Waitable : public KernelObject {
public:
    using KernelObject::KernelObject;

    // With the wait lock held: takes the object for the calling thread if it is signalled
    // (an auto-reset event resets, a mutex becomes owned) and returns WAIT_OBJECT_0 or
    // WAIT_ABANDONED; returns WAIT_TIMEOUT when it is not signalled.
    virtual DWORD TryAcquire(DWORD threadId) = 0;

    // Objects whose state can change in another process are polled while waited for.
    virtual bool ChangesElsewhere() const { return false; }
};

// Named mutex support lives with the lock files (named_mutex.cpp).
class ProcessLock;

} // namespace kestrel::win32
