// The transfer dialog and its worker: the worker runs the transfer of the dialog's mode and
// reaches the dialog only through window calls; the 100 ms timer shows the percentage.
#include "TransferDlg.h"

#include <tchar.h>

namespace {

constexpr UINT_PTR TIMER_PROGRESS = 1;
constexpr UINT TIMER_PROGRESS_PERIOD_MS = 100;

} // namespace

BEGIN_MESSAGE_MAP(CTransferDlg, CDialogEx)
ON_WM_TIMER()
END_MESSAGE_MAP()

CTransferDlg::CTransferDlg(BYTE nMode, LPCTSTR pszPath, DWORD dwLength, DWORD dwOffset,
                           CWnd* pParent)
    : CDialogEx(IDD_TRANSFER, pParent), m_strPath(pszPath), m_nMode(nMode),
      m_transfer(m_ifDevice, nMode, pszPath, dwLength, dwOffset) {}

CTransferDlg::~CTransferDlg() {
    WaitForWorker();
}

void CTransferDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_Text(pDX, IDC_TRANSFER_PATH, m_strPath);
    DDX_Control(pDX, IDC_TRANSFER_PROGRESS, m_progress);
}

BOOL CTransferDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    m_progress.SetRange(0, 100);
    m_progress.SetPos(0);
    // The worker disables Cancel as its first step; doing it here as well keeps the button
    // from ever showing enabled before that.
    GetDlgItem(IDCANCEL)->EnableWindow(FALSE);

    m_bRunning = TRUE;
    // Started suspended, so that the thread object is kept (no automatic deletion) before the
    // thread can end: the dialog waits for it before it goes away.
    m_pWorker =
        AfxBeginThread(TransferThreadProc, this, THREAD_PRIORITY_ABOVE_NORMAL, 0, CREATE_SUSPENDED);
    if (m_pWorker == nullptr) {
        m_bRunning = FALSE;
        CString strMessage;
        strMessage.Format(_T("Can not start transfer. Error: %d"),
                          static_cast<int>(GetLastError()));
        AfxMessageBox(strMessage, MB_OK | MB_ICONERROR);
        EndDialog(IDABORT);
        return TRUE;
    }
    m_pWorker->m_bAutoDelete = FALSE;
    m_pWorker->ResumeThread();
    return TRUE;
}

void CTransferDlg::OnOK() {
    if (!m_bRunning)
        CDialogEx::OnOK();
}

void CTransferDlg::OnCancel() {
    if (!m_bRunning)
        CDialogEx::OnCancel();
}

void CTransferDlg::OnTimer(UINT_PTR nIDEvent) {
    ShowPercentage();
    CDialogEx::OnTimer(nIDEvent);
}

void CTransferDlg::ShowPercentage() {
    UpdateData(FALSE);
    // 0 while the total is not known yet or is 0: nothing has been moved then.
    const int nPercent = static_cast<int>(m_transfer.GetPercentage());
    m_progress.SetPos(nPercent);
    CString strCaption;
    strCaption.Format(_T("%d%% - Transfer"), nPercent);
    SetWindowText(strCaption);
}

void CTransferDlg::SetPhaseText(LPCWSTR pszText) {
    SetDlgItemText(IDC_TRANSFER_PHASE, pszText);
}

void CTransferDlg::ShowError(LPCWSTR pszMessage) {
    AfxMessageBox(pszMessage, MB_OK | MB_ICONERROR);
}

void CTransferDlg::Work() {
    SetTimer(TIMER_PROGRESS, TIMER_PROGRESS_PERIOD_MS, nullptr);
    GetDlgItem(IDCANCEL)->EnableWindow(FALSE);
    BeginWaitCursor();

    m_transfer.Run(*this);
    if (m_transfer.m_bFlashWritten)
        m_bFlashWritten = TRUE;

    // The same end after success and after every failure.
    KillTimer(TIMER_PROGRESS);
    EndWaitCursor();
    m_progress.SetPos(100);
    SetDlgItemText(IDC_TRANSFER_PHASE, _T("Transfer finished"));
    SetWindowText(_T("Transfer finished"));
    SetDlgItemText(IDCANCEL, _T("Close"));
    m_bRunning = FALSE;
    GetDlgItem(IDCANCEL)->EnableWindow(TRUE);
}

void CTransferDlg::WaitForWorker() {
    if (m_pWorker == nullptr)
        return;
    WaitForSingleObject(m_pWorker->m_hThread, INFINITE);
    delete m_pWorker;
    m_pWorker = nullptr;
}

UINT TransferThreadProc(LPVOID pParam) {
    static_cast<CTransferDlg*>(pParam)->Work();
    return 0;
}
