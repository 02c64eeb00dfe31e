// The window thread of the dialog framework: the Qt application, the queue of window calls
// that other threads hand to it, the service it gives inside its waits, and the windows that
// are in the middle of a handler.
#pragma once

#include <functional>

#include <windows.h>

class QWidget;

namespace kestrel::mfc::detail {

// Creates the Qt application on the calling thread, which becomes the window thread, if there
// is none yet. Safe to call again from that thread.
void EnsureApplication();
bool HasWindowThread();
bool IsWindowThread();

// Runs fn on the window thread and returns when it has run (at once when called there).
// Returns false if the window thread is gone, in which case fn did not run.
bool CallOnWindowThread(const std::function<void()>& fn);

// Runs fn on the window thread, or returns `failed` without running it.
template <class R, class F> R OnWindowThread(R failed, F&& fn) {
    if (IsWindowThread()) {
        return fn();
    }
    R result = failed;
    CallOnWindowThread([&] { result = fn(); });
    return result;
}

// Hands fn to the window thread without waiting for it. Returns false if there is none.
bool PostToWindowThread(std::function<void()> fn);

// Runs the queued calls now (window thread only).
void ServeQueuedCalls();
// Waits until a call is queued, without running it; false if none came within the time.
bool WaitForQueuedCall(DWORD timeoutMs);
// Runs the oldest queued call only (window thread only); false if none is queued.
bool ServeOneQueuedCall();

// Ends the window thread's service: queued and later calls from other threads fail at once.
void StopWindowThread();

// Worker threads of the framework: while any runs, the window thread's waits are interrupted
// regularly so that painting and other windows' input go on while it waits.
void WorkerStarted();
void WorkerEnded();
// Waits until no worker thread of the framework runs; false if one still runs after the time.
bool WaitForNoWorkers(DWORD timeoutMs);

// Runs fn on the window thread from inside its next wait, while that wait is under way (test
// seam). Steps queued before StopWindowThread that never ran are dropped there.
void RunInsideNextWait(std::function<void()> fn);

// A top-level window whose handler is running. While the window thread waits inside such a
// handler, no input reaches these windows and no timer fires for them.
class HandlerScope {
public:
    explicit HandlerScope(HWND topLevel);
    ~HandlerScope();
    HandlerScope(const HandlerScope&) = delete;
    HandlerScope& operator=(const HandlerScope&) = delete;
};
bool IsInHandler(HWND topLevel);
// The top-level window of the innermost handler that is running, or nullptr.
HWND InnermostHandler();
// True while the window thread serves events from inside one of its waits.
bool IsServingWait();
// True if nothing may reach this top-level window now (it waits in one of its handlers).
bool IsBlockedForWait(HWND topLevel);

// Nesting depth of message dispatch; a window destroyed inside it is deleted later.
int DispatchDepth();
class DispatchScope {
public:
    DispatchScope();
    ~DispatchScope();
    DispatchScope(const DispatchScope&) = delete;
    DispatchScope& operator=(const DispatchScope&) = delete;
};
// Deletes a widget now, or once the current dispatch has unwound.
void DeleteWidget(QWidget* widget);
// Deletes widgets whose deletion was deferred.
void FlushDeletedWidgets();

} // namespace kestrel::mfc::detail
