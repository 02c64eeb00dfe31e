// CIfDevice on simulated cards in both programming-interface forms: the frames it sends, what
// lands in the flash, and every failure path with the error number it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <Public.h>
#include <kernel/system.h>
#include <machine/machine.h>
#include <testing/test_machine.h>

#include "IfDevice.h"
#include "flash_bus.h"

namespace {

using kestrel::testing::DecodeFrames;
using kestrel::testing::DescribeFrames;
using kestrel::testing::FlashBus;
using kestrel::testing::Frame;
using kestrel::testing::FrameLeftOpen;
using kestrel::testing::ProgIfForm;
using kestrel::testing::TestMachine;

// Register offset handed to both FlashBus and DecodeFrames, so that the direct access and the
// decoded frames mean the same register. The port form ignores it.
constexpr DWORD kRegisterOffset = 0x4000;

// A card with the given programming-interface form and no simulated busy time; extra keys
// go into the card table and the flash table.
std::string CardConfig(ProgIfForm form, const std::string& card = "",
                       const std::string& flash = "") {
    // The form follows from the resources alone: FlashBus takes the port if there is one and
    // otherwise the second memory range.
    const char* resources =
        form == ProgIfForm::Port ? R"(["memory", "memory", "port"])" : R"(["memory", "memory"])";
    // The extra card keys must stand before the [card.flash] header, because keys after a header
    // belong to that table. The zero times let an erase or program finish before the first status
    // read.
    return std::string("[[card]]\nresources = ") + resources + "\nmemory_size = 4096\n" + card +
           "\n[card.flash]\npage_program_us = 0\nerase_4k_us = 0\nerase_32k_us = 0\n"
           "erase_64k_us = 0\nchip_erase_us = 0\n" +
           flash + "\n";
}

// The requests a device object sends, with a switch that fails one of them as the driver
// would (the request is then not sent).
class CRecordingIfDevice : public CIfDevice {
public:
    // One request as the device object issued it. bSent is 0 for requests whose input is not
    // exactly one byte.
    struct Request {
        DWORD dwCode;
        BYTE bSent;
        bool bFailed;
    };

    std::vector<Request> m_requests;
    // Decides, from the code and the bytes of the frame so far, whether a request fails.
    std::function<bool(DWORD, const Frame&)> m_failWhen;
    // The error a failing request leaves. Tests change it to tell their failure from others.
    DWORD m_dwFailError = ERROR_NOT_SUPPORTED;

    // Rebuilds the frames from the log. Each enable request starts a frame, even one that failed,
    // and a failed transfer adds no byte because it never reached the flash.
    std::vector<Frame> Frames() const {
        std::vector<Frame> frames;
        bool open = false;
        for (const Request& r : m_requests) {
            if (r.dwCode == IOCTL_SRAM_ENABLE_PROG_IF) {
                frames.emplace_back();
                open = true;
            } else if (r.dwCode == IOCTL_SRAM_PROG_IF_TRANSFER && open && !r.bFailed) {
                frames.back().push_back(r.bSent);
            } else if (r.dwCode == IOCTL_SRAM_DISABLE_PROG_IF) {
                open = false;
            }
        }
        return frames;
    }

    // Every frame opened was closed, and no frame was opened inside another.
    bool FramesBalanced() const {
        // Any request other than enable and disable must fall inside a frame, so a log with a
        // version query outside one counts as unbalanced. An empty log is balanced.
        bool open = false;
        for (const Request& r : m_requests) {
            if (r.dwCode == IOCTL_SRAM_ENABLE_PROG_IF) {
                if (open)
                    return false;
                open = true;
            } else if (r.dwCode == IOCTL_SRAM_DISABLE_PROG_IF) {
                open = false;
            } else if (!open) {
                return false;
            }
        }
        return !open;
    }

protected:
    BOOL IoControl(DWORD dwCode, LPVOID pInput, DWORD dwInput, LPVOID pOutput,
                   DWORD dwOutput) override {
        // A transfer hands over a single byte; other requests have no byte worth keeping.
        const BYTE bSent = dwInput == 1 ? *static_cast<const BYTE*>(pInput) : 0;
        // Cleared on opening and not on closing, so m_failWhen can still see the whole frame when
        // it decides about the disable request.
        if (dwCode == IOCTL_SRAM_ENABLE_PROG_IF)
            m_frame.clear();
        // The frame does not yet hold the byte being sent: a size of 13 means that the fourteenth
        // byte is on its way.
        const bool fail = m_failWhen && m_failWhen(dwCode, m_frame);
        m_requests.push_back({dwCode, bSent, fail});
        if (fail) {
            // Set last, after the log entry, so that nothing in between can replace the error the
            // caller will read.
            SetLastError(m_dwFailError);
            return FALSE;
        }
        if (dwCode == IOCTL_SRAM_PROG_IF_TRANSFER)
            m_frame.push_back(bSent);
        return CIfDevice::IoControl(dwCode, pInput, dwInput, pOutput, dwOutput);
    }

private:
    Frame m_frame;
};

// Repeatable test data: the same seed gives the same bytes, and unsigned overflow wraps by
// definition. Seed 1 first gives x = 0x41C67EA6, whose bits 16 to 23 make the byte 0xC6.
std::vector<BYTE> Pattern(std::size_t n, unsigned seed = 1) {
    std::vector<BYTE> data(n);
    unsigned x = seed;
    for (BYTE& b : data) {
        x = x * 1103515245 + 12345;
        b = static_cast<BYTE>(x >> 16);
    }
    return data;
}

// Boots a test machine for the test's lifetime.
class BootedMachine {
public:
    explicit BootedMachine(const std::string& config) : m_machine(config) {
        kestrel::kernel::System::Boot(m_machine.Machine());
    }
    // Runs before the member m_machine is destroyed, so the system shuts down while its machine
    // still exists.
    ~BootedMachine() { kestrel::kernel::System::Shutdown(); }

    kestrel::machine::Machine& Machine() { return *m_machine.Machine(); }
    // The bus keeps a reference to the machine and must not outlive it.
    FlashBus Bus() { return FlashBus(Machine(), kRegisterOffset); }

private:
    TestMachine m_machine;
};

class IfDeviceTest : public testing::TestWithParam<ProgIfForm> {
protected:
    void Boot(const std::string& card = "", const std::string& flash = "") {
        // The new machine boots before the assignment destroys the old one, whose destructor would
        // then shut down the system just booted. A test that boots again must therefore reset
        // m_booted first.
        m_booted = std::make_unique<BootedMachine>(CardConfig(GetParam(), card, flash));
    }
    kestrel::machine::Machine& Machine() { return m_booted->Machine(); }
    FlashBus Bus() { return m_booted->Bus(); }

    std::unique_ptr<BootedMachine> m_booted;
};

// Becomes the suffix of the test name, where googletest accepts letters, digits and underscores.
std::string FormName(const testing::TestParamInfo<ProgIfForm>& info) {
    return info.param == ProgIfForm::Port ? "Port" : "Register";
}

TEST_P(IfDeviceTest, Writes300BytesAt0x80000) {
    Boot();
    // Makes sure that the configuration really gave the form under test; otherwise both runs could
    // check the same one.
    ASSERT_EQ(Bus().Form(), GetParam());
    CRecordingIfDevice device;
    const std::vector<BYTE> data = Pattern(300);

    // Recording covers the write alone, so the accesses of the FlashBus checks stay out of the
    // decoded frames.
    Machine().Recorder().Start();
    ASSERT_TRUE(device.WriteFlash(data.data(), 300, 0x80000)) << GetLastError();
    const std::vector<kestrel::machine::Access> accesses = Machine().Recorder().Stop();
    EXPECT_EQ(device.m_dwDone.load(), 300u);

    const std::vector<Frame> frames = device.Frames();
    // 300 bytes make one full page of 256 and one of 44. Each erase or program has its own WREN
    // and status wait, and one read checks the sector at the end.
    EXPECT_EQ(
        DescribeFrames(frames),
        (std::vector<std::string>{"RDID", "WREN", "SE 080000", "RDSR", "WREN", "PP 080000 +256",
                                  "RDSR", "WREN", "PP 080100 +44", "RDSR", "READ 080000 +300"}));
    EXPECT_TRUE(device.FramesBalanced());
    // The page programs carry the data; the card saw exactly these frames.
    EXPECT_EQ(Frame(frames[5].begin() + 4, frames[5].end()),
              Frame(data.begin(), data.begin() + 256));
    // The indexes 5 and 8 count raw frames, not folded lines. They hold because each wait ends
    // with its first status read. The four bytes skipped are the command and the address.
    EXPECT_EQ(Frame(frames[8].begin() + 4, frames[8].end()), Frame(data.begin() + 256, data.end()));
    // Compares two independent views: the bytes the device object sent and those seen on the bus.
    EXPECT_EQ(DecodeFrames(accesses, GetParam(), kRegisterOffset), frames);
    EXPECT_FALSE(FrameLeftOpen(accesses, GetParam(), kRegisterOffset));

    FlashBus bus = Bus();
    EXPECT_EQ(bus.Read(0x80000, 300), data);
    // The rest of the sector was erased; the sector before it was not touched.
    EXPECT_EQ(bus.Read(0x80000 + 300, 0x10000 - 300),
              std::vector<std::uint8_t>(0x10000 - 300, 0xFF));
}

TEST_P(IfDeviceTest, Writes0x10001BytesInTwoSectors) {
    Boot();
    CRecordingIfDevice device;
    // One byte more than a sector, the smallest length that needs a second erase.
    const std::vector<BYTE> data = Pattern(0x10001, 7);
    ASSERT_TRUE(device.WriteFlash(data.data(), 0x10001, 0x80000)) << GetLastError();
    EXPECT_EQ(device.m_dwDone.load(), 0x10001u);

    std::vector<std::string> expected = {"RDID", "WREN", "SE 080000", "RDSR"};
    for (int page = 0; page < 256; ++page) {
        char line[32];
        // The pages run from 0x080000 to 0x08FF00, which is 0x80000 + 255 * 0x100.
        std::snprintf(line, sizeof(line), "PP %06X +256", 0x80000 + page * 0x100);
        expected.insert(expected.end(), {"WREN", line, "RDSR"});
    }
    // The first sector is read back before the second is erased, so a bad sector stops the write
    // early.
    expected.insert(expected.end(), {"READ 080000 +65536", "WREN", "SE 090000", "RDSR", "WREN",
                                     "PP 090000 +1", "RDSR", "READ 090000 +1"});
    EXPECT_EQ(DescribeFrames(device.Frames()), expected);
    EXPECT_TRUE(device.FramesBalanced());
    EXPECT_EQ(Bus().Read(0x80000, 0x10001), data);
}

// The sector-wise update: a sector that holds its data is only read, one that needs bits
// cleared is programmed where it differs, one that needs bits set is erased first; a second run
// of the same data only reads.
TEST_P(IfDeviceTest, WritesOnlyTheSectorsThatDiffer) {
    Boot();
    constexpr DWORD kLength = 0x20200; // two whole sectors and two pages of a third
    std::vector<BYTE> data = Pattern(kLength, 11);
    // A fixed value with bits set, so that the zero put into the old contents below surely differs
    // from it.
    data[0x20000] = 0x5A;
    std::vector<BYTE> old = data;
    // Setting extra bits leaves the old page with every 1 that the data needs. Programming can
    // turn 1 into 0, so this sector gets by without an erase.
    for (DWORD i = 0x10300; i < 0x10400; ++i)
        old[i] |= 0x81;  // page 3 of the second sector: bits to clear only
    old[0x20000] = 0x00; // bits to set in the third sector: it needs an erase
    // Puts the old contents in place without bus traffic or requests.
    Machine().Cards()[0]->PokeFlash(0x80000, old);

    CRecordingIfDevice device;
    FLASH_SECTOR_COUNTS counts;
    ASSERT_TRUE(device.WriteChangedFlash(data.data(), kLength, 0x80000, &counts)) << GetLastError();
    EXPECT_EQ(
        DescribeFrames(device.Frames()),
        (std::vector<std::string>{
            // The part's identification first: the range must lie inside it.
            "RDID", "READ 080000 +65536", "READ 090000 +65536", "WREN", "PP 090300 +256", "RDSR",
            "READ 090000 +65536", "READ 0A0000 +512", "WREN", "SE 0A0000", "RDSR", "WREN",
            "PP 0A0000 +256", "RDSR", "WREN", "PP 0A0100 +256", "RDSR", "READ 0A0000 +512"}));
    EXPECT_TRUE(device.FramesBalanced());
    EXPECT_EQ(counts.dwErased, 1u);
    // The erased sector counts here as well: the second sector was programmed in place, the third
    // after its erase.
    EXPECT_EQ(counts.dwProgrammed, 2u);
    EXPECT_EQ(counts.dwSkipped, 1u);
    // Progress reaches the full length although one sector was skipped.
    EXPECT_EQ(device.m_dwDone.load(), kLength);
    EXPECT_EQ(Bus().Read(0x80000, kLength), data);

    // Empties the log so that the next check sees the frames of the second run alone.
    device.m_requests.clear();
    ASSERT_TRUE(device.WriteChangedFlash(data.data(), kLength, 0x80000, &counts));
    EXPECT_EQ(DescribeFrames(device.Frames()),
              (std::vector<std::string>{"RDID", "READ 080000 +65536", "READ 090000 +65536",
                                        "READ 0A0000 +512"}));
    EXPECT_EQ(counts.dwErased + counts.dwProgrammed, 0u);
    EXPECT_EQ(counts.dwSkipped, 3u);
}

TEST_P(IfDeviceTest, LengthZeroSendsNothingToWriteAndOneFrameToRead) {
    Boot();
    CRecordingIfDevice device;
    const std::vector<BYTE> data = Pattern(16);
    // Leaves a progress count of 16, so that the zero expected later proves a reset and not just a
    // fresh object.
    ASSERT_TRUE(device.WriteFlash(data.data(), 16, 0));
    ASSERT_EQ(device.m_dwDone.load(), 16u);
    device.m_requests.clear();

    EXPECT_TRUE(device.WriteFlash(data.data(), 0, 0x80000));
    // Not even the identification is read for an empty write.
    EXPECT_TRUE(device.m_requests.empty());
    EXPECT_EQ(device.m_dwDone.load(), 0u);

    BYTE buffer = 0x5A;
    // The address is neither on a sector nor inside the 1 MiB part. The read still sends its
    // command, address and dummy byte, then closes the frame.
    EXPECT_TRUE(device.ReadFlash(&buffer, 0, 0x123456));
    EXPECT_EQ(device.Frames(), (std::vector<Frame>{{0x0B, 0x12, 0x34, 0x56, 0x00}}));
    EXPECT_TRUE(device.FramesBalanced());
    EXPECT_EQ(buffer, 0x5A);
}

TEST_P(IfDeviceTest, ReadsARangeWithOneFastRead) {
    Boot();
    const std::vector<BYTE> data = Pattern(300, 3);
    // The data is written by FlashBus, so a fault in the write path of CIfDevice cannot hide one
    // in its read path.
    ASSERT_TRUE(Bus().WriteAndVerify(data, 0x80000));

    CRecordingIfDevice device;
    std::vector<BYTE> buffer(300);
    ASSERT_TRUE(device.ReadFlash(buffer.data(), 300, 0x80000));
    EXPECT_EQ(buffer, data);
    EXPECT_EQ(device.m_dwDone.load(), 300u);
    EXPECT_EQ(DescribeFrames(device.Frames()), (std::vector<std::string>{"READ 080000 +300"}));
    EXPECT_TRUE(device.FramesBalanced());
}

TEST_P(IfDeviceTest, IdentifiesTheFlashAndTheFirmware) {
    // The revision in the card's configuration is what comes back as the firmware version.
    Boot("revision_id = 42");
    CIfDevice device;
    BYTE abId[3] = {};
    ASSERT_TRUE(device.FlashReadId(abId));
    EXPECT_EQ(abId[0], 0xEF);
    EXPECT_EQ(abId[1], 0x40);
    EXPECT_EQ(abId[2], 0x14);
    BYTE bVersion = 0;
    ASSERT_TRUE(device.QueryFirmwareVersion(&bVersion));
    EXPECT_EQ(bVersion, 42);
}

TEST_P(IfDeviceTest, AbsentFlashFailsTheFirstStatusWait) {
    Boot("", "absent = true");
    CRecordingIfDevice device;
    const std::vector<BYTE> data = Pattern(300);
    // Clears any earlier error, so the code checked below must come from this write.
    SetLastError(0);
    EXPECT_FALSE(device.WriteFlash(data.data(), 300, 0x80000));
    EXPECT_EQ(GetLastError(), FLASH_ERROR_ABSENT);
    // An absent flash does not stop the write at its identification. The WREN and erase frames
    // still go out, and the first status read reveals it.
    EXPECT_EQ(DescribeFrames(device.Frames()),
              (std::vector<std::string>{"RDID", "WREN", "SE 080000", "RDSR"}));
    EXPECT_TRUE(device.FramesBalanced());
    EXPECT_EQ(device.m_dwDone.load(), 0u);
}

TEST_P(IfDeviceTest, PollsWhileBusyAndGivesUpOnAFlashThatStaysBusy) {
    Boot("", "busy_status_reads = 3");
    {
        CRecordingIfDevice device;
        ASSERT_TRUE(device.FlashWriteEnable());
        // The erase is what makes the flash busy; the log is then cleared so that it holds the
        // wait alone.
        ASSERT_TRUE(device.FlashEraseSector(0x10000));
        device.m_requests.clear();
        ASSERT_TRUE(device.WaitFlashReady());
        // Three busy answers, then the one that ends the wait.
        EXPECT_EQ(device.Frames(), std::vector<Frame>(4, Frame{0x05, 0xFF}));
    }
    // The old system must be shut down before the second one boots.
    m_booted.reset();

    Boot("", "stays_busy = true");
    CRecordingIfDevice device;
    EXPECT_EQ(device.m_dwReadyTimeout, FLASH_READY_TIMEOUT_MS);
    // Shortens the wait to keep the test quick; the default was checked just before.
    device.m_dwReadyTimeout = 50;
    const std::vector<BYTE> data = Pattern(300);
    EXPECT_FALSE(device.WriteFlash(data.data(), 300, 0x80000));
    EXPECT_EQ(GetLastError(), FLASH_ERROR_TIMEOUT);
    // The single RDSR line stands for the whole run of polls.
    EXPECT_EQ(DescribeFrames(device.Frames()),
              (std::vector<std::string>{"RDID", "WREN", "SE 080000", "RDSR"}));
    EXPECT_TRUE(device.FramesBalanced());
}

// A flash that does not take the data is caught by the read-back of the first sector; the
// next sector is never erased.
TEST_P(IfDeviceTest, ReadBackCatchesAFlashThatDidNotTakeTheData) {
    for (const char* fault : {"write_protected = true", "program_fail_mask = 0x10"}) {
        SCOPED_TRACE(fault);
        Boot("", fault);
        // Taken before the write, to compare with the contents of a write-protected flash
        // afterwards.
        const std::vector<BYTE> before = Bus().Read(0x80000, 0x10100);
        CRecordingIfDevice device;
        // Zero bytes need every bit cleared, so a flash that keeps even one bit set differs at the
        // very first byte.
        const std::vector<BYTE> data(0x10100, 0x00);
        SetLastError(0);
        EXPECT_FALSE(device.WriteFlash(data.data(), 0x10100, 0x80000));
        EXPECT_EQ(GetLastError(), FLASH_ERROR_VERIFY);
        const std::vector<std::string> frames = DescribeFrames(device.Frames());
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames.back(), "READ 080000 +1") << "the read stops at the first difference";
        EXPECT_EQ(std::count(frames.begin(), frames.end(), "SE 090000"), 0);
        EXPECT_TRUE(device.FramesBalanced());
        // The count stands at a full sector although its check failed: it follows the bytes
        // programmed, not those verified.
        EXPECT_EQ(device.m_dwDone.load(), 0x10000u);
        // Unchanged contents are expected of the write-protected flash alone; the other fault is
        // not held to that.
        if (std::string(fault) == "write_protected = true") {
            EXPECT_EQ(Bus().Read(0x80000, 0x10100), before);
        }
        m_booted.reset();
    }
}

TEST_P(IfDeviceTest, AFailedExchangeClosesItsFrame) {
    // Each case names a request by the bytes already sent in its frame. The size is tested before
    // f[0], so an empty frame is not indexed.
    struct {
        const char* name;
        std::function<bool(DWORD, const Frame&)> failWhen;
        std::vector<std::string> frames;
    } cases[] = {
        {"tenth data byte of the first page program",
         [](DWORD code, const Frame& f) {
             // Four bytes of command and address plus nine of data have gone out, so the tenth
             // data byte fails and the frame shows +9.
             return code == IOCTL_SRAM_PROG_IF_TRANSFER && f.size() == 13 && f[0] == 0x02;
         },
         {"RDID", "WREN", "SE 080000", "RDSR", "WREN", "PP 080000 +9"}},
        {"address of the sector erase",
         [](DWORD code, const Frame& f) {
             // With the command and one address byte sent, the frame is too short to be described
             // as SE and shows as "?D8 +1".
             return code == IOCTL_SRAM_PROG_IF_TRANSFER && f.size() == 2 && f[0] == 0xD8;
         },
         {"RDID", "WREN", "?D8 +1"}},
        {"answer of a status read",
         [](DWORD code, const Frame& f) {
             return code == IOCTL_SRAM_PROG_IF_TRANSFER && f.size() == 1 && f[0] == 0x05;
         },
         {"RDID", "WREN", "SE 080000", "?05 +0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Boot();
        CRecordingIfDevice device;
        device.m_failWhen = c.failWhen;
        const std::vector<BYTE> data = Pattern(300);
        Machine().Recorder().Start();
        EXPECT_FALSE(device.WriteFlash(data.data(), 300, 0x80000));
        const std::vector<kestrel::machine::Access> accesses = Machine().Recorder().Stop();
        // The error of the failed transfer must survive the disable request that follows it.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
        EXPECT_EQ(DescribeFrames(device.Frames()), c.frames);
        EXPECT_TRUE(device.FramesBalanced());
        // The close is the last request: nothing more is tried after a failure.
        EXPECT_EQ(device.m_requests.back().dwCode, static_cast<DWORD>(IOCTL_SRAM_DISABLE_PROG_IF));
        EXPECT_FALSE(FrameLeftOpen(accesses, GetParam(), kRegisterOffset));
        m_booted.reset();
    }
}

TEST_P(IfDeviceTest, FailedOpenOrCloseOfAFrameEndsTheOperation) {
    Boot();
    CRecordingIfDevice device;
    const std::vector<BYTE> data = Pattern(300);

    // A frame that could not be opened needs no close.
    device.m_failWhen = [](DWORD code, const Frame&) { return code == IOCTL_SRAM_ENABLE_PROG_IF; };
    EXPECT_FALSE(device.WriteFlash(data.data(), 300, 0x80000));
    // The one request is the failed enable itself; no disable follows it.
    EXPECT_EQ(device.m_requests.size(), 1u);

    // A close that fails ends the write at once.
    device.m_requests.clear();
    // The frame still holds its bytes when it closes, so this picks the close of the erase and
    // lets those of RDID and WREN pass.
    device.m_failWhen = [](DWORD code, const Frame& f) {
        return code == IOCTL_SRAM_DISABLE_PROG_IF && !f.empty() && f[0] == 0xD8;
    };
    // Differs from the default, so the error checked below must come from this failure.
    device.m_dwFailError = ERROR_GEN_FAILURE;
    EXPECT_FALSE(device.WriteFlash(data.data(), 300, 0x80000));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_GEN_FAILURE));
    EXPECT_EQ(DescribeFrames(device.Frames()),
              (std::vector<std::string>{"RDID", "WREN", "SE 080000"}));
}

TEST_P(IfDeviceTest, ReadFlashReportsAFailedOpenOrCloseOnStandardOutput) {
    Boot();
    CRecordingIfDevice device;
    BYTE buffer[4] = {};

    // ERROR_NOT_SUPPORTED is 50 and ERROR_GEN_FAILURE is 31, the decimal numbers in the two
    // messages.
    device.m_failWhen = [](DWORD code, const Frame&) { return code == IOCTL_SRAM_ENABLE_PROG_IF; };
    device.m_dwFailError = ERROR_NOT_SUPPORTED;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(device.ReadFlash(buffer, 4, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not enable programming interface. Error: 50\n");

    device.m_failWhen = [](DWORD code, const Frame&) { return code == IOCTL_SRAM_DISABLE_PROG_IF; };
    device.m_dwFailError = ERROR_GEN_FAILURE;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(device.ReadFlash(buffer, 4, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not disable programming interface. Error: 31\n");

    // A failed exchange closes the frame and writes nothing.
    device.m_requests.clear();
    device.m_failWhen = [](DWORD code, const Frame& f) {
        // Five bytes of command, address and dummy and two data bytes have passed, so the third
        // data byte fails and the count stays at 2.
        return code == IOCTL_SRAM_PROG_IF_TRANSFER && f.size() == 7;
    };
    testing::internal::CaptureStdout();
    EXPECT_FALSE(device.ReadFlash(buffer, 4, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(device.FramesBalanced());
    EXPECT_EQ(device.m_dwDone.load(), 2u);
}

// Off a sector or past the 24-bit address space nothing is sent; past the part's capacity
// (1 MiB by its identification EF 40 14) only the identification is read and nothing erased.
TEST_P(IfDeviceTest, RefusesAnAddressOffASectorOrPastTheAddressSpaceOrThePart) {
    Boot();
    const std::vector<BYTE> data = Pattern(0x20000);
    // Marks sector 0, so that an address wrapping to the start of the flash would show as lost
    // data at the end.
    Bus().WriteAndVerify(Pattern(0x100, 9), 0);
    struct {
        DWORD length;
        DWORD address;
        BOOL result;
        // Compared for refused writes alone; the accepted case leaves its list empty.
        std::vector<std::string> frames;
    } cases[] = {
        {16, 0x80100, FALSE, {}},        {16, 0x8FFFF, FALSE, {}},
        {1, 0x1000000, FALSE, {}},       {0, 0x1000000, FALSE, {}},
        {0x10001, 0xFF0000, FALSE, {}},  {16, 0xFFFFFFFF, FALSE, {}},
        {16, 0xFF0000, FALSE, {"RDID"}}, {0x20000, 0xF0000, FALSE, {"RDID"}},
        {16, 0x100000, FALSE, {"RDID"}}, {0x10000, 0xF0000, TRUE, {}},
    };
    // The limits are checked on the end of the range: 0x10001 bytes at 0xFF0000 end past 24 bits
    // and send nothing, while 0x20000 at 0xF0000 end at 0x110000, past the part, after RDID.
    // 0x10000 bytes at 0xF0000 end exactly at 1 MiB and are accepted.
    for (const auto& c : cases) {
        CRecordingIfDevice device;
        SetLastError(0);
        EXPECT_EQ(device.WriteFlash(data.data(), c.length, c.address), c.result) << c.address;
        if (!c.result) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            EXPECT_EQ(DescribeFrames(device.Frames()), c.frames) << c.address;
        }
    }
    EXPECT_EQ(Bus().Read(0, 0x100), Pattern(0x100, 9)) << "sector 0 was not reached by a wrap";
}

// The third byte is a power of two: 0x14 is 20 and gives 0x100000 bytes. Codes such as 0x0F and
// 0x19 lie outside the accepted range and give FLASH_ADDRESS_LIMIT. Absent means that all three
// bytes are 0xFF or all are 0x00, so FF FF 14 counts as present.
TEST(IfDevice, TheCapacityFollowsAPlausibleCodeOfTheIdentification) {
    struct {
        BYTE id[3];
        DWORD capacity;
        BOOL absent;
    } cases[] = {
        {{0xEF, 0x40, 0x14}, 0x100000, FALSE},
        {{0xEF, 0x40, 0x10}, 0x10000, FALSE},
        {{0xC2, 0x20, 0x18}, 0x1000000, FALSE},
        {{0xEF, 0x40, 0x19}, FLASH_ADDRESS_LIMIT, FALSE},
        {{0xEF, 0x40, 0x0F}, FLASH_ADDRESS_LIMIT, FALSE},
        {{0xFF, 0xFF, 0xFF}, FLASH_ADDRESS_LIMIT, TRUE},
        {{0x00, 0x00, 0x00}, FLASH_ADDRESS_LIMIT, TRUE},
        {{0xFF, 0xFF, 0x14}, 0x100000, FALSE},
    };
    for (const auto& c : cases) {
        // The cast makes a failure print a number, since a BYTE would be printed as a character.
        EXPECT_EQ(FlashCapacity(c.id), c.capacity) << int(c.id[2]);
        EXPECT_EQ(IsFlashIdAbsent(c.id), c.absent) << int(c.id[0]);
    }
}

// Runs each parameterised test once per form, with the names ending in Port and Register.
INSTANTIATE_TEST_SUITE_P(Forms, IfDeviceTest,
                         testing::Values(ProgIfForm::Port, ProgIfForm::Register), FormName);

TEST(IfDevice, KnowsTheSupportedIdentifiersAndNotTheirNeighbours) {
    struct {
        WORD id;
        BOOL supported;
    } cases[] = {
        {0x3A6E, TRUE},  {0x3A6D, FALSE}, {0x3A6F, FALSE}, {0x9C3E, TRUE},
        {0x9C3D, FALSE}, {0x9C3F, FALSE}, {0x2F6B, TRUE},  {0x2F6A, FALSE},
        {0x2F6C, TRUE},  {0x2F6D, FALSE}, {0xFFFF, FALSE},
    };
    for (const auto& c : cases) {
        // The machine is declared before the device, so the device is destroyed first, while the
        // system is still up. Each pass ends with a shutdown before the next boot.
        BootedMachine booted(CardConfig(ProgIfForm::Port, "device_id = " + std::to_string(c.id)));
        CIfDevice device;
        // An unsupported card is still opened and its identifier read; the difference shows in
        // m_bSupported alone.
        EXPECT_NE(device.m_hDevice, INVALID_HANDLE_VALUE);
        EXPECT_EQ(device.m_wDeviceId, c.id);
        EXPECT_EQ(device.m_bSupported, c.supported) << std::hex << c.id;
        WORD wId = 0;
        EXPECT_TRUE(device.GetDeviceId(&wId));
        EXPECT_EQ(wId, c.id);
    }

    BootedMachine booted(CardConfig(ProgIfForm::Port, "device_id = 0"));
    CIfDevice device;
    // A marker value: with identifier 0 the call fails and must leave the output as it was.
    WORD wId = 0x1111;
    EXPECT_FALSE(device.GetDeviceId(&wId));
    EXPECT_EQ(wId, 0x1111);
    EXPECT_FALSE(device.m_bSupported);
}

TEST(IfDevice, WithoutACardEveryOperationFailsWithoutARequest) {
    BootedMachine booted("");
    CRecordingIfDevice device;
    EXPECT_EQ(device.m_hDevice, INVALID_HANDLE_VALUE);
    EXPECT_EQ(device.m_wDeviceId, 0);
    EXPECT_FALSE(device.m_bSupported);
    WORD wId = 0;
    EXPECT_FALSE(device.GetDeviceId(&wId));
    BYTE bVersion = 0;
    EXPECT_FALSE(device.QueryFirmwareVersion(&bVersion));

    // A marker that must survive: without a device, both operations fail before they reset the
    // progress count.
    device.m_dwDone = 77;
    BYTE buffer[4] = {1, 2, 3, 4};
    EXPECT_FALSE(device.WriteFlash(buffer, 4, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(device.ReadFlash(buffer, 4, 0));
    EXPECT_TRUE(device.m_requests.empty());
    EXPECT_EQ(device.m_dwDone.load(), 77u);
}

TEST(IfDevice, ACardWithoutProgrammingInterfaceRefusesTheFrames) {
    // One memory range offers neither form, so FlashBus would throw here. The device object still
    // opens the card, and the failure comes with the first enable request.
    BootedMachine booted("[[card]]\nresources = [\"memory\"]\n");
    CIfDevice device;
    ASSERT_NE(device.m_hDevice, INVALID_HANDLE_VALUE);
    BYTE buffer[4] = {};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(device.ReadFlash(buffer, 4, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Could not enable programming interface. Error: 50\n");
    EXPECT_FALSE(device.WriteFlash(buffer, 4, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_SUPPORTED));
}

} // namespace
