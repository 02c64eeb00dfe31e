// A dialog of the tests: every control kind, message map entries of each sort and data
// exchange, with counters of what reached its handlers.
#pragma once

#include <afxcmn.h>
#include <afxdialogex.h>

#include <kestrel_mfc_testing.h>

#include <functional>
#include <vector>

enum : int {
    IDD_TEST = 200,
    IDD_TEST_SIZABLE = 201,
    IDC_NUMBER = 1001,
    IDC_NAME = 1002,
    IDC_DIGITS = 1003,
    IDC_BYTE = 1004,
    IDC_BYTE_SPIN = 1005,
    IDC_LIST = 1006,
    IDC_APPLY = 1007,
    IDC_OUTPUT = 1008,
    IDC_COUNT = 1009,
    IDC_COUNT_SPIN = 1010,
    IDM_ABOUT = 0x0010,
};

class CTestDlg : public CDialogEx {
public:
    explicit CTestDlg(UINT nIDTemplate = IDD_TEST) : CDialogEx(nIDTemplate) {}

    int m_nNumber = 7;
    CString m_strName = u"first";
    int m_nIndex = -1;
    CComboBox m_cbList;
    CSpinButtonCtrl m_spinByte;

    int m_nNameChanges = 0;
    int m_nApplied = 0;
    int m_nTicks = 0;
    std::vector<UINT> m_sysCommands;
    std::vector<NMUPDOWN> m_deltas;
    BOOL m_bRefuseDelta = FALSE;
    int m_nPaints = 0;
    int m_nCancels = 0;
    // Runs inside the Apply handler, after it has been counted.
    std::function<void()> m_applyAction;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnCancel() override;
    afx_msg void OnApply();
    afx_msg void OnChangeName();
    afx_msg void OnDeltaposByte(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg void OnTimer(UINT_PTR nIDEvent);
    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    afx_msg void OnPaint();
    DECLARE_MESSAGE_MAP()
};

// Registers the test program's templates and string table for the object's lifetime.
class TestResources {
public:
    TestResources();
    ~TestResources();

private:
    struct Impl;
    Impl* m_impl;
};
