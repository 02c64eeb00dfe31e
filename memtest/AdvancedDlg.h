// CAdvancedDlg, Wren's test runner: the list of memory tests, Start and Stop on one button,
// and the output box that the running test writes to from its worker thread.
#pragma once

#include <memory>

#include <afxdialogex.h>

#include "SelfTestGuard.h"
#include "TestHost.h"
#include "resource.h"

class CAdvancedDlg : public CDialogEx, private CTestHost {
public:
    // Opens the dialog's own device handle and seeds the pattern generator.
    explicit CAdvancedDlg(BOOL bServiceMode, CWnd* pParent = nullptr);
    // Stops a test that still runs; a worker that outlives the dialog keeps the session (device
    // handle, run flag, generator) alive and no longer reaches the dialog.
    ~CAdvancedDlg() override;

    enum { IDD = IDD_ADVANCED };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;

    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnStartStop();
    DECLARE_MESSAGE_MAP()

private:
    // The services the running test uses; called on the worker thread.
    void SetOutputText(LPCWSTR pszText) override;
    void RestoreIdleControls() override;
    UINT_PTR StartCycleTimer() override;
    void KillCycleTimer(UINT_PTR nTimerId) override;
    LogFileChooser GetLogFileChooser() override;

    void StartTest();
    void StopTest();
    // Asks a running test to stop, waits for the worker (also one that is just ending by
    // itself) and kills the display timer.
    void EndRunningTest();
    // Frees the worker's thread object once its thread has ended, waiting for that at most
    // dwMilliseconds. FALSE while the thread still runs.
    BOOL ReleaseWorkerThread(DWORD dwMilliseconds);
    // Detaches the dialog from the session before the dialog goes away.
    void CloseSession();

    CTestSession* const m_pSession; // device handle, run flag, cycle counter, timer id, generator
    CWinThread* m_pWorkerThread = nullptr;
    // Held from a test's start until its worker has ended: no self-test starts meanwhile, whose
    // restore would undo what the test writes.
    std::unique_ptr<CSelfTestGuard> m_pSelfTestGuard;
    int m_nTestIndex = 0;
    const BOOL m_bServiceMode;
    CComboBox m_cbTests;
    BOOL m_bSessionClosed = FALSE;
};
