// The cyclic first-byte write: about twice a second the memory's first byte is read, increased
// by one, written back, and its new value logged to a file the user chose, which then holds
// that value text alone.
#include "TestSupport.h"

#include "MemoryTests.h"

namespace {

// The pause between cycles: PAUSE_STEPS sleeps of PAUSE_STEP_MS, ended early by a stop.
constexpr int PAUSE_STEPS = 50;
constexpr DWORD PAUSE_STEP_MS = 10;

// Exit codes: the test ended by itself (cancel, file or access error), or was stopped or ran
// its cycle limit.
constexpr UINT EXIT_ENDED = 1;
constexpr UINT EXIT_STOPPED = 0;

// Closes the log file on every path that created it.
class CLogFile {
public:
    explicit CLogFile(HANDLE hFile) : m_hFile(hFile) {}
    ~CLogFile() { CloseHandle(m_hFile); }
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;

    // Replaces the file's content with the text; failures go unreported, the test goes on.
    void Replace(const CString& strText) {
        DWORD dwWritten = 0;
        SetFilePointer(m_hFile, 0, nullptr, FILE_BEGIN);
        WriteFile(m_hFile, strText.GetString(), strText.GetLength() * sizeof(WCHAR), &dwWritten,
                  nullptr);
        FlushFileBuffers(m_hFile);
    }

private:
    const HANDLE m_hFile;
};

UINT ShowAccessError(CTestSession& session, LPCWSTR pszFormat) {
    const DWORD dwError = GetLastError();
    CString strMessage;
    strMessage.Format(pszFormat, static_cast<int>(dwError));
    session.SetOutputText(strMessage);
    return EXIT_ENDED;
}

UINT RunCyclicWrite(CTestSession& session) {
    CString strPath;
    if (!session.ChooseLogFile(strPath)) {
        return EXIT_ENDED;
    }
    const HANDLE hFile = CreateFileW(strPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (hFile == INVALID_HANDLE_VALUE) {
        return ShowAccessError(session, _T("Can not create file. Error: %d"));
    }
    CLogFile logFile(hFile);
    // A stop that came while the file dialog was open ends the test before its first cycle.
    if (!session.IsRunning()) {
        return EXIT_STOPPED;
    }

    const HANDLE hDevice = session.GetDevice();
    for (ULONG nCompleted = 1;; ++nCompleted) {
        BYTE byValue = 0;
        DWORD dwMoved = 0;
        if (!ReadMemory(hDevice, 0, &byValue, 1, &dwMoved)) {
            return ShowAccessError(session, _T("Can not read SRAM. Error: %d"));
        }
        ++byValue;
        CString strValue;
        strValue.Format(_T("0x%02x (%03d)"), byValue, byValue);

        CString strOutput;
        strOutput.Format(_T("Write %s to SRAM..."), strValue.GetString());
        session.SetOutputText(strOutput);
        if (!WriteMemory(hDevice, 0, &byValue, 1, &dwMoved)) {
            return ShowAccessError(session, _T("Can not write SRAM. Error: %d"));
        }
        strOutput.AppendFormat(_T("\r\nWrite %s to file..."), strValue.GetString());
        session.SetOutputText(strOutput);
        logFile.Replace(strValue);
        if (session.CycleLimitReached(nCompleted)) {
            return EXIT_STOPPED;
        }

        for (int i = 0; i < PAUSE_STEPS; ++i) {
            Sleep(PAUSE_STEP_MS);
            if (!session.IsRunning()) {
                return EXIT_STOPPED;
            }
        }
    }
}

} // namespace

UINT CyclicWriteTestThread(LPVOID pParam) {
    CTestSessionRef session(pParam);
    const UINT nExitCode = RunCyclicWrite(*session);
    session->EndByItself();
    return nExitCode;
}
