// Plover's main dialog: version display, Update and Intern, the About box, and the power-off
// offer when the dialog is destroyed after a successful flash write.
#include "KestrelUpdaterDlg.h"

#include <afxdlgs.h>
#include <tchar.h>

#include "AboutDlg.h"
#include "InternDlg.h"
#include "Transfer.h"
#include "TransferDlg.h"

BEGIN_MESSAGE_MAP(CKestrelUpdaterDlg, CDialogEx)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_UPDATE, &CKestrelUpdaterDlg::OnUpdate)
ON_BN_CLICKED(IDC_INTERN, &CKestrelUpdaterDlg::OnIntern)
END_MESSAGE_MAP()

CKestrelUpdaterDlg::CKestrelUpdaterDlg(BOOL bServiceMode, CWnd* pParent)
    : CDialogEx(IDD_KESTRELUPDATER_DIALOG, pParent), m_hIcon(AfxGetApp()->LoadIcon(IDR_MAINFRAME)),
      m_bServiceMode(bServiceMode) {}

void CKestrelUpdaterDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_FIRMWARE_VERSION, m_strVersion);
}

BOOL CKestrelUpdaterDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    CMenu* pSysMenu = GetSystemMenu(FALSE);
    if (pSysMenu != nullptr) {
        CString strAboutMenu;
        if (strAboutMenu.LoadString(IDS_ABOUTBOX) && !strAboutMenu.IsEmpty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, strAboutMenu);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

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

void CKestrelUpdaterDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutDlg dlgAbout(IDD_ABOUTBOX);
        dlgAbout.DoModal();
    } else {
        CDialogEx::OnSysCommand(nID, lParam);
    }
}

// While minimised the dialog draws its icon centred in the client area.
void CKestrelUpdaterDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);
        const int cxIcon = GetSystemMetrics(SM_CXICON);
        const int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        dc.DrawIcon((rect.Width() - cxIcon + 1) / 2, (rect.Height() - cyIcon + 1) / 2, m_hIcon);
    } else {
        CDialogEx::OnPaint();
    }
}

HCURSOR CKestrelUpdaterDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}

void CKestrelUpdaterDlg::OnUpdate() {
    WORD wDeviceId = 0;
    if (!m_ifDevice.GetDeviceId(&wDeviceId))
        return;

    // The proposed name is the one of the image made for this module; the filter shows only
    // that one, the second entry every file.
    CString strFileName;
    strFileName.Format(_T("%05u_0"), static_cast<UINT>(wDeviceId));
    CString strFilter;
    strFilter.Format(_T("SRAM Firmware Files (%s.pci)|%s.pci|All Files (*.*)|*.*||"),
                     strFileName.GetString(), strFileName.GetString());

    CFileDialog dlgFile(TRUE, _T("pci"), strFileName, 0, strFilter, this);
    if (dlgFile.DoModal() != IDOK)
        return;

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
    return CDialogEx::DestroyWindow();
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
