// The main-dialog behaviour both programs share: the About command and the minimised icon.
#include "ProgramDlg.h"

#include "AboutDlg.h"

BEGIN_MESSAGE_MAP(CProgramDlg, CDialogEx)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
END_MESSAGE_MAP()

CProgramDlg::CProgramDlg(UINT nIDTemplate, const ProgramDlgResources& resources, CWnd* pParent)
    : CDialogEx(nIDTemplate, pParent), m_hIcon(AfxGetApp()->LoadIcon(resources.nIDIcon)),
      m_resources(resources) {}

BOOL CProgramDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    CMenu* pSysMenu = GetSystemMenu(FALSE);
    if (pSysMenu != nullptr) {
        CString strAboutMenu;
        if (strAboutMenu.LoadString(m_resources.nIDAboutMenuText) && !strAboutMenu.IsEmpty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, m_resources.nIDAboutCommand, strAboutMenu);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);
    return TRUE;
}

void CProgramDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    if ((nID & 0xFFF0) == m_resources.nIDAboutCommand) {
        CAboutDlg dlgAbout(m_resources.nIDAboutTemplate);
        dlgAbout.DoModal();
    } else {
        CDialogEx::OnSysCommand(nID, lParam);
    }
}

// While minimised the dialog draws its icon centred in the client area; otherwise the
// framework paints.
void CProgramDlg::OnPaint() {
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

// The cursor shown while the user drags the minimised window.
HCURSOR CProgramDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}
