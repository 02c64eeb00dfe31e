// The random-pattern test: cycle after cycle, a fresh pattern stamped with the cycle number is
// written over the whole memory in large blocks, read back and compared, until a stop or a
// difference.
#include <algorithm>

#include "TestSupport.h"

#include "MemoryTests.h"

namespace {

// Transfer sizes, largest first: as many of each as fit in what the larger ones left. A rest
// below the smallest goes as one last block, so every byte compared was written and read.
constexpr DWORD BLOCK_SIZES[] = {102400, 10240, 1024};

// The cycle stamp: the cycle number, least significant byte first.
constexpr DWORD STAMP_SIZE = 4;

class CRandomPatternTest {
public:
    CRandomPatternTest(CTestSession& session, DWORD dwSize, BYTE* pPattern, BYTE* pReadBack)
        : m_session(session), m_hDevice(session.GetDevice()), m_dwSize(dwSize),
          m_pPattern(pPattern), m_pReadBack(pReadBack) {}

    void Run() {
        m_session.StartCycleTimer();
        while (m_session.IsRunning()) {
            const ULONG nCycle = m_session.m_nCycles.load();
            for (DWORD i = 0; i < STAMP_SIZE; ++i) {
                m_pPattern[i] = static_cast<BYTE>(nCycle >> (8 * i));
            }
            for (DWORD i = STAMP_SIZE; i < m_dwSize; ++i) {
                m_pPattern[i] = m_session.NextPatternByte();
                if (!m_session.IsRunning()) {
                    return;
                }
            }
            if (!Transfer(&WriteBlock) || !Transfer(&ReadBlock)) {
                return;
            }
            const auto [written, read] =
                std::mismatch(m_pPattern, m_pPattern + m_dwSize, m_pReadBack);
            if (written != m_pPattern + m_dwSize) {
                m_session.StopCycleTimer();
                CString strReport;
                strReport.Format(
                    _T("\r\nTest failed! Byte %d wrong. Written: 0x%02x Read: 0x%02x."),
                    static_cast<int>(written - m_pPattern), *written, *read);
                m_session.SetOutputText(strReport);
                return;
            }
            if (m_session.CycleLimitReached(m_session.m_nCycles.fetch_add(1) + 1)) {
                m_session.StopCycleTimer();
                return;
            }
        }
    }

private:
    using BlockTransfer = void (*)(CRandomPatternTest&, DWORD dwOffset, DWORD dwCount);

    static void WriteBlock(CRandomPatternTest& test, DWORD dwOffset, DWORD dwCount) {
        DWORD dwWritten = 0;
        WriteMemory(test.m_hDevice, static_cast<LONG>(dwOffset), test.m_pPattern + dwOffset,
                    dwCount, &dwWritten);
    }

    static void ReadBlock(CRandomPatternTest& test, DWORD dwOffset, DWORD dwCount) {
        DWORD dwRead = 0;
        ReadMemory(test.m_hDevice, static_cast<LONG>(dwOffset), test.m_pReadBack + dwOffset,
                   dwCount, &dwRead);
    }

    // Moves the whole memory block by block; FALSE when the run flag was found clear.
    BOOL Transfer(BlockTransfer pfnBlock) {
        DWORD dwOffset = 0;
        for (const DWORD dwBlock : BLOCK_SIZES) {
            while (m_dwSize - dwOffset >= dwBlock) {
                pfnBlock(*this, dwOffset, dwBlock);
                dwOffset += dwBlock;
                if (!m_session.IsRunning()) {
                    return FALSE;
                }
            }
        }
        if (dwOffset < m_dwSize) {
            pfnBlock(*this, dwOffset, m_dwSize - dwOffset);
            if (!m_session.IsRunning()) {
                return FALSE;
            }
        }
        return TRUE;
    }

    CTestSession& m_session;
    const HANDLE m_hDevice;
    const DWORD m_dwSize;
    BYTE* const m_pPattern;
    BYTE* const m_pReadBack;
};

} // namespace

UINT RandomPatternTestThread(LPVOID pParam) {
    CTestSessionRef session(pParam);
    session->m_nCycles.store(0);
    DWORD dwSize = 0;
    if (GetTestMemorySize(*session, STAMP_SIZE, dwSize)) {
        const auto pattern = AllocateTestBuffer(dwSize);
        const auto readBack = AllocateTestBuffer(dwSize);
        if (pattern && readBack) {
            CRandomPatternTest(*session, dwSize, pattern.get(), readBack.get()).Run();
        }
    }
    session->EndByItself();
    return 0;
}
