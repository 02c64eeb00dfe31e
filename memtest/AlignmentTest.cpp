// The alignment test: one pattern written three times over the whole memory, byte by byte and
// then in 2- and 4-byte blocks that start at offset 1, read back and compared after each pass.
#include <algorithm>

#include "TestSupport.h"

#include "MemoryTests.h"

namespace {

enum class PassResult { Passed, Failed, Stopped };

// Size of the read-back requests.
constexpr DWORD READ_BLOCK = 1024;

class CAlignmentTest {
public:
    CAlignmentTest(CTestSession& session, DWORD dwSize, BYTE* pPattern, BYTE* pReadBack)
        : m_session(session), m_hDevice(session.GetDevice()), m_dwSize(dwSize),
          m_pPattern(pPattern), m_pReadBack(pReadBack) {}

    void Run() {
        for (DWORD i = 0; i < m_dwSize; ++i) {
            m_pPattern[i] = m_session.NextPatternByte();
            if (!m_session.IsRunning()) {
                return;
            }
        }
        m_strReport = _T("Write the whole SRAM in 1 byte blocks...");
        m_session.SetOutputText(m_strReport);
        if (Pass(1, 0) != PassResult::Passed) {
            return;
        }
        m_strReport += _T("\r\nOK\r\nWrite the whole SRAM in 2 byte blocks with offset 1...");
        m_session.SetOutputText(m_strReport);
        if (Pass(2, 1) != PassResult::Passed) {
            return;
        }
        m_strReport += _T("\r\nOK\r\nWrite the whole SRAM in 4 byte blocks with offset 1...");
        m_session.SetOutputText(m_strReport);
        if (Pass(4, 1) != PassResult::Passed) {
            return;
        }
        m_strReport += _T("\r\nOK");
        m_session.SetOutputText(m_strReport);
    }

private:
    // Writes the pattern in blocks of dwBlock bytes from dwStart on (the bytes before dwStart
    // one by one), then reads it back and compares.
    PassResult Pass(DWORD dwBlock, DWORD dwStart) {
        for (DWORD i = 0; i < dwStart && i < m_dwSize; ++i) {
            if (!Write(i, 1)) {
                return PassResult::Stopped;
            }
        }
        for (DWORD dwOffset = dwStart; dwOffset < m_dwSize; dwOffset += dwBlock) {
            if (!Write(dwOffset, std::min(dwBlock, m_dwSize - dwOffset))) {
                return PassResult::Stopped;
            }
        }
        return ReadBackAndCompare();
    }

    // One write from the pattern; FALSE when the run flag was found clear after it.
    BOOL Write(DWORD dwOffset, DWORD dwCount) {
        DWORD dwWritten = 0;
        WriteMemory(m_hDevice, static_cast<LONG>(dwOffset), m_pPattern + dwOffset, dwCount,
                    &dwWritten);
        return m_session.IsRunning();
    }

    PassResult ReadBackAndCompare() {
        for (DWORD dwOffset = 0; dwOffset < m_dwSize; dwOffset += READ_BLOCK) {
            DWORD dwRead = 0;
            ReadMemory(m_hDevice, static_cast<LONG>(dwOffset), m_pReadBack + dwOffset,
                       std::min(READ_BLOCK, m_dwSize - dwOffset), &dwRead);
            if (!m_session.IsRunning()) {
                return PassResult::Stopped;
            }
        }
        for (DWORD i = 0; i < m_dwSize; ++i) {
            if (m_pPattern[i] != m_pReadBack[i]) {
                m_strReport.AppendFormat(
                    _T("\r\nTest failed! Byte %d wrong. Written: 0x%02X Read: 0x%02X."),
                    static_cast<int>(i), m_pPattern[i], m_pReadBack[i]);
                m_session.SetOutputText(m_strReport);
                return PassResult::Failed;
            }
            if (!m_session.IsRunning()) {
                return PassResult::Stopped;
            }
        }
        return PassResult::Passed;
    }

    CTestSession& m_session;
    const HANDLE m_hDevice;
    const DWORD m_dwSize;
    BYTE* const m_pPattern;
    BYTE* const m_pReadBack;
    CString m_strReport;
};

} // namespace

UINT AlignmentTestThread(LPVOID pParam) {
    CTestSessionRef session(pParam);
    DWORD dwSize = 0;
    if (GetTestMemorySize(*session, 1, dwSize)) {
        const auto pattern = AllocateTestBuffer(dwSize);
        const auto readBack = AllocateTestBuffer(dwSize);
        if (pattern && readBack) {
            CAlignmentTest(*session, dwSize, pattern.get(), readBack.get()).Run();
        }
    }
    session->EndByItself();
    return 0;
}
