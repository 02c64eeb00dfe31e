// The alignment test without a dialog: its requests on memories of even and odd size, its
// report when it passes, and the failure line with upper-case digits.
#include <algorithm>
#include <iterator>

#include "memtest_fixture.h"

namespace memtest_testing {
namespace {

using kestrel::machine::Access;
using kestrel::machine::Direction;
using kestrel::machine::Space;

const std::u16string kPassed = u"Write the whole SRAM in 1 byte blocks...\r\nOK\r\n"
                               u"Write the whole SRAM in 2 byte blocks with offset 1...\r\nOK\r\n"
                               u"Write the whole SRAM in 4 byte blocks with offset 1...\r\nOK";

// One pass: byte 0 alone unless the blocks start at 0, blocks from their start, the last
// block shortened; then the read-back in 1024-byte requests.
void AddPass(std::vector<ClientCall>& calls, DWORD size, DWORD block, DWORD start) {
    if (start == 1) {
        calls.push_back(WriteCall(0, 1));
    }
    for (DWORD offset = start; offset < size; offset += block) {
        calls.push_back(WriteCall(static_cast<int>(offset), std::min(block, size - offset)));
    }
    for (DWORD offset = 0; offset < size; offset += 1024) {
        calls.push_back(ReadCall(static_cast<int>(offset), std::min<DWORD>(1024, size - offset)));
    }
}

// The bus accesses the driver makes for a request: 32-bit accesses, then at most one 16-bit and
// one 8-bit access, with the values of the memory's bytes.
void AddAccesses(std::vector<Access>& accesses, const ClientCall& call,
                 const std::vector<BYTE>& memory) {
    const Direction direction = call.kind == ClientCall::Read ? Direction::Read : Direction::Write;
    std::uint32_t offset = static_cast<std::uint32_t>(call.offset);
    std::uint32_t left = call.count;
    while (left > 0) {
        const std::uint8_t width = left >= 4 ? 4 : left >= 2 ? 2 : 1;
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < width; ++i) {
            value |= std::uint32_t{memory[offset + i]} << (8 * i);
        }
        accesses.push_back({direction, Space::Memory, width, 0, offset, value});
        offset += width;
        left -= width;
    }
}

class AlignmentTest : public ProcedureTest {
protected:
    // Runs the test on a memory of the given size, checks its requests, what the card saw and
    // the six-line report of a pass, and returns the requests.
    std::vector<ClientCall> RunPassing(DWORD size) {
        Boot(CardToml("memory_size = " + std::to_string(size)));
        Recorder().Start();
        ClientCallLog::Start();
        EXPECT_EQ(Run(AlignmentTestThread), 0u);
        const auto calls = ClientCallLog::Stop();
        const auto accesses = Recorder().Stop();

        std::vector<ClientCall> expected;
        AddPass(expected, size, 1, 0);
        AddPass(expected, size, 2, 1);
        AddPass(expected, size, 4, 1);
        EXPECT_EQ(calls, expected);

        // What the card saw: the same pattern in every pass, moved as the driver moves it.
        const auto memory = Memory();
        std::vector<Access> expectedAccesses;
        for (const ClientCall& call : expected) {
            AddAccesses(expectedAccesses, call, memory);
        }
        EXPECT_EQ(accesses, expectedAccesses);
        EXPECT_EQ(std::count(memory.begin(), memory.end(), 0xFF), 0);

        EXPECT_EQ(m_host.Outputs(),
                  (std::vector<std::u16string>{
                      u"Write the whole SRAM in 1 byte blocks...",
                      u"Write the whole SRAM in 1 byte blocks...\r\nOK\r\n"
                      u"Write the whole SRAM in 2 byte blocks with offset 1...",
                      u"Write the whole SRAM in 1 byte blocks...\r\nOK\r\n"
                      u"Write the whole SRAM in 2 byte blocks with offset 1...\r\nOK\r\n"
                      u"Write the whole SRAM in 4 byte blocks with offset 1...",
                      kPassed}));
        EXPECT_EQ(m_host.Kinds().back(), RecordingHost::Kind::Restore);
        EXPECT_FALSE(m_pSession->IsRunning());
        return calls;
    }

    static std::vector<ClientCall> Writes(const std::vector<ClientCall>& calls) {
        std::vector<ClientCall> writes;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(writes),
                     [](const ClientCall& call) { return call.kind == ClientCall::Write; });
        return writes;
    }
};

TEST_F(AlignmentTest, KilobyteMemory) {
    const auto writes = Writes(RunPassing(1024));
    ASSERT_EQ(writes.size(), 1024u + 1 + 511 + 1 + 1 + 255 + 1);
    // Second pass: byte 0, 511 two-byte writes at 1 to 1021, the last byte alone.
    EXPECT_EQ(writes[1024], WriteCall(0, 1));
    EXPECT_EQ(writes[1025], WriteCall(1, 2));
    EXPECT_EQ(writes[1024 + 511], WriteCall(1021, 2));
    EXPECT_EQ(writes[1024 + 512], WriteCall(1023, 1));
    // Third pass: byte 0, 255 four-byte writes at 1 to 1017, three bytes at 1021.
    EXPECT_EQ(writes[1537], WriteCall(0, 1));
    EXPECT_EQ(writes[1538], WriteCall(1, 4));
    EXPECT_EQ(writes[1537 + 255], WriteCall(1017, 4));
    EXPECT_EQ(writes[1537 + 256], WriteCall(1021, 3));
}

TEST_F(AlignmentTest, OddSizedMemory) {
    const auto writes = Writes(RunPassing(7));
    const std::vector<ClientCall> secondAndThird(writes.begin() + 7, writes.end());
    EXPECT_EQ(
        secondAndThird,
        (std::vector<ClientCall>{WriteCall(0, 1), WriteCall(1, 2), WriteCall(3, 2), WriteCall(5, 2),
                                 WriteCall(0, 1), WriteCall(1, 4), WriteCall(5, 2)}));
}

TEST_F(AlignmentTest, SingleByteMemory) {
    EXPECT_EQ(Writes(RunPassing(1)),
              (std::vector<ClientCall>{WriteCall(0, 1), WriteCall(0, 1), WriteCall(0, 1)}));
}

TEST_F(AlignmentTest, StuckBitFailsThePassWithUpperCaseDigits) {
    Boot(CardToml("memory_size = 64\nmemory_stuck_at_1 = [{ offset = 0x10, mask = 0xF0 }]"));
    Recorder().Start();
    EXPECT_EQ(Run(AlignmentTestThread), 0u);
    const auto accesses = Recorder().Stop();

    const auto written = std::find_if(accesses.begin(), accesses.end(), [](const Access& access) {
        return access.direction == Direction::Write && access.offset == 0x10;
    });
    ASSERT_NE(written, accesses.end());
    ASSERT_LT(written->value, 0xF0u) << "the pattern byte must differ from what the card reads";
    CString expected;
    expected.Format(_T("Write the whole SRAM in 1 byte blocks...\r\n")
                    _T("Test failed! Byte 16 wrong. Written: 0x%02X Read: 0x%02X."),
                    written->value, written->value | 0xF0);
    EXPECT_EQ(m_host.LastOutput(), Text(expected));
    EXPECT_NE(m_host.LastOutput().find(u"Read: 0xF"), std::u16string::npos);
    // The test ended after the first read-back.
    EXPECT_EQ(std::count_if(accesses.begin(), accesses.end(),
                            [](const Access& access) {
                                return access.direction == Direction::Read && access.offset == 0;
                            }),
              1);
    EXPECT_EQ(m_host.Kinds().back(), RecordingHost::Kind::Restore);
    EXPECT_FALSE(m_pSession->IsRunning());
}

TEST_F(AlignmentTest, StopEndsWithoutFurtherOutput) {
    Boot(CardToml("memory_size = 4096"));
    m_host.onOutput = [&](const std::u16string& text) {
        if (text.ends_with(u"2 byte blocks with offset 1...")) {
            m_pSession->m_bRunning.store(FALSE);
        }
    };
    ClientCallLog::Start();
    Run(AlignmentTestThread);
    const auto calls = ClientCallLog::Stop();
    // The stop is noticed after the second pass's first write.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), WriteCall(0, 1));
    EXPECT_EQ(m_host.Outputs().size(), 2u);
    const auto kinds = m_host.Kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), RecordingHost::Kind::Restore), 0);
}

} // namespace
} // namespace memtest_testing
