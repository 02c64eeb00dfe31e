// Plover's application object: the start-up checks (a supported module answers, no other
// instance runs) and the main dialog.
#pragma once

#include <afxwin.h>

class CKestrelUpdaterApp : public CWinApp {
public:
    CKestrelUpdaterApp();

    // Runs the whole program and returns FALSE, so that it ends when the main dialog closes.
    BOOL InitInstance() override;
    // Releases the single-instance mutex as the program ends.
    int ExitInstance() override;

private:
    static BOOL CreateInstanceMutex();

    DECLARE_MESSAGE_MAP()
};

extern CKestrelUpdaterApp theApp;
