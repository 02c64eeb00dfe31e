// The application and thread objects, AfxBeginThread, the start-up services, message boxes of
// the application, the file dialog class, run-time classes and diagnostics.
#include <cstdio>
#include <memory>

#include <QApplication>
#include <QCursor>

#include <afxcontrolbars.h>
#include <afxdlgs.h>

#include "boxes.h"
#include "runtime.h"
#include "window.h"

using namespace kestrel::mfc;
using namespace kestrel::mfc::detail;

namespace {

// The globals here are the state that the functions below share. The application, the resource
// handle and the cursor count are atomic because workers use them as well as the window thread. A
// CWinApp stores itself in gApp when constructed and removes itself when destroyed, so every
// reader has to expect null.
std::atomic<CWinApp*> gApp{nullptr};
std::atomic<HINSTANCE> gResourceHandle{nullptr};
// Changed at once on the calling thread, while the visible cursor follows later on the window
// thread, so the two can differ for a moment.
std::atomic<int> gWaitCursors{0};
CRuntimeClass* gVisualManager = nullptr;

// The window of this worker thread (see WorkerWindow).
thread_local HWND tWorkerWindow = nullptr;

// What a new worker starts with: its thread object and the window it belongs to.
struct WorkerStart {
    CWinThread* thread;
    // Null when neither a running handler nor a modal dialog was found at the start. DefaultOwner
    // then goes on to its other choices.
    HWND window;
};

// The window a thread started now belongs to: a worker's threads belong to its window; on the
// window thread, the dialog whose handler starts it, else the active modal dialog.
HWND WindowOfNewThread() {
    // A worker started by a worker inherits the window of its starter, so the relation survives
    // any depth of nesting.
    if (!IsWindowThread()) {
        return tWorkerWindow;
    }
    const HWND handler = InnermostHandler();
    return handler != nullptr ? handler : ActiveModalDialog();
}

// The first run of a thread object: the procedure (or Run), then the automatic deletion.
DWORD WINAPI ThreadEntry(LPVOID parameter) {
    // Takes over the block that CreateThread released, so it is freed on return whichever branch
    // runs.
    const std::unique_ptr<WorkerStart> start(static_cast<WorkerStart*>(parameter));
    CWinThread* thread = start->thread;
    tWorkerWindow = start->window;
    DWORD exitCode = 0;
    // A procedure takes precedence over the virtual functions. Without one, Run follows only a
    // successful InitInstance; a failed one goes straight to ExitInstance for the exit code.
    if (thread->m_pfnThreadProc != nullptr) {
        exitCode = thread->m_pfnThreadProc(thread->m_pThreadParams);
    } else if (thread->InitInstance()) {
        exitCode = static_cast<DWORD>(thread->Run());
    } else {
        exitCode = static_cast<DWORD>(thread->ExitInstance());
    }
    // The object may be gone after this step, so nothing below touches it; the exit code is kept
    // in a local for that reason.
    if (thread->m_bAutoDelete) {
        thread->Delete();
    }
    // Reported after the deletion, so the worker still counts as running while its thread object
    // is being destroyed.
    WorkerEnded();
    return exitCode;
}

} // namespace

namespace kestrel::mfc::detail {

// A positive code adds a wait cursor, a negative one takes one away and zero changes nothing. The
// count is updated here on any thread, but the cursor itself belongs to the window thread, so a
// worker posts that part and does not wait for it.
void WaitCursor(int code) {
    bool show = false;
    bool restore = false;
    if (code > 0) {
        show = true;
        ++gWaitCursors;
    } else if (code < 0) {
        // Decrements only while the count is above zero, so a surplus end call cannot drive it
        // negative. A failed exchange reloads count, and the loop tests the fresh value. If two
        // threads end the last cursor together, one goes from 1 to 0 and the other sees 0 and
        // restores nothing.
        int count = gWaitCursors.load();
        while (count > 0 && !gWaitCursors.compare_exchange_weak(count, count - 1)) {
        }
        restore = count > 0;
    }
    // Captures by value, because a posted call may run after this function has returned.
    auto apply = [show, restore] {
        if (show) {
            QApplication::setOverrideCursor(Qt::WaitCursor);
        } else if (restore && QApplication::overrideCursor() != nullptr) {
            QApplication::restoreOverrideCursor();
        }
    };
    if (IsWindowThread()) {
        apply();
    } else if (HasWindowThread()) {
        PostToWindowThread(apply);
    }
}

int WaitCursorCount() {
    return gWaitCursors.load();
}

HWND WorkerWindow() {
    return tWorkerWindow;
}

// Picks the owner in order: the worker's own window, the active modal dialog, then the main
// window. The first and last must be visible, so a worker whose dialog is already hidden falls
// through to the next choice. Null means that no owner was found.
HWND DefaultOwner(HWND workerWindow) {
    const auto shown = [](HWND hwnd) {
        const Window* window = FindWindow(hwnd);
        return window != nullptr && window->Widget() != nullptr && window->Widget()->isVisible();
    };
    if (workerWindow != nullptr && shown(workerWindow)) {
        return workerWindow;
    }
    if (const HWND modal = ActiveModalDialog()) {
        return modal;
    }
    CWnd* main = AfxGetMainWnd();
    return main != nullptr && shown(main->m_hWnd) ? main->m_hWnd : nullptr;
}

// Tries the name given to the application object, then the string resource AFX_IDS_APP_TITLE, then
// a fixed word, so a message box has a caption even before a CWinApp exists.
std::u16string ApplicationTitle() {
    if (CWinApp* app = gApp.load(); app != nullptr && app->m_pszAppName != nullptr) {
        return app->m_pszAppName;
    }
    CString title;
    if (title.LoadString(AFX_IDS_APP_TITLE)) {
        return title.Str();
    }
    return u"Error";
}

} // namespace kestrel::mfc::detail

namespace kestrel::mfc {

void AssertFailed(const char* file, int line, const char* expression) {
    std::fprintf(stderr, "%s:%d: ASSERT(%s) failed\n", file, line, expression);
    std::abort();
}

void Trace(const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    const auto text = kestrel::win32::VFormat(format, args);
    va_end(args);
    // A format that could not be expanded yields no text, and the trace is then dropped.
    if (text) {
        std::fputs(ToQt(*text).toUtf8().constData(), stderr);
    }
}

} // namespace kestrel::mfc

// --- Run-time classes ---------------------------------------------------------------------

const CRuntimeClass CObject::classCObject = {"CObject", static_cast<int>(sizeof(CObject)), nullptr,
                                             nullptr};

CRuntimeClass* CObject::GetRuntimeClass() const {
    return RUNTIME_CLASS(CObject);
}

BOOL CObject::IsKindOf(const CRuntimeClass* pClass) const {
    return GetRuntimeClass()->IsDerivedFrom(pClass);
}

// Walks from this class up through the base getters, starting with the class itself, so a class
// counts as derived from itself. The root has no getter, which ends the walk. Classes are compared
// by address, not by name.
BOOL CRuntimeClass::IsDerivedFrom(const CRuntimeClass* pBaseClass) const {
    for (const CRuntimeClass* runtime = this; runtime != nullptr;
         runtime = runtime->m_pfnGetBaseClass != nullptr ? runtime->m_pfnGetBaseClass() : nullptr) {
        if (runtime == pBaseClass) {
            return TRUE;
        }
    }
    return FALSE;
}

// --- Threads ------------------------------------------------------------------------------

CWinThread::CWinThread() = default;

CWinThread::CWinThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam)
    : m_pfnThreadProc(pfnThreadProc), m_pThreadParams(pParam) {}

// Closes the handle only. A thread that is still running is not stopped by this.
CWinThread::~CWinThread() {
    if (m_hThread != nullptr) {
        CloseHandle(m_hThread);
    }
}

BOOL CWinThread::CreateThread(DWORD dwCreateFlags, UINT nStackSize,
                              LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
    // Counted before the thread exists, so a worker that finishes at once cannot be counted out
    // before it was counted in. The failure path below takes the count back.
    WorkerStarted();
    DWORD id = 0;
    // The window is looked up here, on the starting thread, because the new thread has no handler
    // or worker window of its own to ask.
    auto start = std::make_unique<WorkerStart>(WorkerStart{this, WindowOfNewThread()});
    // Created suspended whatever the caller asked for: m_hThread and m_nThreadID must be stored,
    // and the start block handed over, before the thread can run and perhaps delete this object.
    m_hThread = ::CreateThread(lpSecurityAttrs, nStackSize, ThreadEntry, start.get(),
                               dwCreateFlags | CREATE_SUSPENDED, &id);
    if (m_hThread == nullptr) {
        WorkerEnded();
        return FALSE;
    }
    start.release(); // the thread's own now
    m_nThreadID = id;
    // Once resumed, an auto-deleting thread may destroy this object at any moment, so no member is
    // used after this step.
    if (!(dwCreateFlags & CREATE_SUSPENDED)) {
        ::ResumeThread(m_hThread);
    }
    return TRUE;
}

DWORD CWinThread::ResumeThread() {
    return ::ResumeThread(m_hThread);
}

BOOL CWinThread::SetThreadPriority(int nPriority) {
    return ::SetThreadPriority(m_hThread, nPriority);
}

int CWinThread::GetThreadPriority() {
    return ::GetThreadPriority(m_hThread);
}

// The base refuses, so a thread object with neither a procedure nor an override of this function
// ends at once with the result of ExitInstance.
BOOL CWinThread::InitInstance() {
    return FALSE;
}

int CWinThread::ExitInstance() {
    return 0;
}

int CWinThread::Run() {
    return ExitInstance();
}

// Checks the flag again, so a direct call on an object that its creator keeps does nothing.
void CWinThread::Delete() {
    if (m_bAutoDelete) {
        delete this;
    }
}

CWnd* CWinThread::GetMainWnd() {
    return m_pMainWnd;
}

// Returns null if the thread could not be created. An auto-deleting object may already be gone
// when the pointer comes back. A caller that wants to keep it passes CREATE_SUSPENDED, clears
// m_bAutoDelete and then resumes the thread.
CWinThread* AFXAPI AfxBeginThread(AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority,
                                  UINT nStackSize, DWORD dwCreateFlags,
                                  LPSECURITY_ATTRIBUTES lpSecurityAttrs) {
    auto* thread = new CWinThread(pfnThreadProc, pParam);
    if (!thread->CreateThread(dwCreateFlags | CREATE_SUSPENDED, nStackSize, lpSecurityAttrs)) {
        delete thread;
        return nullptr;
    }
    // Set while the thread is still suspended: it then runs at this priority from its first
    // instruction, and the object certainly still exists.
    thread->SetThreadPriority(nPriority);
    if (!(dwCreateFlags & CREATE_SUSPENDED)) {
        thread->ResumeThread();
    }
    return thread;
}

// --- The application ----------------------------------------------------------------------

BEGIN_MESSAGE_MAP(CWinApp, CWinThread)
END_MESSAGE_MAP()

CWinApp::CWinApp(LPCTSTR lpszAppName) {
    // The name is copied and m_pszAppName points into the copy, so the caller's string need not
    // outlive the constructor. With null the pointer is left alone, and ApplicationTitle looks
    // further.
    if (lpszAppName != nullptr) {
        m_strAppName = lpszAppName;
        m_pszAppName = m_strAppName.GetString();
    }
    // An application object is normally a static object of the program, which must not be deleted
    // by the thread code.
    m_bAutoDelete = FALSE;
    gApp.store(this);
}

CWinApp::~CWinApp() {
    // Clears gApp only if it still names this object; an application constructed later stays
    // registered.
    CWinApp* self = this;
    gApp.compare_exchange_strong(self, nullptr);
}

BOOL CWinApp::InitInstance() {
    return TRUE;
}

int CWinApp::ExitInstance() {
    return 0;
}

int CWinApp::Run() {
    // A program that keeps running after InitInstance runs until its main window is gone.
    while (m_pMainWnd != nullptr && m_pMainWnd->m_hWnd != nullptr &&
           ::IsWindow(m_pMainWnd->m_hWnd)) {
        // Sleeps until an event arrives, then the loop condition is tested again. Closing the main
        // window is such an event, so the loop needs no polling.
        QApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return ExitInstance();
}

BOOL CWinApp::InitApplication() {
    return TRUE;
}

void CWinApp::SetRegistryKey(LPCTSTR lpszRegistryKey) {
    m_strRegistryKey = lpszRegistryKey != nullptr ? lpszRegistryKey : u"";
    m_pszRegistryKey = m_strRegistryKey.GetString();
    // A profile name that is already set is kept; otherwise the application name serves.
    if (m_pszProfileName == nullptr) {
        m_pszProfileName = m_pszAppName;
    }
}

void CWinApp::SetRegistryKey(UINT nIDRegistryKey) {
    CString key;
    key.LoadString(nIDRegistryKey);
    SetRegistryKey(key.GetString());
}

HICON CWinApp::LoadIcon(UINT nIDResource) const {
    return ::LoadIconW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDResource));
}

HICON CWinApp::LoadIcon(LPCTSTR lpszResourceName) const {
    return ::LoadIconW(AfxGetResourceHandle(), lpszResourceName);
}

HICON CWinApp::LoadStandardIcon(LPCTSTR lpszIconName) const {
    return ::LoadIconW(nullptr, lpszIconName);
}

HCURSOR CWinApp::LoadCursor(UINT nIDResource) const {
    return ::LoadCursorW(AfxGetResourceHandle(), MAKEINTRESOURCEW(nIDResource));
}

HCURSOR CWinApp::LoadStandardCursor(LPCTSTR lpszCursorName) const {
    return ::LoadCursorW(nullptr, lpszCursorName);
}

namespace {
// Adds only an icon and leaves the buttons as they are: MB_YESNO (0x04) becomes 0x24 with the
// question icon, and MB_OK (0x00) becomes 0x30 with the exclamation icon. Types such as
// MB_RETRYCANCEL get none, and an icon chosen by the caller is kept.
int ApplicationMessageBox(LPCTSTR lpszPrompt, UINT nType) {
    // Without an icon of its own an OK box warns and a Yes/No box asks.
    if ((nType & MB_ICONMASK) == 0) {
        switch (nType & MB_TYPEMASK) {
        case MB_OK:
        case MB_OKCANCEL:
            nType |= MB_ICONEXCLAMATION;
            break;
        case MB_YESNO:
        case MB_YESNOCANCEL:
            nType |= MB_ICONQUESTION;
            break;
        default:
            break;
        }
    }
    // Without an owner the box belongs to the active modal dialog of the program, as the
    // platform's safe owner (the main window's last active popup) is.
    return ShowMessageBox(nullptr, lpszPrompt != nullptr ? lpszPrompt : u"", ApplicationTitle(),
                          nType);
}
} // namespace

int CWinApp::DoMessageBox(LPCTSTR lpszPrompt, UINT nType, UINT) {
    return ApplicationMessageBox(lpszPrompt, nType);
}

void CWinApp::DoWaitCursor(int nCode) {
    WaitCursor(nCode);
}

void CWinApp::OnHelp() {}

CWinApp* AFXAPI AfxGetApp() {
    return gApp.load();
}

CWnd* AFXAPI AfxGetMainWnd() {
    CWinApp* app = gApp.load();
    return app != nullptr ? app->m_pMainWnd : nullptr;
}

HINSTANCE AFXAPI AfxGetInstanceHandle() {
    CWinApp* app = gApp.load();
    return app != nullptr && app->m_hInstance != nullptr ? app->m_hInstance
                                                         : GetModuleHandleW(nullptr);
}

// A handle set with AfxSetResourceHandle wins; setting null returns to the program's own instance.
HINSTANCE AFXAPI AfxGetResourceHandle() {
    const HINSTANCE resources = gResourceHandle.load();
    return resources != nullptr ? resources : AfxGetInstanceHandle();
}

void AFXAPI AfxSetResourceHandle(HINSTANCE hInstResource) {
    gResourceHandle.store(hInstResource);
}

LPCTSTR AFXAPI AfxGetAppName() {
    CWinApp* app = gApp.load();
    return app != nullptr && app->m_pszAppName != nullptr ? app->m_pszAppName : u"";
}

BOOL AFXAPI AfxEnableControlContainer() {
    // No ActiveX controls exist here; the dialogs need no container.
    return TRUE;
}

// Goes through the application object when there is one, so its DoMessageBox decides how the box
// is shown. Before the object exists, or after it is gone, the shared function is called directly.
int AFXAPI AfxMessageBox(LPCTSTR lpszText, UINT nType, UINT nIDHelp) {
    CWinApp* app = gApp.load();
    if (app != nullptr) {
        return app->DoMessageBox(lpszText, nType, nIDHelp);
    }
    return ApplicationMessageBox(lpszText, nType);
}

int AFXAPI AfxMessageBox(UINT nIDPrompt, UINT nType, UINT nIDHelp) {
    CString text;
    // The two prompts of the integer exchange are built in, so a program need not carry them in
    // its string table. Any other id is loaded from there.
    switch (nIDPrompt) {
    case AFX_IDP_PARSE_INT:
        text = u"Please enter an integer.";
        break;
    case AFX_IDP_PARSE_UINT:
        text = u"Please enter a positive integer.";
        break;
    default:
        text.LoadString(nIDPrompt);
        break;
    }
    // A help id of -1 stands for "same as the prompt".
    return AfxMessageBox(text, nType, nIDHelp == static_cast<UINT>(-1) ? nIDPrompt : nIDHelp);
}

// --- Start-up services --------------------------------------------------------------------

CShellManager::CShellManager() = default;
CShellManager::~CShellManager() = default;

IMPLEMENT_DYNCREATE(CMFCVisualManager, CObject)
IMPLEMENT_DYNCREATE(CMFCVisualManagerWindows, CMFCVisualManager)

void CMFCVisualManager::SetDefaultManager(CRuntimeClass* pRTIDefaultManager) {
    // The look is Qt's style on every platform; the choice is kept for GetInstance.
    gVisualManager = pRTIDefaultManager;
}

// Creates the object on the first call that finds a chosen class and returns the same one from
// then on, so SetDefaultManager has to come before it. Until a class is chosen the result is null.
CMFCVisualManager* CMFCVisualManager::GetInstance() {
    static CMFCVisualManager* instance = nullptr;
    if (instance == nullptr && gVisualManager != nullptr) {
        instance = static_cast<CMFCVisualManager*>(gVisualManager->CreateObject());
    }
    return instance;
}

// --- The file dialog ----------------------------------------------------------------------

CFileDialog::CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt, LPCTSTR lpszFileName,
                         DWORD dwFlags, LPCTSTR lpszFilter, CWnd* pParentWnd, DWORD, BOOL)
    : CCommonDialog(pParentWnd), m_bOpenFileDialog(bOpenFileDialog) {
    // The structure points into this object's own buffers and strings, so they must stay in place
    // while it is used. The chosen path comes back through m_szFileName, where the Get functions
    // read it.
    m_ofn.lStructSize = sizeof(m_ofn);
    m_ofn.Flags = dwFlags | OFN_EXPLORER;
    m_ofn.lpstrFile = m_szFileName;
    m_ofn.nMaxFile = static_cast<DWORD>(std::size(m_szFileName));
    m_ofn.lpstrFileTitle = m_szFileTitle;
    m_ofn.nMaxFileTitle = static_cast<DWORD>(std::size(m_szFileTitle));
    if (lpszDefExt != nullptr) {
        m_strDefExt = lpszDefExt;
        m_ofn.lpstrDefExt = m_strDefExt.GetString();
    }
    if (lpszFileName != nullptr) {
        // Copies at most one character less than the buffer holds, so an overlong proposal is cut
        // and still terminated.
        wcsncpy_s(m_szFileName, std::size(m_szFileName), lpszFileName, std::size(m_szFileName) - 1);
    }
    if (lpszFilter != nullptr) {
        // "Text (*.txt)|*.txt||" becomes the zero-separated form with a double zero at the end.
        std::u16string filter = lpszFilter;
        for (char16_t& c : filter) {
            if (c == u'|') {
                c = 0;
            }
        }
        // A filter with a single bar at its end also gets its double zero this way: "A|*.a|"
        // becomes "A", zero, "*.a", zero, and this adds the second zero.
        filter.push_back(0);
        // Built from a view because that carries the length; a plain pointer would end the text at
        // the first embedded zero.
        m_strFilter = CString(std::u16string_view(filter));
        m_ofn.lpstrFilter = m_strFilter.GetString();
    }
}

INT_PTR CFileDialog::DoModal() {
    // Read now and not in the constructor, since the parent's window may have been created in
    // between.
    m_ofn.hwndOwner = m_pParentWnd != nullptr ? m_pParentWnd->m_hWnd : nullptr;
    const BOOL chosen = m_bOpenFileDialog ? GetOpenFileNameW(&m_ofn) : GetSaveFileNameW(&m_ofn);
    return chosen ? IDOK : IDCANCEL;
}

CString CFileDialog::GetPathName() const {
    return CString(m_ofn.lpstrFile);
}

// Takes what follows the last slash: "/tmp/a.bin" gives "a.bin". Without a slash ReverseFind
// returns -1, so Mid starts at 0 and the whole path is the name.
CString CFileDialog::GetFileName() const {
    const CString path = GetPathName();
    return path.Mid(path.ReverseFind(u'/') + 1);
}

// Only the last dot counts: "a.tar.gz" gives "gz" here and "a.tar" from GetFileTitle. A name
// without a dot has an empty extension.
CString CFileDialog::GetFileExt() const {
    const CString name = GetFileName();
    const int dot = name.ReverseFind(u'.');
    return dot < 0 ? CString() : name.Mid(dot + 1);
}

CString CFileDialog::GetFileTitle() const {
    const CString name = GetFileName();
    const int dot = name.ReverseFind(u'.');
    return dot < 0 ? name : name.Left(dot);
}

CString CFileDialog::GetFolderPath() const {
    const CString path = GetPathName();
    const int slash = path.ReverseFind(u'/');
    return slash < 0 ? CString() : path.Left(slash);
}
