// Plover's main dialog: the module's firmware version, Update (an image file into the flash),
// Intern (the flash dump, service mode only), the About box, and the offer to power the PC off
// when the dialog closes after the flash was written.
#pragma once

#include "IfDevice.h"
#include "ProgramDlg.h"
#include "resource.h"

class CKestrelUpdaterDlg : public CProgramDlg {
public:
    explicit CKestrelUpdaterDlg(BOOL bServiceMode, CWnd* pParent = nullptr);

    enum { IDD = IDD_KESTRELUPDATER_DIALOG };

    // Asks about powering off after a successful flash write, then destroys the window.
    BOOL DestroyWindow() override;

    // The dialog's own device object, with a handle of its own.
    CIfDevice m_ifDevice;
    CString m_strVersion;
    // TRUE once a transfer has written the flash; never goes back.
    BOOL m_bRestartNeeded = FALSE;
    const BOOL m_bServiceMode;

protected:
    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    afx_msg void OnUpdate();
    afx_msg void OnIntern();
    DECLARE_MESSAGE_MAP()

private:
    void PowerOff();
};
