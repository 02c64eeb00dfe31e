// Dialogs: the window made from a template with its controls, the dialog manager's keyboard
// interface (Enter = default button, Esc = Cancel, Alt+Space = system menu), the modal loop,
// the system menu and menus by handle.
#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <QApplication>
#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDialog>
#include <QEventLoop>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QTimer>

#include "runtime.h"
#include "window.h"

namespace kestrel::mfc::detail {

namespace {

struct MenuRecord {
    std::vector<MenuItem> items;
};

// The menus of the whole process. Each access to the records or to the next handle holds the
// mutex, which is not recursive: a function that holds it must not call another menu function.
struct Menus {
    std::mutex mutex;
    std::unordered_map<HMENU, MenuRecord> records;
    // Handles are plain numbers, never addresses. They only count up, so the handle of a destroyed
    // menu is not given out again and is simply not found.
    ULONG_PTR next = 0x20000;
};

Menus& M() {
    // Never deleted, so menu calls made while the program's static objects are being destroyed
    // still find it.
    static auto* menus = new Menus;
    return *menus;
}

// Becomes null by itself when the popup deletes itself on closing.
QPointer<QMenu> gOpenMenu;

// The dialogs whose modal loops run, innermost last (window thread).
std::vector<HWND> gModalLoops;

// The Qt side of a dialog. It holds the handle and not the record, and looks the record up for
// each event, because the record can go before the widget does. The handle is null until
// CreateDialogFromTemplate has registered the window.
class DialogWidget : public QDialog {
public:
    DialogWidget(QWidget* parent, Qt::WindowFlags flags) : QDialog(parent, flags) {}
    HWND hwnd = nullptr;
    // focusNextPrevChild is protected in Qt; this lets DialogWindow move the focus for
    // WM_NEXTDLGCTL.
    void MoveFocus(bool next) { focusNextPrevChild(next); }

protected:
    // The close box is the system menu's Close: WM_SYSCOMMAND SC_CLOSE, then WM_CLOSE.
    void closeEvent(QCloseEvent* event) override {
        // Qt must not close the widget on its own: whether the dialog ends is up to the handlers
        // of the messages.
        event->ignore();
        if (FindWindow(hwnd) != nullptr) {
            Dispatch(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
    }

    void contextMenuEvent(QContextMenuEvent* event) override {
        const QPoint pos = event->globalPos();
        ShowSystemMenu(hwnd, &pos);
    }

    void paintEvent(QPaintEvent* event) override {
        QDialog::paintEvent(event);
        Window* window = FindWindow(hwnd);
        if (window != nullptr && window->permanent != nullptr && !IsBlockedForWait(hwnd)) {
            Dispatch(hwnd, WM_PAINT, 0, 0);
        }
    }
};

// The platform's virtual-key code of a Qt key, for PreTranslateMessage.
UINT VirtualKey(int key) {
    switch (key) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return VK_RETURN;
    case Qt::Key_Escape:
        return VK_ESCAPE;
    case Qt::Key_Tab:
        return VK_TAB;
    case Qt::Key_Backspace:
        return VK_BACK;
    case Qt::Key_Up:
        return VK_UP;
    case Qt::Key_Down:
        return VK_DOWN;
    case Qt::Key_Left:
        return VK_LEFT;
    case Qt::Key_Right:
        return VK_RIGHT;
    case Qt::Key_Delete:
        return VK_DELETE;
    case Qt::Key_Space:
        return VK_SPACE;
    case Qt::Key_F1:
        return VK_F1;
    default:
        // Letters and digits have the same number in both systems, for example Qt::Key_A and the
        // platform's A are both 0x41. A result of 0 means there is no code.
        return key >= 0x20 && key < 0x7F ? static_cast<UINT>(key) : 0;
    }
}

// The focus can be on an inner widget that carries no handle, so the search climbs through the
// parents and takes the nearest one that has it. Null in, or no such parent, gives null.
HWND HandleOf(QWidget* widget) {
    for (; widget != nullptr; widget = widget->parentWidget()) {
        const QVariant value = widget->property("kestrelHwnd");
        if (value.isValid()) {
            return reinterpret_cast<HWND>(value.value<quintptr>());
        }
    }
    return nullptr;
}

// The move and size of a window from its system menu, by keyboard and mouse as on the
// platform: the arrow keys move the window (or, sizing, its lower right corner) by 8 pixels,
// the mouse drags it, Enter or a click keeps the new place, Escape puts the window back as it
// was. Meanwhile no key reaches the window, so Escape ends only the move.
class MoveSizeMode : public QObject {
public:
    // Only one mode runs at a time; an earlier one ends first and keeps the place it has reached.
    // The object owns itself and is deleted through Finish.
    static void Start(QWidget* window, bool sizing) {
        if (s_active != nullptr) {
            s_active->Finish(true);
        }
        s_active = new MoveSizeMode(window, sizing);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        // The window was destroyed during the mode. Finish still has to run, or the event filter
        // and the override cursor would stay for the whole application.
        if (m_window == nullptr) {
            Finish(true);
            return false;
        }
        switch (event->type()) {
        case QEvent::KeyPress:
            Key(static_cast<QKeyEvent*>(event)->key());
            return true;
        // These are swallowed along with the presses, so that no widget sees a release without its
        // press and no shortcut fires.
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
            return true;
        case QEvent::MouseButtonPress:
            Finish(true);
            return true;
        case QEvent::MouseMove:
            Drag(static_cast<QMouseEvent*>(event)->globalPosition().toPoint());
            return true;
        default:
            return false;
        }
    }

private:
    static constexpr int kKeyStep = 8;

    MoveSizeMode(QWidget* window, bool sizing)
        : m_window(window), m_sizing(sizing), m_startPos(window->pos()),
          m_startSize(window->size()) {
        // The filter sits on the application, so it sees events for every widget. Each step here
        // has its counterpart in Finish; override cursors form a stack and have to be restored
        // exactly once.
        qApp->installEventFilter(this);
        QApplication::setOverrideCursor(sizing ? Qt::SizeFDiagCursor : Qt::SizeAllCursor);
        window->grabKeyboard();
        window->grabMouse();
    }

    void Key(int key) {
        QPoint step;
        switch (key) {
        case Qt::Key_Left:
            step = QPoint(-kKeyStep, 0);
            break;
        case Qt::Key_Right:
            step = QPoint(kKeyStep, 0);
            break;
        case Qt::Key_Up:
            step = QPoint(0, -kKeyStep);
            break;
        case Qt::Key_Down:
            step = QPoint(0, kKeyStep);
            break;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            Finish(true);
            return;
        case Qt::Key_Escape:
            Finish(false);
            return;
        default:
            return;
        }
        // The same step serves both modes: the right arrow takes a width of 300 to 308 when
        // sizing, and x from 100 to 108 when moving.
        if (m_sizing) {
            Resize(m_window->size() + QSize(step.x(), step.y()));
        } else {
            m_window->move(m_window->pos() + step);
        }
    }

    void Drag(QPoint global) {
        if (m_sizing) {
            // The new size reaches from the client area's upper left corner to the pointer: with
            // the corner at (200, 150) and the pointer at (500, 400) it is 300 by 250.
            Resize(QSize(global.x() - m_window->mapToGlobal(QPoint(0, 0)).x(),
                         global.y() - m_window->mapToGlobal(QPoint(0, 0)).y()));
            return;
        }
        // The window keeps its place under the pointer from the first movement on.
        if (!m_anchor) {
            m_anchor = global - m_window->pos();
            return;
        }
        // With the window at (300, 200) and a first pointer position of (500, 400) the anchor is
        // (200, 200); a pointer at (510, 405) then puts the window at (310, 205).
        m_window->move(global - *m_anchor);
    }

    void Resize(QSize size) {
        constexpr QSize kSmallest(32, 32);
        // expandedTo takes the larger value for width and height separately. A pointer left of or
        // above the corner gives a negative size, which this brings back to at least 32 by 32.
        m_window->resize(size.expandedTo(m_window->minimumSize()).expandedTo(kSmallest));
    }

    void Finish(bool keep) {
        if (s_active == this) {
            s_active = nullptr;
        }
        qApp->removeEventFilter(this);
        QApplication::restoreOverrideCursor();
        // The window may be gone already; then there is no grab to release and no place to
        // restore.
        if (m_window != nullptr) {
            m_window->releaseKeyboard();
            m_window->releaseMouse();
            if (!keep) {
                m_window->move(m_startPos);
                m_window->resize(m_startSize);
            }
        }
        // Finish can run inside this object's own eventFilter, so the object may only be deleted
        // once control is back in the event loop.
        deleteLater();
    }

    static inline MoveSizeMode* s_active = nullptr;
    // Goes null when the window is destroyed; eventFilter and Finish test for that.
    QPointer<QWidget> m_window;
    bool m_sizing;
    QPoint m_startPos;
    QSize m_startSize;
    // Pointer position minus window position. Empty until the first mouse movement, so starting
    // the mode does not make the window jump.
    std::optional<QPoint> m_anchor;
};

} // namespace

// The record of a dialog and its window procedure. The base class is given the control class
// Static, so code that needs to know a dialog must ask IsDialog and not look at the kind. The
// modal loop functions below work through the public fields loop, ended and result.
class DialogWindow : public Window {
public:
    DialogWindow(const DialogTemplate& dialog, DialogWidget* widget)
        : Window(ControlClass::Static, nullptr, 0, dialog.style, dialog.exStyle),
          templateId(dialog.id), m_dialog(widget) {
        SetWidget(widget);
        m_text = dialog.caption == nullptr ? u"" : dialog.caption;
        widget->setWindowTitle(ToQt(m_text));
    }

    bool IsDialog() const override { return true; }

    void SetText(std::u16string_view text) override {
        Window::SetText(text);
        m_dialog->setWindowTitle(ToQt(text));
    }

    // The dialog's default button: DM_SETDEFID's, else the template's first BS_DEFPUSHBUTTON,
    // else IDOK.
    int DefaultId() const { return m_defId != 0 ? m_defId : IDOK; }

    // Takes the template's default button, once the controls exist.
    void TakeTemplateDefault() {
        for (Window* child : ChildWindows(hwnd)) {
            if (IsPushButton(child) && (child->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
                m_defId = child->id;
                return;
            }
        }
    }

    // As the dialog manager does: a push button with the focus is drawn as the default (and
    // Enter presses it); when the focus is elsewhere, the dialog's default button is.
    void FocusMoved(HWND focus) {
        // Only a push button that is a direct child of this dialog counts. With a null focus the
        // lookup finds no control and the dialog's own default is drawn.
        Window* control = FindWindow(focus);
        ShowAsDefault(control != nullptr && control->parent == hwnd && IsPushButton(control)
                          ? control->id
                          : m_defId);
    }

    // Presses a command button as the dialog manager does: a disabled button only beeps.
    void PressButton(int id) {
        // The button does not have to exist: WM_COMMAND is sent all the same, with a zero lParam.
        // That lets Escape cancel a dialog that has no Cancel button.
        Window* button = ChildById(hwnd, id);
        if (button != nullptr && (button->style & WS_DISABLED)) {
            QApplication::beep();
            return;
        }
        Dispatch(hwnd, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button != nullptr ? button->hwnd : nullptr));
    }

    LRESULT Proc(UINT message, WPARAM wParam, LPARAM lParam) override {
        switch (message) {
        case WM_CLOSE:
            // Closing counts as pressing Cancel, so a disabled Cancel button keeps the dialog open
            // and only beeps.
            PressButton(IDCANCEL);
            return 0;
        case WM_SYSCOMMAND:
            // The platform uses the low four bits of the command itself, so they are masked off
            // before comparing: 0xF012 becomes 0xF010, which is SC_MOVE.
            switch (wParam & 0xFFF0) {
            case SC_CLOSE:
                Dispatch(hwnd, WM_CLOSE, 0, 0);
                break;
            case SC_MOVE:
                MoveSizeMode::Start(m_dialog, false);
                break;
            case SC_SIZE:
                // Without a sizing border the size was fixed at creation, so the command does
                // nothing.
                if (style & WS_THICKFRAME) {
                    MoveSizeMode::Start(m_dialog, true);
                }
                break;
            case SC_MINIMIZE:
                m_dialog->showMinimized();
                break;
            case SC_MAXIMIZE:
                m_dialog->showMaximized();
                break;
            case SC_RESTORE:
                m_dialog->showNormal();
                break;
            case SC_KEYMENU:
                ShowSystemMenu(hwnd, nullptr);
                break;
            default:
                break;
            }
            return 0;
        case WM_INITDIALOG:
            return TRUE;
        case DM_GETDEFID:
            // The low word is the id, the high word says that it is valid.
            return MAKELONG(DefaultId(), DC_HASDEFID);
        case DM_SETDEFID:
            m_defId = static_cast<int>(wParam);
            // Redraws the default button at once, judged by where the focus is now.
            FocusMoved(HandleOf(QApplication::focusWidget()));
            return TRUE;
        case WM_NEXTDLGCTL:
            // A nonzero low word of lParam means that wParam is the handle of the control to
            // focus. Otherwise wParam is a direction: 0 for the next control, anything else for
            // the previous one.
            if (LOWORD(lParam) != 0) {
                if (Window* control = FindWindow(reinterpret_cast<HWND>(wParam))) {
                    if (control->Widget() != nullptr) {
                        control->Widget()->setFocus(Qt::TabFocusReason);
                    }
                }
            } else {
                m_dialog->MoveFocus(wParam == 0);
            }
            return 0;
        case WM_SETICON: {
            // The slot is a reference, so the assignment changes the member. The old handle goes
            // back to the sender and is not destroyed here.
            HICON& slot = wParam == ICON_BIG ? m_bigIcon : m_smallIcon;
            const HICON previous = slot;
            slot = reinterpret_cast<HICON>(lParam);
            // The big icon wins when both are set; the small one is used only without it.
            m_dialog->setWindowIcon(IconFromHandle(m_bigIcon != nullptr ? m_bigIcon : m_smallIcon));
            return reinterpret_cast<LRESULT>(previous);
        }
        case WM_GETICON:
            return reinterpret_cast<LRESULT>(wParam == ICON_BIG ? m_bigIcon : m_smallIcon);
        default:
            return Window::Proc(message, wParam, lParam);
        }
    }

    UINT templateId;
    // Points to a loop on the stack of RunModalLoop, so it is set only while that function runs.
    QEventLoop* loop = nullptr;
    // Can become true before any loop runs, when WM_INITDIALOG ends the dialog. The loop is then
    // not started.
    bool ended = false;
    INT_PTR result = 0;

private:
    // Check boxes and radio buttons are of the same control class; only the type bits of the style
    // tell them apart.
    static bool IsPushButton(const Window* control) {
        return control->kind == ControlClass::Button &&
               ((control->style & BS_TYPEMASK) == BS_PUSHBUTTON ||
                (control->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
    }

    // Draws this push button as the default one and every other as a plain one.
    void ShowAsDefault(int id) {
        // The other buttons are made plain first and the chosen one is marked last, so there are
        // never two defaults in between. Messages go only to buttons whose style changes. An id
        // that belongs to no push button leaves them all plain.
        Window* chosen = nullptr;
        for (Window* child : ChildWindows(hwnd)) {
            if (!IsPushButton(child)) {
                continue;
            }
            if (child->id == id) {
                chosen = child;
            } else if ((child->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
                Dispatch(child->hwnd, BM_SETSTYLE, BS_PUSHBUTTON, TRUE);
            }
        }
        if (chosen != nullptr && (chosen->style & BS_TYPEMASK) != BS_DEFPUSHBUTTON) {
            Dispatch(chosen->hwnd, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
        }
    }

    DialogWidget* m_dialog;
    // 0 means that neither the template nor DM_SETDEFID has named a button; DefaultId then answers
    // IDOK.
    int m_defId = 0;
    HICON m_bigIcon = nullptr;
    HICON m_smallIcon = nullptr;
};

namespace {

DialogWindow* FindDialog(HWND hwnd) {
    Window* window = FindWindow(hwnd);
    // IsDialog is asked before the cast because the handle may belong to a control, whose record
    // is another type.
    return window != nullptr && window->IsDialog() ? static_cast<DialogWindow*>(window) : nullptr;
}

// The dialog manager's keys, for every dialog of the framework.
class DialogKeyboard : public QObject {
public:
    // Installed on the application, so it sees a key before the focused widget does. Returning
    // true drops the key, false passes it on. The program's object is asked first, and the dialog
    // manager's keys apply only if it declines.
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::KeyPress) {
            return false;
        }
        // Qt delivers a key first to the native window object and then to the widget. Only the
        // second is handled, so one press does not act twice.
        auto* widget = qobject_cast<QWidget*>(watched);
        if (widget == nullptr) {
            return false;
        }
        // An open menu or popup is a top-level window of its own, so its keys are not taken here
        // and Escape closes the menu instead of the dialog.
        auto* dialogWidget = dynamic_cast<DialogWidget*>(widget->window());
        if (dialogWidget == nullptr) {
            return false;
        }
        DialogWindow* dialog = FindDialog(dialogWidget->hwnd);
        if (dialog == nullptr) {
            return false;
        }
        const auto* key = static_cast<QKeyEvent*>(event);
        const HWND focus = HandleOf(widget);
        if (dialog->permanent != nullptr) {
            // The message carries the focused control's handle and the virtual key; its other
            // fields are zero.
            MSG msg{focus, WM_KEYDOWN, VirtualKey(key->key()), 0, 0, {0, 0}};
            if (Access::PreTranslate(dialog->permanent, &msg)) {
                return true;
            }
        }
        Window* control = FindWindow(focus);
        switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // A multi-line edit that wants returns and can be written to gets Enter as a line
            // break. In other edits Enter presses the default button.
            if (control != nullptr && control->kind == ControlClass::Edit &&
                (control->style & ES_MULTILINE) && (control->style & ES_WANTRETURN) &&
                !(control->style & ES_READONLY)) {
                return false;
            }
            if (control != nullptr && control->kind == ControlClass::Button) {
                dialog->PressButton(control->id);
            } else {
                dialog->PressButton(dialog->DefaultId());
            }
            return true;
        case Qt::Key_Escape:
            dialog->PressButton(IDCANCEL);
            return true;
        case Qt::Key_Space:
            // Space without Alt belongs to the control, which may be a button or an edit.
            if (key->modifiers() & Qt::AltModifier) {
                ShowSystemMenu(dialog->hwnd, nullptr);
                return true;
            }
            return false;
        case Qt::Key_F1:
            Dispatch(dialog->hwnd, WM_COMMAND, MAKEWPARAM(ID_HELP, 0), 0);
            return true;
        default:
            return false;
        }
    }
};

void InstallKeyboard() {
    // Installed with the first dialog and kept for the life of the process. A second filter would
    // handle each key twice. It needs qApp to exist.
    static DialogKeyboard* keyboard = nullptr;
    if (keyboard == nullptr) {
        keyboard = new DialogKeyboard;
        qApp->installEventFilter(keyboard);
        QObject::connect(qApp, &QApplication::focusChanged, keyboard, [](QWidget*, QWidget* now) {
            auto* dialogWidget =
                now != nullptr ? dynamic_cast<DialogWidget*>(now->window()) : nullptr;
            // There is no new focus widget when the application loses the focus. The buttons then
            // stay drawn as they are.
            if (dialogWidget == nullptr) {
                return;
            }
            if (DialogWindow* dialog = FindDialog(dialogWidget->hwnd)) {
                dialog->FocusMoved(HandleOf(now));
            }
        });
    }
}

Qt::WindowFlags FlagsOf(DWORD style, DWORD exStyle) {
    Qt::WindowFlags flags = (exStyle & WS_EX_APPWINDOW) ? Qt::Window : Qt::Dialog;
    // Turns off Qt's default title bar parts, so that only those the styles ask for appear.
    flags |= Qt::CustomizeWindowHint;
    // WS_CAPTION consists of two bits, one of which is WS_BORDER. Testing for any bit would give a
    // window with just a border a title bar.
    if ((style & WS_CAPTION) == WS_CAPTION) {
        flags |= Qt::WindowTitleHint;
    }
    if (style & WS_SYSMENU) {
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    }
    if (style & WS_MINIMIZEBOX) {
        flags |= Qt::WindowMinimizeButtonHint;
    }
    if (style & WS_MAXIMIZEBOX) {
        flags |= Qt::WindowMaximizeButtonHint;
    }
    if (exStyle & WS_EX_TOPMOST) {
        flags |= Qt::WindowStaysOnTopHint;
    }
    return flags;
}

// Four horizontal units are one base width and eight vertical units one base height; MulDiv rounds
// to the nearest pixel. With base units of 6 by 13, a 50 by 14 button becomes 75 by 23 pixels.
QRect DialogUnitsToPixels(const QSize& units, int x, int y, int cx, int cy) {
    return QRect(MulDiv(x, units.width(), 4), MulDiv(y, units.height(), 8),
                 MulDiv(cx, units.width(), 4), MulDiv(cy, units.height(), 8));
}

} // namespace

// Builds the window, then its controls, then sends WM_INITDIALOG, and places and shows the dialog
// last, so the program can change it before it is seen. Returns null when the template does not
// exist or the dialog was destroyed during WM_INITDIALOG. It does not wait: for a modal dialog
// RunModalLoop does that.
HWND CreateDialogFromTemplate(UINT templateId, HWND owner, CWnd* object, bool modal) {
    const DialogTemplate* dialog = FindDialogTemplate(templateId);
    if (dialog == nullptr) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    InstallKeyboard();
    UseProgramIcon();
    Window* ownerWindow = FindWindow(owner);
    QWidget* ownerWidget = ownerWindow != nullptr ? ownerWindow->Widget() : nullptr;
    if (ownerWidget != nullptr) {
        // The owner may be a control; the dialog has to belong to the top-level window around it.
        ownerWidget = ownerWidget->window();
    }
    auto* widget = new DialogWidget(ownerWidget, FlagsOf(dialog->style, dialog->exStyle));
    // The font comes before any size, because the dialog units are measured from it.
    const QFont font = DialogFont(*dialog);
    widget->setFont(font);
    const QSize units = DialogBaseUnits(font);
    const QRect client = DialogUnitsToPixels(units, dialog->x, dialog->y, dialog->cx, dialog->cy);
    if (dialog->style & WS_THICKFRAME) {
        widget->resize(client.size());
    } else {
        widget->setFixedSize(client.size());
    }
    auto record = std::make_unique<DialogWindow>(*dialog, widget);
    // Taken before the move, after which record is empty and AddWindow has the ownership.
    DialogWindow* window = record.get();
    const HWND hwnd = AddWindow(std::move(record));
    // Widget, record and program object are linked before the controls are made and before
    // WM_INITDIALOG, since handlers already use the handle and m_hWnd.
    widget->hwnd = hwnd;
    window->permanent = object;
    if (object != nullptr) {
        object->m_hWnd = hwnd;
    }

    std::vector<Window*> controls;
    for (const DialogItem& item : dialog->items) {
        auto control = CreateControl(item, hwnd, widget,
                                     DialogUnitsToPixels(units, item.x, item.y, item.cx, item.cy));
        Window* created = control.get();
        AddWindow(std::move(control));
        controls.push_back(created);
    }
    window->TakeTemplateDefault();
    // An up-down control with UDS_AUTOBUDDY takes the control before it as its buddy.
    for (std::size_t i = 0; i < controls.size(); ++i) {
        // The control before it means the one before it in the template. An up-down control that
        // comes first has none and stays without a buddy.
        if (controls[i]->kind == ControlClass::UpDown && (controls[i]->style & UDS_AUTOBUDDY) &&
            i > 0) {
            SetUpDownBuddy(controls[i], controls[i - 1]->hwnd);
        }
    }

    // The first control in template order that is a tab stop, enabled and visible. WM_INITDIALOG
    // receives it in wParam as the proposed focus.
    HWND firstTabStop = nullptr;
    for (Window* control : controls) {
        if ((control->style & WS_TABSTOP) && !(control->style & WS_DISABLED) &&
            (control->style & WS_VISIBLE)) {
            firstTabStop = control->hwnd;
            break;
        }
    }
    const LRESULT setFocus =
        Dispatch(hwnd, WM_INITDIALOG, reinterpret_cast<WPARAM>(firstTabStop), 0);
    // The handler may have destroyed the dialog, so the old pointer must not be used until the
    // handle has been looked up again.
    window = FindDialog(hwnd);
    if (window == nullptr) {
        return nullptr;
    }
    // The handler has already ended the dialog. It is never shown, and RunModalLoop returns at
    // once for it.
    if (window->ended) {
        return hwnd;
    }
    // Centred over the owner (or the screen), as the programs' dialogs appear.
    const QRect area = ownerWidget != nullptr ? ownerWidget->frameGeometry()
                       : QApplication::primaryScreen() != nullptr
                           ? QApplication::primaryScreen()->availableGeometry()
                           : QRect(0, 0, 800, 600);
    // Comes after WM_INITDIALOG, so a size set there counts. For an owner centred at (500, 400) a
    // 300 by 200 dialog goes to (350, 300).
    widget->move(area.center() - QPoint(widget->width() / 2, widget->height() / 2));
    if (modal && ownerWidget != nullptr) {
        // Blocks only the owner's windows, not every window of the program. Qt needs the modality
        // set before the widget is shown.
        widget->setWindowModality(Qt::WindowModal);
    }
    // A modal dialog is shown even when its template lacks WS_VISIBLE; otherwise its loop would
    // wait for a window nobody can see.
    if (modal || (dialog->style & WS_VISIBLE)) {
        window->style |= WS_VISIBLE;
        widget->show();
        widget->raise();
        widget->activateWindow();
        // A zero answer to WM_INITDIALOG means that the handler has set the focus itself, so it is
        // left alone.
        if (setFocus != 0 && firstTabStop != nullptr) {
            if (Window* first = FindWindow(firstTabStop)) {
                first->Widget()->setFocus(Qt::TabFocusReason);
            }
        }
        DialogShown(hwnd, templateId);
    }
    return hwnd;
}

void RunModalLoop(HWND hwnd) {
    DialogWindow* dialog = FindDialog(hwnd);
    // A dialog that ended during its creation must not get a loop: the call that would quit it has
    // already been made.
    if (dialog == nullptr || dialog->ended) {
        return;
    }
    QEventLoop loop;
    dialog->loop = &loop;
    gModalLoops.push_back(hwnd);
    // Runs until EndModalLoop quits it. Loops nest: if an outer dialog is ended while an inner one
    // runs, this returns only after the inner loop has.
    loop.exec();
    gModalLoops.erase(std::find(gModalLoops.begin(), gModalLoops.end(), hwnd));
    // The dialog may have been destroyed during the loop. If it still exists, its pointer to the
    // local loop has to go before this function returns.
    if ((dialog = FindDialog(hwnd)) != nullptr) {
        dialog->loop = nullptr;
    }
}

HWND ActiveModalDialog() {
    // Goes from the innermost loop outwards and passes over dialogs that have ended or are hidden
    // but whose loops have not returned yet.
    for (auto it = gModalLoops.rbegin(); it != gModalLoops.rend(); ++it) {
        const DialogWindow* dialog = FindDialog(*it);
        if (dialog != nullptr && !dialog->ended && dialog->Widget() != nullptr &&
            dialog->Widget()->isVisible()) {
            return *it;
        }
    }
    return nullptr;
}

bool EndModalLoop(HWND hwnd, INT_PTR result) {
    DialogWindow* dialog = FindDialog(hwnd);
    if (dialog == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return false;
    }
    // The result is stored before the loop quits, so it is there when RunModalLoop returns. The
    // window is neither hidden nor destroyed here. Without a running loop only the result and the
    // mark are set.
    dialog->result = result;
    dialog->ended = true;
    if (dialog->loop != nullptr) {
        dialog->loop->quit();
    }
    return true;
}

UINT DialogTemplateId(HWND hwnd) {
    DialogWindow* dialog = FindDialog(hwnd);
    return dialog != nullptr ? dialog->templateId : 0;
}

void ShowSystemMenu(HWND hwnd, const QPoint* globalPos) {
    Window* window = FindWindow(hwnd);
    if (window == nullptr || !(window->style & WS_SYSMENU)) {
        return;
    }
    const HMENU menu = GetSystemMenu(hwnd, FALSE);
    auto* popup = new QMenu(window->Widget());
    // The popup outlives this function and deletes itself when it closes.
    popup->setAttribute(Qt::WA_DeleteOnClose);
    for (const MenuItem& item : MenuItems(menu)) {
        if (item.flags & MF_SEPARATOR) {
            popup->addSeparator();
            continue;
        }
        QAction* action = popup->addAction(ToQt(item.text));
        // Either flag alone makes the item unavailable.
        action->setEnabled(!(item.flags & (MF_GRAYED | MF_DISABLED)));
        action->setData(QVariant::fromValue(static_cast<qulonglong>(item.id)));
        const UINT_PTR command = item.id;
        // Chosen items reach the window after the menu has closed, as WM_SYSCOMMAND.
        QObject::connect(action, &QAction::triggered, &window->context, [hwnd, command] {
            QTimer::singleShot(0, [hwnd, command] {
                // By now the window may have been destroyed, so the handle is captured instead of
                // the pointer and checked again.
                if (FindWindow(hwnd) != nullptr) {
                    Dispatch(hwnd, WM_SYSCOMMAND, command, 0);
                }
            });
        });
    }
    gOpenMenu = popup;
    const QWidget* widget = window->Widget();
    // Returns at once, without waiting for a choice. Opened by keyboard, the menu appears at the
    // upper left corner of the client area.
    popup->popup(globalPos != nullptr ? *globalPos : widget->mapToGlobal(QPoint(0, 0)));
}

QWidget* OpenSystemMenu() {
    return gOpenMenu != nullptr && gOpenMenu->isVisible() ? gOpenMenu.data() : nullptr;
}

// Returns a copy, so callers can work through the items without holding the lock. An unknown
// handle looks like an empty menu; GetMenuItemCount tells the two apart.
std::vector<MenuItem> MenuItems(HMENU menu) {
    Menus& m = M();
    std::lock_guard lock(m.mutex);
    const auto it = m.records.find(menu);
    return it == m.records.end() ? std::vector<MenuItem>() : it->second.items;
}

// Must be called without the menu mutex, as each call in it takes the lock. A plain dialog gets
// Move and Close; Size, Minimize and Maximize follow the style bits. Restore and the separator
// need a minimize or maximize box.
HMENU CreateDefaultSystemMenu(DWORD style) {
    const HMENU menu = CreatePopupMenu();
    if (style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) {
        AppendMenuW(menu, MF_STRING | MF_GRAYED, SC_RESTORE, u"&Restore");
    }
    AppendMenuW(menu, MF_STRING, SC_MOVE, u"&Move");
    if (style & WS_THICKFRAME) {
        AppendMenuW(menu, MF_STRING, SC_SIZE, u"&Size");
    }
    if (style & WS_MINIMIZEBOX) {
        AppendMenuW(menu, MF_STRING, SC_MINIMIZE, u"Mi&nimize");
    }
    if (style & WS_MAXIMIZEBOX) {
        AppendMenuW(menu, MF_STRING, SC_MAXIMIZE, u"Ma&ximize");
    }
    if (style & (WS_MINIMIZEBOX | WS_MAXIMIZEBOX)) {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    }
    // The tab separates the label from the shortcut text, which the menu shows in a column of its
    // own.
    AppendMenuW(menu, MF_STRING, SC_CLOSE, u"&Close\tAlt+F4");
    return menu;
}

} // namespace kestrel::mfc::detail

using namespace kestrel::mfc::detail;

// Menu bars and popup menus are the same kind of record here.
HMENU WINAPI CreateMenu() {
    return CreatePopupMenu();
}

HMENU WINAPI CreatePopupMenu() {
    Menus& m = M();
    std::lock_guard lock(m.mutex);
    const auto menu = reinterpret_cast<HMENU>(m.next);
    m.next += 4;
    m.records.emplace(menu, MenuRecord{});
    return menu;
}

BOOL WINAPI DestroyMenu(HMENU hMenu) {
    Menus& m = M();
    std::lock_guard lock(m.mutex);
    if (m.records.erase(hMenu) == 0) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    return TRUE;
}

HMENU WINAPI GetSystemMenu(HWND hWnd, BOOL bRevert) {
    return OnWindowThread(HMENU{nullptr}, [&]() -> HMENU {
        Window* window = FindWindow(hWnd);
        if (window == nullptr || !(window->style & WS_SYSMENU)) {
            return nullptr;
        }
        // Reverting throws away the window's own menu and returns null. The next call without
        // bRevert builds the default menu again.
        if (bRevert) {
            if (window->systemMenu != nullptr) {
                DestroyMenu(window->systemMenu);
                window->systemMenu = nullptr;
            }
            return nullptr;
        }
        // Made on the first request and then kept on the window, so items the program adds or
        // disables are still there when the menu is shown.
        if (window->systemMenu == nullptr) {
            window->systemMenu = CreateDefaultSystemMenu(window->style);
        }
        return window->systemMenu;
    });
}

BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
    Menus& m = M();
    std::lock_guard lock(m.mutex);
    const auto it = m.records.find(hMenu);
    if (it == m.records.end()) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    // A separator gets no text, whatever the caller passes, and null text counts as empty.
    it->second.items.push_back(
        {uFlags, uIDNewItem, (uFlags & MF_SEPARATOR) || lpNewItem == nullptr ? u"" : lpNewItem});
    return TRUE;
}

int WINAPI GetMenuItemCount(HMENU hMenu) {
    Menus& m = M();
    std::lock_guard lock(m.mutex);
    const auto it = m.records.find(hMenu);
    return it == m.records.end() ? -1 : static_cast<int>(it->second.items.size());
}

UINT WINAPI GetMenuItemID(HMENU hMenu, int nPos) {
    const auto items = MenuItems(hMenu);
    // The sign is tested before the cast to an unsigned size. A bad position or handle gives all
    // bits set, a separator gives 0.
    if (nPos < 0 || static_cast<std::size_t>(nPos) >= items.size()) {
        return static_cast<UINT>(-1);
    }
    return (items[nPos].flags & MF_SEPARATOR) ? 0 : static_cast<UINT>(items[nPos].id);
}

namespace {
// The index of an item by command or by position, or -1.
int FindItem(const std::vector<MenuItem>& items, UINT item, UINT flags) {
    // Positions count from 0 and include separators.
    if (flags & MF_BYPOSITION) {
        return item < items.size() ? static_cast<int>(item) : -1;
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        // Separators are passed over, because their id 0 would otherwise match a search for
        // command 0.
        if (!(items[i].flags & MF_SEPARATOR) && items[i].id == item) {
            return static_cast<int>(i);
        }
    }
    return -1;
}
} // namespace

int WINAPI GetMenuStringW(HMENU hMenu, UINT uIDItem, LPWSTR lpString, int cchMax, UINT flags) {
    const auto items = MenuItems(hMenu);
    const int index = FindItem(items, uIDItem, flags);
    if (index < 0) {
        return 0;
    }
    const std::u16string& text = items[index].text;
    // A call without a buffer asks for the length, not counting the terminator.
    if (lpString == nullptr || cchMax <= 0) {
        return static_cast<int>(text.size());
    }
    // One place is kept for the terminator: "&Close" with cchMax 5 copies "&Clo" and returns 4.
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(cchMax - 1));
    std::copy_n(text.data(), n, lpString);
    lpString[n] = 0;
    return static_cast<int>(n);
}

// Finds and changes the item under a single lock, so it cannot move in between. uEnable carries
// both the new state and the choice between command and position. Returns the earlier state, or
// all bits set when there is no such menu or item.
DWORD WINAPI EnableMenuItem(HMENU hMenu, UINT uIDEnableItem, UINT uEnable) {
    Menus& m = M();
    std::lock_guard lock(m.mutex);
    const auto it = m.records.find(hMenu);
    if (it == m.records.end()) {
        return static_cast<DWORD>(-1);
    }
    const int index = FindItem(it->second.items, uIDEnableItem, uEnable);
    if (index < 0) {
        return static_cast<DWORD>(-1);
    }
    UINT& itemFlags = it->second.items[index].flags;
    const DWORD previous = itemFlags & (MF_GRAYED | MF_DISABLED);
    // Only the two state bits are replaced. MF_ENABLED is 0, so passing it clears both.
    itemFlags = (itemFlags & ~(MF_GRAYED | MF_DISABLED)) | (uEnable & (MF_GRAYED | MF_DISABLED));
    return previous;
}

BOOL WINAPI RemoveMenu(HMENU hMenu, UINT uPosition, UINT uFlags) {
    Menus& m = M();
    std::lock_guard lock(m.mutex);
    const auto it = m.records.find(hMenu);
    if (it == m.records.end()) {
        return FALSE;
    }
    const int index = FindItem(it->second.items, uPosition, uFlags);
    if (index < 0) {
        return FALSE;
    }
    // Later items move up one place, so positions read before this call no longer fit them.
    it->second.items.erase(it->second.items.begin() + index);
    return TRUE;
}
