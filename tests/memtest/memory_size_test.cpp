// Every memory test on memories it cannot test: no device, no memory range (size 0), and a
// memory below the random-pattern test's cycle stamp. Each shows one message, makes no
// transfer and returns the controls to idle.
#include "memtest_fixture.h"

namespace memtest_testing {
namespace {

class MemorySizeTest : public ProcedureTest {
protected:
    void Check(TESTPROC pfnTest, const std::u16string& message) {
        m_host.strChosenPath = u"/dev/null";
        ClientCallLog::Start();
        Run(pfnTest);
        const auto calls = ClientCallLog::Stop();
        EXPECT_TRUE(calls.empty()) << calls.size() << " transfers";
        EXPECT_EQ(m_host.Outputs(), std::vector<std::u16string>{message});
        EXPECT_EQ(m_host.Kinds().back(), RecordingHost::Kind::Restore);
        EXPECT_FALSE(m_pSession->IsRunning());
    }
};

constexpr const char* kNoMemoryRange = "resources = [\"port\"]";

TEST_F(MemorySizeTest, NoMemoryRange) {
    struct Case {
        const char* name;
        TESTPROC test;
    };
    const Case cases[] = {{"alignment", AlignmentTestThread},
                          {"random patterns", RandomPatternTestThread},
                          {"performance", PerformanceTestThread}};
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RecordingHost host;
        Boot(CardToml(kNoMemoryRange));
        ASSERT_EQ(GetMemorySize(m_pSession->GetDevice()), 0u);
        m_pSession->AttachHost(&host);
        ClientCallLog::Start();
        Run(test.test);
        EXPECT_TRUE(ClientCallLog::Stop().empty());
        EXPECT_EQ(host.Outputs(), std::vector<std::u16string>{
                                      u"The SRAM size of 0 bytes is too small for this test."});
        EXPECT_EQ(host.Kinds().back(), RecordingHost::Kind::Restore);
        m_pSession->DetachHost();
        m_pSession->Release();
        m_pSession = nullptr;
        kestrel::kernel::System::Shutdown();
    }
}

TEST_F(MemorySizeTest, BelowTheCycleStamp) {
    Boot(CardToml("memory_size = 3"));
    Check(RandomPatternTestThread, u"The SRAM size of 3 bytes is too small for this test.");
}

TEST_F(MemorySizeTest, CyclicWriteWithoutMemoryRangeFailsItsRead) {
    Boot(CardToml(kNoMemoryRange));
    m_host.strChosenPath = u"/dev/null";
    Run(CyclicWriteTestThread);
    // ERROR_INVALID_PARAMETER: the byte lies beyond a memory of size 0.
    EXPECT_EQ(m_host.Outputs(), std::vector<std::u16string>{u"Can not read SRAM. Error: 87"});
    EXPECT_EQ(m_host.Kinds().back(), RecordingHost::Kind::Restore);
}

TEST_F(MemorySizeTest, NoDevice) {
    Boot("");
    // ERROR_INVALID_HANDLE
    Check(AlignmentTestThread, u"Error reading SRAM size. Error: 6");
}

} // namespace
} // namespace memtest_testing
