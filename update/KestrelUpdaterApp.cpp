// Plover's application object: common controls, the checks at start in their order (a module
// answers, it is a supported one, no other instance runs), then the main dialog.
#include "KestrelUpdaterApp.h"

#include <afxcontrolbars.h>
#include <afxshellmanager.h>
#include <tchar.h>

#include "IfDevice.h"
#include "KestrelUpdaterDlg.h"
#include "ServiceMode.h"
#include "resource.h"

namespace {

// The single-instance object. Its handle stays open, and the mutex owned, until the program
// ends (ExitInstance).
constexpr LPCTSTR INSTANCE_MUTEX_NAME = _T("VlSramUpdater");
HANDLE g_hInstanceMutex = nullptr;

} // namespace

BEGIN_MESSAGE_MAP(CKestrelUpdaterApp, CWinApp)
// The help command goes to the base class's handler.
ON_COMMAND(ID_HELP, &CKestrelUpdaterApp::OnHelp)
END_MESSAGE_MAP()

CKestrelUpdaterApp::CKestrelUpdaterApp() {
    m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART;
}

CKestrelUpdaterApp theApp;

BOOL CKestrelUpdaterApp::InitInstance() {
    // The progress bar and the up-down controls are common controls.
    INITCOMMONCONTROLSEX InitCtrls;
    InitCtrls.dwSize = sizeof(InitCtrls);
    InitCtrls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&InitCtrls);

    CWinApp::InitInstance();

    CShellManager* pShellManager = new CShellManager;
    SetRegistryKey(_T("Local AppWizard-Generated Applications"));

    const BOOL bServiceMode = IsServiceMode();

    // A short-lived device object only for the checks: its handle is closed again before the
    // main dialog opens its own.
    UINT nRefusal = 0;
    {
        const CIfDevice ifDevice;
        nRefusal = ifDevice.GetRefusalMessage();
    }

    if (nRefusal != 0) {
        AfxMessageBox(nRefusal, MB_ICONINFORMATION);
    } else if (!CreateInstanceMutex()) {
        AfxMessageBox(IDS_ALREADY_RUNNING, MB_ICONINFORMATION);
    } else {
        CKestrelUpdaterDlg dlg(bServiceMode);
        m_pMainWnd = &dlg;
        dlg.DoModal();
        m_pMainWnd = nullptr;
    }

    delete pShellManager;
    return FALSE;
}

int CKestrelUpdaterApp::ExitInstance() {
    if (g_hInstanceMutex != nullptr) {
        CloseHandle(g_hInstanceMutex);
        g_hInstanceMutex = nullptr;
    }
    return CWinApp::ExitInstance();
}

// Creates the mutex owned; FALSE when that fails or another instance has it already.
BOOL CKestrelUpdaterApp::CreateInstanceMutex() {
    const HANDLE hMutex = CreateMutex(nullptr, TRUE, INSTANCE_MUTEX_NAME);
    if (hMutex == nullptr)
        return FALSE;
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        CloseHandle(hMutex);
        return FALSE;
    }
    g_hInstanceMutex = hMutex;
    return TRUE;
}
