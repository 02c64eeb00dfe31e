// CAdvancedDlg: the test list, starting and stopping the worker of the chosen test, the cycle
// display, and the services the running test calls from its worker thread.
#include "AdvancedDlg.h"

#include "MemoryTests.h"
#include "SelfTestGuard.h"

namespace {

// The display timer of the random-pattern test's cycle count.
constexpr UINT_PTR CYCLE_TIMER_ID = 1;
constexpr UINT CYCLE_TIMER_MS = 200;

// How long a stop or close waits for the worker to end.
constexpr DWORD STOP_WAIT_MS = 10000;

// Frees a worker's thread object once its thread has ended; started for a worker that was
// still running when its dialog went away.
UINT ReleaseThreadObjectWhenEnded(LPVOID pParam) {
    CWinThread* pThread = static_cast<CWinThread*>(pParam);
    WaitForSingleObject(pThread->m_hThread, INFINITE);
    delete pThread;
    return 0;
}

// The cyclic test's log file choice: a save dialog of the worker's own, without a parent and
// without any state of the test runner, so that the runner may close while it is open.
BOOL ChooseLogFileInSaveDialog(CString& strPath) {
    CFileDialog dlg(FALSE, _T(".txt"), _T("SramValue.txt"), OFN_OVERWRITEPROMPT,
                    _T("Text Files (*.txt)|*.txt|All Files (*.*)|*.*||"), nullptr, 0, TRUE);
    if (dlg.DoModal() != IDOK) {
        return FALSE;
    }
    strPath = dlg.GetPathName();
    return TRUE;
}

} // namespace

BEGIN_MESSAGE_MAP(CAdvancedDlg, CDialogEx)
ON_WM_TIMER()
ON_BN_CLICKED(IDC_START_STOP, &CAdvancedDlg::OnStartStop)
END_MESSAGE_MAP()

CAdvancedDlg::CAdvancedDlg(BOOL bServiceMode, CWnd* pParent)
    : CDialogEx(IDD_ADVANCED, pParent),
      m_pSession(new CTestSession(CPatternGenerator::SeedFromTime())),
      m_bServiceMode(bServiceMode) {
    m_pSession->AttachHost(this);
}

CAdvancedDlg::~CAdvancedDlg() {
    CloseSession();
    if (m_pWorkerThread != nullptr && !ReleaseWorkerThread(0)) {
        // The worker outlived the wait; its thread object is freed once it has ended.
        CWinThread* pReaper = AfxBeginThread(ReleaseThreadObjectWhenEnded, m_pWorkerThread);
        if (pReaper == nullptr) {
            // Without a helper thread the object stays allocated: it is never freed while its
            // thread runs.
            m_pWorkerThread = nullptr;
        }
    }
    m_pSession->Release();
}

void CAdvancedDlg::DoDataExchange(CDataExchange* pDX) {
    CDialogEx::DoDataExchange(pDX);
    DDX_CBIndex(pDX, IDC_TEST_LIST, m_nTestIndex);
    DDX_Control(pDX, IDC_TEST_LIST, m_cbTests);
}

BOOL CAdvancedDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    // The list is sorted, so each entry's item data is set at the index its insertion returned.
    const auto addTest = [this](UINT nNameId, DWORD_PTR nTestId) {
        CString strName;
        strName.LoadString(nNameId);
        const int nIndex = m_cbTests.AddString(strName);
        m_cbTests.SetItemData(nIndex, nTestId);
    };
    if (m_bServiceMode) {
        addTest(IDS_TEST_CYCLIC_WRITE, TEST_CYCLIC_WRITE);
        addTest(IDS_TEST_ALIGNMENT, TEST_ALIGNMENT);
    }
    addTest(IDS_TEST_RANDOM_PATTERNS, TEST_RANDOM_PATTERNS);
    addTest(IDS_TEST_PERFORMANCE, TEST_PERFORMANCE);
    m_cbTests.SetCurSel(0);
    return TRUE;
}

void CAdvancedDlg::OnStartStop() {
    if (m_pSession->IsRunning()) {
        StopTest();
    } else {
        StartTest();
    }
}

void CAdvancedDlg::StartTest() {
    // A worker that outlived its stop must end before another test may use the device.
    if (m_pWorkerThread != nullptr && !ReleaseWorkerThread(STOP_WAIT_MS)) {
        AfxMessageBox(_T("The previous test has not ended yet."), MB_OK | MB_ICONEXCLAMATION);
        return;
    }

    // The tests write the memory, which an interrupted or running self-test would put back.
    auto pSelfTestGuard = std::make_unique<CSelfTestGuard>();
    if (const SelfTestState state = pSelfTestGuard->Acquire(); state != SelfTestState::None) {
        AfxMessageBox(CSelfTestGuard::RefusalText(state).c_str(), MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    UpdateData(TRUE);
    SetDlgItemText(IDC_TEST_OUTPUT, _T(""));
    const TESTPROC pfnTest = GetTestProcedure(m_cbTests.GetItemData(m_nTestIndex));
    if (pfnTest == nullptr) {
        return;
    }

    m_pSession->m_bRunning.store(TRUE);
    // Created suspended, so that the dialog owns the thread object before the thread can end.
    LPVOID pParam = m_pSession->WorkerParam();
    CWinThread* pThread =
        AfxBeginThread(pfnTest, pParam, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED, nullptr);
    if (pThread == nullptr) {
        const DWORD dwError = GetLastError();
        m_pSession->m_bRunning.store(FALSE);
        m_pSession->Release();
        CString strMessage;
        strMessage.Format(_T("Can not start the test. Error: %d"), static_cast<int>(dwError));
        SetDlgItemText(IDC_TEST_OUTPUT, strMessage);
        return;
    }
    pThread->m_bAutoDelete = FALSE;
    m_pWorkerThread = pThread;
    m_pSelfTestGuard = std::move(pSelfTestGuard);
    pThread->ResumeThread();

    SetDlgItemText(IDC_START_STOP, _T("Stop"));
    m_cbTests.EnableWindow(FALSE);
}

void CAdvancedDlg::StopTest() {
    CWaitCursor wait;
    EndRunningTest();
    RestoreIdleControls();
}

void CAdvancedDlg::EndRunningTest() {
    m_pSession->m_bRunning.store(FALSE);
    // The wait serves the worker's pending window calls, so a worker in the middle of an
    // output update can finish it and end.
    if (m_pWorkerThread != nullptr) {
        ReleaseWorkerThread(STOP_WAIT_MS);
    }
    const UINT_PTR nTimerId = m_pSession->m_nTimerId.exchange(0);
    if (nTimerId != 0) {
        KillTimer(nTimerId);
    }
}

BOOL CAdvancedDlg::ReleaseWorkerThread(DWORD dwMilliseconds) {
    if (WaitForSingleObject(m_pWorkerThread->m_hThread, dwMilliseconds) != WAIT_OBJECT_0) {
        return FALSE;
    }
    delete m_pWorkerThread;
    m_pWorkerThread = nullptr;
    m_pSelfTestGuard.reset();
    return TRUE;
}

void CAdvancedDlg::OnOK() {
    // Enter has no default button to press here: it closes the dialog as Close does.
    OnCancel();
}

void CAdvancedDlg::OnCancel() {
    CloseSession();
    CDialogEx::OnCancel();
}

void CAdvancedDlg::CloseSession() {
    if (m_bSessionClosed) {
        return;
    }
    m_bSessionClosed = TRUE;
    EndRunningTest();
    // A worker that outlived the wait may be inside a call to the dialog (an output update):
    // the dialog stays until that call has returned. Every such call is a window operation
    // that this wait carries out, so it returns at once; the log file choice is no such call.
    WaitForSingleObject(m_pSession->DetachHost(), INFINITE);
}

void CAdvancedDlg::OnTimer(UINT_PTR nIDEvent) {
    // A tick that was already due when the display was stopped shows nothing.
    if (m_pSession->m_nTimerId.load() != 0) {
        CString strCycles;
        strCycles.Format(_T("Cycles: %lu"), m_pSession->m_nCycles.load());
        SetDlgItemText(IDC_TEST_OUTPUT, strCycles);
    }
    CDialogEx::OnTimer(nIDEvent);
}

void CAdvancedDlg::SetOutputText(LPCWSTR pszText) {
    SetDlgItemText(IDC_TEST_OUTPUT, pszText);
}

void CAdvancedDlg::RestoreIdleControls() {
    SetDlgItemText(IDC_START_STOP, _T("Start"));
    m_cbTests.EnableWindow(TRUE);
}

UINT_PTR CAdvancedDlg::StartCycleTimer() {
    return SetTimer(CYCLE_TIMER_ID, CYCLE_TIMER_MS, nullptr);
}

void CAdvancedDlg::KillCycleTimer(UINT_PTR nTimerId) {
    KillTimer(nTimerId);
}

CTestHost::LogFileChooser CAdvancedDlg::GetLogFileChooser() {
    return ChooseLogFileInSaveDialog;
}
