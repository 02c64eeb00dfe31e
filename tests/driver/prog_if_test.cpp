// The programming interface on both card forms: the exact port and register sequences,
// bytes exchanged with the flash, bounded waits, the register offset and range checks.
#include "driver_fixture.h"

#include <kernel/test_hooks.h>

namespace kestrel::testing {
namespace {

// The tests drive the programming interface through its control requests and compare the recorded
// bus accesses, or the bytes exchanged, with fixed expectations. The helpers share file_, so
// BootAndOpen must run first; Enable, Transfer and Disable then make up one flash frame, which
// Frame runs for a list of bytes. The port form moves single bits through a 16-bit port, while the
// register form writes whole bytes to a 16-bit register and polls it. This offset is where the
// driver looks for that register until a request moves it.
constexpr std::uint32_t kRegisterOffset = 0x4000;

class ProgIfTest : public DriverTest {
protected:
    void BootAndOpen(std::string_view card) {
        Boot(card);
        file_ = Open();
        ASSERT_NE(file_, nullptr);
    }

    kernel::IoResult Enable() { return Control(*file_, IOCTL_SRAM_ENABLE_PROG_IF, {}, 0); }
    kernel::IoResult Disable() { return Control(*file_, IOCTL_SRAM_DISABLE_PROG_IF, {}, 0); }
    kernel::IoResult SetOffset(std::uint16_t offset) {
        // The offset travels low byte first: 0x0100 is sent as 0x00, 0x01.
        return Control(*file_, IOCTL_SRAM_SET_PROG_IF_OFFSET,
                       {static_cast<std::uint8_t>(offset), static_cast<std::uint8_t>(offset >> 8)},
                       0);
    }

    // Exchanges one byte; returns the byte received, or -1 when the request failed.
    int Transfer(std::uint8_t send) {
        std::vector<std::uint8_t> out;
        auto result = Control(*file_, IOCTL_SRAM_PROG_IF_TRANSFER, {send}, 1, &out);
        if (result.status != kStatusSuccess) {
            // Lies outside 0 to 255, so a failed request cannot pass for a byte from the flash.
            return -1;
        }
        EXPECT_EQ(result.information, 1u);
        return out[0];
    }

    // One flash command frame; returns the bytes received for each byte sent.
    std::vector<int> Frame(std::vector<std::uint8_t> bytes) {
        std::vector<int> received;
        EXPECT_EQ(Enable().status, kStatusSuccess);
        for (std::uint8_t byte : bytes) {
            received.push_back(Transfer(byte));
        }
        EXPECT_EQ(Disable().status, kStatusSuccess);
        return received;
    }

    std::shared_ptr<kernel::FileObject> file_;
};

// Both descriptions end inside the card's table, so a test can append further keys, such as
// ready_after_reads, and they apply to the same card.
const std::string kPortCard = DefaultCard("resources = [\"memory\", \"port\"]\n");
const std::string kRegisterCard = DefaultCard("resources = [\"memory\", \"memory\"]\n");

// Bit 0x002 is the select line, active when low. Enable drives it high and then low (0x186,
// 0x184), so the flash sees a fresh falling edge; disable raises it again and then also drops
// 0x100.
TEST_F(ProgIfTest, PortFormFramesACommandWithSelectAndDeselect) {
    BootAndOpen(kPortCard);
    auto accesses = Record([&] {
        Enable();
        Disable();
    });
    EXPECT_EQ(accesses, (std::vector<Access>{
                            Write(Space::Port, 2, 0, 0x186), Write(Space::Port, 2, 0, 0x184),
                            Write(Space::Port, 2, 0, 0x186), Write(Space::Port, 2, 0, 0x086)}));
}

// Each bit takes two writes, with the clock (0x004) low and then high, and the data in 0x080. 0xA5
// is binary 10100101, so the first pair is 0x180, 0x184 for a one and the second 0x100, 0x104 for
// a zero. The clock rests high between bytes, as enable left it.
TEST_F(ProgIfTest, PortFormShiftsAByteMostSignificantBitFirstInMode3) {
    BootAndOpen(kPortCard);
    ASSERT_EQ(Enable().status, kStatusSuccess);
    auto accesses = Record([&] { Transfer(0xA5); });
    Disable();

    const std::uint32_t expectedWrites[] = {0x180, 0x184, 0x100, 0x104, 0x180, 0x184, 0x100, 0x104,
                                            0x100, 0x104, 0x180, 0x184, 0x100, 0x104, 0x180, 0x184};
    // Eight bits with two writes each make 16 writes, and each write is followed by a read of the
    // same port.
    ASSERT_EQ(accesses.size(), 32u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(accesses[2 * i], Write(Space::Port, 2, 0, expectedWrites[i])) << i;
        EXPECT_EQ(accesses[2 * i + 1].direction, Direction::Read) << i;
        EXPECT_EQ(accesses[2 * i + 1].width, 2) << i;
        EXPECT_EQ(accesses[2 * i + 1].offset, 0u) << i;
    }
}

TEST_F(ProgIfTest, BothFormsExchangeBytesWithTheFlash) {
    for (const std::string& card : {kPortCard, kRegisterCard}) {
        SCOPED_TRACE(card);
        BootAndOpen(card);
        // Read Identification, then Read Status of an idle flash.
        EXPECT_EQ(Frame({0x9F, 0xFF, 0xFF, 0xFF}), (std::vector<int>{0xFF, 0xEF, 0x40, 0x14}));
        EXPECT_EQ(Frame({0x05, 0xFF}), (std::vector<int>{0xFF, 0x00}));
        // Write Enable shows in the status register's latch bit.
        Frame({0x06});
        // The latch set by the 0x06 frame is seen from a separate 0x05 frame, so it outlives the
        // deselect between them.
        EXPECT_EQ(Frame({0x05, 0xFF})[1], 0x02);
        kernel::System::Shutdown();
    }
}

TEST_F(ProgIfTest, AnAbsentFlashAnswersAllOnes) {
    BootAndOpen("[[card]]\nresources = [\"memory\", \"port\"]\nflash = { absent = true }\n");
    // The requests themselves succeed: a missing flash shows in the data, not in the status.
    EXPECT_EQ(Frame({0x05, 0xFF}), (std::vector<int>{0xFF, 0xFF}));
}

// The byte goes out as 0x019F, with the data in the low half and 0x0100 above it. The driver then
// reads the register until 0x0100 is set. With one unready read configured, the second read ends
// the wait, and its low byte is the answer, so no further access is needed.
TEST_F(ProgIfTest, RegisterFormWaitsForReadyAndTakesTheByteFromTheStatus) {
    BootAndOpen(kRegisterCard + "ready_after_reads = 1\n");
    ASSERT_EQ(Enable().status, kStatusSuccess);
    int received = -1;
    auto accesses = Record([&] { received = Transfer(0x9F); });
    Disable();

    ASSERT_EQ(accesses.size(), 3u);
    EXPECT_EQ(accesses[0], Write(Space::Register, 2, kRegisterOffset, 0x019F));
    EXPECT_EQ(accesses[1].direction, Direction::Read);
    EXPECT_EQ(accesses[1].value & 0x0100, 0u); // not ready yet
    EXPECT_EQ(accesses[2].direction, Direction::Read);
    EXPECT_EQ(accesses[2].value & 0x0100, 0x0100u);
    EXPECT_EQ(received, static_cast<int>(accesses[2].value & 0xFF));
}

// In the status, 0x0100 means ready and 0x0400 selected. A fresh enable writes 0x0800 and 0x0400.
// If the status shows 0x0500, a frame is still open, so 0x0200 goes in between to deselect it, and
// the new select follows once the status has dropped to 0x0100. Without that step the flash would
// take the next command as more data of the old frame.
TEST_F(ProgIfTest, RegisterFormEnableClosesAFrameLeftOpen) {
    BootAndOpen(kRegisterCard + "ready_after_reads = 0\n");
    auto fresh = Record([&] { Enable(); });
    EXPECT_EQ(WrittenValues(fresh), (std::vector<std::uint32_t>{0x0800, 0x0400}));

    // The frame is still open: the next enable deselects it once the card shows it selected.
    auto reopened = Record([&] { Enable(); });
    EXPECT_EQ(WrittenValues(reopened), (std::vector<std::uint32_t>{0x0800, 0x0200, 0x0400}));
    std::vector<std::uint32_t> reads;
    for (const Access& access : reopened) {
        if (access.direction == Direction::Read) {
            // The low byte carries received data, so it is masked off and just the state bits are
            // compared.
            reads.push_back(access.value & 0xFF00);
        }
    }
    EXPECT_EQ(reads, (std::vector<std::uint32_t>{0x0500, 0x0500, 0x0100}));

    auto disable = Record([&] { Disable(); });
    EXPECT_EQ(WrittenValues(disable), (std::vector<std::uint32_t>{0x0200, 0x1000}));
}

// Enable and transfer both poll for ready and give up with a timeout. Disable writes without
// polling, so a client can still close the interface after such a failure.
TEST_F(ProgIfTest, RegisterFormThatNeverGetsReadyFailsTheRequestInsteadOfHanging) {
    BootAndOpen(kRegisterCard + "register_never_ready = true\n");
    EXPECT_EQ(Enable().status, kStatusIoTimeout);
    EXPECT_EQ(Control(*file_, IOCTL_SRAM_PROG_IF_TRANSFER, {0x05}, 1).status, kStatusIoTimeout);
    EXPECT_EQ(Disable().status, kStatusSuccess); // needs no wait
}

// The offset belongs to the device, not to the handle or the hardware set-up: a restart prepares
// the same device again and keeps it, while removing and adding creates a new device that begins
// at 0x4000.
TEST_F(ProgIfTest, RegisterOffsetMovesTheRegisterAndSurvivesARestartButNotARemoval) {
    BootAndOpen(kRegisterCard + "ready_after_reads = 0\nregister_offset = 0x100\n");
    EXPECT_EQ(SetOffset(0x100).status, kStatusSuccess);
    auto moved = Record([&] { Enable(); });
    ASSERT_FALSE(moved.empty());
    EXPECT_EQ(moved.front(), Write(Space::Register, 2, 0x100, 0x0800));
    Disable();

    ASSERT_EQ(kernel::test::RestartDevice(0), kStatusSuccess);
    auto afterRestart = Record([&] { Enable(); });
    ASSERT_FALSE(afterRestart.empty());
    EXPECT_EQ(afterRestart.front().offset, 0x100u);
    Disable();

    kernel::test::RemoveDevice(0);
    ASSERT_EQ(kernel::test::AddDevice(0), kStatusSuccess);
    file_ = Open();
    ASSERT_NE(file_, nullptr);
    auto newDevice = Record([&] { Enable(); });
    ASSERT_FALSE(newDevice.empty());
    // The card's register still sits at 0x100, so this enable addresses the wrong place. That is
    // why the test looks at the offset and not at the request's status.
    EXPECT_EQ(newDevice.front().offset, kRegisterOffset);
}

TEST_F(ProgIfTest, RegisterOffsetOnACardWithPortsChangesNothing) {
    BootAndOpen(DefaultCard()); // memory, register window and ports: the port form wins
    EXPECT_EQ(SetOffset(0x10).status, kStatusSuccess);
    auto accesses = Record([&] { Enable(); });
    EXPECT_EQ(OfSpace(accesses, Space::Register).size(), 0u);
    EXPECT_EQ(OfSpace(accesses, Space::Port).size(), 2u);
}

// The 16-bit access must lie wholly inside the range. A window of 0x4000 bytes ends just before
// the default offset 0x4000. Port positions count from 1: position 0 names no port, and position
// 16 of 16 means offset 15, whose second byte would fall outside. The check is made on use, so the
// device starts and can be opened all the same.
TEST_F(ProgIfTest, RefusesARegisterOutsideItsRangeWithoutAnyAccess) {
    struct Case {
        std::string card;
        std::uint16_t offset; // 0: leave the default
    };
    const Case cases[] = {
        {kRegisterCard, 0xFFFF},
        {kRegisterCard + "register_size = 0x4000\nregister_offset = 0x100\n", 0},
        {DefaultCard("resources = [\"memory\", \"port\"]\nport_position = 0\n"), 0},
        {DefaultCard("resources = [\"memory\", \"port\"]\nport_position = 16\nport_count = 16\n"),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        BootAndOpen(c.card);
        if (c.offset != 0) {
            // Even 0xFFFF is accepted here; the refusal comes with the requests that would use it.
            EXPECT_EQ(SetOffset(c.offset).status, kStatusSuccess);
        }
        auto accesses = Record([&] {
            EXPECT_EQ(Enable().status, kStatusInvalidDeviceState);
            EXPECT_EQ(Disable().status, kStatusInvalidDeviceState);
            EXPECT_EQ(Control(*file_, IOCTL_SRAM_PROG_IF_TRANSFER, {0x05}, 1).status,
                      kStatusInvalidDeviceState);
        });
        EXPECT_TRUE(accesses.empty());
        kernel::System::Shutdown();
    }
}

TEST_F(ProgIfTest, LastPortOfTheRangeIsAccepted) {
    BootAndOpen(
        DefaultCard("resources = [\"memory\", \"port\"]\nport_position = 15\nport_count = 16\n"));
    auto accesses = Record([&] { Enable(); });
    // Position 15 is offset 14, so the 16-bit access covers offsets 14 and 15, the last two of the
    // 16 ports.
    EXPECT_EQ(accesses, (std::vector<Access>{Write(Space::Port, 2, 14, 0x186),
                                             Write(Space::Port, 2, 14, 0x184)}));
}

// This status differs from the one for a register outside its range, so a client can tell a card
// without the interface from one whose interface is misplaced.
TEST_F(ProgIfTest, CardWithNeitherFormHasNoProgrammingInterface) {
    BootAndOpen(DefaultCard("resources = [\"memory\"]\n"));
    auto accesses = Record([&] {
        EXPECT_EQ(Enable().status, kStatusNotSupported);
        EXPECT_EQ(Disable().status, kStatusNotSupported);
        EXPECT_EQ(Control(*file_, IOCTL_SRAM_PROG_IF_TRANSFER, {0x05}, 1).status,
                  kStatusNotSupported);
    });
    EXPECT_TRUE(accesses.empty());
}

} // namespace
} // namespace kestrel::testing
