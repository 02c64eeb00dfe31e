// The throughput measurement: the whole memory written and read once in one block and then in
// 4-, 2- and 1-byte transfers, each direction timed with the performance counter and reported
// in kB/s.
#include <climits>

#include "TestSupport.h"

#include "MemoryTests.h"

namespace {

constexpr DWORD BLOCK_SIZES[] = {4, 2, 1};

enum class Direction { Write, Read };

// The outcome of one direction: the rate text, or nothing when the run flag was found clear.
struct DirectionResult {
    BOOL bStopped = FALSE;
    CString strText;
};

class CPerformanceTest {
public:
    CPerformanceTest(CTestSession& session, DWORD dwSize, BYTE* pBuffer)
        : m_session(session), m_hDevice(session.GetDevice()), m_dwSize(dwSize), m_pBuffer(pBuffer) {
    }

    void Run() {
        for (DWORD i = 0; i < m_dwSize; ++i) {
            m_pBuffer[i] = m_session.NextPatternByte();
        }
        LARGE_INTEGER frequency{};
        QueryPerformanceFrequency(&frequency);
        m_llFrequency = frequency.QuadPart;

        const int nSizeKb = static_cast<int>(m_dwSize / 1024);
        m_strReport.Format(_T("Write and read %d kB buffer in one block...\r\n"), nSizeKb);
        m_session.SetOutputText(m_strReport);
        if (!Section(m_dwSize, FALSE, _T("\r\n"))) {
            return;
        }
        for (const DWORD dwBlock : BLOCK_SIZES) {
            m_strReport.AppendFormat(_T("Write and read %d kB buffer in %d byte blocks...\r\n"),
                                     nSizeKb, static_cast<int>(dwBlock));
            m_session.SetOutputText(m_strReport);
            // The report's last line has no line end.
            if (!Section(dwBlock, TRUE, dwBlock == 1 ? _T("") : _T("\r\n"))) {
                return;
            }
        }
    }

private:
    // Writes and then reads the whole memory in transfers of dwBlock bytes and appends the
    // result line. With bBlocks the run flag is also tested after every transfer. FALSE when
    // the run flag was found clear.
    BOOL Section(DWORD dwBlock, BOOL bBlocks, LPCWSTR pszLineEnd) {
        if (!m_session.IsRunning()) {
            return FALSE;
        }
        const DirectionResult write = Measure(Direction::Write, dwBlock, bBlocks);
        if (write.bStopped || !m_session.IsRunning()) {
            return FALSE;
        }
        const DirectionResult read = Measure(Direction::Read, dwBlock, bBlocks);
        if (read.bStopped) {
            return FALSE;
        }
        m_strReport.AppendFormat(_T("Write: %s Read: %s"), write.strText.GetString(),
                                 read.strText.GetString());
        m_strReport += pszLineEnd;
        m_session.SetOutputText(m_strReport);
        return TRUE;
    }

    // One direction over the whole memory. The timed interval holds the transfers and the run
    // flag tests between them, nothing else.
    DirectionResult Measure(Direction direction, DWORD dwBlock, BOOL bBlocks) {
        DirectionResult result;
        LARGE_INTEGER start{};
        LARGE_INTEGER end{};
        QueryPerformanceCounter(&start);
        for (DWORD dwOffset = 0; dwOffset < m_dwSize; dwOffset += dwBlock) {
            const DWORD dwCount = m_dwSize - dwOffset < dwBlock ? m_dwSize - dwOffset : dwBlock;
            DWORD dwMoved = 0;
            const BOOL bDone = direction == Direction::Write
                                   ? WriteMemory(m_hDevice, static_cast<LONG>(dwOffset),
                                                 m_pBuffer + dwOffset, dwCount, &dwMoved)
                                   : ReadMemory(m_hDevice, static_cast<LONG>(dwOffset),
                                                m_pBuffer + dwOffset, dwCount, &dwMoved);
            if (!bDone) {
                result.strText.Format(_T("Error: %d"), static_cast<int>(GetLastError()));
                result.bStopped = bBlocks && !m_session.IsRunning();
                return result;
            }
            if (bBlocks && !m_session.IsRunning()) {
                result.bStopped = TRUE;
                return result;
            }
        }
        QueryPerformanceCounter(&end);
        result.strText.Format(
            _T("%d kB/s"), ThroughputRate(m_dwSize, end.QuadPart - start.QuadPart, m_llFrequency));
        return result;
    }

    CTestSession& m_session;
    const HANDLE m_hDevice;
    const DWORD m_dwSize;
    BYTE* const m_pBuffer;
    LONGLONG m_llFrequency = 0;
    CString m_strReport;
};

} // namespace

int ThroughputRate(DWORD dwSize, LONGLONG llElapsed, LONGLONG llFrequency) {
    if (llFrequency <= 0) {
        return 0;
    }
    if (llElapsed < 1) {
        llElapsed = 1;
    }
    const double dKilobytes = dwSize * 0.0009765625;
    const double dMilliseconds =
        static_cast<double>(llElapsed) / (static_cast<double>(llFrequency) / 1000);
    const double dRate = dKilobytes * 1000 / dMilliseconds;
    if (!(dRate < static_cast<double>(INT_MAX))) {
        return INT_MAX;
    }
    return static_cast<int>(dRate);
}

UINT PerformanceTestThread(LPVOID pParam) {
    CTestSessionRef session(pParam);
    DWORD dwSize = 0;
    if (GetTestMemorySize(*session, 1, dwSize)) {
        if (const auto buffer = AllocateTestBuffer(dwSize)) {
            CPerformanceTest(*session, dwSize, buffer.get()).Run();
        }
    }
    session->EndByItself();
    return 0;
}
