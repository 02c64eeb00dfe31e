// The common file dialog (CFileDialog): open and save, default extension, file name, the
// platform's filter string ("Text (*.txt)|*.txt||") and the overwrite prompt.
#pragma once

#include <afxwin.h>

class CCommonDialog : public CDialog {
public:
    explicit CCommonDialog(CWnd* pParentWnd) { m_pParentWnd = pParentWnd; }
};

class CFileDialog : public CCommonDialog {
public:
    explicit CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt = nullptr,
                         LPCTSTR lpszFileName = nullptr,
                         DWORD dwFlags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT,
                         LPCTSTR lpszFilter = nullptr, CWnd* pParentWnd = nullptr, DWORD dwSize = 0,
                         BOOL bVistaStyle = TRUE);

    // IDOK with the chosen file, IDCANCEL when the user cancels. From a worker thread the
    // dialog is shown by the window thread, and only the worker waits for it.
    INT_PTR DoModal() override;

    CString GetPathName() const;
    CString GetFileName() const;
    CString GetFileExt() const;
    CString GetFileTitle() const;
    CString GetFolderPath() const;

    OPENFILENAME m_ofn{};
    BOOL m_bOpenFileDialog;

private:
    CString m_strDefExt;
    CString m_strFilter; // converted to the zero-separated form of OPENFILENAME
    WCHAR m_szFileName[MAX_PATH * 4] = {};
    WCHAR m_szFileTitle[MAX_PATH] = {};
};
