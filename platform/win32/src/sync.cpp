// Threads, events, mutexes and WaitForSingleObject. One lock guards the state of every waitable
// object, so a wait sleeps on one condition variable and an InterruptWait simply wakes it.
#include "sync.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <kestrel_win32.h>

#include "named_mutex.h"

namespace kestrel::win32 {

namespace {

// Implements Win32 threads, events, mutexes and timed waits on std::thread and one condition
// variable. A wait calls the object's TryAcquire under the wait lock and, while that gives
// WAIT_TIMEOUT, runs the thread's pending servicer or sleeps until something changes. Code that
// may satisfy a wait changes the state under the lock, then calls notify_all, and the woken
// threads check again. Thread ids start at 1, because 0 stands for a thread without an id yet and
// for a mutex without an owner.
std::atomic<DWORD> gNextThreadId{1};
thread_local DWORD tThreadId = 0;

// How far tests have moved the clock of timed waits forward (AdvanceWaitClock).
std::atomic<std::chrono::steady_clock::duration> gWaitClockAdvance{};

// The clock of timed waits: the monotonic clock, plus what tests moved it forward.
std::chrono::steady_clock::time_point WaitClockNow() {
    return std::chrono::steady_clock::now() + gWaitClockAdvance.load();
}

// Per thread: the servicer run by interrupted waits, and whether an interrupt is pending.
struct WaitServicing {
    std::function<void()> serve;
    bool pending = false;
};
// Guarded by the wait lock. Never destroyed: threads may still run while the process exits.
std::unordered_map<DWORD, WaitServicing>& Servicing() {
    static auto* servicing = new std::unordered_map<DWORD, WaitServicing>;
    return *servicing;
}

// Stays signalled once Finish has run: a wait takes nothing from it, so any number of waits
// succeed. The running thread shares ownership, so the object outlives closed handles.
class ThreadObject : public Waitable {
public:
    ThreadObject(DWORD id, bool suspended)
        : Waitable(ObjectKind::Thread), id_(id), suspendCount_(suspended ? 1 : 0) {}

    DWORD TryAcquire(DWORD) override { return finished_ ? WAIT_OBJECT_0 : WAIT_TIMEOUT; }

    DWORD Id() const { return id_; }

    // With the wait lock held.
    bool Finished() const { return finished_; }
    DWORD ExitCode() const { return finished_ ? exitCode_ : DWORD{STILL_ACTIVE}; }
    DWORD& SuspendCount() { return suspendCount_; }
    void Finish(DWORD exitCode) {
        finished_ = true;
        exitCode_ = exitCode;
    }

    // The priority is kept as given: an unprivileged Linux process cannot raise a thread's
    // scheduling priority, and lowering it could not be undone.
    std::atomic<int> priority{THREAD_PRIORITY_NORMAL};

private:
    DWORD id_;
    DWORD suspendCount_;
    bool finished_ = false;
    DWORD exitCode_ = 0;
};

// The thread object of threads this layer did not start (the main thread), for the priority
// calls on GetCurrentThread().
thread_local std::shared_ptr<ThreadObject> tCurrentThread;

std::shared_ptr<ThreadObject> CurrentThreadObject() {
    // A thread started by CreateThread had this set in RunThread and gets the object behind its
    // handle. Any other thread gets one here that stays unfinished, since only RunThread calls
    // Finish.
    if (tCurrentThread == nullptr) {
        tCurrentThread = std::make_shared<ThreadObject>(CurrentThreadId(), false);
    }
    return tCurrentThread;
}

std::shared_ptr<ThreadObject> LookupThread(HANDLE handle) {
    if (handle == CurrentThreadPseudoHandle()) {
        return CurrentThreadObject();
    }
    return Lookup<ThreadObject>(handle, ObjectKind::Thread);
}

class EventObject : public Waitable {
public:
    EventObject(bool manualReset, bool signalled)
        : Waitable(ObjectKind::Event), manualReset_(manualReset), signalled_(signalled) {}

    DWORD TryAcquire(DWORD) override {
        if (!signalled_) {
            return WAIT_TIMEOUT;
        }
        // The test and the reset happen under one hold of the wait lock, so two waiters cannot
        // both take one signal of an auto-reset event.
        if (!manualReset_) {
            signalled_ = false;
        }
        return WAIT_OBJECT_0;
    }

    void Set(bool signalled) { signalled_ = signalled; } // with the wait lock held

private:
    bool manualReset_;
    bool signalled_;
};

// In-process names of events; named mutexes are kept by named_mutex.cpp.
std::unordered_map<std::u16string, std::weak_ptr<EventObject>>& NamedEvents() {
    // Weak pointers, so that a name does not keep its event alive.
    static auto* events = new std::unordered_map<std::u16string, std::weak_ptr<EventObject>>;
    return *events;
}

// Mutexes a thread owns, abandoned when it ends while owning them.
class MutexObject;
thread_local struct OwnedMutexes {
    std::vector<std::weak_ptr<MutexObject>> mutexes;
    ~OwnedMutexes();
    void AbandonAll();
} tOwnedMutexes;

// While the mutex is free, owner_ and count_ are 0; while it is owned, count_ is the number of
// releases still due. Objects must be held by shared_ptr, because TryAcquire records
// weak_from_this().
class MutexObject : public Waitable, public std::enable_shared_from_this<MutexObject> {
public:
    explicit MutexObject(std::unique_ptr<ProcessLock> processLock)
        : Waitable(ObjectKind::Mutex), processLock_(std::move(processLock)) {}

    DWORD TryAcquire(DWORD threadId) override {
        // The owner only counts up: after two acquisitions the first Release leaves count_ at 1
        // and the second frees the mutex.
        if (owner_ == threadId) {
            ++count_;
            return WAIT_OBJECT_0;
        }
        if (owner_ != 0) {
            return WAIT_TIMEOUT;
        }
        bool abandonedElsewhere = false;
        // Tried only when the mutex is free in this process. If it fails, no member has changed
        // yet and the wait can simply try again.
        if (processLock_ != nullptr && !processLock_->TryLock(abandonedElsewhere)) {
            return WAIT_TIMEOUT;
        }
        owner_ = threadId;
        count_ = 1;
        // Abandonment is reported to the next owner only, as the flag is cleared here.
        const bool abandoned = abandoned_ || abandonedElsewhere;
        abandoned_ = false;
        // This is the calling thread's list, so threadId must be the caller's own. A release
        // leaves the entry in place; Abandon skips mutexes the thread no longer owns.
        tOwnedMutexes.mutexes.push_back(weak_from_this());
        return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
    }

    bool ChangesElsewhere() const override { return processLock_ != nullptr; }

    // With the wait lock held: false when the thread does not own the mutex.
    bool Release(DWORD threadId) {
        if (owner_ != threadId || count_ == 0) {
            return false;
        }
        if (--count_ == 0) {
            GiveUp();
        }
        return true;
    }

    // With the wait lock held: the owning thread ended.
    void Abandon(DWORD threadId) {
        if (owner_ == threadId) {
            count_ = 0;
            // Set before GiveUp, which passes the flag on to the process lock.
            abandoned_ = true;
            GiveUp();
        }
    }

private:
    void GiveUp() {
        owner_ = 0;
        if (processLock_ != nullptr) {
            processLock_->Unlock(abandoned_);
        }
    }

    std::unique_ptr<ProcessLock> processLock_; // named mutexes: ownership across processes
    DWORD owner_ = 0;
    DWORD count_ = 0;
    bool abandoned_ = false;
};

void OwnedMutexes::AbandonAll() {
    // For a thread run by RunThread the list was already emptied there when the destructor calls
    // this again; for other threads the destructor does the work.
    if (mutexes.empty()) {
        return;
    }
    const DWORD self = CurrentThreadId();
    {
        std::lock_guard lock(Waits().mutex);
        for (auto& weak : mutexes) {
            if (auto mutex = weak.lock()) {
                mutex->Abandon(self);
            }
        }
        mutexes.clear();
    }
    Waits().changed.notify_all();
}

OwnedMutexes::~OwnedMutexes() {
    AbandonAll();
}

struct ThreadStart {
    std::shared_ptr<ThreadObject> thread;
    LPTHREAD_START_ROUTINE routine;
    LPVOID parameter;
};

void RunThread(ThreadStart start) {
    // Must come before anything calls CurrentThreadId(), which would otherwise draw a new id,
    // different from the one CreateThread reports.
    tThreadId = start.thread->Id();
    tCurrentThread = start.thread;
    {
        std::unique_lock lock(Waits().mutex);
        // A normal start has count 0 and passes at once; CREATE_SUSPENDED starts at 1 and waits
        // here for ResumeThread.
        Waits().changed.wait(lock, [&] { return start.thread->SuspendCount() == 0; });
    }
    const DWORD exitCode = start.routine(start.parameter);
    // Comes before Finish, so that whoever sees the thread finished finds its mutexes already
    // abandoned. The thread-local destructor would run too late for that.
    tOwnedMutexes.AbandonAll();
    {
        std::lock_guard lock(Waits().mutex);
        start.thread->Finish(exitCode);
        Servicing().erase(start.thread->Id());
    }
    Waits().changed.notify_all();
}

HANDLE CreateNamedEvent(std::u16string name, bool manualReset, bool initialState) {
    std::lock_guard lock(Waits().mutex);
    auto& events = NamedEvents();
    // Lookup and insertion share one hold of the lock, so two creators of one name get the same
    // event. For an existing event the requested reset mode and initial state are ignored.
    if (auto existing = events[name].lock()) {
        const HANDLE handle = HandleTable::Instance().Insert(existing);
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    auto event = std::make_shared<EventObject>(manualReset, initialState);
    events[name] = event;
    // The new entry survives this sweep because the local pointer still holds the event, so the
    // sweep must stay ahead of the move below.
    std::erase_if(events, [](const auto& entry) { return entry.second.expired(); });
    const HANDLE handle = HandleTable::Instance().Insert(std::move(event));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

} // namespace

DWORD CurrentThreadId() {
    // Threads not started here get their id on first use, from the same counter that CreateThread
    // draws on.
    if (tThreadId == 0) {
        tThreadId = gNextThreadId.fetch_add(1);
    }
    return tThreadId;
}

std::shared_ptr<KernelObject> MakeMutex(std::unique_ptr<ProcessLock> processLock) {
    return std::make_shared<MutexObject>(std::move(processLock));
}

// Makes one attempt without waiting; WAIT_TIMEOUT means the mutex is owned elsewhere. The cast is
// unchecked, so the argument must be an object from MakeMutex.
DWORD AcquireMutexNow(KernelObject& mutex) {
    std::lock_guard lock(Waits().mutex);
    return static_cast<MutexObject&>(mutex).TryAcquire(CurrentThreadId());
}

void SetWaitServicer(std::function<void()> serve) {
    std::lock_guard lock(Waits().mutex);
    auto& entry = Servicing()[CurrentThreadId()];
    entry.serve = std::move(serve);
    // An empty function removes the entry together with a pending interrupt; replacing one
    // function by another keeps the pending flag.
    if (!entry.serve) {
        Servicing().erase(CurrentThreadId());
    }
}

void AdvanceWaitClock(DWORD dwMilliseconds) {
    {
        // The lock makes load and store one step. It also keeps the change from falling between a
        // waiter's computing its wake-up time and its going to sleep, where the notification would
        // be lost.
        std::lock_guard lock(Waits().mutex);
        gWaitClockAdvance.store(gWaitClockAdvance.load() +
                                std::chrono::milliseconds(dwMilliseconds));
    }
    Waits().changed.notify_all();
}

void InterruptWait(DWORD threadId) {
    {
        std::lock_guard lock(Waits().mutex);
        const auto it = Servicing().find(threadId);
        if (it == Servicing().end()) {
            return;
        }
        // Several interrupts before the thread looks become one servicer run. One that arrives
        // while the thread is not waiting stays pending until a wait cannot finish at once.
        it->second.pending = true;
    }
    Waits().changed.notify_all();
}

} // namespace kestrel::win32

using namespace kestrel::win32;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T, LPTHREAD_START_ROUTINE lpStartAddress,
                           LPVOID lpParameter, DWORD dwCreationFlags, LPDWORD lpThreadId) {
    if (lpStartAddress == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto thread = std::make_shared<ThreadObject>(gNextThreadId.fetch_add(1),
                                                 (dwCreationFlags & CREATE_SUSPENDED) != 0);
    // std::thread throws when the system cannot start a thread. No handle exists yet at that
    // point, so there is nothing to undo.
    try {
        std::thread(RunThread, ThreadStart{thread, lpStartAddress, lpParameter}).detach();
    } catch (const std::system_error&) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    if (lpThreadId != nullptr) {
        *lpThreadId = thread->Id();
    }
    return HandleTable::Instance().Insert(std::move(thread));
}

DWORD WINAPI ResumeThread(HANDLE hThread) {
    const auto thread = LookupThread(hThread);
    if (thread == nullptr) {
        return static_cast<DWORD>(-1);
    }
    DWORD previous = 0;
    {
        std::lock_guard lock(Waits().mutex);
        // The result is the count before the call: a thread created suspended gives 1 and starts,
        // a further call gives 0 and changes nothing.
        previous = thread->SuspendCount();
        if (previous > 0) {
            --thread->SuspendCount();
        }
    }
    Waits().changed.notify_all();
    return previous;
}

BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode) {
    const auto thread = LookupThread(hThread);
    if (thread == nullptr) {
        return FALSE;
    }
    if (lpExitCode == nullptr) {
        return Fail(ERROR_NOACCESS);
    }
    std::lock_guard lock(Waits().mutex);
    *lpExitCode = thread->ExitCode();
    return TRUE;
}

BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority) {
    const auto thread = LookupThread(hThread);
    if (thread == nullptr) {
        return FALSE;
    }
    const bool valid =
        (nPriority >= THREAD_PRIORITY_LOWEST && nPriority <= THREAD_PRIORITY_HIGHEST) ||
        nPriority == THREAD_PRIORITY_IDLE || nPriority == THREAD_PRIORITY_TIME_CRITICAL;
    if (!valid) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    thread->priority.store(nPriority);
    return TRUE;
}

int WINAPI GetThreadPriority(HANDLE hThread) {
    const auto thread = LookupThread(hThread);
    return thread == nullptr ? THREAD_PRIORITY_ERROR_RETURN : thread->priority.load();
}

HANDLE WINAPI GetCurrentThread() {
    return CurrentThreadPseudoHandle();
}

DWORD WINAPI GetCurrentThreadId() {
    return CurrentThreadId();
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState,
                           LPCWSTR lpName) {
    if (lpName != nullptr && *lpName != 0) {
        return CreateNamedEvent(lpName, bManualReset != FALSE, bInitialState != FALSE);
    }
    SetLastError(ERROR_SUCCESS);
    return HandleTable::Instance().Insert(
        std::make_shared<EventObject>(bManualReset != FALSE, bInitialState != FALSE));
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
    const auto event = Lookup<EventObject>(hEvent, ObjectKind::Event);
    if (event == nullptr) {
        return FALSE;
    }
    {
        std::lock_guard lock(Waits().mutex);
        event->Set(true);
    }
    // Wakes all waiters even for an auto-reset event: the first to get the lock takes the signal,
    // the others sleep again.
    Waits().changed.notify_all();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
    const auto event = Lookup<EventObject>(hEvent, ObjectKind::Event);
    if (event == nullptr) {
        return FALSE;
    }
    // Needs no notification, since clearing a signal cannot satisfy a wait.
    std::lock_guard lock(Waits().mutex);
    event->Set(false);
    return TRUE;
}

BOOL WINAPI ReleaseMutex(HANDLE hMutex) {
    const auto mutex = Lookup<MutexObject>(hMutex, ObjectKind::Mutex);
    if (mutex == nullptr) {
        return FALSE;
    }
    {
        std::lock_guard lock(Waits().mutex);
        if (!mutex->Release(CurrentThreadId())) {
            return Fail(ERROR_NOT_OWNER);
        }
    }
    Waits().changed.notify_all();
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
    // The shared pointer keeps the object alive during the wait, even if its handle is closed
    // meanwhile.
    auto object = hHandle == CurrentThreadPseudoHandle()
                      ? std::static_pointer_cast<KernelObject>(CurrentThreadObject())
                      : HandleTable::Instance().Find(hHandle);
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    switch (object->Kind()) {
    case ObjectKind::File:
    case ObjectKind::Device:
        return WAIT_OBJECT_0; // synchronous I/O: a file is always signalled
    case ObjectKind::Token:
    case ObjectKind::DeviceInfoSet:
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    default:
        break;
    }
    auto& waitable = static_cast<Waitable&>(*object);
    const DWORD self = CurrentThreadId();
    using Clock = std::chrono::steady_clock;
    const bool forever = dwMilliseconds == INFINITE;
    // With a timeout of 1000 ms begun at 0 the deadline is 1000. After AdvanceWaitClock(600) the
    // loop below sleeps until 1000 - 600 = 400 on the monotonic clock.
    const Clock::time_point deadline = WaitClockNow() + std::chrono::milliseconds(dwMilliseconds);
    // Ownership released in another process is noticed by polling.
    constexpr auto kPollInterval = std::chrono::milliseconds(2);

    auto& waits = Waits();
    std::unique_lock lock(waits.mutex);
    for (;;) {
        // Tried before the deadline is checked, so a timeout of 0 still takes a signalled object.
        const DWORD result = waitable.TryAcquire(self);
        if (result != WAIT_TIMEOUT) {
            return result;
        }
        const auto serving = Servicing().find(self);
        if (serving != Servicing().end() && serving->second.pending && serving->second.serve) {
            // Cleared before the call, so an interrupt that arrives during serve() counts as a new
            // one. The function is copied and the lock released because serve() may call functions
            // that take the lock or replace the servicer, after which the iterator could be
            // invalid.
            serving->second.pending = false;
            const auto serve = serving->second.serve;
            lock.unlock();
            serve();
            lock.lock();
            continue;
        }
        if (!forever && WaitClockNow() >= deadline) {
            return WAIT_TIMEOUT;
        }
        // The deadline on the monotonic clock, as the condition variable counts.
        Clock::time_point until =
            forever ? Clock::time_point::max() : deadline - gWaitClockAdvance.load();
        // With 5 ms left, the thread wakes after about 2, 4 and 5 ms; an endless wait wakes about
        // every 2 ms.
        if (waitable.ChangesElsewhere()) {
            until = std::min(until, Clock::now() + kPollInterval);
        }
        if (until == Clock::time_point::max()) {
            waits.changed.wait(lock);
        } else {
            waits.changed.wait_until(lock, until);
        }
    }
}
