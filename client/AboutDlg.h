// CAboutDlg, the About box of both programs: the application title with the product version,
// the file description and the legal notice, read from the program's own version resource.
#pragma once

#include <afxdialogex.h>

class CAboutDlg : public CDialogEx {
public:
    // The About template of either program: 133 (Wren) or 100 (Plover). The template number
    // selects the program's control numbers of the three lines.
    explicit CAboutDlg(UINT nIDTemplate);

protected:
    BOOL OnInitDialog() override;
    DECLARE_MESSAGE_MAP()
};
