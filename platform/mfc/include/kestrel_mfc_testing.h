// The test seam of the dialog framework: real widgets run headless (QT_QPA_PLATFORM=offscreen)
// and a test drives them by control id; a scripted user answers message boxes and file
// dialogs from a queue and records what they showed. Qt-free, for the programs' tests.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace kestrel::mfc::testing {

// Makes the calling thread the window thread of a headless application (idempotent); offscreen
// unless QT_QPA_PLATFORM names another platform (xcb on an X server).
void StartHeadless();
// Destroys every window left over and ends the window thread's service for worker calls;
// StartHeadless may follow again.
void StopHeadless();

// Runs the window thread's events and the calls queued by workers until done() holds or the
// time is up; returns done(). The limit only ends a wait for something that never comes, so it
// is far above what a loaded machine needs.
bool PumpUntil(const std::function<bool()>& done, DWORD timeoutMs = 60000);
// Runs the events for a while (0: what is pending now).
void Pump(DWORD milliseconds = 0);

// A worker's window calls one at a time, so that a test decides where the worker stands.
// Waits until a worker has queued a window call (it then waits inside that call) without
// running it; false if none came within the time.
bool WaitForWorkerCall(DWORD timeoutMs = 5000);
// Runs the oldest queued worker call alone, waiting for one first; false if none came.
bool RunWorkerCall(DWORD timeoutMs = 5000);

// Runs step on the window thread from inside its next wait (a stop or close waiting for a
// worker), while that wait is under way. Steps that never ran are dropped by StopHeadless.
void WhileWaiting(std::function<void()> step);
// Waits until no worker thread of the framework (AfxBeginThread) runs any more; false if one
// still runs after the time.
bool WaitForWorkers(DWORD timeoutMs = 5000);

// The ids of the registered dialog templates, in the order of their registration.
std::vector<UINT> DialogTemplateIds();
// The static texts of a dialog that do not fit their controls as laid out: measured with the
// control's font in its pixel size, a word-wrapping text by the lines it wraps into. Each as
// "control <id>: <text> (<needed> px, <available> px)", in UTF-8.
std::vector<std::string> TextsThatDoNotFit(HWND dialog);

// The newest visible dialog made from a template, or nullptr.
HWND FindDialog(UINT templateId);
// Runs step once the next dialog made from this template is shown (inside its DoModal).
void WhenShown(UINT templateId, std::function<void(HWND dialog)> step);

// Controls by id, as the user sees and uses them.
std::u16string Text(HWND dialog, int id);
// The text as the control draws it: a label's text shortened with an ellipsis to fit, without
// its mnemonic marks; otherwise Text.
std::u16string ShownText(HWND dialog, int id);
// Whether a control shows its whole text on one line within its width.
bool ShowsOneLineWithin(HWND dialog, int id);
// The lines of a multi-line edit that are shown whole without scrolling (from the top).
int WholeLinesShown(HWND dialog, int id);
// Whether the longest line of a multi-line edit fits its width without scrolling.
bool ShowsLongestLineWhole(HWND dialog, int id);
bool IsEnabled(HWND dialog, int id);
bool IsVisible(HWND dialog, int id);
bool HasFocus(HWND dialog, int id);
// The font a control draws with, as resolved on this system.
struct FontSeen {
    std::u16string family;
    int pixelSize;     // the em
    double cellHeight; // ascent plus descent, in pixels
};
FontSeen ControlFont(HWND dialog, int id);
// Whether a push button is drawn as the dialog's default button.
bool IsDrawnAsDefault(HWND dialog, int id);
// Gives a control the focus, as a click or Tab would.
void Focus(HWND dialog, int id);
RECT ControlRect(HWND dialog, int id); // pixels in the dialog's client area
// Clicks a button with the mouse: nothing happens when it is disabled or hidden.
void Click(HWND dialog, int id);
// Focuses a control and types the text key by key (the control's typing rules apply).
void Type(HWND dialog, int id, std::u16string_view text);
// Focuses a control, selects all of its text and types the replacement.
void Retype(HWND dialog, int id, std::u16string_view text);
enum class Key {
    Enter,
    Escape,
    Tab,
    Up,
    Down,
    Left,
    Right,
    Backspace,
    Delete,
    Home,
    End,
    AltSpace,
    F1
};
// Presses a key in a control (or in the dialog itself with id 0).
void PressKey(HWND dialog, int id, Key key, int times = 1);
// Clicks an arrow of an up-down control.
void SpinUp(HWND dialog, int id, int times = 1);
void SpinDown(HWND dialog, int id, int times = 1);
// Holds an arrow of an up-down control: the press steps once, then the control repeats as if
// the arrow had been held for each of these times (milliseconds since the press, ascending),
// then the arrow is released.
void HoldSpinArrow(HWND dialog, int id, bool up, const std::vector<DWORD>& repeatsAfterMs);
// Holds the Up or Down key in a control (an up-down control's buddy): the press, then the
// keyboard's repeats as if the key had been held for each of these times (milliseconds since
// the press, ascending), then the release.
void HoldArrowKey(HWND dialog, int id, bool up, const std::vector<DWORD>& repeatsAfterMs);
// Chooses an entry of a combo box as the user (CBN_SELCHANGE follows).
void Select(HWND dialog, int id, int index);
std::vector<std::u16string> Items(HWND dialog, int id);
// Right-clicks the dialog's background (the system menu opens).
void RightClick(HWND dialog);

// The open popup menu (system menu): its items, and choosing one by command id.
struct MenuEntry {
    UINT id;
    std::u16string text;
    bool separator;
    bool enabled;
};
std::vector<MenuEntry> OpenMenuItems();
bool ChooseMenuItem(UINT id);

// The ids of the timers set on a window and not killed, in ascending order.
std::vector<UINT_PTR> RunningTimers(HWND window);

// How many wait cursors are shown now.
int WaitCursorDepth();
// Renders a window as it looks now into a PNG file.
bool SaveScreenshot(HWND window, const std::string& pngPath);

// What a message box showed and how it was answered.
struct MessageBoxSeen {
    std::u16string text;
    std::u16string caption;
    UINT type; // MB_ buttons | MB_ icon | ...
    int answer;
    bool fromWorker;
    HWND owner;       // the dialog it belongs to and stays above, or nullptr
    bool modal;       // it keeps input from its owner while it is open
    bool programIcon; // its window icon is the program's
};

// What a file dialog asked and how it was answered.
struct FileDialogSeen {
    bool open; // open (true) or save dialog
    std::u16string title;
    std::u16string fileName; // proposed file name
    std::u16string defaultExtension;
    std::u16string filter; // "description|patterns|..." as the program gave it
    DWORD flags;
    std::u16string answer; // empty when cancelled
};

// Answers message boxes and file dialogs in order while it exists (one at a time). A box or
// dialog with no answer queued, or of the other kind, is recorded in Failures() and cancelled.
class ScriptedUser {
public:
    ScriptedUser();
    ~ScriptedUser();
    ScriptedUser(const ScriptedUser&) = delete;
    ScriptedUser& operator=(const ScriptedUser&) = delete;

    // The next message box is answered with this result (IDOK, IDYES, IDNO, IDCANCEL, ...).
    void AnswerMessageBox(int result);
    // The next message box stays open, as if the user were still reading it, until
    // FinishHeldMessageBox presses its button of this result.
    void HoldMessageBox();
    bool MessageBoxHeld() const;
    // True while the held box is the active window (it has the keyboard focus).
    bool HeldMessageBoxIsActive() const;
    void FinishHeldMessageBox(int result);
    // The next file dialog chooses this path, or is cancelled.
    void ChooseFile(std::u16string path);
    void CancelFileDialog();
    // The next file dialog stays open, as if the user were still choosing, until
    // FinishHeldFileDialog answers it.
    void HoldFileDialog();
    // True while the held file dialog is open.
    bool FileDialogHeld() const;
    // Answers the held file dialog with this path, or cancels it with an empty one.
    void FinishHeldFileDialog(std::u16string path);

    std::vector<MessageBoxSeen> MessageBoxes() const;
    std::vector<FileDialogSeen> FileDialogs() const;
    std::vector<std::string> Failures() const;
    // True when every queued answer has been used.
    bool Done() const;
};

} // namespace kestrel::mfc::testing
