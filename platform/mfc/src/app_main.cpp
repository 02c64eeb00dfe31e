// The program's entry: the standard descriptors, the command line from argv, the window system,
// the application object's InitInstance (and Run when it returns TRUE); the program ends when
// they return.
// `--version` alone prints the program's version block instead, without a window.
#include <cstdio>
#include <cstring>
#include <string>

#include <QApplication>

#include <afxwin.h>
#include <kestrel_version.h>
#include <kestrel_win32.h>

#include "runtime.h"
#include "window.h"

using namespace kestrel::mfc::detail;

namespace {

// What a Linux program answers to --version, before the window system starts (so it also
// works without a display).
int PrintVersion(const char* program) {
    const std::string text = kestrel::win32::ProgramVersionText();
    if (text.empty()) {
        std::fprintf(stderr, "%s: no version information (error %lu)\n", program,
                     static_cast<unsigned long>(GetLastError()));
        return 1;
    }
    std::fputs(text.c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (!kestrel::win32::OpenStandardDescriptors()) {
        return 1;
    }
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        return PrintVersion(argv[0]);
    }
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
