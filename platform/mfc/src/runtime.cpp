// The window thread: the Qt application, the synchronous calls other threads queue for it
// (served from its event loops and from inside its waits) and the input barrier of a wait.
#include "runtime.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QPointer>
#include <QWidget>

#include <kestrel_win32.h>

namespace kestrel::mfc::detail {

namespace {

// One queued call; the caller waits for `done`.
struct Call {
    std::function<void()> fn;
    bool synchronous = true;
    bool done = false;
    bool ran = false;
};

const QEvent::Type kServeEvent = static_cast<QEvent::Type>(QEvent::User + 0x4B);

// Receives the wake-up events of the queue on the window thread.
class Server : public QObject {
public:
    bool event(QEvent* event) override {
        if (event->type() == kServeEvent) {
            ServeQueuedCalls();
            return true;
        }
        return QObject::event(event);
    }
};

// Keeps input away from windows that wait inside one of their handlers.
class WaitBarrier : public QObject {
public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove:
        case QEvent::Wheel:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::ContextMenu:
        case QEvent::Close:
            break;
        default:
            return false;
        }
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr) {
            return false;
        }
        const auto hwnd =
            reinterpret_cast<HWND>(widget->window()->property("kestrelHwnd").value<quintptr>());
        if (hwnd == nullptr || !IsInHandler(hwnd)) {
            return false;
        }
        event->ignore();
        return true;
    }
};

struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::shared_ptr<Call>> queue;
    bool closed = false;
    std::atomic<bool> started{false};
    std::thread::id windowThread;
    DWORD windowThreadId = 0;

    // Window thread only.
    Server* server = nullptr;
    std::vector<HWND> handlers;
    std::deque<std::function<void()>> waitSteps;
    int servingWait = 0;
    int dispatchDepth = 0;

    // The ticker that interrupts the window thread's waits while workers run.
    std::mutex tickerMutex;
    std::condition_variable tickerChanged;
    std::thread ticker;
    int workers = 0;
    bool tickerStop = false;
};

State& S() {
    // Never destroyed: worker threads may still call in while the process ends.
    static auto* state = new State;
    return *state;
}

void Wake() {
    State& s = S();
    if (s.server != nullptr) {
        QCoreApplication::postEvent(s.server, new QEvent(kServeEvent));
    }
    kestrel::win32::InterruptWait(s.windowThreadId);
}

void ServeInsideWait() {
    State& s = S();
    ++s.servingWait;
    WaitBarrier barrier;
    qApp->installEventFilter(&barrier);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    qApp->removeEventFilter(&barrier);
    ServeQueuedCalls();
    if (!s.waitSteps.empty()) {
        const auto step = std::move(s.waitSteps.front());
        s.waitSteps.pop_front();
        step();
    }
    --s.servingWait;
}

bool Enqueue(const std::shared_ptr<Call>& call) {
    State& s = S();
    {
        std::lock_guard lock(s.mutex);
        if (s.closed || !s.started.load()) {
            return false;
        }
        s.queue.push_back(call);
    }
    s.changed.notify_all();
    Wake();
    return true;
}

} // namespace

void EnsureApplication() {
    State& s = S();
    if (s.started.load()) {
        return;
    }
    if (QCoreApplication::instance() == nullptr) {
        static int argc = 1;
        static char name[] = "kestrel";
        static char* argv[] = {name, nullptr};
        new QApplication(argc, argv);
    }
    QApplication::setStyle(QStringLiteral("Fusion"));
    QApplication::setQuitOnLastWindowClosed(false);
    s.windowThread = std::this_thread::get_id();
    s.windowThreadId = GetCurrentThreadId();
    s.server = new Server;
    kestrel::win32::SetWaitServicer(ServeInsideWait);
    {
        std::lock_guard lock(s.mutex);
        s.closed = false;
    }
    s.started.store(true);
}

bool HasWindowThread() {
    return S().started.load();
}

bool IsWindowThread() {
    State& s = S();
    return s.started.load() && std::this_thread::get_id() == s.windowThread;
}

bool CallOnWindowThread(const std::function<void()>& fn) {
    if (IsWindowThread()) {
        fn();
        return true;
    }
    auto call = std::make_shared<Call>();
    call->fn = fn;
    if (!Enqueue(call)) {
        return false;
    }
    State& s = S();
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return call->done; });
    return call->ran;
}

bool PostToWindowThread(std::function<void()> fn) {
    auto call = std::make_shared<Call>();
    call->fn = std::move(fn);
    call->synchronous = false;
    return Enqueue(call);
}

void ServeQueuedCalls() {
    while (ServeOneQueuedCall()) {
    }
}

bool WaitForQueuedCall(DWORD timeoutMs) {
    State& s = S();
    std::unique_lock lock(s.mutex);
    return s.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return !s.queue.empty(); });
}

bool ServeOneQueuedCall() {
    State& s = S();
    std::shared_ptr<Call> call;
    {
        std::lock_guard lock(s.mutex);
        if (s.queue.empty()) {
            return false;
        }
        call = s.queue.front();
        s.queue.pop_front();
    }
    call->fn();
    {
        std::lock_guard lock(s.mutex);
        call->ran = true;
        call->done = true;
    }
    s.changed.notify_all();
    return true;
}

void StopWindowThread() {
    State& s = S();
    if (!s.started.load()) {
        return;
    }
    ServeQueuedCalls();
    {
        std::lock_guard lock(s.mutex);
        s.closed = true;
        for (const auto& call : s.queue) {
            call->done = true;
        }
        s.queue.clear();
    }
    s.changed.notify_all();
    {
        std::lock_guard lock(s.tickerMutex);
        s.tickerStop = true;
    }
    s.tickerChanged.notify_all();
    if (s.ticker.joinable()) {
        s.ticker.join();
    }
    FlushDeletedWidgets();
    s.waitSteps.clear();
    kestrel::win32::SetWaitServicer({});
    delete s.server;
    s.server = nullptr;
    s.started.store(false);
    s.tickerStop = false;
}

void WorkerStarted() {
    State& s = S();
    std::lock_guard lock(s.tickerMutex);
    ++s.workers;
    if (!s.ticker.joinable() && !s.tickerStop) {
        s.ticker = std::thread([&s] {
            std::unique_lock tickerLock(s.tickerMutex);
            while (!s.tickerStop) {
                // Only the window's responsiveness depends on this period: queued calls wake
                // the window thread at once.
                s.tickerChanged.wait_for(tickerLock, std::chrono::milliseconds(15));
                if (s.workers > 0 && !s.tickerStop) {
                    kestrel::win32::InterruptWait(s.windowThreadId);
                }
            }
        });
    }
}

void WorkerEnded() {
    State& s = S();
    {
        std::lock_guard lock(s.tickerMutex);
        --s.workers;
    }
    s.tickerChanged.notify_all();
}

bool WaitForNoWorkers(DWORD timeoutMs) {
    State& s = S();
    std::unique_lock lock(s.tickerMutex);
    return s.tickerChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                    [&] { return s.workers == 0; });
}

void RunInsideNextWait(std::function<void()> fn) {
    State& s = S();
    s.waitSteps.push_back(std::move(fn));
    // A wait that begins later is served at once.
    kestrel::win32::InterruptWait(s.windowThreadId);
}

HandlerScope::HandlerScope(HWND topLevel) {
    S().handlers.push_back(topLevel);
}

HandlerScope::~HandlerScope() {
    S().handlers.pop_back();
}

bool IsInHandler(HWND topLevel) {
    for (HWND hwnd : S().handlers) {
        if (hwnd == topLevel) {
            return true;
        }
    }
    return false;
}

HWND InnermostHandler() {
    const auto& handlers = S().handlers;
    return handlers.empty() ? nullptr : handlers.back();
}

bool IsServingWait() {
    return S().servingWait > 0;
}

bool IsBlockedForWait(HWND topLevel) {
    return IsServingWait() && IsInHandler(topLevel);
}

int DispatchDepth() {
    return S().dispatchDepth;
}

DispatchScope::DispatchScope() {
    ++S().dispatchDepth;
}

DispatchScope::~DispatchScope() {
    --S().dispatchDepth;
}

void DeleteWidget(QWidget* widget) {
    if (widget == nullptr) {
        return;
    }
    if (DispatchDepth() == 0) {
        delete widget;
        return;
    }
    // A Qt handler of this widget may still be on the stack: Qt deletes it once control is
    // back in an event loop.
    widget->hide();
    widget->deleteLater();
}

void FlushDeletedWidgets() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace kestrel::mfc::detail

// Sanitizer defaults for every program and test that uses the framework: fontconfig keeps its
// caches (loaded by Qt's font database) until the process ends, and Qt is not built with
// ThreadSanitizer, so races reported inside Qt's own libraries are not ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}

extern "C" const char* __tsan_default_suppressions() {
    return "race:libQt6Core.so\nrace:libQt6Gui.so\nrace:libQt6Widgets.so\n";
}
