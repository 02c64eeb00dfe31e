// The transfers without a window on simulated cards: an image into the flash and a flash range
// into a file, what lands in the flash and the file, the phase texts, and every failure
// message exactly as the user sees it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <kernel/system.h>
#include <testing/test_machine.h>

#include "FirmwareImage.h"
#include "Transfer.h"

namespace {

using kestrel::testing::TestMachine;

// Runs CTransfer directly on a CIfDevice over a booted simulated machine, with a recording host
// standing where a dialog would be. A test calls Boot first, since that starts the kernel and
// makes the folder that the file helpers need, then builds the device and the transfer and calls
// Run. The results are read from the host's lists, the transfer's fields, the files on disk and
// the card's flash, which the tests reach through the card and not through the device under test.
constexpr DWORD kFirmwareAddress = 0x80000;

// What a transfer showed: its phase texts and its failure messages, in order.
class CRecordingHost : public CTransferHost {
public:
    // Both overrides store their own copy of the text, so the caller's pointer has to be valid
    // only during the call.
    void SetPhaseText(LPCWSTR pszText) override { m_phases.emplace_back(pszText); }
    void ShowError(LPCWSTR pszMessage) override { m_errors.emplace_back(pszMessage); }

    std::vector<std::u16string> m_phases;
    std::vector<std::u16string> m_errors;
};

// Turns each char into one UTF-16 unit without decoding, which is right for ASCII only; the paths
// and numbers passed here must stay within it.
std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Fills n bytes from a fixed seed, so equal lengths give equal data and a shorter pattern is the
// start of a longer one. The unsigned arithmetic wraps at 32 bits by definition. The first step
// gives x = 3429651764, or 0xCC6C5534, and bits 16 to 23 make the first byte 0x6C.
std::vector<BYTE> Pattern(std::size_t n) {
    std::vector<BYTE> data(n);
    unsigned x = 7;
    for (BYTE& b : data) {
        x = x * 1103515245 + 12345;
        b = static_cast<BYTE>(x >> 16);
    }
    return data;
}

// A valid image of a payload for the default card, with a header that a case may spoil.
std::string ImageText(const std::vector<BYTE>& payload, const std::string& dev = "0x9C3E",
                      const std::string& bootOffsHi = " BootOffsHi=\"0x80000\"",
                      const std::string& checksum = "") {
    // An empty checksum argument means the real one is computed; a case passes text such as "1" to
    // spoil it.
    const std::string chk =
        checksum.empty() ? std::to_string(ImageChecksum(payload.data(), payload.size())) : checksum;
    // bootOffsHi brings its own leading space, so passing "" removes the whole attribute. Its
    // default value has to agree with kFirmwareAddress, where the tests look for the payload.
    std::string text =
        "<Firmware Dev=\"" + dev + "\" Fct=\"_\" Var=\"0\" Use=\"pci\" Ver=\"1\" Len=\"" +
        std::to_string(payload.size()) + "\" Chk=\"" + chk + "\"" + bootOffsHi + "/>";
    // The zero that ends the header is pushed as a single char, because appending it as a C string
    // literal would add nothing.
    text.push_back('\0');
    text.append(payload.begin(), payload.end());
    return text;
}

// A card with a small memory and a flash that programs and erases at once, plus extra keys.
std::string Card(const std::string& extra = "") {
    // The extra keys come last, so they still belong to the card table opened at the start.
    return "[[card]]\nmemory_size = 4096\n" + std::string(kestrel::testing::kInstantFlash) + extra;
}

// A booted test machine and a folder for files, for one test.
class TransferTest : public testing::Test {
protected:
    // An empty config boots a machine without a card, and then Flash must not be called.
    void Boot(const std::string& config) {
        m_machine.emplace(config);
        kestrel::kernel::System::Boot(m_machine->Machine());
        m_folder = kestrel::testing::MakeTemporaryFolder("kestrel-transfer");
    }

    void TearDown() override {
        // The kernel stops while m_machine still exists, since the fixture's members are destroyed
        // only after TearDown. Devices local to a test body are gone by now.
        kestrel::kernel::System::Shutdown();
        if (!m_folder.empty())
            std::filesystem::remove_all(m_folder);
    }

    std::u16string WriteFile(const std::string& name, const std::string& bytes) {
        // Binary mode keeps the zero byte and the payload unchanged. The temporary stream closes
        // at the end of this statement, so the file is complete before its path is returned.
        std::ofstream(m_folder / name, std::ios::binary) << bytes;
        return Widen((m_folder / name).string());
    }

    std::vector<BYTE> ReadFile(const std::string& name) {
        // The stream buffer iterator takes raw bytes and skips no whitespace. A file that cannot
        // be opened reads as empty.
        std::ifstream in(m_folder / name, std::ios::binary);
        return std::vector<BYTE>(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<BYTE> Flash(DWORD dwOffset, std::size_t n) {
        std::vector<BYTE> bytes(n);
        m_machine->Card().PeekFlash(dwOffset, bytes);
        return bytes;
    }

    std::optional<TestMachine> m_machine;
    std::filesystem::path m_folder;
};

TEST_F(TransferTest, WritesTheImagePayloadAtItsFlashAddress) {
    Boot(Card());
    // From 0x80000 these 0x10123 bytes run to 0x90122, past the 64 KiB boundary at 0x90000, and
    // end on an odd tail, so the write is more than one aligned block.
    const std::vector<BYTE> payload = Pattern(0x10123);
    CIfDevice device;
    CTransfer transfer(device, TRANSFER_FILE_TO_FLASH,
                       WriteFile("fw.pci", ImageText(payload)).c_str(), 0, 0);
    // The length is still 0 before Run, and a total of 0 counts as 0 percent.
    EXPECT_EQ(transfer.GetPercentage(), 0u);
    CRecordingHost host;

    EXPECT_TRUE(transfer.Run(host));

    EXPECT_TRUE(host.m_errors.empty());
    EXPECT_EQ(host.m_phases, std::vector<std::u16string>{u"Write data to device..."});
    EXPECT_TRUE(transfer.m_bFlashWritten);
    // The constructor received 0 for both length and offset; Run takes them from the image, the
    // offset from BootOffsHi.
    EXPECT_EQ(transfer.m_dwOffset, kFirmwareAddress);
    EXPECT_EQ(transfer.m_dwLength, payload.size());
    EXPECT_EQ(transfer.GetPercentage(), 100u);
    EXPECT_EQ(Flash(kFirmwareAddress, payload.size()), payload);
}

TEST_F(TransferTest, SavesAFlashRangeIntoAFile) {
    Boot(Card());
    const std::vector<BYTE> contents = Pattern(0x300);
    // The range starts at an unaligned address, so an offset rounded down to a page or sector
    // would show in the dump.
    m_machine->Card().PokeFlash(0x12345, contents);
    // An existing file is replaced.
    const std::u16string path = WriteFile("dump.bin", std::string(0x1000, 'x'));
    CIfDevice device;
    CTransfer transfer(device, TRANSFER_FLASH_TO_FILE, path.c_str(), 0x300, 0x12345);
    CRecordingHost host;

    EXPECT_TRUE(transfer.Run(host));

    EXPECT_TRUE(host.m_errors.empty());
    EXPECT_EQ(host.m_phases, std::vector<std::u16string>{u"Read data from device..."});
    EXPECT_FALSE(transfer.m_bFlashWritten);
    EXPECT_EQ(transfer.GetPercentage(), 100u);
    // The old file held 0x1000 bytes; equality with 0x300 bytes shows that no tail of it remains.
    EXPECT_EQ(ReadFile("dump.bin"), contents);
}

TEST_F(TransferTest, ADumpOfLengthZeroCreatesAnEmptyFile) {
    Boot(Card());
    CIfDevice device;
    CTransfer transfer(device, TRANSFER_FLASH_TO_FILE, WriteFile("empty.bin", "old").c_str(), 0,
                       kFirmwareAddress);
    CRecordingHost host;

    EXPECT_TRUE(transfer.Run(host));
    EXPECT_TRUE(host.m_errors.empty());
    // With nothing to transfer the percentage stays at 0 even after success, so 100 cannot serve
    // as the sign of completion.
    EXPECT_EQ(transfer.GetPercentage(), 0u);
    EXPECT_TRUE(ReadFile("empty.bin").empty());
}

// One failing image write: the machine, the file, the message, and whether the flash must
// still hold what it held before.
struct ImageFailure {
    const char* name;
    std::string card;
    std::optional<std::string> file; // nullopt: no file at all
    std::u16string message;
};

// Each row departs from a working setup in one respect, so the message points to a single check.
// The numbers in the texts are Win32 error codes: 2 for a missing file, 87 for an invalid
// parameter. The empty file reports 0 because reading its size is not itself an error.
std::vector<ImageFailure> ImageFailures() {
    const std::vector<BYTE> payload = Pattern(0x200);
    // With no payload the header's zero is the last byte of the text, which lets back() reach it.
    std::string noZero = ImageText({});
    noZero.back() = 'x'; // the byte after "/>" must be the header's zero
    return {
        {"MissingFile", Card(), std::nullopt, u"Can not open file. Error: 2"},
        {"EmptyFile", Card(), "", u"Can not get file size. Error: 0"},
        {"InvalidHeader", Card(), "<Firmwre/>" + ImageText(payload),
         u"An invalid file was specified!\nUse another file."},
        {"OtherDevice", Card(), ImageText(payload, "0x3A6E"),
         u"The file does not contain valid data for the device."},
        {"BadChecksum", Card(), ImageText(payload, "0x9C3E", " BootOffsHi=\"0x80000\"", "1"),
         u"The file has an invalid checksum. Maybe the file has been corrupted."},
        {"NoFlashAddress", Card(), ImageText(payload, "0x9C3E", ""),
         u"Can not read flash offset in XML header."},
        {"NoZeroAfterHeader", Card(), noZero, u"An invalid file was specified!\nUse another file."},
        {"NoCard", "", ImageText(payload), u"No IF device present."},
        // The read-back after the sector shows the flash ignored the program and erase.
        {"WriteProtectedFlash", Card("flash.write_protected = true\n"), ImageText(payload),
         u"Can not write firmware file to flash. Error: " +
             Widen(std::to_string(FLASH_ERROR_VERIFY))},
        {"AbsentFlash", Card("flash.absent = true\n"), ImageText(payload),
         u"Can not write firmware file to flash. Error: " +
             Widen(std::to_string(FLASH_ERROR_ABSENT))},
        // 128 KiB at 0xF0000 run past the 1 MiB part and would wrap into sector 0.
        {"PastThePart", Card(), ImageText(Pattern(0x20000), "0x9C3E", " BootOffsHi=\"0xF0000\""),
         u"Can not write firmware file to flash. Error: 87"},
    };
}

class ImageFailureTest : public TransferTest, public testing::WithParamInterface<ImageFailure> {};

TEST_P(ImageFailureTest, ShowsItsMessageAndWritesNothing) {
    const ImageFailure& failure = GetParam();
    Boot(failure.card);
    const std::u16string path = failure.file ? WriteFile("fw.pci", *failure.file)
                                             : Widen((m_folder / "missing.pci").string());
    // The snapshot is taken before the transfer exists, and skipped for the row that has no card
    // to read.
    const std::vector<BYTE> before =
        failure.card.empty() ? std::vector<BYTE>{} : Flash(kFirmwareAddress, 0x200);
    CIfDevice device;
    CTransfer transfer(device, TRANSFER_FILE_TO_FLASH, path.c_str(), 0, 0);
    CRecordingHost host;

    EXPECT_FALSE(transfer.Run(host));

    // Comparing the whole list also proves that a failure is reported once, with no second message
    // after it.
    EXPECT_EQ(host.m_errors, std::vector<std::u16string>{failure.message});
    EXPECT_FALSE(transfer.m_bFlashWritten);
    if (!failure.card.empty()) {
        EXPECT_EQ(Flash(kFirmwareAddress, 0x200), before);
        // A write that wrapped would land here: 0xF0000 plus 0x20000 is 0x110000, which is 0x10000
        // past the 1 MiB end.
        EXPECT_EQ(Flash(0, 0x200), std::vector<BYTE>(0x200, 0xFF));
    }
}

// The row names become part of the gtest names, so they must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Transfer, ImageFailureTest, testing::ValuesIn(ImageFailures()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TransferTest, ADumpThatCannotBeCreatedShowsTheMessageWithItsLineBreak) {
    Boot(Card());
    CIfDevice device;
    // Two folders on the way are missing, which gives error 3, path not found, rather than 2 for a
    // missing file.
    const std::u16string path = Widen((m_folder / "no" / "such" / "dump.bin").string());
    CTransfer transfer(device, TRANSFER_FLASH_TO_FILE, path.c_str(), 16, 0);
    CRecordingHost host;

    EXPECT_FALSE(transfer.Run(host));
    EXPECT_EQ(host.m_errors, std::vector<std::u16string>{u"Could not create file. Error: 3\n"});
    // The file is created before the phase text is set, so this failure comes before any phase.
    EXPECT_TRUE(host.m_phases.empty());
}

// /dev/full takes the file open but refuses every byte written to it.
TEST_F(TransferTest, ADumpThatCannotBeWrittenShowsTheErrorNumber) {
    Boot(Card());
    CIfDevice device;
    CTransfer transfer(device, TRANSFER_FLASH_TO_FILE, u"/dev/full", 16, 0);
    CRecordingHost host;

    // The captured text is dropped here; only the message given to the host matters.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(transfer.Run(host));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(host.m_errors,
              std::vector<std::u16string>{u"Could not write file. Error: 112\n"}); // disk full
}

TEST_F(TransferTest, AFailedFlashReadLeavesAnEmptyFile) {
    // A card without a programming interface: the frame cannot be opened.
    Boot("[[card]]\nresources = [\"memory\"]\n");
    CIfDevice device;
    CTransfer transfer(device, TRANSFER_FLASH_TO_FILE, WriteFile("dump.bin", "old").c_str(), 16, 0);
    CRecordingHost host;

    testing::internal::CaptureStdout();
    EXPECT_FALSE(transfer.Run(host));
    // Ending the capture here lets the checks below print their failures to the log.
    const std::string diagnostic = testing::internal::GetCapturedStdout();

    EXPECT_EQ(host.m_errors, std::vector<std::u16string>{u"Can not save firmware."});
    EXPECT_EQ(host.m_phases, std::vector<std::u16string>{u"Read data from device..."});
    EXPECT_EQ(diagnostic, "Could not enable programming interface. Error: 50\n");
    // The file is opened and truncated before the flash is read, so the old contents are lost even
    // though the read fails.
    EXPECT_TRUE(ReadFile("dump.bin").empty());
}

TEST(TransferPercentage, IsTheDoneCountAgainstTheTotalCappedAt100) {
    kestrel::testing::TestMachine machine("");
    kestrel::kernel::System::Boot(machine.Machine());
    {
        CIfDevice device; // no card: only the counter matters here
        struct Case {
            DWORD dwLength, dwDone, dwPercent;
        };
        // The division rounds down: 299 of 300 is 99.67 and gives 99, and one byte short of
        // 0x1000000 still gives 99. A count of 900 against 300 would be 300 percent and is capped.
        // A length of 0 gives 0 whatever the count.
        for (const Case& c :
             {Case{0, 0, 0}, Case{0, 10, 0}, Case{200, 0, 0}, Case{200, 50, 25}, Case{300, 299, 99},
              Case{300, 300, 100}, Case{300, 900, 100}, Case{0x1000000, 0xFFFFFF, 99}}) {
            CTransfer transfer(device, TRANSFER_FLASH_TO_FILE, u"unused", c.dwLength, 0);
            // The counter lives in the device and GetPercentage reads it when called, so it can be
            // set by hand without calling Run.
            device.m_dwDone = c.dwDone;
            EXPECT_EQ(transfer.GetPercentage(), c.dwPercent) << c.dwDone << " of " << c.dwLength;
        }
    }
    // The inner block has already destroyed the device, so it goes away while the kernel is still
    // running.
    kestrel::kernel::System::Shutdown();
}

} // namespace
