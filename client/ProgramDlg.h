// CProgramDlg, the base of both programs' main dialogs: the program icon, the About command on
// the system menu, and the icon painted while the window is minimised.
#pragma once

#include <afxdialogex.h>

// The program's resource numbers the shared behaviour uses.
struct ProgramDlgResources {
    UINT nIDIcon;          // the program icon
    UINT nIDAboutTemplate; // the About box template
    UINT nIDAboutCommand;  // the About command of the system menu
    UINT nIDAboutMenuText; // the string table text of that command
};

class CProgramDlg : public CDialogEx {
public:
    CProgramDlg(UINT nIDTemplate, const ProgramDlgResources& resources, CWnd* pParent);

    HICON m_hIcon;

protected:
    // Adds the About command to the system menu and sets the dialog's icons.
    BOOL OnInitDialog() override;

    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    DECLARE_MESSAGE_MAP()

private:
    const ProgramDlgResources m_resources;
};
