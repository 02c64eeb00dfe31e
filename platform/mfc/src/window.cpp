// The window table and the user32 calls on windows: messages, texts, state, geometry and
// timers. A call from another thread runs on the window thread and returns its result.
#include "window.h"

#include <algorithm>
#include <cstdarg>
#include <unordered_map>

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include "runtime.h"

namespace kestrel::mfc::detail {

namespace {

// Maps each handle to the Window record it owns, and keeps the handles in creation order beside it
// because an unordered_map has no order of its own. AddWindow and DestroyWindowTree change both
// containers together. Handles start at 0x10000 and go up by 4 (0x10000, 0x10004, ...) without
// reuse, so a handle kept after its window is gone finds nothing rather than a newer window.
struct Table {
    std::unordered_map<HWND, std::unique_ptr<Window>> windows;
    std::vector<HWND> order; // creation order, for children and the tab order
    ULONG_PTR next = 0x10000;
};

// Window is not a QObject, so this wrapper lets a record be destroyed through deleteLater.
struct Grave : QObject {
    std::unique_ptr<Window> window;
};

// Allocated on first use and never freed, so no Window destructor runs during static destruction,
// when the QApplication may already be gone.
Table& T() {
    static auto* table = new Table;
    return *table;
}

} // namespace

Window::Window(ControlClass kind_, HWND parent_, int id_, DWORD style_, DWORD exStyle_)
    : parent(parent_), id(id_), style(style_), exStyle(exStyle_), kind(kind_) {}

Window::~Window() {
    // The timers have no Qt parent; the record owns them through raw pointers, and they are freed
    // here or in KillTimer.
    for (auto& [timerId, timer] : timers) {
        delete timer;
    }
}

void Window::SetWidget(QWidget* widget) {
    m_widget = widget;
}

// Climbs the parent handles to the outermost window that is still in the table. If a parent handle
// no longer resolves, the last window found counts as the top.
HWND Window::TopLevel() const {
    const Window* window = this;
    while (window->parent != nullptr) {
        const Window* up = FindWindow(window->parent);
        if (up == nullptr) {
            break;
        }
        window = up;
    }
    return window->hwnd;
}

void Window::Notify(WORD code) {
    if (parent != nullptr) {
        // The low word carries the id and the high word the code: id 5 with code 2 gives
        // 0x00020005. The id is cut to 16 bits, so -1 arrives as 0xFFFF. The send is synchronous,
        // so the parent's handler has finished when Notify returns.
        Dispatch(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), code),
                 reinterpret_cast<LPARAM>(hwnd));
    }
}

// The default behaviour shared by all kinds of window. Texts go through the virtual Text and
// SetText, so a subclass that overrides those gets WM_SETTEXT, WM_GETTEXT and WM_GETTEXTLENGTH
// without handling the messages itself. An unknown message answers 0.
LRESULT Window::Proc(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_SETTEXT:
        SetText(lParam == 0 ? std::u16string_view()
                            : std::u16string_view(reinterpret_cast<LPCWSTR>(lParam)));
        return TRUE;
    case WM_GETTEXT: {
        auto* buffer = reinterpret_cast<LPWSTR>(lParam);
        // The zero check also protects the subtraction below: wParam is unsigned, and 0 - 1 would
        // become a huge count.
        if (buffer == nullptr || wParam == 0) {
            return 0;
        }
        const std::u16string text = Text();
        // wParam counts the terminator, so one place is kept for it: "Hello" with wParam 4 copies
        // "Hel" plus the zero and returns 3.
        const std::size_t n = std::min<std::size_t>(text.size(), wParam - 1);
        std::copy_n(text.data(), n, buffer);
        buffer[n] = 0;
        return static_cast<LRESULT>(n);
    }
    case WM_GETTEXTLENGTH:
        return static_cast<LRESULT>(Text().size());
    case WM_SETFONT:
        font = reinterpret_cast<HFONT>(wParam);
        if (QWidget* widget = Widget()) {
            widget->setFont(FontFromHandle(font));
        }
        return 0;
    case WM_GETFONT:
        return reinterpret_cast<LRESULT>(font);
    default:
        return 0;
    }
}

// Takes ownership of the record and gives it its handle. The widget should be set before this
// call, because it is tagged here with the handle that HandleOfWidget later reads back for the
// focus and activation queries.
HWND AddWindow(std::unique_ptr<Window> window) {
    Table& t = T();
    const auto hwnd = reinterpret_cast<HWND>(t.next);
    t.next += 4;
    window->hwnd = hwnd;
    if (QWidget* widget = window->Widget()) {
        widget->setProperty("kestrelHwnd", QVariant::fromValue(reinterpret_cast<quintptr>(hwnd)));
    }
    t.windows.emplace(hwnd, std::move(window));
    t.order.push_back(hwnd);
    return hwnd;
}

// Answers nullptr on any thread but the window thread, so a record is never handed out elsewhere.
// The pointer is borrowed: dispatching a message can destroy the window, so look the handle up
// again afterwards.
Window* FindWindow(HWND hwnd) {
    if (!IsWindowThread()) {
        return nullptr;
    }
    const auto it = T().windows.find(hwnd);
    return it == T().windows.end() ? nullptr : it->second.get();
}

// Returns a snapshot in creation order. DestroyWindowTree depends on the copy, since each child it
// destroys is erased from the order list while it is still looping. Only direct children are
// included.
std::vector<Window*> ChildWindows(HWND parent) {
    std::vector<Window*> children;
    for (HWND hwnd : T().order) {
        Window* window = FindWindow(hwnd);
        if (window != nullptr && window->parent == parent) {
            children.push_back(window);
        }
    }
    return children;
}

// When several children share an id, the one created first wins.
Window* ChildById(HWND parent, int id) {
    for (Window* child : ChildWindows(parent)) {
        if (child->id == id) {
            return child;
        }
    }
    return nullptr;
}

// Runs from the outside in for WM_DESTROY and from the inside out for the rest: a window hears
// WM_DESTROY while its children still exist, and the children are then gone from the table before
// its own object is detached and its record removed. An unknown handle is ignored.
void DestroyWindowTree(HWND hwnd) {
    Window* window = FindWindow(hwnd);
    if (window == nullptr || window->destroying) {
        return;
    }
    // Set before any handler runs, so a handler that destroys the same window again returns at the
    // check above. The children also read this flag below to decide about their widgets.
    window->destroying = true;
    for (auto& [timerId, timer] : window->timers) {
        // Stopped but not deleted, since this call may come from a handler that one of these
        // timers started. They are deleted with the record.
        timer->stop();
    }
    Dispatch(hwnd, WM_DESTROY, 0, 0);
    for (Window* child : ChildWindows(hwnd)) {
        DestroyWindowTree(child->hwnd);
    }
    // The link is cut in both directions before PostNcDestroy, because that function may delete
    // the object. A message sent to the window from there on goes to the class's own procedure. An
    // object that meanwhile holds another handle keeps it and gets no PostNcDestroy.
    CWnd* permanent = window->permanent;
    window->permanent = nullptr;
    if (permanent != nullptr && permanent->m_hWnd == hwnd) {
        permanent->m_hWnd = nullptr;
        Access::PostNcDestroy(permanent);
    }
    QWidget* widget = window->Widget();
    if (widget != nullptr) {
        // Without its tag the widget no longer reports the dead handle if focus is asked for
        // before Qt deletes it.
        widget->setProperty("kestrelHwnd", QVariant());
    }
    Table& t = T();
    // The record is moved out first so that it outlives its table entry; the lines below still
    // need its parent and its temporary object.
    auto owned = std::move(t.windows[hwnd]);
    t.windows.erase(hwnd);
    t.order.erase(std::remove(t.order.begin(), t.order.end(), hwnd), t.order.end());
    Window* parentWindow = FindWindow(owned->parent);
    // Only the outermost window of the tree deletes its widget here. A child finds its parent
    // still in the table and marked as destroying, and leaves its widget alone.
    if (widget != nullptr && (parentWindow == nullptr || !parentWindow->destroying)) {
        DeleteWidget(widget);
    }
    // The temporary object belongs to the record, which may live on for a while, so its handle is
    // cleared now rather than left naming a dead window.
    if (owned->temporary) {
        owned->temporary->m_hWnd = nullptr;
    }
    if (DispatchDepth() > 0) {
        // A handler of this window may still be on the stack: the record goes once control is
        // back in an event loop.
        auto* grave = new Grave;
        grave->window = std::move(owned);
        grave->deleteLater();
    }
}

// Delivers one message, synchronously. An attached object sees it first and replaces the class's
// procedure entirely; it reaches that procedure only by passing the message on through
// DefaultProc. The depth scope is what makes DestroyWindowTree postpone freeing a record while a
// handler is running.
LRESULT Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* window = FindWindow(hwnd);
    if (window == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    DispatchScope depth;
    HandlerScope handler(window->TopLevel());
    if (window->permanent != nullptr) {
        return Access::WindowProc(window->permanent, message, wParam, lParam);
    }
    return window->Proc(message, wParam, lParam);
}

// Goes straight to the class's procedure and skips the attached object. An object that forwards an
// unhandled message here would otherwise receive it again without end.
LRESULT DefaultProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    Window* window = FindWindow(hwnd);
    if (window == nullptr) {
        return 0;
    }
    DispatchScope depth;
    return window->Proc(message, wParam, lParam);
}

} // namespace kestrel::mfc::detail

using namespace kestrel::mfc::detail;

namespace {

// Runs fn(window) on the window thread; `failed` when the handle names no window.
template <class R, class F> R WithWindow(HWND hwnd, R failed, F&& fn) {
    // The lookup happens inside the call, on the window thread, where FindWindow works. `failed`
    // therefore has two uses: it answers for an unknown handle and for a call that could not be
    // run on that thread.
    return OnWindowThread(failed, [&]() -> R {
        Window* window = FindWindow(hwnd);
        if (window == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return failed;
        }
        return fn(window);
    });
}

} // namespace

LRESULT WINAPI SendMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return OnWindowThread(LRESULT{0}, [&] { return Dispatch(hWnd, Msg, wParam, lParam); });
}

BOOL WINAPI PostMessageW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    // Captures by value, because the caller has returned by the time the message is delivered;
    // memory that wParam or lParam points to must still exist then. TRUE means only that the
    // message was queued: the handle is looked up on delivery.
    return PostToWindowThread([=] { Dispatch(hWnd, Msg, wParam, lParam); }) ? TRUE : FALSE;
}

LRESULT WINAPI SendDlgItemMessageW(HWND hDlg, int nIDDlgItem, UINT Msg, WPARAM wParam,
                                   LPARAM lParam) {
    // Finding the child and sending to it happen in one call on the window thread, so no other
    // work there can destroy the child in between.
    return OnWindowThread(LRESULT{0}, [&]() -> LRESULT {
        Window* child = ChildById(hDlg, nIDDlgItem);
        if (child == nullptr) {
            SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
            return 0;
        }
        return Dispatch(child->hwnd, Msg, wParam, lParam);
    });
}

LRESULT WINAPI DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    return OnWindowThread(LRESULT{0}, [&] { return DefaultProc(hWnd, Msg, wParam, lParam); });
}

HWND WINAPI GetDlgItem(HWND hDlg, int nIDDlgItem) {
    return WithWindow(hDlg, HWND{nullptr}, [&](Window*) -> HWND {
        Window* child = ChildById(hDlg, nIDDlgItem);
        if (child == nullptr) {
            SetLastError(ERROR_CONTROL_ID_NOT_FOUND);
            return nullptr;
        }
        return child->hwnd;
    });
}

int WINAPI GetDlgCtrlID(HWND hWnd) {
    // A window without a parent answers 0 whatever id its record holds.
    return WithWindow(hWnd, 0, [](Window* w) { return w->parent == nullptr ? 0 : w->id; });
}

BOOL WINAPI SetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPCWSTR lpString) {
    return SendDlgItemMessageW(hDlg, nIDDlgItem, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString))
               ? TRUE
               : FALSE;
}

UINT WINAPI GetDlgItemTextW(HWND hDlg, int nIDDlgItem, LPWSTR lpString, int cchMax) {
    // Ends the buffer up front, so the caller reads an empty string when the control does not
    // exist and nothing else writes to it. GetDlgItemInt relies on this, as its buffer starts
    // uninitialised.
    if (lpString != nullptr && cchMax > 0) {
        lpString[0] = 0;
    }
    return static_cast<UINT>(SendDlgItemMessageW(hDlg, nIDDlgItem, WM_GETTEXT,
                                                 static_cast<WPARAM>(std::max(cchMax, 0)),
                                                 reinterpret_cast<LPARAM>(lpString)));
}

BOOL WINAPI SetDlgItemInt(HWND hDlg, int nIDDlgItem, UINT uValue, BOOL bSigned) {
    const std::u16string text =
        FromQt(bSigned ? QString::number(static_cast<int>(uValue)) : QString::number(uValue));
    return SetDlgItemTextW(hDlg, nIDDlgItem, text.c_str());
}

// Reads at most 63 characters and converts them as a whole after trimming spaces. Empty text, a
// missing control, stray characters and a number out of range all give 0 with *lpTranslated FALSE,
// so only that flag tells them from a real 0. A signed "-5" comes back as 0xFFFFFFFB.
UINT WINAPI GetDlgItemInt(HWND hDlg, int nIDDlgItem, BOOL* lpTranslated, BOOL bSigned) {
    WCHAR buffer[64];
    GetDlgItemTextW(hDlg, nIDDlgItem, buffer, 64);
    bool ok = false;
    const QString text = QString::fromUtf16(buffer).trimmed();
    UINT value = 0;
    if (bSigned) {
        value = static_cast<UINT>(text.toInt(&ok));
    } else {
        value = text.toUInt(&ok);
    }
    if (lpTranslated != nullptr) {
        *lpTranslated = ok ? TRUE : FALSE;
    }
    return ok ? value : 0;
}

BOOL WINAPI SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    return SendMessageW(hWnd, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(lpString)) ? TRUE : FALSE;
}

int WINAPI GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    if (lpString != nullptr && nMaxCount > 0) {
        lpString[0] = 0;
    }
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXT,
                                         static_cast<WPARAM>(std::max(nMaxCount, 0)),
                                         reinterpret_cast<LPARAM>(lpString)));
}

int WINAPI GetWindowTextLengthW(HWND hWnd) {
    return static_cast<int>(SendMessageW(hWnd, WM_GETTEXTLENGTH, 0, 0));
}

BOOL WINAPI EnableWindow(HWND hWnd, BOOL bEnable) {
    return WithWindow(hWnd, FALSE, [&](Window* w) -> BOOL {
        // The answer is the state before the call, so it must be read before the style changes:
        // nonzero means the window was disabled.
        const BOOL wasDisabled = (w->style & WS_DISABLED) != 0;
        if (bEnable) {
            w->style &= ~WS_DISABLED;
        } else {
            w->style |= WS_DISABLED;
        }
        if (QWidget* widget = w->Widget()) {
            widget->setEnabled(bEnable != FALSE);
        }
        // Sends WM_ENABLE only on a real change. Enabling a disabled window compares 1 with 0 and
        // sends; enabling an enabled one compares 0 with 0 and does not. The style and the widget
        // are already updated, so the handler sees the new state.
        if (wasDisabled != !bEnable) {
            Dispatch(hWnd, WM_ENABLE, bEnable ? TRUE : FALSE, 0);
        }
        return wasDisabled;
    });
}

BOOL WINAPI IsWindowEnabled(HWND hWnd) {
    return WithWindow(hWnd, FALSE,
                      [](Window* w) { return (w->style & WS_DISABLED) ? FALSE : TRUE; });
}

BOOL WINAPI ShowWindow(HWND hWnd, int nCmdShow) {
    return WithWindow(hWnd, FALSE, [&](Window* w) -> BOOL {
        // The previous state comes from the style bit, not from the widget, and the bit is kept up
        // to date even for a window without a widget.
        const BOOL wasVisible = (w->style & WS_VISIBLE) != 0;
        QWidget* widget = w->Widget();
        if (nCmdShow == SW_HIDE) {
            w->style &= ~WS_VISIBLE;
        } else {
            w->style |= WS_VISIBLE;
        }
        if (widget != nullptr) {
            switch (nCmdShow) {
            case SW_HIDE:
                widget->hide();
                break;
            case SW_SHOWMINIMIZED:
            case SW_MINIMIZE:
            case SW_SHOWMINNOACTIVE:
                widget->showMinimized();
                break;
            case SW_SHOWMAXIMIZED:
                widget->showMaximized();
                break;
            case SW_RESTORE:
                widget->showNormal();
                break;
            default:
                widget->show();
                break;
            }
        }
        return wasVisible;
    });
}

BOOL WINAPI IsWindowVisible(HWND hWnd) {
    return WithWindow(hWnd, FALSE, [](Window* w) {
        QWidget* widget = w->Widget();
        // The widget decides when there is one: Qt reports a widget as not visible while an
        // ancestor is hidden, which the window's own style bit would not show.
        return (widget != nullptr ? widget->isVisible() : (w->style & WS_VISIBLE) != 0) ? TRUE
                                                                                        : FALSE;
    });
}

BOOL WINAPI IsWindow(HWND hWnd) {
    return OnWindowThread(FALSE, [&] { return FindWindow(hWnd) != nullptr ? TRUE : FALSE; });
}

BOOL WINAPI IsIconic(HWND hWnd) {
    return WithWindow(hWnd, FALSE, [](Window* w) {
        QWidget* widget = w->Widget();
        return widget != nullptr && widget->isMinimized() ? TRUE : FALSE;
    });
}

BOOL WINAPI DestroyWindow(HWND hWnd) {
    return WithWindow(hWnd, FALSE, [&](Window*) {
        // Also answers TRUE for a window already being destroyed, where the call below does
        // nothing.
        DestroyWindowTree(hWnd);
        return TRUE;
    });
}

HWND WINAPI GetParent(HWND hWnd) {
    return WithWindow(hWnd, HWND{nullptr}, [](Window* w) { return w->parent; });
}

namespace {
// Finds the window a Qt widget belongs to. Focus can sit on an inner widget that carries no
// handle, so the search climbs the parents to the first one tagged by AddWindow. Returns nullptr
// when none is.
HWND HandleOfWidget(QWidget* widget) {
    for (; widget != nullptr; widget = widget->parentWidget()) {
        const auto value = widget->property("kestrelHwnd");
        if (value.isValid()) {
            return reinterpret_cast<HWND>(value.value<quintptr>());
        }
    }
    return nullptr;
}
} // namespace

HWND WINAPI SetFocus(HWND hWnd) {
    return OnWindowThread(HWND{nullptr}, [&]() -> HWND {
        // Read before the focus moves, since it is the return value. A handle without a window or
        // widget leaves the focus where it is and still gets this answer.
        const HWND previous = HandleOfWidget(QApplication::focusWidget());
        Window* window = FindWindow(hWnd);
        if (window != nullptr && window->Widget() != nullptr) {
            window->Widget()->setFocus(Qt::OtherFocusReason);
        }
        return previous;
    });
}

HWND WINAPI GetFocus() {
    return OnWindowThread(HWND{nullptr},
                          [] { return HandleOfWidget(QApplication::focusWidget()); });
}

HWND WINAPI GetActiveWindow() {
    return OnWindowThread(HWND{nullptr},
                          [] { return HandleOfWidget(QApplication::activeWindow()); });
}

BOOL WINAPI SetForegroundWindow(HWND hWnd) {
    return WithWindow(hWnd, FALSE, [](Window* w) {
        if (QWidget* widget = w->Widget()) {
            // Raises and activates the top-level widget, so the handle of a control brings its
            // whole dialog forward.
            widget->window()->raise();
            widget->window()->activateWindow();
        }
        return TRUE;
    });
}

BOOL WINAPI GetClientRect(HWND hWnd, LPRECT lpRect) {
    if (lpRect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return WithWindow(hWnd, FALSE, [&](Window* w) {
        QWidget* widget = w->Widget();
        const QSize size = widget != nullptr ? widget->size() : QSize();
        *lpRect = RECT{0, 0, size.width(), size.height()};
        return TRUE;
    });
}

BOOL WINAPI GetWindowRect(HWND hWnd, LPRECT lpRect) {
    if (lpRect == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return WithWindow(hWnd, FALSE, [&](Window* w) {
        QWidget* widget = w->Widget();
        if (widget == nullptr) {
            *lpRect = RECT{0, 0, 0, 0};
            return TRUE;
        }
        // Both cases give screen coordinates: a top-level window with its frame, a child by
        // mapping its corner to the screen.
        const QRect frame = widget->isWindow()
                                ? widget->frameGeometry()
                                : QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size());
        *lpRect = RECT{frame.left(), frame.top(), frame.left() + frame.width(),
                       frame.top() + frame.height()};
        return TRUE;
    });
}

BOOL WINAPI MoveWindow(HWND hWnd, int X, int Y, int nWidth, int nHeight, BOOL) {
    return WithWindow(hWnd, FALSE, [&](Window* w) {
        if (QWidget* widget = w->Widget()) {
            widget->setGeometry(X, Y, nWidth, nHeight);
        }
        return TRUE;
    });
}

BOOL WINAPI InvalidateRect(HWND hWnd, const RECT*, BOOL) {
    return WithWindow(hWnd, FALSE, [](Window* w) {
        if (QWidget* widget = w->Widget()) {
            // Marks the whole widget, whatever rectangle was passed. Painting waits for the event
            // loop, and several calls may merge into one paint; UpdateWindow paints at once
            // instead.
            widget->update();
        }
        return TRUE;
    });
}

BOOL WINAPI UpdateWindow(HWND hWnd) {
    return WithWindow(hWnd, FALSE, [](Window* w) {
        if (QWidget* widget = w->Widget()) {
            widget->repaint();
        }
        return TRUE;
    });
}

LONG WINAPI GetWindowLongW(HWND hWnd, int nIndex) {
    return WithWindow(hWnd, LONG{0}, [&](Window* w) -> LONG {
        switch (nIndex) {
        case GWL_STYLE:
            // The live value: EnableWindow and ShowWindow keep WS_DISABLED and WS_VISIBLE in it
            // current.
            return static_cast<LONG>(w->style);
        case GWL_EXSTYLE:
            return static_cast<LONG>(w->exStyle);
        case GWL_ID:
            return w->id;
        default:
            SetLastError(ERROR_INVALID_INDEX);
            return 0;
        }
    });
}

BOOL WINAPI EndDialog(HWND hDlg, INT_PTR nResult) {
    return OnWindowThread(FALSE, [&] { return EndModalLoop(hDlg, nResult) ? TRUE : FALSE; });
}

LONG WINAPI GetDialogBaseUnits() {
    // The units 6 by 13 are the answer when the call cannot run on the window thread. The low word
    // is the width and the high word the height.
    return OnWindowThread(LONG{MAKELONG(6, 13)}, [] {
        kestrel::mfc::DialogTemplate shell{};
        shell.fontName = u"MS Shell Dlg";
        shell.fontSize = 8;
        const QSize units = DialogBaseUnits(DialogFont(shell));
        return static_cast<LONG>(MAKELONG(units.width(), units.height()));
    });
}

BOOL WINAPI MapDialogRect(HWND hDlg, LPRECT lpRect) {
    if (lpRect == nullptr) {
        return FALSE;
    }
    return WithWindow(hDlg, FALSE, [&](Window* w) {
        QWidget* widget = w->Widget();
        const QSize units = DialogBaseUnits(widget != nullptr ? widget->font() : QFont());
        // Dialog units are quarters of the base width across and eighths of the base height down,
        // measured with the window's current font. MulDiv rounds to the nearest: with units of 6
        // by 13, x 10 becomes 60/4 = 15 and y 10 becomes 130/8 = 16.25, so 16.
        lpRect->left = MulDiv(lpRect->left, units.width(), 4);
        lpRect->right = MulDiv(lpRect->right, units.width(), 4);
        lpRect->top = MulDiv(lpRect->top, units.height(), 8);
        lpRect->bottom = MulDiv(lpRect->bottom, units.height(), 8);
        return TRUE;
    });
}

UINT_PTR WINAPI SetTimer(HWND hWnd, UINT_PTR nIDEvent, UINT uElapse, TIMERPROC lpTimerFunc) {
    if (hWnd == nullptr) {
        // Thread timers without a window are not used by the programs.
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return WithWindow(hWnd, UINT_PTR{0}, [&](Window* w) -> UINT_PTR {
        // A reference into the map: a new id inserts a null entry that is filled below, and an id
        // already in use keeps its timer and is set up again.
        QTimer*& timer = w->timers[nIDEvent];
        if (timer == nullptr) {
            timer = new QTimer;
        }
        // Drops the previous connection; without this a timer set twice would call both the old
        // and the new callback on each tick.
        timer->disconnect();
        timer->setInterval(
            static_cast<int>(std::clamp<UINT>(uElapse, USER_TIMER_MINIMUM, 0x7FFFFFFF)));
        // Captures the handle rather than the record, so each tick looks the window up afresh.
        // With a callback the tick goes only there; without one it is sent as WM_TIMER.
        QObject::connect(timer, &QTimer::timeout, [hWnd, nIDEvent, lpTimerFunc] {
            Window* window = FindWindow(hWnd);
            // A window that waits inside one of its handlers gets its ticks afterwards.
            if (window == nullptr || IsBlockedForWait(window->TopLevel())) {
                return;
            }
            if (lpTimerFunc != nullptr) {
                lpTimerFunc(hWnd, WM_TIMER, nIDEvent, GetTickCount());
            } else {
                Dispatch(hWnd, WM_TIMER, nIDEvent, 0);
            }
        });
        // Starting a timer that is already running restarts its countdown with the new interval.
        timer->start();
        return nIDEvent == 0 ? 1 : nIDEvent;
    });
}

BOOL WINAPI KillTimer(HWND hWnd, UINT_PTR uIDEvent) {
    return WithWindow(hWnd, FALSE, [&](Window* w) -> BOOL {
        const auto it = w->timers.find(uIDEvent);
        if (it == w->timers.end()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        delete it->second;
        w->timers.erase(it);
        return TRUE;
    });
}

BOOL WINAPI SetRect(LPRECT lprc, int xLeft, int yTop, int xRight, int yBottom) {
    if (lprc == nullptr) {
        return FALSE;
    }
    *lprc = RECT{xLeft, yTop, xRight, yBottom};
    return TRUE;
}

BOOL WINAPI SetRectEmpty(LPRECT lprc) {
    return SetRect(lprc, 0, 0, 0, 0);
}

BOOL WINAPI CopyRect(LPRECT lprcDst, const RECT* lprcSrc) {
    if (lprcDst == nullptr || lprcSrc == nullptr) {
        return FALSE;
    }
    *lprcDst = *lprcSrc;
    return TRUE;
}

BOOL WINAPI InflateRect(LPRECT lprc, int dx, int dy) {
    if (lprc == nullptr) {
        return FALSE;
    }
    // Each edge moves by the full amount, so the width grows by twice dx: 10..20 with dx 3 becomes
    // 7..23. Negative values shrink the rectangle and can turn it inside out, which IsRectEmpty
    // then reports as empty.
    lprc->left -= dx;
    lprc->right += dx;
    lprc->top -= dy;
    lprc->bottom += dy;
    return TRUE;
}

BOOL WINAPI OffsetRect(LPRECT lprc, int dx, int dy) {
    if (lprc == nullptr) {
        return FALSE;
    }
    lprc->left += dx;
    lprc->right += dx;
    lprc->top += dy;
    lprc->bottom += dy;
    return TRUE;
}

// A null pointer, a zero extent and a reversed edge all count as empty; one bad dimension is
// enough.
BOOL WINAPI IsRectEmpty(const RECT* lprc) {
    return lprc == nullptr || lprc->right <= lprc->left || lprc->bottom <= lprc->top;
}

BOOL WINAPI PtInRect(const RECT* lprc, POINT pt) {
    // Left and top belong to the rectangle, right and bottom do not: for 0..10, 9 is inside and 10
    // is outside. Rectangles that share an edge therefore never both contain a point.
    return lprc != nullptr && pt.x >= lprc->left && pt.x < lprc->right && pt.y >= lprc->top &&
           pt.y < lprc->bottom;
}

BOOL WINAPI EqualRect(const RECT* a, const RECT* b) {
    return a != nullptr && b != nullptr && a->left == b->left && a->top == b->top &&
           a->right == b->right && a->bottom == b->bottom;
}

BOOL WINAPI IntersectRect(LPRECT dst, const RECT* a, const RECT* b) {
    if (dst == nullptr || a == nullptr || b == nullptr) {
        return FALSE;
    }
    // Built in a local first, so dst may be the same rectangle as a or b. {0,0,10,10} and
    // {5,5,20,20} give {5,5,10,10}; rectangles that merely touch give an empty result, which is
    // stored as all zeros.
    RECT r{std::max(a->left, b->left), std::max(a->top, b->top), std::min(a->right, b->right),
           std::min(a->bottom, b->bottom)};
    if (IsRectEmpty(&r)) {
        *dst = RECT{0, 0, 0, 0};
        return FALSE;
    }
    *dst = r;
    return TRUE;
}

BOOL WINAPI UnionRect(LPRECT dst, const RECT* a, const RECT* b) {
    if (dst == nullptr || a == nullptr || b == nullptr) {
        return FALSE;
    }
    // An empty rectangle is left out of the union. Otherwise {0,0,0,0} joined with {5,5,10,10}
    // would stretch to {0,0,10,10} instead of staying {5,5,10,10}.
    if (IsRectEmpty(a)) {
        *dst = *b;
    } else if (IsRectEmpty(b)) {
        *dst = *a;
    } else {
        *dst = RECT{std::min(a->left, b->left), std::min(a->top, b->top),
                    std::max(a->right, b->right), std::max(a->bottom, b->bottom)};
    }
    return !IsRectEmpty(dst);
}

int WINAPIV wsprintfW(LPWSTR buffer, LPCWSTR format, ...) {
    std::va_list args;
    va_start(args, format);
    const auto text = kestrel::win32::VFormat(format, args);
    va_end(args);
    if (buffer == nullptr) {
        return 0;
    }
    const std::u16string result = text.value_or(std::u16string());
    // At most 1023 characters and the terminator are written, so the caller's buffer needs room
    // for up to 1024. The function is not told the buffer's size and cannot check it. A format
    // that fails gives an empty string and 0.
    const std::size_t n = std::min<std::size_t>(result.size(), 1023);
    std::copy_n(result.data(), n, buffer);
    buffer[n] = 0;
    return static_cast<int>(n);
}

int WINAPI GetSystemMetrics(int nIndex) {
    switch (nIndex) {
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    case SM_CXSCREEN:
    case SM_CYSCREEN:
        // Screen queries go through the window thread and give 0 if they cannot run there. Without
        // a primary screen the size is taken as 800 by 600.
        return OnWindowThread(0, [nIndex] {
            const QRect screen = QApplication::primaryScreen() != nullptr
                                     ? QApplication::primaryScreen()->geometry()
                                     : QRect(0, 0, 800, 600);
            return nIndex == SM_CXSCREEN ? screen.width() : screen.height();
        });
    default:
        return 0;
    }
}

BOOL WINAPI MessageBeep(UINT) {
    OnWindowThread(0, [] {
        QApplication::beep();
        return 0;
    });
    return TRUE;
}
