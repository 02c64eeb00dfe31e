// CWrenDlg, Wren's main dialog: the module's identification, a hex dump of a memory range,
// writing single bytes, and the doors to the test runner and the About box.
#pragma once

#include <afxcmn.h>

#include "DeviceClient.h"
#include "ProgramDlg.h"
#include "resource.h"

class CWrenDlg : public CProgramDlg {
public:
    // Opens the dialog's own device handle; the window does not exist yet.
    explicit CWrenDlg(BOOL bServiceMode, CWnd* pParent = nullptr);
    ~CWrenDlg() override;

    enum { IDD = IDD_WREN_DIALOG };

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    // The output pane's text for the bytes read at m_nReadOffset.
    CString FormatHexDump(const BYTE* pBytes, DWORD dwCount) const;

    afx_msg void OnRead();
    afx_msg void OnAdvanced();
    afx_msg void OnWrite();
    afx_msg void OnChangeByte();
    afx_msg void OnDeltaposByteSpin(NMHDR* pNMHDR, LRESULT* pResult);
    DECLARE_MESSAGE_MAP()

private:
    CString m_strOutput;
    int m_nCount = 0;
    int m_nReadOffset = 0;
    int m_nWriteOffset = 0;
    CDeviceHandle m_device;
    CString m_strByte;
    const BOOL m_bServiceMode;
    CFont m_font;
    BOOL m_bInitialized = FALSE;
};
