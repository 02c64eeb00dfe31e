// The cyclic first-byte write without a dialog: the log file's bytes, its size over many
// cycles, cancel, stops during the file choice and the pause, and the failure messages.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <kernel/test_hooks.h>

#include "memtest_fixture.h"

namespace memtest_testing {
namespace {

// A file that can't be opened gives an empty vector, just like an empty file, so tests that expect
// an empty log check separately that it exists.
std::vector<std::uint8_t> FileBytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Low byte first and without a byte order mark, as the log is expected to be: u"0" becomes 0x30,
// 0x00.
std::vector<std::uint8_t> Utf16Bytes(std::u16string_view text) {
    std::vector<std::uint8_t> bytes;
    for (const char16_t c : text) {
        bytes.push_back(static_cast<std::uint8_t>(c & 0xFF));
        bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    return bytes;
}

// Each test gets its own temporary folder, and the host answers the file choice with a path in it.
// The log does not exist until a test or the procedure creates it. Booting is left to the tests,
// because they need different first bytes or no card.
class CyclicWriteTest : public ProcedureTest {
protected:
    void SetUp() override {
        m_folder = kestrel::testing::MakeTemporaryFolder("wren-cyclic");
        m_log = m_folder / "SramValue.txt";
        const std::string path = m_log.string();
        // Widens the path one char at a time, which is right only while the path is plain ASCII.
        m_host.strChosenPath.assign(path.begin(), path.end());
    }
    void TearDown() override { std::filesystem::remove_all(m_folder); }

    void BootWithFirstByte(BYTE byFirst) {
        Boot(CardToml("memory_size = 1024"));
        Card().PokeMemory(0, {&byFirst, 1});
    }

    BYTE FirstByte() {
        BYTE byFirst = 0;
        Card().PeekMemory(0, {&byFirst, 1});
        return byFirst;
    }

    // Stops the test once the n-th cycle has logged its value; the stop falls into the pause.
    void StopAfterCycles(int nCycles) {
        // The counter lives in the mutable lambda, so it starts at 0 with each call of
        // StopAfterCycles. Only texts ending in "to file..." count: with nCycles 1 the "to
        // SRAM..." text is passed over and the next one clears the running flag.
        m_host.onOutput = [this, nCycles, logged = 0](const std::u16string& text) mutable {
            if (text.ends_with(u"to file...") && ++logged == nCycles) {
                m_pSession->m_bRunning.store(FALSE);
            }
        };
    }

    std::filesystem::path m_folder;
    std::filesystem::path m_log;
};

TEST_F(CyclicWriteTest, OneCycleLogsTheNewValue) {
    BootWithFirstByte(0x29);
    StopAfterCycles(1);
    EXPECT_EQ(Run(CyclicWriteTestThread), 0u);

    EXPECT_EQ(FirstByte(), 0x2A);
    // Spelled out byte by byte instead of through Utf16Bytes, so this test pins the encoding
    // without relying on the helper. The ten characters of "0x2a (042)" take 20 bytes.
    EXPECT_EQ(FileBytes(m_log), (std::vector<std::uint8_t>{0x30, 0x00, 0x78, 0x00, 0x32, 0x00, 0x61,
                                                           0x00, 0x20, 0x00, 0x28, 0x00, 0x30, 0x00,
                                                           0x34, 0x00, 0x32, 0x00, 0x29, 0x00}));
    EXPECT_EQ(m_host.Outputs(),
              (std::vector<std::u16string>{
                  u"Write 0x2a (042) to SRAM...",
                  u"Write 0x2a (042) to SRAM...\r\nWrite 0x2a (042) to file..."}));
    // Stopped during the pause: the runner restores the controls, not the test.
    const auto kinds = m_host.Kinds();
    EXPECT_EQ(kinds.front(), RecordingHost::Kind::ChooseFile);
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), RecordingHost::Kind::Restore), 0);
}

TEST_F(CyclicWriteTest, ByteAfterFFIsZero) {
    BootWithFirstByte(0xFF);
    StopAfterCycles(1);
    Run(CyclicWriteTestThread);
    // The increment wraps within a byte: 0xFF + 1 is 0x00.
    EXPECT_EQ(FirstByte(), 0x00);
    EXPECT_EQ(FileBytes(m_log), Utf16Bytes(u"0x00 (000)"));
    EXPECT_EQ(m_host.LastOutput(), u"Write 0x00 (000) to SRAM...\r\nWrite 0x00 (000) to file...");
}

TEST_F(CyclicWriteTest, ReplacedFileNeverGrowsBeyondOneValue) {
    {
        std::ofstream existing(m_log, std::ios::binary);
        // Longer than the 20 bytes of one logged value, so leftovers of the old content would show
        // up in the comparison below.
        existing << std::string(100, 'x');
    }
    BootWithFirstByte(0x10);
    StopAfterCycles(3);
    Run(CyclicWriteTestThread);
    // Three cycles from 0x10 give 0x13, decimal 019. The file holds just this last value, so each
    // cycle replaces the previous one instead of appending to it.
    EXPECT_EQ(FirstByte(), 0x13);
    EXPECT_EQ(FileBytes(m_log), Utf16Bytes(u"0x13 (019)"));
    EXPECT_EQ(m_host.LastOutput(), u"Write 0x13 (019) to SRAM...\r\nWrite 0x13 (019) to file...");
}

TEST_F(CyclicWriteTest, CancelledFileChoiceEndsWithoutOutput) {
    BootWithFirstByte(0x29);
    m_host.bChooseResult = FALSE;
    // A cancelled choice ends with exit code 1 and restores the controls, whereas a stop ends with
    // 0 and leaves them alone.
    EXPECT_EQ(Run(CyclicWriteTestThread), 1u);
    EXPECT_EQ(m_host.Kinds(), (std::vector<RecordingHost::Kind>{RecordingHost::Kind::ChooseFile,
                                                                RecordingHost::Kind::Restore}));
    EXPECT_FALSE(std::filesystem::exists(m_log));
    EXPECT_EQ(FirstByte(), 0x29);
    EXPECT_FALSE(m_pSession->IsRunning());
}

TEST_F(CyclicWriteTest, StopDuringTheFileChoiceCreatesAnEmptyFile) {
    BootWithFirstByte(0x29);
    // The flag is cleared while the choice is still open, yet the choice itself succeeds. The
    // procedure therefore still creates the file, then ends before it touches the SRAM or shows
    // any text.
    m_host.onChooseFile = [this] { m_pSession->m_bRunning.store(FALSE); };
    EXPECT_EQ(Run(CyclicWriteTestThread), 0u);
    EXPECT_EQ(m_host.Kinds(), std::vector<RecordingHost::Kind>{RecordingHost::Kind::ChooseFile});
    ASSERT_TRUE(std::filesystem::exists(m_log));
    EXPECT_EQ(std::filesystem::file_size(m_log), 0u);
    EXPECT_EQ(FirstByte(), 0x29);
}

TEST_F(CyclicWriteTest, FileThatCannotBeCreated) {
    BootWithFirstByte(0x29);
    // The parent folder is never created, which makes the creation fail with error 3, path not
    // found.
    const std::string path = (m_folder / "missing" / "SramValue.txt").string();
    m_host.strChosenPath.assign(path.begin(), path.end());

    EXPECT_EQ(Run(CyclicWriteTestThread), 1u);
    // ERROR_PATH_NOT_FOUND
    EXPECT_EQ(m_host.Outputs(), std::vector<std::u16string>{u"Can not create file. Error: 3"});
    EXPECT_EQ(m_host.Kinds().back(), RecordingHost::Kind::Restore);
    EXPECT_EQ(FirstByte(), 0x29);
}

TEST_F(CyclicWriteTest, ReadFailureWithoutDevice) {
    Boot("");
    EXPECT_EQ(Run(CyclicWriteTestThread), 1u);
    // ERROR_INVALID_HANDLE: the session has no device handle.
    EXPECT_EQ(m_host.Outputs(), std::vector<std::u16string>{u"Can not read SRAM. Error: 6"});
    EXPECT_EQ(m_host.Kinds().back(), RecordingHost::Kind::Restore);
    // Created and closed, with no completed cycle to hold.
    ASSERT_TRUE(std::filesystem::exists(m_log));
    EXPECT_EQ(std::filesystem::file_size(m_log), 0u);
}

TEST_F(CyclicWriteTest, WriteFailureKeepsTheLastCompletedCycleInTheFile) {
    BootWithFirstByte(0x29);
    // Counts the cycles that have read the byte and are about to write it. The first one
    // completes, taking 0x29 to 0x2A in both SRAM and file.
    int toSram = 0;
    m_host.onOutput = [&](const std::u16string& text) {
        // The device goes away between the second cycle's read and write.
        if (text.ends_with(u"to SRAM...") && ++toSram == 2) {
            // The text is shown after the read and before the write, so removing the device here
            // makes the write the first call to fail.
            kestrel::kernel::test::RemoveDevice(0);
        }
    };
    EXPECT_EQ(Run(CyclicWriteTestThread), 1u);
    // ERROR_FILE_NOT_FOUND, from STATUS_NO_SUCH_DEVICE of the removed device.
    EXPECT_EQ(m_host.LastOutput(), u"Can not write SRAM. Error: 2");
    EXPECT_EQ(m_host.Kinds().back(), RecordingHost::Kind::Restore);
    // The second cycle's 0x2B reaches neither the file nor the card, because the log is written
    // only after the SRAM write succeeds.
    EXPECT_EQ(FileBytes(m_log), Utf16Bytes(u"0x2a (042)"));
    EXPECT_EQ(FirstByte(), 0x2A);
}

} // namespace
} // namespace memtest_testing
