// CWrenApp, Wren's application object: start-up, the presence check of the memory module, and
// the main dialog run modally; the program ends when the dialog closes.
#pragma once

#include <afxwin.h>

class CWrenApp : public CWinApp {
public:
    CWrenApp();

    BOOL InitInstance() override;

protected:
    DECLARE_MESSAGE_MAP()
};

extern CWrenApp theApp;
