// The Intern dialog (service mode): a flash byte address and a length as hexadecimal numbers,
// kept in a fixed form by their edits and up-down controls, and Save, which dumps that flash
// range into a file through the transfer dialog.
#pragma once

#include <afxcmn.h>
#include <afxdialogex.h>

#include "resource.h"

// Range of both up-down controls: every flash byte address and length of 1 MiB.
constexpr int INTERN_SPIN_MIN = 0;
constexpr int INTERN_SPIN_MAX = 0x100000;
constexpr int INTERN_SPIN_FIRST = 0x80000;

// The text rule of both edits: at most six hexadecimal digits; the empty text is allowed.
BOOL IsInternText(LPCTSTR pszText);

class CInternDlg : public CDialogEx {
public:
    explicit CInternDlg(CWnd* pParent = nullptr);

    enum { IDD = IDD_INTERN };

    // The last accepted texts of the offset and length edits.
    CString m_strOffset;
    CString m_strLength;
    // FALSE until OnInitDialog has set the controls up; edits are not checked before.
    BOOL m_bInitialized = FALSE;

    CSpinButtonCtrl m_spinOffset;
    CSpinButtonCtrl m_spinLength;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    afx_msg void OnChangeOffset();
    afx_msg void OnChangeLength();
    afx_msg void OnDeltaposOffsetSpin(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg void OnDeltaposLengthSpin(NMHDR* pNMHDR, LRESULT* pResult);
    afx_msg void OnSave();
    DECLARE_MESSAGE_MAP()

private:
    void OnChangeEdit(int nEditId, CString& strValue);
    void OnDeltapos(const NMHDR* pNMHDR, LRESULT* pResult, int nEditId);
};
