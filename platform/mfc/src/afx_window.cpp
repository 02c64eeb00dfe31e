// The framework's window classes: message maps and their dispatch, CWnd, CDialog and
// CDialogEx, dialog data exchange, the control classes, fonts, menus and painting.
#include <afxcmn.h>
#include <afxdialogex.h>

#include "runtime.h"
#include "window.h"

using namespace kestrel::mfc;
using namespace kestrel::mfc::detail;

namespace {

// The message being handled on this thread, for CWnd::Default.
thread_local std::vector<MsgCall>* tCurrent = nullptr;

// Each thread has its own stack of the messages being handled: WindowProc pushes and pops, and
// Default reads the top. A stack is needed because a handler can send another message before it
// returns. The vector is made at the first use and stays at its address, so WindowProc may hold a
// reference to it across nested calls, although its elements can move as it grows.
std::vector<MsgCall>& CurrentMessages() {
    if (tCurrent == nullptr) {
        tCurrent = new std::vector<MsgCall>;
    }
    return *tCurrent;
}

// An exchange that failed ends the DoDataExchange call that UpdateData made.
struct ExchangeFailed {};

// The object FromHandle gives for a window that has none: of the control's own class, so that
// the programs' casts to CEdit, CComboBox, CSpinButtonCtrl, ... name the right type.
std::unique_ptr<CWnd> TemporaryFor(const Window& window) {
    if (window.IsDialog()) {
        return std::make_unique<CWnd>();
    }
    switch (window.kind) {
    case ControlClass::Button:
        return std::make_unique<CButton>();
    case ControlClass::Edit:
        return std::make_unique<CEdit>();
    case ControlClass::Static:
        return std::make_unique<CStatic>();
    case ControlClass::ComboBox:
        return std::make_unique<CComboBox>();
    case ControlClass::UpDown:
        return std::make_unique<CSpinButtonCtrl>();
    case ControlClass::Progress:
        return std::make_unique<CProgressCtrl>();
    }
    return std::make_unique<CWnd>();
}

} // namespace

// --- CCmdTarget ---------------------------------------------------------------------------

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    // The entry with a null handler ends the search through a map, and the null base getter ends
    // the walk through the classes. Both loops in DispatchMessageMap rely on these two marks.
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, &entries[0]};
    return &map;
}

const AFX_MSGMAP* CCmdTarget::GetMessageMap() const {
    return GetThisMessageMap();
}

// Searches the most derived class first and stops at the first match, so a derived handler hides
// the one of its base; the base runs only if the handler calls it. The handler leaves its result
// in call. FALSE means that no map had an entry, and the caller then falls back to default
// handling.
BOOL CCmdTarget::DispatchMessageMap(MsgCall& call, UINT nCode, UINT nID) {
    for (const AFX_MSGMAP* map = GetMessageMap(); map != nullptr;
         map = map->pfnGetBaseMap != nullptr ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->pfn != nullptr; ++entry) {
            if (entry->nMessage != call.message) {
                continue;
            }
            // Commands and notifications must also match the code and lie in the entry's id range,
            // both ends included. An entry for ids 10 to 12 takes 10, 11 and 12. Other messages
            // are matched by number alone.
            if ((call.message == WM_COMMAND || call.message == WM_NOTIFY) &&
                (entry->nCode != nCode || nID < entry->nID || nID > entry->nLastID)) {
                continue;
            }
            entry->pfn(this, call);
            return TRUE;
        }
    }
    return FALSE;
}

BOOL CCmdTarget::OnCmdMsg(UINT nID, int nCode, void*, void*) {
    MsgCall call{WM_COMMAND, MAKEWPARAM(static_cast<WORD>(nID), static_cast<WORD>(nCode)), 0, 0};
    // The code is narrowed to 16 bits first, as it travels in the high word of wParam. A code of
    // -1 is therefore compared as 0xFFFF and not as 0xFFFFFFFF.
    return DispatchMessageMap(call, static_cast<UINT>(static_cast<WORD>(nCode)), nID);
}

// Goes through the application object when there is one, so its DoWaitCursor takes part; otherwise
// the shared counter is changed directly. Each call needs a matching EndWaitCursor.
void CCmdTarget::BeginWaitCursor() {
    if (CWinApp* app = AfxGetApp()) {
        app->DoWaitCursor(1);
    } else {
        WaitCursor(1);
    }
}

void CCmdTarget::EndWaitCursor() {
    if (CWinApp* app = AfxGetApp()) {
        app->DoWaitCursor(-1);
    } else {
        WaitCursor(-1);
    }
}

void CCmdTarget::RestoreWaitCursor() {
    if (CWinApp* app = AfxGetApp()) {
        app->DoWaitCursor(0);
    } else {
        WaitCursor(0);
    }
}

// --- CWnd ---------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CWnd, CCmdTarget)
END_MESSAGE_MAP()

CWnd::~CWnd() {
    // A temporary object from FromHandle only stands for its window, so its end must not affect
    // the window.
    if (m_hWnd == nullptr || m_bTemporary) {
        return;
    }
    const HWND hwnd = m_hWnd;
    CWnd* self = this;
    CallOnWindowThread([hwnd, self] {
        Window* window = FindWindow(hwnd);
        // The window may have been destroyed already or tied to another object; then there is
        // nothing to release.
        if (window == nullptr || window->permanent != self) {
            return;
        }
        // An object that goes before its window: a dialog takes its window along, a control
        // only lets go of it.
        window->permanent = nullptr;
        // Without a parent it is a top-level window. The link to this object was cut first because
        // the derived parts are already destroyed, and nothing should reach them while the window
        // goes down.
        if (window->parent == nullptr) {
            DestroyWindowTree(hwnd);
        }
    });
    m_hWnd = nullptr;
}

CWnd* CWnd::FromHandle(HWND hWnd) {
    return OnWindowThread(static_cast<CWnd*>(nullptr), [&]() -> CWnd* {
        Window* window = FindWindow(hWnd);
        if (window == nullptr) {
            return nullptr;
        }
        if (window->permanent != nullptr) {
            return window->permanent;
        }
        if (!window->temporary) {
            window->temporary = TemporaryFor(*window);
            window->temporary->m_hWnd = hWnd;
            // Marks the object before anyone sees it, so that its destructor will leave the window
            // alone.
            Access::SetTemporary(window->temporary.get());
        }
        return window->temporary.get();
    });
}

CWnd* CWnd::FromHandlePermanent(HWND hWnd) {
    return OnWindowThread(static_cast<CWnd*>(nullptr), [&]() -> CWnd* {
        Window* window = FindWindow(hWnd);
        return window != nullptr ? window->permanent : nullptr;
    });
}

BOOL CWnd::Attach(HWND hWndNew) {
    return SubclassWindow(hWndNew);
}

HWND CWnd::Detach() {
    return UnsubclassWindow();
}

// Ties this object to an existing window, so that later lookups return it in place of a temporary.
// It fails if the window is unknown or belongs to another object, and succeeds again for the same
// one. Nothing is changed on failure.
BOOL CWnd::SubclassWindow(HWND hWnd) {
    CWnd* self = this;
    return OnWindowThread(FALSE, [&]() -> BOOL {
        Window* window = FindWindow(hWnd);
        if (window == nullptr || (window->permanent != nullptr && window->permanent != self)) {
            return FALSE;
        }
        window->permanent = self;
        m_hWnd = hWnd;
        return TRUE;
    });
}

BOOL CWnd::SubclassDlgItem(UINT nID, CWnd* pParent) {
    const HWND child =
        pParent != nullptr ? ::GetDlgItem(pParent->m_hWnd, static_cast<int>(nID)) : nullptr;
    return child != nullptr && SubclassWindow(child);
}

// Cuts the tie and leaves the window alive. The window's link is cleared only if it still points
// here, but this object drops its handle in either case and returns the old one.
HWND CWnd::UnsubclassWindow() {
    const HWND hwnd = m_hWnd;
    CWnd* self = this;
    CallOnWindowThread([&] {
        if (Window* window = FindWindow(hwnd); window != nullptr && window->permanent == self) {
            window->permanent = nullptr;
        }
    });
    m_hWnd = nullptr;
    return hwnd;
}

CWnd* CWnd::GetDlgItem(int nID) const {
    return FromHandle(::GetDlgItem(m_hWnd, nID));
}

void CWnd::GetDlgItem(int nID, HWND* phWnd) const {
    *phWnd = ::GetDlgItem(m_hWnd, nID);
}

int CWnd::GetDlgCtrlID() const {
    return ::GetDlgCtrlID(m_hWnd);
}

CWnd* CWnd::GetParent() const {
    return FromHandle(::GetParent(m_hWnd));
}

DWORD CWnd::GetStyle() const {
    return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_STYLE));
}

DWORD CWnd::GetExStyle() const {
    return static_cast<DWORD>(::GetWindowLongW(m_hWnd, GWL_EXSTYLE));
}

void CWnd::SetWindowText(LPCTSTR lpszString) {
    ::SetWindowTextW(m_hWnd, lpszString);
}

int CWnd::GetWindowText(LPTSTR lpszStringBuf, int nMaxCount) const {
    return ::GetWindowTextW(m_hWnd, lpszStringBuf, nMaxCount);
}

void CWnd::GetWindowText(CString& rString) const {
    const int length = GetWindowTextLength();
    ::GetWindowTextW(m_hWnd, rString.GetBuffer(length), length + 1);
    rString.ReleaseBuffer();
}

int CWnd::GetWindowTextLength() const {
    return ::GetWindowTextLengthW(m_hWnd);
}

void CWnd::SetDlgItemText(int nID, LPCTSTR lpszString) {
    ::SetDlgItemTextW(m_hWnd, nID, lpszString);
}

int CWnd::GetDlgItemText(int nID, LPTSTR lpStr, int nMaxCount) const {
    return static_cast<int>(::GetDlgItemTextW(m_hWnd, nID, lpStr, nMaxCount));
}

int CWnd::GetDlgItemText(int nID, CString& rString) const {
    const HWND child = ::GetDlgItem(m_hWnd, nID);
    // Emptied first, so a missing control leaves no old text behind together with the result 0.
    rString.Empty();
    if (child == nullptr) {
        return 0;
    }
    const int length = ::GetWindowTextLengthW(child);
    ::GetWindowTextW(child, rString.GetBuffer(length), length + 1);
    rString.ReleaseBuffer();
    return rString.GetLength();
}

void CWnd::SetDlgItemInt(int nID, UINT nValue, BOOL bSigned) {
    ::SetDlgItemInt(m_hWnd, nID, nValue, bSigned);
}

UINT CWnd::GetDlgItemInt(int nID, BOOL* lpTrans, BOOL bSigned) const {
    return ::GetDlgItemInt(m_hWnd, nID, lpTrans, bSigned);
}

BOOL CWnd::EnableWindow(BOOL bEnable) {
    return ::EnableWindow(m_hWnd, bEnable);
}

BOOL CWnd::IsWindowEnabled() const {
    return ::IsWindowEnabled(m_hWnd);
}

BOOL CWnd::ShowWindow(int nCmdShow) {
    return ::ShowWindow(m_hWnd, nCmdShow);
}

BOOL CWnd::IsWindowVisible() const {
    return ::IsWindowVisible(m_hWnd);
}

BOOL CWnd::IsIconic() const {
    return ::IsIconic(m_hWnd);
}

void CWnd::SetFont(CFont* pFont, BOOL bRedraw) {
    SendMessage(WM_SETFONT, reinterpret_cast<WPARAM>(pFont != nullptr ? pFont->m_hObject : nullptr),
                bRedraw);
}

CFont* CWnd::GetFont() const {
    return CFont::FromHandle(reinterpret_cast<HFONT>(SendMessage(WM_GETFONT)));
}

HICON CWnd::SetIcon(HICON hIcon, BOOL bBigIcon) {
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, bBigIcon ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(hIcon)));
}

HICON CWnd::GetIcon(BOOL bBigIcon) const {
    return reinterpret_cast<HICON>(SendMessage(WM_GETICON, bBigIcon ? ICON_BIG : ICON_SMALL));
}

CWnd* CWnd::SetFocus() {
    return FromHandle(::SetFocus(m_hWnd));
}

CWnd* CWnd::GetFocus() {
    return FromHandle(::GetFocus());
}

void CWnd::CenterWindow(CWnd*) {
    // Dialogs are centred over their owner when they are shown.
}

void CWnd::GetClientRect(LPRECT lpRect) const {
    ::GetClientRect(m_hWnd, lpRect);
}

void CWnd::GetWindowRect(LPRECT lpRect) const {
    ::GetWindowRect(m_hWnd, lpRect);
}

void CWnd::MoveWindow(int x, int y, int nWidth, int nHeight, BOOL bRepaint) {
    ::MoveWindow(m_hWnd, x, y, nWidth, nHeight, bRepaint);
}

void CWnd::MoveWindow(LPCRECT lpRect, BOOL bRepaint) {
    ::MoveWindow(m_hWnd, lpRect->left, lpRect->top, lpRect->right - lpRect->left,
                 lpRect->bottom - lpRect->top, bRepaint);
}

void CWnd::Invalidate(BOOL bErase) {
    ::InvalidateRect(m_hWnd, nullptr, bErase);
}

void CWnd::InvalidateRect(LPCRECT lpRect, BOOL bErase) {
    ::InvalidateRect(m_hWnd, lpRect, bErase);
}

void CWnd::UpdateWindow() {
    ::UpdateWindow(m_hWnd);
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::PostMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return ::PostMessageW(m_hWnd, message, wParam, lParam);
}

LRESULT CWnd::SendDlgItemMessage(int nID, UINT message, WPARAM wParam, LPARAM lParam) const {
    return ::SendDlgItemMessageW(m_hWnd, nID, message, wParam, lParam);
}

UINT_PTR CWnd::SetTimer(UINT_PTR nIDEvent, UINT nElapse,
                        void(CALLBACK* lpfnTimer)(HWND, UINT, UINT_PTR, DWORD)) {
    return ::SetTimer(m_hWnd, nIDEvent, nElapse, lpfnTimer);
}

BOOL CWnd::KillTimer(UINT_PTR nIDEvent) {
    return ::KillTimer(m_hWnd, nIDEvent);
}

// The CMenu is kept with the window and used again, so callers must not delete it. Its handle is
// refreshed on each call, because a revert may give a different menu.
CMenu* CWnd::GetSystemMenu(BOOL bRevert) const {
    const HWND hwnd = m_hWnd;
    return OnWindowThread(static_cast<CMenu*>(nullptr), [&]() -> CMenu* {
        const HMENU menu = ::GetSystemMenu(hwnd, bRevert);
        Window* window = FindWindow(hwnd);
        if (menu == nullptr || window == nullptr) {
            return nullptr;
        }
        if (!window->systemMenuObject) {
            window->systemMenuObject = std::make_unique<CMenu>();
        }
        window->systemMenuObject->m_hMenu = menu;
        return window->systemMenuObject.get();
    });
}

int CWnd::MessageBox(LPCTSTR lpszText, LPCTSTR lpszCaption, UINT nType) {
    return ::MessageBoxW(m_hWnd, lpszText, lpszCaption, nType);
}

BOOL CWnd::DestroyWindow() {
    // Gives FALSE for an object without a window, so calling it twice does no harm once the handle
    // is cleared.
    return m_hWnd != nullptr && ::DestroyWindow(m_hWnd);
}

BOOL CWnd::PreTranslateMessage(MSG*) {
    return FALSE;
}

// Runs DoDataExchange in one direction: TRUE moves the controls into the members, FALSE the
// members into the controls. A failed check leaves it by exception at that point. Members handled
// before it already hold their new values, and those after it keep the old ones.
BOOL CWnd::UpdateData(BOOL bSaveAndValidate) {
    CDataExchange exchange(this, bSaveAndValidate);
    try {
        DoDataExchange(&exchange);
    } catch (const ExchangeFailed&) {
        return FALSE;
    }
    return TRUE;
}

void CWnd::DoDataExchange(CDataExchange*) {}

LRESULT CWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    auto& current = CurrentMessages();
    // Recorded before dispatch so that a handler calling Default can repeat the message with its
    // original arguments.
    current.push_back({message, wParam, lParam, 0});
    LRESULT result = 0;
    // Default handling runs only if no handler took the message. A handler that wants it as well
    // calls Default or its base class.
    if (!OnWndMsg(message, wParam, lParam, &result)) {
        result = DefWindowProc(message, wParam, lParam);
    }
    current.pop_back();
    return result;
}

// Commands and notifications take their own virtual routes, where ids and codes are matched; the
// rest goes straight to the message maps. A handled command reports the result 0, since OnCommand
// has no way to return another.
BOOL CWnd::OnWndMsg(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* pResult) {
    *pResult = 0;
    if (message == WM_COMMAND) {
        return OnCommand(wParam, lParam);
    }
    if (message == WM_NOTIFY) {
        return OnNotify(wParam, lParam, pResult);
    }
    MsgCall call{message, wParam, lParam, 0};
    if (!DispatchMessageMap(call, 0, 0)) {
        return FALSE;
    }
    *pResult = call.result;
    return TRUE;
}

LRESULT CWnd::DefWindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
    return DefaultProc(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::OnCommand(WPARAM wParam, LPARAM) {
    return OnCmdMsg(LOWORD(wParam), HIWORD(wParam), nullptr, nullptr);
}

BOOL CWnd::OnNotify(WPARAM, LPARAM lParam, LRESULT* pResult) {
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    if (header == nullptr) {
        return FALSE;
    }
    MsgCall call{WM_NOTIFY, static_cast<WPARAM>(header->idFrom), lParam, 0};
    // The code is compared in full 32 bits here, unlike the 16 bits of a command, because NMHDR
    // carries it as a whole integer.
    if (!DispatchMessageMap(call, header->code, static_cast<UINT>(header->idFrom))) {
        return FALSE;
    }
    *pResult = call.result;
    return TRUE;
}

void CWnd::PostNcDestroy() {}

// Passes the message being handled on this thread to the default procedure, with the arguments it
// arrived with. Outside a handler there is none, and the result is 0.
LRESULT CWnd::Default() {
    auto& current = CurrentMessages();
    if (current.empty()) {
        return 0;
    }
    // Copied, because default handling may dispatch further messages, and a growing vector would
    // leave a reference dangling.
    const MsgCall call = current.back();
    return DefWindowProc(call.message, call.wParam, call.lParam);
}

// This and the handlers below give derived classes a base version to call. They ignore their
// parameters: Default repeats the original message, so values that a derived handler changed
// before calling the base have no effect.
void CWnd::OnPaint() {
    Default();
}

void CWnd::OnTimer(UINT_PTR) {
    Default();
}

void CWnd::OnSysCommand(UINT, LPARAM) {
    Default();
}

HCURSOR CWnd::OnQueryDragIcon() {
    return reinterpret_cast<HCURSOR>(Default());
}

void CWnd::OnClose() {
    Default();
}

void CWnd::OnDestroy() {
    Default();
}

// --- CDialog ------------------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CDialog, CWnd)
ON_COMMAND(IDOK, &CDialog::OnOK)
ON_COMMAND(IDCANCEL, &CDialog::OnCancel)
ON_MESSAGE(WM_INITDIALOG, &CDialog::HandleInitDialog)
END_MESSAGE_MAP()

CDialog::CDialog(UINT nIDTemplate, CWnd* pParentWnd) : m_pParentWnd(pParentWnd) {
    // DoModal creates the dialog from this id, so it is more than a help id and must keep the
    // template's number.
    m_nIDHelp = nIDTemplate;
    m_lpszTemplateName = MAKEINTRESOURCEW(nIDTemplate);
}

// Creates the dialog, runs its loop and destroys the window again, all on the window thread. The
// result is what EndDialog stored, or -1 if the dialog could not be created. The object outlives
// its window, so members filled by OnOK can be read after the call.
INT_PTR CDialog::DoModal() {
    EnsureApplication();
    CDialog* self = this;
    INT_PTR result = -1;
    // Read before switching threads: the value is thread-local, and inside the call below it would
    // be the window thread's own and not the worker's.
    const HWND workerWindow = WorkerWindow();
    // A modal dialog belongs to the window thread; a worker that runs one waits for it.
    CallOnWindowThread([&] {
        HWND owner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
        // A parent that is missing or has no window is replaced by the owner that suits the
        // calling thread.
        if (owner == nullptr) {
            owner = DefaultOwner(workerWindow);
        }
        const HWND hwnd = CreateDialogFromTemplate(m_nIDHelp, owner, self, true);
        if (hwnd == nullptr) {
            result = -1;
            return;
        }
        RunModalLoop(hwnd);
        // Looked up again, because a handler may have destroyed the window during the loop. The
        // check of m_hWnd below is there for the same reason.
        if (Window* window = FindWindow(hwnd)) {
            if (window->Widget() != nullptr) {
                window->Widget()->hide();
            }
        }
        result = m_nModalResult;
        if (m_hWnd != nullptr) {
            DestroyWindow();
        }
    });
    return result;
}

// Returns as soon as the dialog exists and runs no loop, so the object has to live as long as the
// window is wanted. Unlike DoModal it looks for no substitute owner when the parent is null.
BOOL CDialog::Create(UINT nIDTemplate, CWnd* pParentWnd) {
    EnsureApplication();
    m_nIDHelp = nIDTemplate;
    m_pParentWnd = pParentWnd;
    CDialog* self = this;
    return OnWindowThread(FALSE, [&] {
        return CreateDialogFromTemplate(nIDTemplate,
                                        pParentWnd != nullptr ? pParentWnd->m_hWnd : nullptr, self,
                                        false) != nullptr
                   ? TRUE
                   : FALSE;
    });
}

void CDialog::EndDialog(int nResult) {
    // Stored before the call that ends the loop, since DoModal reads it once the loop returns. The
    // window itself is destroyed by DoModal, not here.
    m_nModalResult = nResult;
    ::EndDialog(m_hWnd, nResult);
}

// Fills the controls from the members, which also attaches the control objects named in
// DoDataExchange. An override therefore calls this before it uses them. By the platform's
// convention TRUE leaves the first focus to the dialog.
BOOL CDialog::OnInitDialog() {
    UpdateData(FALSE);
    return TRUE;
}

LRESULT CDialog::HandleInitDialog(WPARAM, LPARAM) {
    return OnInitDialog();
}

void CDialog::OnOK() {
    // A failed check has already told the user and moved the focus, so the dialog simply stays
    // open.
    if (!UpdateData(TRUE)) {
        return;
    }
    EndDialog(IDOK);
}

// Makes no exchange, so the members keep the values they had before the user's edits.
void CDialog::OnCancel() {
    EndDialog(IDCANCEL);
}

void CDialog::NextDlgCtrl() const {
    // With a last argument of 0 the first one is a direction: 0 moves to the next control and 1 to
    // the previous one. With TRUE, as in GotoDlgCtrl, it is the window handle to move to.
    SendMessage(WM_NEXTDLGCTL, 0, 0);
}

void CDialog::PrevDlgCtrl() const {
    SendMessage(WM_NEXTDLGCTL, 1, 0);
}

void CDialog::GotoDlgCtrl(CWnd* pWndCtrl) {
    if (pWndCtrl != nullptr) {
        SendMessage(WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(pWndCtrl->m_hWnd), TRUE);
    }
}

void CDialog::SetDefID(UINT nID) {
    SendMessage(DM_SETDEFID, nID);
}

DWORD CDialog::GetDefID() const {
    return static_cast<DWORD>(SendMessage(DM_GETDEFID));
}

CDialogEx::CDialogEx(UINT nIDTemplate, CWnd* pParentWnd) : CDialog(nIDTemplate, pParentWnd) {}

void CDialogEx::SetBackgroundColor(COLORREF color, BOOL) {
    m_clrBackground = color;
}

BEGIN_MESSAGE_MAP(CDialogEx, CDialog)
END_MESSAGE_MAP()

// --- Dialog data exchange -----------------------------------------------------------------

CDataExchange::CDataExchange(CWnd* pDlgWnd, BOOL bSaveAndValidate)
    : m_bSaveAndValidate(bSaveAndValidate), m_pDlgWnd(pDlgWnd) {}

// Remembers the control for the steps that follow: Fail returns the focus to it, and DDV_MaxChars
// sets its limit. It clears the edit flag, so a combo box after an edit is not treated as text.
// The result is null if the dialog has no such control.
HWND CDataExchange::PrepareCtrl(int nIDC) {
    const HWND control = ::GetDlgItem(m_pDlgWnd->m_hWnd, nIDC);
    m_idLastControl = control;
    m_bEditLastControl = FALSE;
    return control;
}

HWND CDataExchange::PrepareEditCtrl(int nIDC) {
    const HWND control = PrepareCtrl(nIDC);
    // Set after PrepareCtrl, which has just cleared it.
    m_bEditLastControl = TRUE;
    return control;
}

// Does not return: the exception unwinds to UpdateData, which reports FALSE. The exchange
// functions rely on this and store a value only after the point where a failure would have left.
// Show any message before calling it, so that the focus returns to the field after the box has
// closed.
void CDataExchange::Fail() {
    if (m_bSaveAndValidate && m_idLastControl != nullptr) {
        ::SetFocus(m_idLastControl);
        // Selects the whole text (0 to -1), so the next key the user types replaces the rejected
        // entry.
        if (m_bEditLastControl) {
            ::SendMessageW(m_idLastControl, EM_SETSEL, 0, -1);
        }
    }
    throw ExchangeFailed{};
}

namespace {

CString ControlText(HWND control) {
    CString text;
    const int length = ::GetWindowTextLengthW(control);
    ::GetWindowTextW(control, text.GetBuffer(length), length + 1);
    text.ReleaseBuffer();
    return text;
}

// The platform's integer conversion of an exchange: blanks around an optional sign and
// decimal digits, within the type's range.
bool ParseInteger(const CString& text, long long low, long long high, long long& value) {
    // Blanks at the ends are allowed, but any other stray character makes the conversion fail: "
    // 42 " gives 42, while "42x" and an empty field are rejected.
    QString trimmed = ToQt(text.Str()).trimmed();
    if (trimmed.isEmpty()) {
        return false;
    }
    bool ok = false;
    const long long parsed = trimmed.toLongLong(&ok, 10);
    // The range is tested in 64 bits, so one function serves both types: 4294967295 passes for
    // UINT and is too large for int, and -1 passes for int only. Digits beyond 64 bits already
    // clear ok. On failure value is left untouched.
    if (!ok || parsed < low || parsed > high) {
        return false;
    }
    value = parsed;
    return true;
}

} // namespace

void AFXAPI DDX_Text(CDataExchange* pDX, int nIDC, CString& value) {
    const HWND control = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        // When loading, a text that is already the same is not written again, so an unchanged
        // control is not disturbed by a further UpdateData(FALSE).
        value = ControlText(control);
    } else if (ControlText(control) != value) {
        ::SetWindowTextW(control, value);
    }
}

void AFXAPI DDX_Text(CDataExchange* pDX, int nIDC, int& value) {
    const HWND control = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        long long parsed = 0;
        // On bad input the message comes first, then Fail leaves the function, so value keeps its
        // old number.
        if (!ParseInteger(ControlText(control), INT32_MIN, INT32_MAX, parsed)) {
            AfxMessageBox(AFX_IDP_PARSE_INT);
            pDX->Fail();
        }
        value = static_cast<int>(parsed);
    } else {
        CString text;
        text.Format(u"%d", value);
        // Compares the texts and not the numbers: a field showing "007" for the value 7 is
        // rewritten as "7".
        if (ControlText(control) != text) {
            ::SetWindowTextW(control, text);
        }
    }
}

void AFXAPI DDX_Text(CDataExchange* pDX, int nIDC, UINT& value) {
    const HWND control = pDX->PrepareEditCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        long long parsed = 0;
        // The lower bound of 0 turns away negative entries, so "-1" is reported and does not wrap
        // to 4294967295.
        if (!ParseInteger(ControlText(control), 0, UINT32_MAX, parsed)) {
            AfxMessageBox(AFX_IDP_PARSE_UINT);
            pDX->Fail();
        }
        value = static_cast<UINT>(parsed);
    } else {
        CString text;
        text.Format(u"%u", value);
        if (ControlText(control) != text) {
            ::SetWindowTextW(control, text);
        }
    }
}

// An index of -1 means no selection in both directions: it is what the message returns when
// nothing is chosen, and sending it clears the choice.
void AFXAPI DDX_CBIndex(CDataExchange* pDX, int nIDC, int& index) {
    const HWND control = pDX->PrepareCtrl(nIDC);
    if (pDX->m_bSaveAndValidate) {
        index = static_cast<int>(::SendMessageW(control, CB_GETCURSEL, 0, 0));
    } else {
        ::SendMessageW(control, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    }
}

void AFXAPI DDX_Control(CDataExchange* pDX, int nIDC, CWnd& rControl) {
    // Attaches on the first exchange only. Later UpdateData calls find the handle set and skip it,
    // whichever direction they run in.
    if (rControl.m_hWnd == nullptr) {
        const HWND control = pDX->PrepareCtrl(nIDC);
        rControl.SubclassWindow(control);
    }
}

// Must follow the DDX_Text call of the same field, because it acts on the control prepared last.
// When saving it rejects a longer text, and a length of exactly nChars passes. When loading it
// limits what can be typed, so the error seldom arises.
void AFXAPI DDV_MaxChars(CDataExchange* pDX, const CString& value, int nChars) {
    if (pDX->m_bSaveAndValidate && value.GetLength() > nChars) {
        CString text;
        text.Format(u"Enter no more than %d characters.", nChars);
        AfxMessageBox(text, MB_ICONEXCLAMATION);
        pDX->Fail();
    } else if (!pDX->m_bSaveAndValidate && pDX->m_idLastControl != nullptr) {
        ::SendMessageW(pDX->m_idLastControl, EM_LIMITTEXT, static_cast<WPARAM>(nChars), 0);
    }
}

// Both bounds are allowed values. It checks only when saving, so a member outside the range is
// still shown. Like the other checks it comes right after the field's DDX call, so that Fail
// returns the focus to the right control.
void AFXAPI DDV_MinMaxInt(CDataExchange* pDX, int value, int minVal, int maxVal) {
    if (pDX->m_bSaveAndValidate && (value < minVal || value > maxVal)) {
        CString text;
        text.Format(u"Enter an integer between %d and %d.", minVal, maxVal);
        AfxMessageBox(text, MB_ICONEXCLAMATION);
        pDX->Fail();
    }
}

void AFXAPI DDV_MinMaxUInt(CDataExchange* pDX, UINT value, UINT minVal, UINT maxVal) {
    if (pDX->m_bSaveAndValidate && (value < minVal || value > maxVal)) {
        CString text;
        text.Format(u"Enter an integer between %u and %u.", minVal, maxVal);
        AfxMessageBox(text, MB_ICONEXCLAMATION);
        pDX->Fail();
    }
}

// --- Controls -----------------------------------------------------------------------------

HICON CStatic::SetIcon(HICON hIcon) {
    return reinterpret_cast<HICON>(SendMessage(STM_SETICON, reinterpret_cast<WPARAM>(hIcon)));
}

HICON CStatic::GetIcon() const {
    return reinterpret_cast<HICON>(SendMessage(STM_GETICON));
}

int CButton::GetCheck() const {
    return static_cast<int>(SendMessage(BM_GETCHECK));
}

void CButton::SetCheck(int nCheck) {
    SendMessage(BM_SETCHECK, static_cast<WPARAM>(nCheck));
}

void CButton::SetButtonStyle(UINT nStyle, BOOL bRedraw) {
    SendMessage(BM_SETSTYLE, nStyle, bRedraw);
}

void CEdit::SetLimitText(UINT nMax) {
    SendMessage(EM_LIMITTEXT, nMax);
}

UINT CEdit::GetLimitText() const {
    return static_cast<UINT>(SendMessage(EM_GETLIMITTEXT));
}

// A start of 0 with an end of -1 selects the whole text, and a start of -1 removes the selection.
void CEdit::SetSel(int nStartChar, int nEndChar, BOOL) {
    SendMessage(EM_SETSEL, static_cast<WPARAM>(nStartChar), nEndChar);
}

void CEdit::GetSel(int& nStartChar, int& nEndChar) const {
    // The positions come back through pointers because the message's own return value packs them
    // into 16 bits each, which is too small for long texts.
    DWORD start = 0;
    DWORD end = 0;
    SendMessage(EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    nStartChar = static_cast<int>(start);
    nEndChar = static_cast<int>(end);
}

void CEdit::ReplaceSel(LPCTSTR lpszNewText, BOOL bCanUndo) {
    SendMessage(EM_REPLACESEL, bCanUndo, reinterpret_cast<LPARAM>(lpszNewText));
}

BOOL CEdit::SetReadOnly(BOOL bReadOnly) {
    return static_cast<BOOL>(SendMessage(EM_SETREADONLY, bReadOnly));
}

int CEdit::GetLineCount() const {
    return static_cast<int>(SendMessage(EM_GETLINECOUNT));
}

int CComboBox::AddString(LPCTSTR lpszString) {
    return static_cast<int>(SendMessage(CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(lpszString)));
}

int CComboBox::InsertString(int nIndex, LPCTSTR lpszString) {
    return static_cast<int>(SendMessage(CB_INSERTSTRING, static_cast<WPARAM>(nIndex),
                                        reinterpret_cast<LPARAM>(lpszString)));
}

int CComboBox::DeleteString(UINT nIndex) {
    return static_cast<int>(SendMessage(CB_DELETESTRING, nIndex));
}

void CComboBox::ResetContent() {
    SendMessage(CB_RESETCONTENT);
}

int CComboBox::GetCount() const {
    return static_cast<int>(SendMessage(CB_GETCOUNT));
}

// Gives -1 (CB_ERR) when nothing is selected, so check it before using it as an index.
int CComboBox::GetCurSel() const {
    return static_cast<int>(SendMessage(CB_GETCURSEL));
}

int CComboBox::SetCurSel(int nSelect) {
    return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(nSelect)));
}

DWORD_PTR CComboBox::GetItemData(int nIndex) const {
    return static_cast<DWORD_PTR>(SendMessage(CB_GETITEMDATA, static_cast<WPARAM>(nIndex)));
}

int CComboBox::SetItemData(int nIndex, DWORD_PTR dwItemData) {
    return static_cast<int>(
        SendMessage(CB_SETITEMDATA, static_cast<WPARAM>(nIndex), static_cast<LPARAM>(dwItemData)));
}

// The caller's buffer must hold GetLBTextLen characters and the terminating zero; the message is
// given no size to check against.
int CComboBox::GetLBText(int nIndex, LPTSTR lpszText) const {
    return static_cast<int>(
        SendMessage(CB_GETLBTEXT, static_cast<WPARAM>(nIndex), reinterpret_cast<LPARAM>(lpszText)));
}

void CComboBox::GetLBText(int nIndex, CString& rString) const {
    const int length = GetLBTextLen(nIndex);
    // A negative length is the error for an index that does not exist. The string is emptied and
    // no buffer is requested.
    if (length < 0) {
        rString.Empty();
        return;
    }
    GetLBText(nIndex, rString.GetBuffer(length));
    rString.ReleaseBuffer();
}

int CComboBox::GetLBTextLen(int nIndex) const {
    return static_cast<int>(SendMessage(CB_GETLBTEXTLEN, static_cast<WPARAM>(nIndex)));
}

// Finds an entry that begins with the text, while FindStringExact wants the whole entry. The
// search starts after the given index and wraps round, so -1 covers the list from its first entry.
int CComboBox::FindString(int nStartAfter, LPCTSTR lpszString) const {
    return static_cast<int>(SendMessage(CB_FINDSTRING, static_cast<WPARAM>(nStartAfter),
                                        reinterpret_cast<LPARAM>(lpszString)));
}

int CComboBox::FindStringExact(int nIndexStart, LPCTSTR lpszFind) const {
    return static_cast<int>(SendMessage(CB_FINDSTRINGEXACT, static_cast<WPARAM>(nIndexStart),
                                        reinterpret_cast<LPARAM>(lpszFind)));
}

int CComboBox::SelectString(int nStartAfter, LPCTSTR lpszString) {
    return static_cast<int>(SendMessage(CB_SELECTSTRING, static_cast<WPARAM>(nStartAfter),
                                        reinterpret_cast<LPARAM>(lpszString)));
}

void CComboBox::ShowDropDown(BOOL bShowIt) {
    SendMessage(CB_SHOWDROPDOWN, bShowIt);
}

BOOL CComboBox::GetDroppedState() const {
    return static_cast<BOOL>(SendMessage(CB_GETDROPPEDSTATE));
}

void CSpinButtonCtrl::SetRange(short nLower, short nUpper) {
    // The upper bound goes into the low word, the reverse of the progress bar's order: a range of
    // 0 to 100 is sent as 0x00000064 here and as 0x00640000 by CProgressCtrl::SetRange.
    SendMessage(UDM_SETRANGE, 0, MAKELPARAM(nUpper, nLower));
}

void CSpinButtonCtrl::SetRange32(int nLower, int nUpper) {
    SendMessage(UDM_SETRANGE32, static_cast<WPARAM>(nLower), nUpper);
}

DWORD CSpinButtonCtrl::GetRange() const {
    return static_cast<DWORD>(SendMessage(UDM_GETRANGE));
}

void CSpinButtonCtrl::GetRange(int& lower, int& upper) const {
    const DWORD range = GetRange();
    // The words are unsigned, so the cast to short brings the sign back: a lower bound of -5
    // arrives as 0xFFFB and would otherwise read as 65531.
    lower = static_cast<short>(HIWORD(range));
    upper = static_cast<short>(LOWORD(range));
}

void CSpinButtonCtrl::GetRange32(int& lower, int& upper) const {
    SendMessage(UDM_GETRANGE32, reinterpret_cast<WPARAM>(&lower), reinterpret_cast<LPARAM>(&upper));
}

int CSpinButtonCtrl::SetPos(int nPos) {
    // Carries the position in 16 bits, so 70000 would be sent as 4464; SetPos32 takes the full
    // range. The cast to short restores the sign of the previous position, which is the result.
    return static_cast<short>(LOWORD(SendMessage(UDM_SETPOS, 0, MAKELPARAM(nPos, 0))));
}

int CSpinButtonCtrl::GetPos() const {
    return static_cast<int>(SendMessage(UDM_GETPOS));
}

int CSpinButtonCtrl::SetPos32(int nPos) {
    return static_cast<int>(SendMessage(UDM_SETPOS32, 0, nPos));
}

int CSpinButtonCtrl::GetPos32(LPBOOL lpbError) const {
    return static_cast<int>(SendMessage(UDM_GETPOS32, 0, reinterpret_cast<LPARAM>(lpbError)));
}

int CSpinButtonCtrl::SetBase(int nBase) {
    return static_cast<int>(SendMessage(UDM_SETBASE, static_cast<WPARAM>(nBase)));
}

UINT CSpinButtonCtrl::GetBase() const {
    return static_cast<UINT>(SendMessage(UDM_GETBASE));
}

// Returns the previous buddy, or null if there was none. A null argument sends a null handle.
CWnd* CSpinButtonCtrl::SetBuddy(CWnd* pWndBuddy) {
    return FromHandle(reinterpret_cast<HWND>(
        SendMessage(UDM_SETBUDDY,
                    reinterpret_cast<WPARAM>(pWndBuddy != nullptr ? pWndBuddy->m_hWnd : nullptr))));
}

CWnd* CSpinButtonCtrl::GetBuddy() const {
    return FromHandle(reinterpret_cast<HWND>(SendMessage(UDM_GETBUDDY)));
}

BOOL CSpinButtonCtrl::SetAccel(int nAccel, UDACCEL* pAccel) {
    return static_cast<BOOL>(
        SendMessage(UDM_SETACCEL, static_cast<WPARAM>(nAccel), reinterpret_cast<LPARAM>(pAccel)));
}

UINT CSpinButtonCtrl::GetAccel(int nAccel, UDACCEL* pAccel) const {
    return static_cast<UINT>(
        SendMessage(UDM_GETACCEL, static_cast<WPARAM>(nAccel), reinterpret_cast<LPARAM>(pAccel)));
}

void CProgressCtrl::SetRange(short nLower, short nUpper) {
    SendMessage(PBM_SETRANGE, 0, MAKELPARAM(nLower, nUpper));
}

void CProgressCtrl::SetRange32(int nLower, int nUpper) {
    SendMessage(PBM_SETRANGE32, static_cast<WPARAM>(nLower), nUpper);
}

void CProgressCtrl::GetRange(int& nLower, int& nUpper) const {
    PBRANGE range{};
    // Asks for both limits through the structure, as the return value has room for only one of
    // them.
    SendMessage(PBM_GETRANGE, TRUE, reinterpret_cast<LPARAM>(&range));
    nLower = range.iLow;
    nUpper = range.iHigh;
}

// Returns the position before the change, as OffsetPos and StepIt do, and not the new one.
int CProgressCtrl::SetPos(int nPos) {
    return static_cast<int>(SendMessage(PBM_SETPOS, static_cast<WPARAM>(nPos)));
}

int CProgressCtrl::GetPos() const {
    return static_cast<int>(SendMessage(PBM_GETPOS));
}

int CProgressCtrl::OffsetPos(int nPos) {
    return static_cast<int>(SendMessage(PBM_DELTAPOS, static_cast<WPARAM>(nPos)));
}

int CProgressCtrl::SetStep(int nStep) {
    return static_cast<int>(SendMessage(PBM_SETSTEP, static_cast<WPARAM>(nStep)));
}

int CProgressCtrl::StepIt() {
    return static_cast<int>(SendMessage(PBM_STEPIT));
}

// --- GDI objects, painting, menus ---------------------------------------------------------

CGdiObject::~CGdiObject() {
    DeleteObject();
}

// Clears the handle after deleting, so the destructor or a second call finds nothing to do and
// returns FALSE.
BOOL CGdiObject::DeleteObject() {
    if (m_hObject == nullptr) {
        return FALSE;
    }
    const BOOL deleted = ::DeleteObject(m_hObject);
    m_hObject = nullptr;
    return deleted;
}

// Takes over ownership: the destructor will delete the handle. Attach to an object that holds
// nothing, since the old handle is simply replaced. Detach hands ownership back to the caller.
BOOL CGdiObject::Attach(HGDIOBJ hObject) {
    m_hObject = hObject;
    return hObject != nullptr;
}

HGDIOBJ CGdiObject::Detach() {
    HGDIOBJ object = m_hObject;
    m_hObject = nullptr;
    return object;
}

BOOL CFont::CreateFontIndirect(const LOGFONT* lpLogFont) {
    m_hObject = ::CreateFontIndirectW(lpLogFont);
    return m_hObject != nullptr;
}

BOOL CFont::CreatePointFont(int nPointSize, LPCTSTR lpszFaceName) {
    LOGFONT logFont{};
    // The size is in tenths of a point and is converted at 96 pixels per inch: 120, which is 12
    // points, gives 120 * 96 / 720 = 16. The minus sign asks for that character height without the
    // internal leading.
    logFont.lfHeight = -MulDiv(nPointSize, 96, 720);
    // Stops one character short of the array, so the zero from the initialisation still ends a
    // name that is cut.
    for (int i = 0; lpszFaceName != nullptr && lpszFaceName[i] != 0 && i < LF_FACESIZE - 1; ++i) {
        logFont.lfFaceName[i] = lpszFaceName[i];
    }
    return CreateFontIndirect(&logFont);
}

int CFont::GetLogFont(LOGFONT* pLogFont) {
    return ::GetObjectW(m_hObject, sizeof(LOGFONT), pLogFont);
}

CFont* CFont::FromHandle(HFONT hFont) {
    if (hFont == nullptr) {
        return nullptr;
    }
    // Font objects that stand for a handle live as long as the program, as the handle does.
    static thread_local std::map<HFONT, std::unique_ptr<CFont>> wrappers;
    // Inserts an empty slot for a new handle and the code below fills it, so one handle keeps
    // giving the same object on this thread.
    auto& wrapper = wrappers[hFont];
    if (!wrapper) {
        wrapper = std::make_unique<CFont>();
        wrapper->m_hObject = hFont;
    }
    return wrapper.get();
}

BOOL CDC::DrawIcon(int x, int y, HICON hIcon) {
    return ::DrawIcon(m_hDC, x, y, hIcon);
}

CPaintDC::CPaintDC(CWnd* pWnd) : m_hWnd(pWnd != nullptr ? pWnd->m_hWnd : nullptr) {
    // The device context is the window handle under another type, so nothing is acquired here and
    // the destructor has nothing to release. The paint rectangle is the whole client area and not
    // just the invalid part.
    m_hDC = reinterpret_cast<HDC>(m_hWnd);
    m_ps.hdc = m_hDC;
    if (m_hWnd != nullptr) {
        ::GetClientRect(m_hWnd, &m_ps.rcPaint);
    }
}

CPaintDC::~CPaintDC() = default;

// Leaves the menu itself alive, so the wrappers of FromHandle and the system menu object can go
// without destroying it. A menu that a program creates and keeps needs DestroyMenu.
CMenu::~CMenu() = default;

BOOL CMenu::CreateMenu() {
    m_hMenu = ::CreateMenu();
    return m_hMenu != nullptr;
}

BOOL CMenu::CreatePopupMenu() {
    m_hMenu = ::CreatePopupMenu();
    return m_hMenu != nullptr;
}

BOOL CMenu::DestroyMenu() {
    const BOOL destroyed = ::DestroyMenu(m_hMenu);
    m_hMenu = nullptr;
    return destroyed;
}

BOOL CMenu::Attach(HMENU hMenu) {
    m_hMenu = hMenu;
    return hMenu != nullptr;
}

HMENU CMenu::Detach() {
    HMENU menu = m_hMenu;
    m_hMenu = nullptr;
    return menu;
}

CMenu* CMenu::FromHandle(HMENU hMenu) {
    if (hMenu == nullptr) {
        return nullptr;
    }
    static thread_local std::map<HMENU, std::unique_ptr<CMenu>> wrappers;
    auto& wrapper = wrappers[hMenu];
    if (!wrapper) {
        wrapper = std::make_unique<CMenu>();
        wrapper->m_hMenu = hMenu;
    }
    return wrapper.get();
}

BOOL CMenu::AppendMenu(UINT nFlags, UINT_PTR nIDNewItem, LPCTSTR lpszNewItem) {
    return ::AppendMenuW(m_hMenu, nFlags, nIDNewItem, lpszNewItem);
}

BOOL CMenu::RemoveMenu(UINT nPosition, UINT nFlags) {
    return ::RemoveMenu(m_hMenu, nPosition, nFlags);
}

UINT CMenu::EnableMenuItem(UINT nIDEnableItem, UINT nEnable) {
    return ::EnableMenuItem(m_hMenu, nIDEnableItem, nEnable);
}

int CMenu::GetMenuItemCount() const {
    return ::GetMenuItemCount(m_hMenu);
}

UINT CMenu::GetMenuItemID(int nPos) const {
    return ::GetMenuItemID(m_hMenu, nPos);
}

int CMenu::GetMenuString(UINT nIDItem, CString& rString, UINT nFlags) const {
    // The first call has no buffer and only asks for the length; the second fetches the text with
    // room for the terminating zero.
    const int length = ::GetMenuStringW(m_hMenu, nIDItem, nullptr, 0, nFlags);
    ::GetMenuStringW(m_hMenu, nIDItem, rString.GetBuffer(length), length + 1, nFlags);
    rString.ReleaseBuffer();
    return rString.GetLength();
}

// Counts one wait cursor for the lifetime of the object, so an early return or an exception also
// takes it away. Nested objects add up, and the cursor stays until the last one ends.
CWaitCursor::CWaitCursor() {
    WaitCursor(1);
}

CWaitCursor::~CWaitCursor() {
    WaitCursor(-1);
}

void CWaitCursor::Restore() {
    // The code 0 changes neither the count nor the cursor, so calling this at any point leaves the
    // pairing of constructor and destructor intact.
    WaitCursor(0);
}
