// Windows by handle: every dialog and control is a Window record in one table, owned by the
// window thread, with its Qt widget and the framework object (CWnd) attached to it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QImage>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <afxwin.h>
#include <kestrel_dialog_templates.h>

class QEventLoop;
class QTimer;

namespace kestrel::mfc::detail {

inline QString ToQt(std::u16string_view text) {
    return QString(reinterpret_cast<const QChar*>(text.data()),
                   static_cast<qsizetype>(text.size()));
}
inline QString ToQt(const WCHAR* text) {
    return text == nullptr ? QString() : QString::fromUtf16(text);
}
inline std::u16string FromQt(const QString& text) {
    return std::u16string(reinterpret_cast<const char16_t*>(text.utf16()),
                          static_cast<std::size_t>(text.size()));
}

// Friend of the framework classes: calls their protected members from the window machinery.
struct Access {
    static LRESULT WindowProc(CWnd* wnd, UINT message, WPARAM wParam, LPARAM lParam) {
        return wnd->WindowProc(message, wParam, lParam);
    }
    static void PostNcDestroy(CWnd* wnd) { wnd->PostNcDestroy(); }
    static void SetTemporary(CWnd* wnd) { wnd->m_bTemporary = true; }
    static INT_PTR& ModalResult(CDialog* dialog) { return dialog->m_nModalResult; }
    static CString& AppName(CWinApp* app) { return app->m_strAppName; }
    static CString& ExeName(CWinApp* app) { return app->m_strExeName; }
    static CString& CmdLine(CWinApp* app) { return app->m_strCmdLine; }
    static int& WaitCursorCount(CWinApp* app) { return app->m_nWaitCursorCount; }
    static BOOL PreTranslate(CWnd* wnd, MSG* msg) { return wnd->PreTranslateMessage(msg); }
};

class Window {
public:
    Window(ControlClass kind, HWND parent, int id, DWORD style, DWORD exStyle);
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // The class's window procedure: what DefWindowProc does for this kind of window.
    virtual LRESULT Proc(UINT message, WPARAM wParam, LPARAM lParam);
    virtual std::u16string Text() const { return m_text; }
    virtual void SetText(std::u16string_view text) { m_text = text; }
    virtual bool IsDialog() const { return false; }
    // Called once every window of the dialog exists.
    virtual void Created() {}

    QWidget* Widget() const { return m_widget.data(); }
    HWND TopLevel() const;
    // Sends a WM_COMMAND notification with this control's id to the parent.
    void Notify(WORD code);

    HWND hwnd = nullptr;
    HWND parent;
    int id;
    DWORD style;
    DWORD exStyle;
    ControlClass kind;
    CWnd* permanent = nullptr;       // the attached object (dialog, DDX_Control member)
    std::unique_ptr<CWnd> temporary; // the FromHandle object
    HFONT font = nullptr;
    std::map<UINT_PTR, QTimer*> timers; // by timer id
    std::unique_ptr<CMenu> systemMenuObject;
    HMENU systemMenu = nullptr;
    bool destroying = false;
    QObject context; // the receiver of the widget's signals: they end with the record

protected:
    void SetWidget(QWidget* widget);

    std::u16string m_text;
    QPointer<QWidget> m_widget;
};

// The table (window thread only).
HWND AddWindow(std::unique_ptr<Window> window);
Window* FindWindow(HWND hwnd);
std::vector<Window*> ChildWindows(HWND parent);
Window* ChildById(HWND parent, int id);
// Destroys a window, its children first: WM_DESTROY, the objects detached, WM_NCDESTROY to
// PostNcDestroy, the widgets deleted.
void DestroyWindowTree(HWND hwnd);

// Message delivery on the window thread: the attached object's WindowProc, else the class's.
LRESULT Dispatch(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
// The class's procedure (DefWindowProc).
LRESULT DefaultProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Controls.
std::unique_ptr<Window> CreateControl(const DialogItem& item, HWND parent, QWidget* parentWidget,
                                      const QRect& rect);
// The up-down control's buddy: sets it and aligns the control to it.
void SetUpDownBuddy(Window* upDown, HWND buddy);
// The auto-repeat of an up-down control's held arrow, as if held for heldMs (test seam).
void RepeatHeldUpDownArrow(Window* upDown, DWORD heldMs);

// Dialogs.
// Creates the dialog of a template with its controls and sends WM_INITDIALOG; shows it when
// the template is visible or `modal`. Returns nullptr if the template does not exist.
HWND CreateDialogFromTemplate(UINT templateId, HWND owner, CWnd* object, bool modal);
// Runs the modal loop of a dialog until EndDialog.
void RunModalLoop(HWND dialog);
bool EndModalLoop(HWND dialog, INT_PTR result);
// The shown dialog of the innermost modal loop that has not ended (the window thread's last
// active popup), or nullptr.
HWND ActiveModalDialog();
// Shows the system menu of a dialog at a global position (or under the caption).
void ShowSystemMenu(HWND dialog, const QPoint* globalPos);

// The ids of the registered dialog templates, in the order of their registration.
std::vector<UINT> RegisteredDialogTemplateIds();

// Resources realised with Qt (window thread).
QFont FontFromHandle(HFONT font);
// The cell height in pixels of a logical font made with a cell height (a positive lfHeight):
// the pitch of its lines.
std::optional<int> CellPixels(HFONT font);
QFont DialogFont(const DialogTemplate& dialog);
QSize DialogBaseUnits(const QFont& font);
QIcon IconFromHandle(HICON icon);
// The program's icon: its icon resource of the lowest id (a null icon when it has none).
QIcon ProgramIcon();
bool IsProgramIcon(const QIcon& icon);
// Makes the program's icon the window icon of every window without one of its own (boxes, file
// dialogs, dialogs without WM_SETICON), once the program's resources are there.
void UseProgramIcon();
// The pixels of an icon resource at its own size (transparent where no colour is given).
QImage IconPixels(const IconImage& image);
HFONT DefaultGuiFont();

// Menus (any thread, guarded).
struct MenuItem {
    UINT flags;
    UINT_PTR id;
    std::u16string text;
};
std::vector<MenuItem> MenuItems(HMENU menu);
HMENU CreateDefaultSystemMenu(DWORD style);

// Threads.
// The window a worker thread of the framework belongs to: the dialog whose handler started it
// (or the active modal dialog then); nullptr on other threads.
HWND WorkerWindow();
// The window a box or dialog without a given owner belongs to: on a worker, its window while
// that is shown; else (and on the window thread) the active modal dialog, else the program's
// main window while it is shown. Window thread only.
HWND DefaultOwner(HWND workerWindow);

// Message boxes and file dialogs.
int ShowMessageBox(HWND owner, std::u16string_view text, std::u16string_view caption, UINT type);
std::u16string ApplicationTitle();

} // namespace kestrel::mfc::detail

namespace kestrel::mfc::detail {
// The template a dialog was made from (0 for other windows).
UINT DialogTemplateId(HWND dialog);
// Called once a dialog is shown; the test seam runs its scripted steps from here.
void DialogShown(HWND dialog, UINT templateId);
// The hook for scripts that start a whole program (KESTREL_CLOSE_DIALOGS=1): every dialog and
// message box is reported on standard output as "shown: <caption>[: <text>]" once it is up,
// and closed at once as with Esc, so that the script sees what the start shows and the program
// ends by itself.
bool CloseDialogsOnShow();
void ReportShown(const QString& caption, const QString& text = QString());
// The system menu that is open, if any (test seam).
class QMenuHandle;
QWidget* OpenSystemMenu();
} // namespace kestrel::mfc::detail

namespace kestrel::mfc::detail {
// The wait cursor: 1 shows it (counted), -1 takes one back, 0 shows it again if counted.
void WaitCursor(int code);
int WaitCursorCount();
} // namespace kestrel::mfc::detail
