// The random-pattern test without a dialog: cycle stamps, pattern bytes, the block requests
// of whole and uneven sizes, and the failure report. Stuck bits end the test on their own.
#include <algorithm>

#include "memtest_fixture.h"

namespace memtest_testing {
namespace {

using kestrel::machine::Access;
using kestrel::machine::Direction;

class RandomPatternTest : public ProcedureTest {};

TEST_F(RandomPatternTest, CycleStampsAndPatternBytes) {
    // Bit 1 of byte 0 reads 0, so the third cycle (stamp 2) is the first that fails.
    Boot(CardToml("memory_size = 2048\nmemory_stuck_at_0 = [{ offset = 0, mask = 0x02 }]"));
    Recorder().Start();
    EXPECT_EQ(Run(RandomPatternTestThread), 0u);
    const auto accesses = Recorder().Stop();

    std::vector<std::uint32_t> stamps;
    std::size_t patternBytes = 0;
    for (const Access& access : accesses) {
        if (access.direction != Direction::Write) {
            continue;
        }
        ASSERT_EQ(access.width, 4);
        if (access.offset == 0) {
            stamps.push_back(access.value);
            continue;
        }
        for (int i = 0; i < 4; ++i) {
            EXPECT_NE((access.value >> (8 * i)) & 0xFF, 0xFFu) << "offset " << access.offset + i;
            ++patternBytes;
        }
    }
    EXPECT_EQ(stamps, (std::vector<std::uint32_t>{0, 1, 2}));
    EXPECT_EQ(patternBytes, 3u * (2048 - 4));
    EXPECT_EQ(m_pSession->m_nCycles.load(), 2u);

    EXPECT_EQ(m_host.Kinds(), (std::vector<RecordingHost::Kind>{
                                  RecordingHost::Kind::StartTimer, RecordingHost::Kind::KillTimer,
                                  RecordingHost::Kind::Output, RecordingHost::Kind::Restore}));
    EXPECT_EQ(m_host.LastOutput(), u"\r\nTest failed! Byte 0 wrong. Written: 0x02 Read: 0x00.");
    EXPECT_EQ(m_pSession->m_nTimerId.load(), 0u);
    EXPECT_FALSE(m_pSession->IsRunning());
}

TEST_F(RandomPatternTest, EachCycleDrawsAFreshPattern) {
    Boot(CardToml("memory_size = 256\nmemory_stuck_at_0 = [{ offset = 0, mask = 0x02 }]"));
    Recorder().Start();
    Run(RandomPatternTestThread);
    const auto accesses = Recorder().Stop();
    // The first pattern word after the stamp, in each of the three cycles.
    std::vector<std::uint32_t> words;
    for (const Access& access : accesses) {
        if (access.direction == Direction::Write && access.offset == 4) {
            words.push_back(access.value);
        }
    }
    ASSERT_EQ(words.size(), 3u);
    EXPECT_NE(words[0], words[1]);
    EXPECT_NE(words[1], words[2]);
}

TEST_F(RandomPatternTest, FailureReportInLowerCase) {
    Boot(CardToml("memory_size = 4096\nmemory_stuck_at_1 = [{ offset = 0x10, mask = 0xF0 }]"));
    Recorder().Start();
    Run(RandomPatternTestThread);
    const auto accesses = Recorder().Stop();
    const auto written = std::find_if(accesses.begin(), accesses.end(), [](const Access& access) {
        return access.direction == Direction::Write && access.offset == 0x10;
    });
    ASSERT_NE(written, accesses.end());
    const std::uint32_t byte = written->value & 0xFF;
    ASSERT_LT(byte, 0xF0u);
    CString expected;
    expected.Format(_T("\r\nTest failed! Byte 16 wrong. Written: 0x%02x Read: 0x%02x."), byte,
                    byte | 0xF0);
    EXPECT_EQ(m_host.LastOutput(), Text(expected));
    EXPECT_NE(m_host.LastOutput().find(u"Read: 0xf"), std::u16string::npos);
}

TEST_F(RandomPatternTest, BlockRequests) {
    struct Case {
        DWORD size;
        std::vector<std::pair<DWORD, DWORD>> blocks; // offset, count
    };
    const std::vector<Case> cases = {
        {524288,
         {{0, 102400},
          {102400, 102400},
          {204800, 102400},
          {307200, 102400},
          {409600, 102400},
          {512000, 10240},
          {522240, 1024},
          {523264, 1024}}},
        {131072,
         {{0, 102400},
          {102400, 10240},
          {112640, 10240},
          {122880, 1024},
          {123904, 1024},
          {124928, 1024},
          {125952, 1024},
          {126976, 1024},
          {128000, 1024},
          {129024, 1024},
          {130048, 1024}}},
        // A rest below 1024 bytes is written and read as one more block.
        {1030, {{0, 1024}, {1024, 6}}},
        {5, {{0, 5}}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.size);
        // The last byte fails, so the test ends after its first cycle.
        std::string faults =
            "memory_stuck_at_0 = [{ offset = " + std::to_string(test.size - 1) +
            ", mask = 0xFF }]\nmemory_stuck_at_1 = [{ offset = " + std::to_string(test.size - 1) +
            ", mask = 0xFF }]";
        Boot(CardToml("memory_size = " + std::to_string(test.size) + "\n" + faults));
        ClientCallLog::Start();
        Run(RandomPatternTestThread);
        const auto calls = ClientCallLog::Stop();

        std::vector<ClientCall> expected;
        for (const auto& [offset, count] : test.blocks) {
            expected.push_back(WriteCall(static_cast<int>(offset), count));
        }
        for (const auto& [offset, count] : test.blocks) {
            expected.push_back(ReadCall(static_cast<int>(offset), count));
        }
        EXPECT_EQ(calls, expected);
        // The difference is the last byte's: the rest was written and read back like the others.
        CString failure;
        failure.Format(_T("\r\nTest failed! Byte %d wrong."), static_cast<int>(test.size - 1));
        EXPECT_TRUE(m_host.LastOutput().starts_with(Text(failure)));

        m_pSession->DetachHost();
        m_pSession->Release();
        m_pSession = nullptr;
        kestrel::kernel::System::Shutdown();
    }
}

} // namespace
} // namespace memtest_testing
