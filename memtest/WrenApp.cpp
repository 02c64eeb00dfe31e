// CWrenApp: common controls and the framework's start-up services, the service-mode flag, the
// check that a module answers, then the main dialog.
#include "WrenApp.h"

#include <tchar.h>

#include <afxcontrolbars.h>
#include <afxshellmanager.h>

#include "DeviceClient.h"
#include "ServiceMode.h"
#include "WrenDlg.h"
#include "resource.h"

BEGIN_MESSAGE_MAP(CWrenApp, CWinApp)
ON_COMMAND(ID_HELP, &CWrenApp::OnHelp)
END_MESSAGE_MAP()

CWrenApp::CWrenApp() {
    // Restart only: no recovery, no autosave.
    m_dwRestartManagerSupportFlags = AFX_RESTART_MANAGER_SUPPORT_RESTART;
}

CWrenApp theApp;

BOOL CWrenApp::InitInstance() {
    // The up-down controls and the multi-line edit are common controls.
    INITCOMMONCONTROLSEX InitCtrls;
    InitCtrls.dwSize = sizeof(InitCtrls);
    InitCtrls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&InitCtrls);

    CWinApp::InitInstance();

    AfxEnableControlContainer();
    CShellManager* pShellManager = new CShellManager;
    CMFCVisualManager::SetDefaultManager(RUNTIME_CLASS(CMFCVisualManagerWindows));
    SetRegistryKey(_T("Local AppWizard-Generated Applications"));

    const BOOL bServiceMode = IsServiceMode();

    // A short-lived holder only for the presence check; the main dialog opens its own handle.
    CDeviceHandle* pDevice = new CDeviceHandle;
    BOOL bPresent = pDevice->IsOpen();
    if (bPresent) {
        WORD wDeviceId = 0;
        bPresent = QueryDeviceId(*pDevice, &wDeviceId);
    }
    delete pDevice;

    if (!bPresent) {
        AfxMessageBox(IDS_NO_DEVICE, MB_ICONINFORMATION);
    } else {
        CWrenDlg* pDlg = new CWrenDlg(bServiceMode);
        m_pMainWnd = pDlg;
        pDlg->DoModal();
        m_pMainWnd = nullptr;
        delete pDlg;
    }

    delete pShellManager;
    // FALSE: the dialog has closed, so the program ends instead of running a message loop.
    return FALSE;
}
