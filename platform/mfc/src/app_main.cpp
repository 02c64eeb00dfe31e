// The program's entry: the command line from argv, the window system, the application
// object's InitInstance (and Run when it returns TRUE); the program ends when they return.
#include <cstdio>

#include <QApplication>

#include <afxwin.h>
#include <kestrel_win32.h>

#include "runtime.h"
#include "window.h"

using namespace kestrel::mfc::detail;

int main(int argc, char** argv) {
    kestrel::win32::SetCommandLineFromArgv(argc, argv);
    QApplication application(argc, argv);
    EnsureApplication();
    CWinApp* app = AfxGetApp();
    if (app == nullptr) {
        std::fputs("no application object\n", stderr);
        return 1;
    }
    app->m_hInstance = GetModuleHandleW(nullptr);
    CString& name = Access::AppName(app);
    if (app->m_pszAppName == nullptr) {
        if (!name.LoadString(AFX_IDS_APP_TITLE)) {
            name = QApplication::applicationName().toUtf8().constData();
        }
        app->m_pszAppName = name.GetString();
    }
    Access::ExeName(app) = QApplication::applicationName().toUtf8().constData();
    app->m_pszExeName = Access::ExeName(app).GetString();
    Access::CmdLine(app) = GetCommandLineW();
    app->m_lpCmdLine = Access::CmdLine(app).GetBuffer();
    int exitCode = 0;
    if (app->InitApplication() && app->InitInstance()) {
        exitCode = app->Run();
    } else {
        exitCode = app->ExitInstance();
    }
    StopWindowThread();
    return exitCode;
}
