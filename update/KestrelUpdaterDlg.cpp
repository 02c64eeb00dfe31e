// Plover's main dialog: version display, Update and Intern, the About box, and the power-off
// offer when the dialog is destroyed after a successful flash write.
#include "KestrelUpdaterDlg.h"

#include <afxdlgs.h>
#include <tchar.h>

#include "FirmwareImage.h"
#include "InternDlg.h"
#include "SelfTestGuard.h"
#include "Transfer.h"
#include "TransferDlg.h"

namespace {

constexpr ProgramDlgResources kProgramResources{IDR_MAINFRAME, IDD_ABOUTBOX, IDM_ABOUTBOX,
                                                IDS_ABOUTBOX};

} // namespace

BEGIN_MESSAGE_MAP(CKestrelUpdaterDlg, CProgramDlg)
ON_BN_CLICKED(IDC_UPDATE, &CKestrelUpdaterDlg::OnUpdate)
ON_BN_CLICKED(IDC_INTERN, &CKestrelUpdaterDlg::OnIntern)
END_MESSAGE_MAP()

CKestrelUpdaterDlg::CKestrelUpdaterDlg(BOOL bServiceMode, CWnd* pParent)
    : CProgramDlg(IDD_KESTRELUPDATER_DIALOG, kProgramResources, pParent),
      m_bServiceMode(bServiceMode) {}

void CKestrelUpdaterDlg::DoDataExchange(CDataExchange* pDX) {
    CProgramDlg::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_FIRMWARE_VERSION, m_strVersion);
}

BOOL CKestrelUpdaterDlg::OnInitDialog() {
    CProgramDlg::OnInitDialog();

    BYTE bVersion = 0;
    if (m_ifDevice.m_hDevice != INVALID_HANDLE_VALUE &&
        m_ifDevice.QueryFirmwareVersion(&bVersion)) {
        m_strVersion.Format(_T("%d"), bVersion);
    } else {
        m_strVersion = _T("n/a");
        GetDlgItem(IDC_UPDATE)->EnableWindow(FALSE);
    }

    if (!m_bServiceMode)
        GetDlgItem(IDC_INTERN)->ShowWindow(SW_HIDE);

    UpdateData(FALSE);
    return TRUE;
}

void CKestrelUpdaterDlg::OnUpdate() {
    WORD wDeviceId = 0;
    if (!m_ifDevice.GetDeviceId(&wDeviceId))
        return;

    // The proposed name is the one of the image made for this module; the filter shows only
    // that one, the second entry every file. The buffers fit both texts for every identifier.
    WCHAR szFileName[IMAGE_FILE_NAME_LENGTH + 1];
    WCHAR szFilter[IMAGE_FILE_FILTER_LENGTH + 1];
    if (!FormatImageFileName(wDeviceId, szFileName, IMAGE_FILE_NAME_LENGTH + 1) ||
        !FormatImageFileFilter(szFileName, szFilter, IMAGE_FILE_FILTER_LENGTH + 1))
        return;

    CFileDialog dlgFile(TRUE, _T("pci"), szFileName, 0, szFilter, this);
    if (dlgFile.DoModal() != IDOK)
        return;

    // An interrupted or running self-test would put its flash sectors back over the update.
    CSelfTestGuard selfTestGuard;
    if (const SelfTestState state = selfTestGuard.Acquire(); state != SelfTestState::None) {
        AfxMessageBox(CSelfTestGuard::RefusalText(state).c_str(), MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    CTransferDlg dlgTransfer(TRANSFER_FILE_TO_FLASH, dlgFile.GetPathName(), 0, 0, this);
    dlgTransfer.DoModal();
    if (dlgTransfer.m_bFlashWritten)
        m_bRestartNeeded = TRUE;
}

void CKestrelUpdaterDlg::OnIntern() {
    CInternDlg dlgIntern(this);
    dlgIntern.DoModal();
}

BOOL CKestrelUpdaterDlg::DestroyWindow() {
    // Asked once, while the window still exists.
    if (m_hWnd != nullptr && m_bRestartNeeded &&
        AfxMessageBox(IDS_POWEROFF_QUESTION, MB_YESNO | MB_ICONQUESTION | MB_SETFOREGROUND) ==
            IDYES)
        PowerOff();
    return CProgramDlg::DestroyWindow();
}

// The new firmware takes effect only after the power supply was switched off and on: ask the
// system to power off, with the shutdown privilege enabled for this process.
void CKestrelUpdaterDlg::PowerOff() {
    HANDLE hToken = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken)) {
        TOKEN_PRIVILEGES tkp{};
        LookupPrivilegeValue(nullptr, SE_SHUTDOWN_NAME, &tkp.Privileges[0].Luid);
        tkp.PrivilegeCount = 1;
        tkp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        AdjustTokenPrivileges(hToken, FALSE, &tkp, 0, nullptr, nullptr);
        CloseHandle(hToken);
    }
    if (!ExitWindowsEx(EWX_POWEROFF, 0))
        AfxMessageBox(IDS_CANNOT_RESTART, MB_OK | MB_ICONERROR);
}
