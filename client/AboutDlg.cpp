// CAboutDlg: fills the three lines from the version resource when the box opens.
#include "AboutDlg.h"

#include <tchar.h>

#include "version_info.h"

namespace {

// The control numbers of the three lines in each program's About template.
struct AboutLines {
    UINT nIDTemplate;
    int nTitle;
    int nDescription;
    int nLegalCopyright;
};

constexpr AboutLines ABOUT_LINES[] = {
    {133, 1019, 1020, 1021}, // Wren
    {100, 1009, 1008, 1007}, // Plover
};

const AboutLines* FindAboutLines(UINT nIDTemplate) {
    for (const AboutLines& lines : ABOUT_LINES) {
        if (lines.nIDTemplate == nIDTemplate) {
            return &lines;
        }
    }
    return nullptr;
}

} // namespace

CAboutDlg::CAboutDlg(UINT nIDTemplate) : CDialogEx(nIDTemplate) {}

BEGIN_MESSAGE_MAP(CAboutDlg, CDialogEx)
END_MESSAGE_MAP()

BOOL CAboutDlg::OnInitDialog() {
    CDialogEx::OnInitDialog();

    std::u16string strVersion;
    std::u16string strLegalCopyright;
    std::u16string strDescription;
    ReadVersionInfo(strVersion, strLegalCopyright, strDescription);

    // The application title (AFX_IDS_APP_TITLE); empty if the program has none.
    CString strTitle;
    strTitle.LoadString(AFX_IDS_APP_TITLE);
    strTitle += _T(" V");
    strTitle += strVersion.c_str();

    const UINT nIDTemplate = static_cast<UINT>(reinterpret_cast<ULONG_PTR>(m_lpszTemplateName));
    if (const AboutLines* pLines = FindAboutLines(nIDTemplate)) {
        SetDlgItemText(pLines->nTitle, strTitle);
        SetDlgItemText(pLines->nDescription, strDescription.c_str());
        SetDlgItemText(pLines->nLegalCopyright, strLegalCopyright.c_str());
    }
    return TRUE;
}
