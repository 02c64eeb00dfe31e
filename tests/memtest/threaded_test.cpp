// Memory tests on worker threads: stops while a test runs, a difference that appears only in
// the alignment test's second pass, and the session's lifetime and host detachment.
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "memtest_fixture.h"

namespace memtest_testing {
namespace {

class ThreadedProcedureTest : public ProcedureTest {
protected:
    // Starts a test procedure on a worker thread.
    void Start(TESTPROC pfnTest) {
        m_pSession->m_bRunning.store(TRUE);
        m_worker = std::thread(pfnTest, m_pSession->WorkerParam());
    }

    void WaitForCycles(ULONG nCycles) {
        while (m_pSession->m_nCycles.load() < nCycles) {
            std::this_thread::yield();
        }
    }

    void Stop() {
        m_pSession->m_bRunning.store(FALSE);
        m_worker.join();
    }

    std::thread m_worker;
};

TEST_F(ThreadedProcedureTest, RandomPatternStopKeepsTheCycleCount) {
    // 1030 bytes: a rest beyond the last full kilobyte, which must not make a false difference.
    Boot(CardToml("memory_size = 1030"));
    Start(RandomPatternTestThread);
    WaitForCycles(3);
    Stop();
    EXPECT_GE(m_pSession->m_nCycles.load(), 3u);
    // Nothing after the timer's start: a stop leaves the output and the controls to the runner.
    EXPECT_EQ(m_host.Kinds(), std::vector<RecordingHost::Kind>{RecordingHost::Kind::StartTimer});
    EXPECT_EQ(m_pSession->m_nTimerId.load(), 1u);
}

TEST_F(ThreadedProcedureTest, AlignmentDifferenceInTheSecondPass) {
    // The card's byte 16 is changed behind the test's back just before the second pass reads
    // back, so only that pass reads something else than it wrote.
    Boot(CardToml("memory_size = 4096"));
    int readBacks = 0;
    ClientCallLog::Start([&](const ClientCall& call) {
        if (call.kind == ClientCall::Read && call.offset == 0 && ++readBacks == 2) {
            const std::uint8_t changed = 0xFF; // never a pattern byte
            Card().PokeMemory(0x10, {&changed, 1});
        }
        return true;
    });
    Run(AlignmentTestThread);
    ClientCallLog::Stop();
    EXPECT_EQ(readBacks, 2);

    const std::u16string report = m_host.LastOutput();
    EXPECT_TRUE(report.starts_with(u"Write the whole SRAM in 1 byte blocks...\r\nOK\r\n"
                                   u"Write the whole SRAM in 2 byte blocks with offset 1...\r\n"
                                   u"Test failed! Byte 16 wrong. Written: 0x"))
        << std::string(report.begin(), report.end());
    EXPECT_TRUE(report.ends_with(u" Read: 0xFF.")) << std::string(report.begin(), report.end());
    // Both values in upper-case hexadecimal digits.
    const std::string narrow(report.begin(), report.end());
    EXPECT_TRUE(std::regex_search(narrow, std::regex("Written: 0x[0-9A-F]{2} Read: 0xFF\\.$")))
        << narrow;
    EXPECT_EQ(m_host.Kinds().back(), RecordingHost::Kind::Restore);
}

// A host whose output call blocks until the test lets it return.
class BlockingHost : public RecordingHost {
public:
    void SetOutputText(LPCWSTR pszText) override {
        entered.set_value();
        release.get_future().wait();
        RecordingHost::SetOutputText(pszText);
    }

    std::promise<void> entered;
    std::promise<void> release;
};

TEST(TestSession, DetachWaitsForACallUnderWay) {
    kestrel::testing::TestMachine machine{""};
    kestrel::kernel::System::Boot(machine.Machine());
    CTestSession* pSession = new CTestSession(kSeed);
    BlockingHost host;
    pSession->AttachHost(&host);

    auto entered = host.entered.get_future();
    std::thread worker([pSession] { pSession->SetOutputText(u"shown"); });
    entered.wait();

    const HANDLE hIdle = pSession->DetachHost();
    EXPECT_EQ(WaitForSingleObject(hIdle, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    host.release.set_value();
    EXPECT_EQ(WaitForSingleObject(hIdle, INFINITE), static_cast<DWORD>(WAIT_OBJECT_0));
    worker.join();

    // Detached: later calls reach nobody, and a file choice counts as cancelled.
    pSession->SetOutputText(u"not shown");
    pSession->RestoreIdleControls();
    CString strPath;
    EXPECT_FALSE(pSession->ChooseLogFile(strPath));
    EXPECT_EQ(host.Outputs(), std::vector<std::u16string>{u"shown"});
    EXPECT_EQ(host.Calls().size(), 1u);
    pSession->Release();
    kestrel::kernel::System::Shutdown();
}

TEST_F(ThreadedProcedureTest, WorkerOutlivesItsRunner) {
    Boot(CardToml("memory_size = 1024"));
    Start(RandomPatternTestThread);
    WaitForCycles(1);

    // The runner gives up: it clears the flag, detaches and drops its reference at once.
    m_pSession->m_bRunning.store(FALSE);
    WaitForSingleObject(m_pSession->DetachHost(), INFINITE);
    CTestSession* pSession = m_pSession;
    m_pSession = nullptr;
    pSession->Release();

    // The worker still ends on its own session, device and buffers.
    m_worker.join();
    const auto kinds = m_host.Kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), RecordingHost::Kind::Restore), 0);
}

} // namespace
} // namespace memtest_testing
