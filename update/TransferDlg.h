// The transfer dialog: runs one flash transfer (an image file into the flash, or a flash range
// into a file) on a worker thread and shows its path, a percentage bar, the phase and the
// percentage in the caption. It cannot be closed until the worker has finished.
#pragma once

#include <atomic>

#include <afxcmn.h>
#include <afxdialogex.h>

#include "IfDevice.h"
#include "Transfer.h"
#include "resource.h"

UINT TransferThreadProc(LPVOID pParam);

class CTransferDlg : public CDialogEx, private CTransferHost {
public:
    // Mode (TRANSFER_FILE_TO_FLASH or TRANSFER_FLASH_TO_FILE), path of the image or dump file,
    // dump length and flash address (0 and 0 for an image, which brings its own).
    CTransferDlg(BYTE nMode, LPCTSTR pszPath, DWORD dwLength, DWORD dwOffset,
                 CWnd* pParent = nullptr);
    ~CTransferDlg() override;

    enum { IDD = IDD_TRANSFER };

    // TRUE once WriteFlash has succeeded; read by the caller after DoModal.
    BOOL m_bFlashWritten = FALSE;
    CString m_strPath;
    const BYTE m_nMode;
    // The dialog's own device object, with a handle of its own.
    CIfDevice m_ifDevice;
    // The transfer on m_ifDevice. It keeps the total length (m_dwLength) and the flash address
    // (m_dwOffset) as values that the timer may read while the worker changes them.
    CTransfer m_transfer;
    CProgressCtrl m_progress;

    // The percentage that the bar and the caption show now.
    DWORD GetPercentage() const { return m_transfer.GetPercentage(); }

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    // The dialog stays open while the worker runs, however the user tries to close it.
    void OnOK() override;
    void OnCancel() override;
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    DECLARE_MESSAGE_MAP()

private:
    friend UINT TransferThreadProc(LPVOID pParam);

    void Work();
    void SetPhaseText(LPCWSTR pszText) override;
    void ShowError(LPCWSTR pszMessage) override;
    void ShowPercentage();
    void WaitForWorker();

    // TRUE from the worker's start until it has finished.
    std::atomic<BOOL> m_bRunning{FALSE};
    CWinThread* m_pWorker = nullptr;
};
