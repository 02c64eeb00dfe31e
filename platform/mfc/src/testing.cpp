// The test seam: headless start, pumping, finding dialogs, driving controls by id as the user
// does, the open menu, screenshots; and the hook that closes the dialogs of a whole program run.
#include <kestrel_mfc_testing.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFontInfo>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QToolButton>

#include "runtime.h"
#include "window.h"

namespace kestrel::mfc::detail {

namespace {
// Drives dialogs from test code as a user would, by sending Qt events straight to the widgets
// behind a window handle and a control id. Key, mouse and menu events are delivered before the
// call returns, while timers, posted steps and calls from worker threads need the event loop, so a
// test pumps before it checks their results. Steps registered for a template wait in one shared
// queue until a dialog with that template reports itself shown. StartHeadless comes first because
// it creates the Qt application. A control that can't be found makes an action do nothing and a
// query return an empty or false result.
struct ShownStep {
    UINT templateId;
    std::function<void(HWND)> step;
};
// The queue is allocated once and not deleted, so no destructor runs at process exit, when objects
// captured by leftover steps may already be gone.
std::deque<ShownStep>& ShownSteps() {
    static auto* steps = new std::deque<ShownStep>;
    return *steps;
}
} // namespace

// The environment is read on the first call and the answer kept, so setting the variable later has
// no effect. Only the exact value "1" turns this on.
bool CloseDialogsOnShow() {
    static const bool requested = [] {
        const char* value = std::getenv("KESTREL_CLOSE_DIALOGS");
        return value != nullptr && std::strcmp(value, "1") == 0;
    }();
    return requested;
}

// Writes "shown: caption: text", or just "shown: caption" when there is no text. The flush gets
// the line out at once even when stdout is a buffered pipe and the program is later killed.
void ReportShown(const QString& caption, const QString& text) {
    const QString line = text.isEmpty() ? caption : caption + QStringLiteral(": ") + text;
    std::printf("shown: %s\n", line.toUtf8().constData());
    std::fflush(stdout);
}

// Both the automatic cancel and a registered step are posted with zero timers, so this returns
// before either runs. When both apply, the cancel is posted first.
void DialogShown(HWND dialog, UINT templateId) {
    if (CloseDialogsOnShow()) {
        if (Window* window = FindWindow(dialog)) {
            ReportShown(window->Widget()->windowTitle());
        }
        QTimer::singleShot(0, [dialog] {
            // The dialog may have gone by the time the timer fires, so the handle is looked up
            // again instead of keeping the Window pointer.
            if (FindWindow(dialog) != nullptr) {
                Dispatch(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
            }
        });
    }
    auto& steps = ShownSteps();
    for (auto it = steps.begin(); it != steps.end(); ++it) {
        if (it->templateId == templateId) {
            auto step = std::move(it->step);
            // The step is moved out before its entry is erased, and the loop ends here because the
            // erase invalidates the iterator. Each entry thus serves one showing: with steps for
            // templates 10, 20 and 10, the first dialog 10 takes the first entry and the next
            // dialog 10 takes the last.
            steps.erase(it);
            // The step runs from the dialog's own modal loop.
            QTimer::singleShot(0, [dialog, step] {
                if (FindWindow(dialog) != nullptr) {
                    step(dialog);
                }
            });
            return;
        }
    }
}

} // namespace kestrel::mfc::detail

namespace kestrel::mfc::testing {

using namespace kestrel::mfc::detail;

namespace {

// Id 0 stands for the dialog itself, so the functions built on this lookup work on whole windows
// too.
Window* Control(HWND dialog, int id) {
    return id == 0 ? FindWindow(dialog) : ChildById(dialog, id);
}

QWidget* ControlWidget(HWND dialog, int id) {
    Window* window = Control(dialog, id);
    return window != nullptr ? window->Widget() : nullptr;
}

// Sends press and release as a pair, synchronously, so the target's handlers have run on return.
// The text is what an edit field inserts; the key code alone enters no character.
void SendKey(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier,
             const QString& text = QString()) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(target, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(target, &release);
}

// Presses or releases the left mouse button in the middle of a widget.
void SendMouseButton(QWidget* widget, bool press) {
    const QPointF center(widget->width() / 2.0, widget->height() / 2.0);
    const QPointF global = widget->mapToGlobal(center);
    // Qt's buttons argument is the state after the event, hence the left button on a press and
    // none on a release.
    QMouseEvent event(press ? QEvent::MouseButtonPress : QEvent::MouseButtonRelease, center, global,
                      Qt::LeftButton, press ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// Accepts null, so callers can pass a lookup result directly. Hidden and disabled widgets are
// refused here because sendEvent would deliver to a hidden widget that no user could reach.
void ClickWidget(QWidget* widget) {
    if (widget == nullptr || !widget->isVisible() || !widget->isEnabled()) {
        return;
    }
    SendMouseButton(widget, true);
    SendMouseButton(widget, false);
}

// The widget that takes the keys of a control (a combo box's line edit, a text view).
QWidget* FocusTarget(QWidget* widget) {
    // Activation comes first because setFocus takes effect only in an active window; in an
    // inactive one Qt remembers the widget until activation.
    widget->window()->activateWindow();
    widget->setFocus(Qt::OtherFocusReason);
    return widget;
}

} // namespace

void StartHeadless() {
    // Offscreen unless a platform was chosen, so the same tests can run on an X server.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    // The platform variable has to be set before this call, since Qt chooses its platform plugin
    // while the application object is constructed.
    EnsureApplication();
}

void StopHeadless() {
    std::vector<HWND> topLevels;
    for (int pass = 0; pass < 2; ++pass) {
        FlushDeletedWidgets();
    }
    (void)topLevels;
    // From here on, calls from other threads fail at once instead of waiting for a thread that no
    // longer serves them. The flush that follows deletes widgets whose deletion was deferred up to
    // this point.
    StopWindowThread();
    FlushDeletedWidgets();
}

// Must run on the window thread, as it serves that thread's queue. The condition is tested first
// and once more at the deadline, so one that already holds succeeds even with a timeout of 0. It
// is evaluated several times per pass and should have no side effects.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return done();
        }
        ServeQueuedCalls();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        // Serves calls that workers queued while events were being processed, so the test of the
        // condition below already sees their effect.
        ServeQueuedCalls();
        if (!done()) {
            // Gives worker threads a chance to run instead of spinning; skipped once the condition
            // holds.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return true;
}

void Pump(DWORD milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The test comes at the end, so even Pump(0) makes one full pass over the queue and the
    // pending events.
    do {
        ServeQueuedCalls();
        QApplication::processEvents(QEventLoop::AllEvents, 5);
        ServeQueuedCalls();
    } while (std::chrono::steady_clock::now() < deadline);
}

bool WaitForWorkerCall(DWORD timeoutMs) {
    return WaitForQueuedCall(timeoutMs);
}

bool RunWorkerCall(DWORD timeoutMs) {
    // Serves exactly one call, the oldest, so a test can look at the state between two worker
    // calls. On a timeout nothing is run.
    return WaitForQueuedCall(timeoutMs) && ServeOneQueuedCall();
}

void WhileWaiting(std::function<void()> step) {
    RunInsideNextWait(std::move(step));
}

bool WaitForWorkers(DWORD timeoutMs) {
    return WaitForNoWorkers(timeoutMs);
}

std::vector<UINT> DialogTemplateIds() {
    return RegisteredDialogTemplateIds();
}

// Compares the space each text label needs with its contents rectangle; icons and empty labels are
// skipped. Each entry gives the needed size, then the available one: a one-line text 72 pixels
// wide in a label of 60x13 is reported as "(72x13 px, 60x13 px)" if the font is 13 pixels high.
std::vector<std::string> TextsThatDoNotFit(HWND dialog) {
    std::vector<std::string> misfits;
    for (Window* control : ChildWindows(dialog)) {
        auto* label = qobject_cast<QLabel*>(control->Widget());
        if (control->kind != ControlClass::Static || label == nullptr ||
            (control->style & SS_TYPEMASK) == SS_ICON || label->text().isEmpty()) {
            continue;
        }
        const QRect available = label->contentsRect();
        const QFontMetrics metrics(label->font());
        // Wrapped text is laid out at the label's width with practically unlimited height, so too
        // many lines show up as excess height and a single overlong word as excess width.
        // Unwrapped text is measured as one line.
        const QSize needed =
            label->wordWrap()
                ? metrics
                      .boundingRect(QRect(0, 0, available.width(), QWIDGETSIZE_MAX),
                                    static_cast<int>(label->alignment()) | Qt::TextWordWrap,
                                    label->text())
                      .size()
                : QSize(metrics.horizontalAdvance(label->text()), metrics.height());
        if (needed.width() > available.width() || needed.height() > available.height()) {
            misfits.push_back(QStringLiteral("control %1: %2 (%3x%4 px, %5x%6 px)")
                                  .arg(control->id)
                                  .arg(label->text())
                                  .arg(needed.width())
                                  .arg(needed.height())
                                  .arg(available.width())
                                  .arg(available.height())
                                  .toStdString());
        }
    }
    return misfits;
}

HWND FindDialog(UINT templateId) {
    HWND found = nullptr;
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        // The property marks the framework's own windows; other top-level widgets, such as menus,
        // lack it and are passed over.
        const QVariant value = widget->property("kestrelHwnd");
        if (!value.isValid() || !widget->isVisible()) {
            continue;
        }
        const auto hwnd = reinterpret_cast<HWND>(value.value<quintptr>());
        // If several visible dialogs share the template, the largest handle value wins, whatever
        // order Qt lists them in.
        if (DialogTemplateId(hwnd) == templateId && (found == nullptr || hwnd > found)) {
            found = hwnd;
        }
    }
    return found;
}

// Steps are kept in order of registration and used once each, so a dialog expected twice needs two
// registrations.
void WhenShown(UINT templateId, std::function<void(HWND)> step) {
    ShownSteps().push_back({templateId, std::move(step)});
}

std::u16string Text(HWND dialog, int id) {
    Window* window = Control(dialog, id);
    return window != nullptr ? window->Text() : std::u16string();
}

// For a label this is the string the Qt widget holds, which can be compared with the window's own
// text from Text. Other controls fall back to Text.
std::u16string ShownText(HWND dialog, int id) {
    if (auto* label = qobject_cast<QLabel*>(ControlWidget(dialog, id))) {
        return FromQt(label->text());
    }
    return Text(dialog, id);
}

bool ShowsOneLineWithin(HWND dialog, int id) {
    auto* label = qobject_cast<QLabel*>(ControlWidget(dialog, id));
    if (label == nullptr) {
        return false;
    }
    const QFontMetrics metrics(label->font());
    return !label->wordWrap() && !label->text().contains(u'\n') &&
           metrics.horizontalAdvance(label->text()) <= label->contentsRect().width();
}

// Counts from the first text block and stops at the first one not wholly inside the viewport. In a
// viewport of rows 0 to 59, lines at 4-18, 19-33, 34-48 and 49-63 give 3. Cursor rectangles are in
// viewport coordinates, so scrolling the first line out gives 0. A wrapped paragraph counts once,
// judged by its first row.
int WholeLinesShown(HWND dialog, int id) {
    auto* edit = qobject_cast<QTextEdit*>(ControlWidget(dialog, id));
    if (edit == nullptr) {
        return 0;
    }
    const QRect view = edit->viewport()->rect();
    int lines = 0;
    for (QTextBlock block = edit->document()->firstBlock(); block.isValid(); block = block.next()) {
        const QRect line = edit->cursorRect(QTextCursor(block));
        if (line.top() < view.top() || line.bottom() > view.bottom()) {
            break;
        }
        ++lines;
    }
    return lines;
}

bool ShowsLongestLineWhole(HWND dialog, int id) {
    auto* edit = qobject_cast<QTextEdit*>(ControlWidget(dialog, id));
    return edit != nullptr && edit->document()->idealWidth() <= edit->viewport()->width();
}

// Qt reports a widget as disabled while its parent is disabled, so this reflects the dialog's
// state as well as the control's.
bool IsEnabled(HWND dialog, int id) {
    QWidget* widget = ControlWidget(dialog, id);
    return widget != nullptr && widget->isEnabled();
}

// False while any ancestor is hidden, so controls of a dialog that is not on screen count as
// invisible.
bool IsVisible(HWND dialog, int id) {
    QWidget* widget = ControlWidget(dialog, id);
    return widget != nullptr && widget->isVisible();
}

bool HasFocus(HWND dialog, int id) {
    QWidget* widget = ControlWidget(dialog, id);
    QWidget* focus = QApplication::focusWidget();
    // A focused child counts too, such as the line edit inside an editable combo box. With id 0
    // this is true when any control in the dialog has the focus.
    return widget != nullptr && focus != nullptr &&
           (focus == widget || widget->isAncestorOf(focus));
}

FontSeen ControlFont(HWND dialog, int id) {
    QWidget* widget = ControlWidget(dialog, id);
    if (widget == nullptr) {
        return {};
    }
    // QFontInfo describes the font Qt actually matched, which may differ from the family and size
    // requested.
    const QFontInfo info(widget->font());
    const QFontMetricsF metrics(widget->font());
    return {FromQt(info.family()), info.pixelSize(), metrics.ascent() + metrics.descent()};
}

bool IsDrawnAsDefault(HWND dialog, int id) {
    auto* button = qobject_cast<QPushButton*>(ControlWidget(dialog, id));
    return button != nullptr && button->isDefault();
}

void Focus(HWND dialog, int id) {
    if (QWidget* widget = ControlWidget(dialog, id)) {
        FocusTarget(widget);
        // The window's activation, and with it the focus change, arrives as an event.
        QApplication::processEvents();
    }
}

RECT ControlRect(HWND dialog, int id) {
    QWidget* widget = ControlWidget(dialog, id);
    if (widget == nullptr) {
        return RECT{0, 0, 0, 0};
    }
    const QRect rect = widget->geometry();
    // RECT excludes its right and bottom edges, while QRect::right() is the last pixel inside. A
    // control at left 10 with width 50 gives right 60, where QRect::right() would give 59.
    // Coordinates are relative to the parent widget.
    return RECT{rect.left(), rect.top(), rect.left() + rect.width(), rect.top() + rect.height()};
}

void Click(HWND dialog, int id) {
    ClickWidget(ControlWidget(dialog, id));
}

void Type(HWND dialog, int id, std::u16string_view text) {
    QWidget* widget = ControlWidget(dialog, id);
    if (widget == nullptr || !widget->isEnabled()) {
        return;
    }
    QWidget* target = FocusTarget(widget);
    for (const QChar c : ToQt(text)) {
        // Qt's letter keys have the codes of the capitals, so 'a' (0x61) is sent as key 0x41 while
        // the text stays "a" and the lower case letter is entered. Other characters use their own
        // code as the key.
        SendKey(target,
                c.unicode() >= u'a' && c.unicode() <= u'z' ? c.toUpper().unicode() : c.unicode(),
                Qt::NoModifier, QString(c));
    }
}

void Retype(HWND dialog, int id, std::u16string_view text) {
    QWidget* widget = ControlWidget(dialog, id);
    if (widget == nullptr || !widget->isEnabled()) {
        return;
    }
    QWidget* target = FocusTarget(widget);
    // Select all plus Backspace goes through the widget's key handling, so it signals a user's
    // edit, which setText on a line edit would not (textEdited). An empty new text therefore just
    // clears the field.
    if (auto* line = qobject_cast<QLineEdit*>(target)) {
        line->selectAll();
        SendKey(target, Qt::Key_Backspace);
    } else if (auto* multi = qobject_cast<QTextEdit*>(target)) {
        multi->selectAll();
        SendKey(target, Qt::Key_Backspace);
    }
    Type(dialog, id, text);
}

void PressKey(HWND dialog, int id, Key key, int times) {
    QWidget* widget = ControlWidget(dialog, id);
    if (widget == nullptr) {
        return;
    }
    // With id 0 the key goes to the dialog widget and the focus stays where it is; otherwise the
    // control is focused first.
    QWidget* target = id == 0 ? widget : FocusTarget(widget);
    for (int i = 0; i < times; ++i) {
        switch (key) {
        case Key::Enter:
            SendKey(target, Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
            break;
        case Key::Escape:
            SendKey(target, Qt::Key_Escape);
            break;
        case Key::Tab:
            SendKey(target, Qt::Key_Tab);
            break;
        case Key::Up:
            SendKey(target, Qt::Key_Up);
            break;
        case Key::Down:
            SendKey(target, Qt::Key_Down);
            break;
        case Key::Left:
            SendKey(target, Qt::Key_Left);
            break;
        case Key::Right:
            SendKey(target, Qt::Key_Right);
            break;
        case Key::Backspace:
            SendKey(target, Qt::Key_Backspace);
            break;
        case Key::Delete:
            SendKey(target, Qt::Key_Delete);
            break;
        case Key::Home:
            SendKey(target, Qt::Key_Home);
            break;
        case Key::End:
            SendKey(target, Qt::Key_End);
            break;
        case Key::AltSpace:
            SendKey(target, Qt::Key_Space, Qt::AltModifier, QStringLiteral(" "));
            break;
        case Key::F1:
            SendKey(target, Qt::Key_F1);
            break;
        }
    }
}

namespace {
// The up or down arrow of an up-down control.
QToolButton* SpinArrow(HWND dialog, int id, bool up) {
    QWidget* widget = ControlWidget(dialog, id);
    if (widget == nullptr) {
        return nullptr;
    }
    for (QToolButton* button : widget->findChildren<QToolButton*>()) {
        // A right arrow counts as up, so horizontal up-down controls work as well. Any other arrow
        // type counts as down.
        const bool isUp =
            button->arrowType() == Qt::UpArrow || button->arrowType() == Qt::RightArrow;
        if (isUp == up) {
            return button;
        }
    }
    return nullptr;
}

void Spin(HWND dialog, int id, int times, bool up) {
    QToolButton* arrow = SpinArrow(dialog, id, up);
    for (int i = 0; arrow != nullptr && i < times; ++i) {
        // Visibility and enabled state are checked again for each click, so an arrow that becomes
        // disabled halfway ignores the remaining clicks.
        ClickWidget(arrow);
    }
}
} // namespace

// Plays one long press without real waiting: a single press, one repeat step for each listed time,
// then the release. The repeats are called directly with the time held so far, so the result does
// not depend on timer accuracy.
void HoldSpinArrow(HWND dialog, int id, bool up, const std::vector<DWORD>& repeatsAfterMs) {
    QToolButton* arrow = SpinArrow(dialog, id, up);
    if (arrow == nullptr || !arrow->isVisible() || !arrow->isEnabled()) {
        return;
    }
    SendMouseButton(arrow, true);
    for (const DWORD heldMs : repeatsAfterMs) {
        RepeatHeldUpDownArrow(Control(dialog, id), heldMs);
    }
    SendMouseButton(arrow, false);
}

void HoldArrowKey(HWND dialog, int id, bool up, const std::vector<DWORD>& repeatsAfterMs) {
    QWidget* widget = ControlWidget(dialog, id);
    if (widget == nullptr || !widget->isEnabled()) {
        return;
    }
    QWidget* target = FocusTarget(widget);
    const int key = up ? Qt::Key_Up : Qt::Key_Down;
    // Any time stamp of the window system's clock; only the differences count.
    constexpr quint64 kPressedAt = 100000;
    const auto send = [&](QEvent::Type type, bool autoRepeat, quint64 at) {
        QKeyEvent event(type, key, Qt::NoModifier, QString(), autoRepeat);
        event.setTimestamp(at);
        QApplication::sendEvent(target, &event);
    };
    send(QEvent::KeyPress, false, kPressedAt);
    quint64 last = kPressedAt;
    for (const DWORD heldMs : repeatsAfterMs) {
        // Each time counts from the first press, not from the previous repeat: 500 and 600 give
        // stamps 100500 and 100600. The release carries the last stamp, or that of the press when
        // the list is empty.
        last = kPressedAt + heldMs;
        send(QEvent::KeyPress, true, last);
    }
    send(QEvent::KeyRelease, false, last);
}

void SpinUp(HWND dialog, int id, int times) {
    Spin(dialog, id, times, true);
}

void SpinDown(HWND dialog, int id, int times) {
    Spin(dialog, id, times, false);
}

void Select(HWND dialog, int id, int index) {
    auto* combo = qobject_cast<QComboBox*>(ControlWidget(dialog, id));
    if (combo == nullptr || !combo->isEnabled() || index < 0 || index >= combo->count()) {
        return;
    }
    combo->setCurrentIndex(index);
    // Qt emits activated only for a choice made by the user, not for setCurrentIndex, so it is
    // emitted here. It is also sent when the index was already current, as when a user picks the
    // same item again.
    emit combo->activated(index);
}

std::vector<std::u16string> Items(HWND dialog, int id) {
    std::vector<std::u16string> items;
    if (auto* combo = qobject_cast<QComboBox*>(ControlWidget(dialog, id))) {
        for (int i = 0; i < combo->count(); ++i) {
            items.push_back(FromQt(combo->itemText(i)));
        }
    }
    return items;
}

void RightClick(HWND dialog) {
    QWidget* widget = ControlWidget(dialog, 0);
    if (widget == nullptr) {
        return;
    }
    const QPoint pos(2, 2);
    // The event carries the same point in widget and screen coordinates, as Qt does not derive one
    // from the other.
    QContextMenuEvent event(QContextMenuEvent::Mouse, pos, widget->mapToGlobal(pos));
    QApplication::sendEvent(widget, &event);
}

std::vector<MenuEntry> OpenMenuItems() {
    std::vector<MenuEntry> entries;
    auto* menu = qobject_cast<QMenu*>(OpenSystemMenu());
    if (menu == nullptr) {
        return entries;
    }
    for (QAction* action : menu->actions()) {
        // The command id is read from the action's data; an action without data yields 0.
        // Separators are listed too, so positions match the menu.
        entries.push_back({static_cast<UINT>(action->data().value<qulonglong>()),
                           FromQt(action->text()), action->isSeparator(), action->isEnabled()});
    }
    return entries;
}

bool ChooseMenuItem(UINT id) {
    auto* menu = qobject_cast<QMenu*>(OpenSystemMenu());
    if (menu == nullptr) {
        return false;
    }
    for (QAction* action : menu->actions()) {
        if (!action->isSeparator() && action->isEnabled() &&
            action->data().value<qulonglong>() == id) {
            action->trigger();
            // Triggering an action from code leaves its menu open, so it is closed explicitly. A
            // disabled entry is not chosen, and the result is then false unless another enabled
            // entry has the same id.
            menu->close();
            return true;
        }
    }
    return false;
}

std::vector<UINT_PTR> RunningTimers(HWND window) {
    std::vector<UINT_PTR> ids;
    if (const detail::Window* found = detail::FindWindow(window)) {
        for (const auto& [id, timer] : found->timers) {
            ids.push_back(id);
        }
    }
    return ids;
}

int WaitCursorDepth() {
    return WaitCursorCount();
}

bool SaveScreenshot(HWND window, const std::string& pngPath) {
    QWidget* widget = ControlWidget(window, 0);
    if (widget == nullptr) {
        return false;
    }
    // Renders the widget and its children through Qt, so it also works offscreen and leaves out
    // overlapping windows and the title bar. False also means the file could not be written.
    return widget->grab().save(QString::fromStdString(pngPath), "PNG");
}

} // namespace kestrel::mfc::testing
