// CDialogEx: the dialog class of the programs' dialogs.
#pragma once

#include <afxwin.h>

class CDialogEx : public CDialog {
public:
    CDialogEx() = default;
    explicit CDialogEx(UINT nIDTemplate, CWnd* pParentWnd = nullptr);

    // Our dialogs use the style's background; a colour or image is accepted and kept.
    void SetBackgroundColor(COLORREF color, BOOL bRepaint = TRUE);

protected:
    DECLARE_MESSAGE_MAP()

private:
    COLORREF m_clrBackground = 0;
};
