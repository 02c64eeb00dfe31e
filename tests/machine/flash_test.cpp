// The SPI NOR flash as the update tool reaches it, through both programming-interface forms.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include <testing/test_machine.h>

#include "spi_bus.h"

namespace kestrel::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bits of status register 1: a program, erase or status write is running (bit 0), and the write
// enable latch is set (bit 1).
constexpr std::uint8_t kBusy = 0x01;
constexpr std::uint8_t kWel = 0x02;

// The cast keeps the sum modulo 256: seed 3 gives 3, 10, 17 and so on. The step is odd, so
// neighbouring bytes differ and data shifted by one byte does not match.
Bytes Pattern(std::size_t count, std::uint8_t seed) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
    return bytes;
}

// Reads the array through the card and not over the bus, so no command is sent and the flash's
// busy, latch and power-down state plays no part in the result.
Bytes Peek(machine::Card& card, std::uint32_t offset, std::size_t count) {
    Bytes bytes(count);
    card.PeekFlash(offset, bytes);
    return bytes;
}

// The parameter picks the programming interface, and each test runs once for each. Tests drive the
// flash through bus_ and use Card() to prepare or inspect the array behind its back.
class FlashTest : public ::testing::TestWithParam<BusForm> {
protected:
    // The settings follow the [[card]] line and so belong to that card. With the default ones a
    // program or erase is over by the next status read, so most tests need no wait.
    explicit FlashTest(std::string flash = std::string(kInstantFlash))
        : machine_(std::string("[[card]]\n") + std::string(flash)),
          bus_(MakeBus(GetParam(), *machine_.Machine(), machine_.Card())) {}

    machine::Card& Card() { return machine_.Card(); }

    // Declared before bus_, which is built from it and destroyed first.
    TestMachine machine_;
    std::unique_ptr<SpiBus> bus_;
};

// The last ID byte is the capacity as a power of two: 0x14 is 20, and 2^20 bytes are the 1 MiB
// array that the other tests address up to 0xFFFFF.
TEST_P(FlashTest, IdentifiesAsTheDefaultPart) {
    EXPECT_EQ(bus_->ReadId(), (Bytes{0xEF, 0x40, 0x14}));
    EXPECT_EQ(bus_->ReadStatus(), 0x00);
}

// The range runs from 0x1F0 to 0x31B, over the page boundaries at 0x200 and 0x300. Reads go
// straight on there, unlike programs, which wrap.
TEST_P(FlashTest, ReadAndFastReadReturnTheContents) {
    const Bytes data = Pattern(300, 0x11);
    Card().PokeFlash(0x1F0, data);
    EXPECT_EQ(bus_->Read(0x1F0, 300), data);
    EXPECT_EQ(bus_->FastRead(0x1F0, 300), data);
    EXPECT_EQ(bus_->FastRead(0x1F0, 0), Bytes{});
}

// The three bytes come from 0xFFFFE, 0xFFFFF and then 0.
TEST_P(FlashTest, ReadWrapsAtTheEndOfTheArray) {
    Card().PokeFlash(0xFFFFE, Bytes{0x12, 0x34});
    Card().PokeFlash(0, Bytes{0x56});
    EXPECT_EQ(bus_->Read(0xFFFFE, 3), (Bytes{0x12, 0x34, 0x56}));
}

TEST_P(FlashTest, NewFlashIsErased) {
    EXPECT_EQ(bus_->Read(0x80000, 16), Bytes(16, 0xFF));
}

TEST_P(FlashTest, WriteEnableLatchRules) {
    bus_->WriteEnable();
    EXPECT_EQ(bus_->ReadStatus(), kWel);
    bus_->WriteDisable();
    EXPECT_EQ(bus_->ReadStatus(), 0);

    // Program without the latch is ignored.
    bus_->PageProgram(0x100, Bytes{0x00});
    EXPECT_EQ(Peek(Card(), 0x100, 1), Bytes{0xFF});

    // Program clears the latch when it completes.
    bus_->WriteEnable();
    bus_->PageProgram(0x100, Bytes{0x5A});
    EXPECT_EQ(bus_->ReadStatus(), 0);
    EXPECT_EQ(Peek(Card(), 0x100, 1), Bytes{0x5A});

    // A second program needs its own write enable.
    bus_->PageProgram(0x100, Bytes{0x00});
    // Programming 0x00 would have cleared every bit of 0x5A, so an unchanged byte shows that the
    // command was ignored.
    EXPECT_EQ(Peek(Card(), 0x100, 1), Bytes{0x5A});

    // Erase likewise.
    bus_->Erase(0xD8, 0);
    EXPECT_EQ(Peek(Card(), 0x100, 1), Bytes{0x5A});
    bus_->WriteEnable();
    // The 64 KiB block at 0 includes 0x100, where the programmed byte lies.
    bus_->Erase(0xD8, 0);
    EXPECT_EQ(Peek(Card(), 0x100, 1), Bytes{0xFF});
    EXPECT_EQ(bus_->ReadStatus(), 0);
}

TEST_P(FlashTest, ProgrammingOnlyClearsBits) {
    bus_->WriteEnable();
    bus_->PageProgram(0x2000, Bytes{0xF0, 0x0F});
    bus_->WriteEnable();
    bus_->PageProgram(0x2000, Bytes{0x3C, 0xFF});
    // Each byte is the AND of what was there and what was sent: 0xF0 & 0x3C = 0x30, and 0x0F &
    // 0xFF = 0x0F. The third byte was never programmed and still reads as erased.
    EXPECT_EQ(bus_->Read(0x2000, 3), (Bytes{0x30, 0x0F, 0xFF}));
}

TEST_P(FlashTest, PageProgramWrapsInsideThePage) {
    bus_->WriteEnable();
    // The page is 0x1000 to 0x10FF. Two bytes fit at 0x10FE and 0x10FF, and the address then
    // returns to 0x1000 for the other two, leaving the next page untouched.
    bus_->PageProgram(0x10FE, Bytes{1, 2, 3, 4});
    EXPECT_EQ(Peek(Card(), 0x10FE, 2), (Bytes{1, 2}));
    EXPECT_EQ(Peek(Card(), 0x1000, 2), (Bytes{3, 4}));
    EXPECT_EQ(Peek(Card(), 0x1100, 1), Bytes{0xFF});
}

TEST_P(FlashTest, MoreThanAPageKeepsTheLast256Bytes) {
    const Bytes data = Pattern(300, 0x40);
    bus_->WriteEnable();
    bus_->PageProgram(0x3000, data);
    Bytes expected(256);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Byte i lands at offset i modulo 256, so bytes 256 to 299 go to offsets 0 to 43, over the
        // ones sent there first.
        expected[i % 256] = data[i];
    }
    EXPECT_EQ(Peek(Card(), 0x3000, 256), expected);
}

TEST_P(FlashTest, FullPagesAndSectorRoundTrip) {
    const Bytes data = Pattern(1024, 3);
    for (std::uint32_t page = 0; page < 4; ++page) {
        // The latch falls with each completed program, so it has to be set again for every page.
        bus_->WriteEnable();
        bus_->PageProgram(0x40000 + page * 256,
                          Bytes(data.begin() + page * 256, data.begin() + (page + 1) * 256));
        ASSERT_TRUE(bus_->WaitReady());
    }
    EXPECT_EQ(bus_->FastRead(0x40000, 1024), data);
}

// An erase command, the address sent with it, and the block it must clear. The start is the
// address rounded down to a multiple of the size: 0x12345 gives 0x12000 for 4 KiB and 0x10000 for
// 32 KiB.
struct EraseCase {
    std::uint8_t opcode;
    std::uint32_t address;
    std::uint32_t start;
    std::uint32_t size;
};

TEST_P(FlashTest, EraseCommandsClearTheirAlignedBlock) {
    const EraseCase cases[] = {
        {0x20, 0x12345, 0x12000, 0x1000},
        {0x52, 0x12345, 0x10000, 0x8000},
        {0xD8, 0x12345, 0x10000, 0x10000},
        {0xC7, 0, 0, 0x100000},
        {0x60, 0, 0, 0x100000},
    };
    for (const EraseCase& test : cases) {
        SCOPED_TRACE(::testing::Message() << "opcode 0x" << std::hex << int{test.opcode});
        // Erased bytes read 0xFF, so the array is filled with zeros first. This also undoes the
        // previous case's erase.
        Bytes zeros(0x100000, 0);
        Card().PokeFlash(0, zeros);
        bus_->WriteEnable();
        bus_->Erase(test.opcode, test.address);
        ASSERT_TRUE(bus_->WaitReady());
        const Bytes contents = Peek(Card(), 0, 0x100000);
        // The probes are the last byte before the block, its first and last bytes, and the first
        // byte after it.
        for (std::uint32_t at :
             {test.start - 1, test.start, test.start + test.size - 1, test.start + test.size}) {
            // For a block at 0, start - 1 wraps to 0xFFFFFFFF, and for one that reaches the end of
            // the chip the last probe is 0x100000. Both lie outside the array.
            if (at >= contents.size()) {
                continue;
            }
            const bool inside = at >= test.start && at < test.start + test.size;
            EXPECT_EQ(contents[at], inside ? 0xFF : 0x00) << "at 0x" << std::hex << at;
        }
    }
}

// A command that runs to completion clears the latch, so a latch that is still set after each
// frame shows that nothing was executed.
TEST_P(FlashTest, IncompleteCommandsAreNotExecuted) {
    bus_->WriteEnable();
    bus_->Frame({0xD8, 0x00, 0x00}); // sector erase without its last address byte
    EXPECT_EQ(bus_->ReadStatus(), kWel);
    bus_->Frame({0x02, 0x00, 0x00, 0x00}); // page program without data
    EXPECT_EQ(bus_->ReadStatus(), kWel);
    bus_->Frame({0x06, 0x00}); // write disable must be alone in its frame
    // If this ran in spite of its extra byte, the latch would read 0 below.
    bus_->Frame({0x04, 0x00});
    EXPECT_EQ(bus_->ReadStatus(), kWel);
    bus_->Frame({0x77}); // unknown command
    EXPECT_EQ(bus_->ReadStatus(), kWel);
}

TEST_P(FlashTest, StatusRepeatsWhileSelected) {
    bus_->WriteEnable();
    // A frame returns one byte for each byte sent. The first arrives while the opcode goes out,
    // when the flash is not answering yet, and each later one is the status again.
    EXPECT_EQ(bus_->Frame({0x05, 0xFF, 0xFF, 0xFF}), (Bytes{0xFF, kWel, kWel, kWel}));
}

TEST_P(FlashTest, ContentsAndStatusRegistersPersistAcrossOpen) {
    bus_->WriteEnable();
    bus_->PageProgram(0x500, Bytes{0xAB, 0xCD});
    bus_->WriteEnable();
    bus_->WriteStatus({0x24, 0x40}); // lower 1/16 protected, complemented
    bus_->Frame({0xB9});             // power-down is transient: the next open starts awake
    // The bus was built on the machine that the reopen replaces, so it goes first, and a new one
    // is made from the reopened machine and its card.
    bus_.reset();
    machine_.Reopen();
    auto bus = MakeBus(GetParam(), *machine_.Machine(), machine_.Card());
    EXPECT_EQ(bus->Read(0x500, 2), (Bytes{0xAB, 0xCD})); // power-down did not survive
    EXPECT_EQ(bus->ReadStatus(), 0x24);
    EXPECT_EQ(bus->ReadStatus2(), 0x40);
}

TEST_P(FlashTest, IdentificationCommands) {
    const struct {
        const char* name;
        Bytes frame;
        Bytes answer; // after the command bytes
    } cases[] = {
        {"0x90 manufacturer first",
         {0x90, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF},
         {0xEF, 0x13, 0xEF, 0x13}},
        {"0x90 device first", {0x90, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF}, {0x13, 0xEF, 0x13, 0xEF}},
        {"0xAB device ID", {0xAB, 0, 0, 0, 0xFF, 0xFF}, {0x13, 0x13}},
        {"0x9F JEDEC ID", {0x9F, 0xFF, 0xFF, 0xFF}, {0xEF, 0x40, 0x14}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const Bytes received = bus_->Frame(test.frame);
        // Only the end of the frame is compared, because the bytes received during the opcode and
        // the address carry no answer.
        EXPECT_EQ(
            Bytes(received.end() - static_cast<std::ptrdiff_t>(test.answer.size()), received.end()),
            test.answer);
    }
}

TEST_P(FlashTest, PowerDownAnswersOnlyTheReleaseCommand) {
    Card().PokeFlash(0x40, Bytes{0x5A});
    bus_->Frame({0xB9, 0x00}); // not alone in its frame: not executed
    EXPECT_EQ(bus_->Read(0x40, 1), Bytes{0x5A});

    bus_->Frame({0xB9});
    // A powered-down part drives nothing, so every read gives 0xFF, the status included.
    EXPECT_EQ(bus_->ReadStatus(), 0xFF);
    EXPECT_EQ(bus_->Read(0x40, 1), Bytes{0xFF});
    EXPECT_EQ(bus_->ReadId(), (Bytes{0xFF, 0xFF, 0xFF}));
    // Its effect can be seen only after the wake-up: a latch that was set here would read 0x02
    // there.
    bus_->WriteEnable();
    bus_->Frame({0xAB}); // the opcode alone wakes the part
    EXPECT_EQ(bus_->ReadStatus(), 0x00) << "write enable reached a powered-down part";
    EXPECT_EQ(bus_->Read(0x40, 1), Bytes{0x5A});

    bus_->Frame({0xB9});
    // The ID follows the opcode and three dummy bytes, hence index 4.
    EXPECT_EQ(bus_->Frame({0xAB, 0, 0, 0, 0xFF})[4], 0x13); // reading the ID wakes it too
    EXPECT_EQ(bus_->Read(0x40, 1), Bytes{0x5A});
}

TEST_P(FlashTest, WriteStatusRules) {
    bus_->WriteStatus({0x1C}); // no write enable
    EXPECT_EQ(bus_->ReadStatus(), 0x00);

    bus_->WriteEnable();
    // Of the 0xFF sent to register 1, bits 0 and 1 do not stick, which leaves 0xFC. Register 2
    // keeps 0x42, where 0x40 is the complement bit used in the protection table below.
    bus_->WriteStatus({0xFF, 0xFF}); // busy, latch and the lock bits are not writable
    EXPECT_EQ(bus_->ReadStatus(), 0xFC);
    EXPECT_EQ(bus_->ReadStatus2(), 0x42);

    bus_->WriteEnable();       // SRP0 is set, but /WP is high: the register stays writable
    bus_->WriteStatus({0x08}); // one byte clears status register 2
    EXPECT_EQ(bus_->ReadStatus(), 0x08);
    EXPECT_EQ(bus_->ReadStatus2(), 0x00);

    // This one write enable serves to the end of the test: both malformed commands leave the latch
    // set, and the valid write at the end uses it.
    bus_->WriteEnable();
    bus_->WriteStatus({0x00, 0x00, 0x00}); // three data bytes: not executed
    EXPECT_EQ(bus_->ReadStatus(), 0x08 | kWel);
    bus_->Frame({0x01}); // no data byte: not executed
    EXPECT_EQ(bus_->ReadStatus(), 0x08 | kWel);
    bus_->WriteStatus({0x00});
    EXPECT_EQ(bus_->ReadStatus(), 0x00);
}

// The W25Q80's memory protection table: which of a set of 4 KiB sectors take a program and
// an erase, for the block-protect, top/bottom, sector and complement bits.
TEST_P(FlashTest, ProtectionTableGuardsProgramAndErase) {
    // The end is exclusive, and equal start and end mean that nothing is protected. For example,
    // 0x6C is the sector bit 0x40, the bottom bit 0x20 and block-protect value 3 (0x0C). Sector
    // sizes double from 4 KiB at value 1, so value 3 protects the lowest 16 KiB.
    const struct {
        const char* name;
        std::uint8_t status1;
        std::uint8_t status2;
        std::uint32_t start; // protected range
        std::uint32_t end;
    } cases[] = {
        {"none", 0x00, 0x00, 0, 0},
        {"upper 1/16", 0x04, 0x00, 0xF0000, 0x100000},
        {"upper 1/2", 0x10, 0x00, 0x80000, 0x100000},
        {"lower 1/8", 0x28, 0x00, 0, 0x20000},
        {"lower 1/2", 0x30, 0x00, 0, 0x80000},
        {"BP 101: all", 0x14, 0x00, 0, 0x100000},
        {"BP 111: all", 0x1C, 0x00, 0, 0x100000},
        {"upper 4 KiB", 0x44, 0x00, 0xFF000, 0x100000},
        {"lower 16 KiB", 0x6C, 0x00, 0, 0x4000},
        {"upper 32 KiB with BP 101", 0x54, 0x00, 0xF8000, 0x100000},
        {"sectors, BP 110: all", 0x58, 0x00, 0, 0x100000},
        {"complement of upper 1/16", 0x04, 0x40, 0, 0xF0000},
        {"complement of none", 0x00, 0x40, 0, 0x100000},
        {"complement of all", 0x1C, 0x40, 0, 0},
    };
    // Most of these are pairs around a boundary in the table, such as 0x3000 and 0x4000 for the
    // lower 16 KiB, so a range that is one sector too long or too short is noticed.
    const std::uint32_t probes[] = {0,       0x3000,  0x4000,  0x1F000, 0x20000, 0x7F000, 0x80000,
                                    0xEF000, 0xF0000, 0xF7000, 0xF8000, 0xFE000, 0xFF000};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The protection of the previous case is still in force here. It guards the array and not
        // the status registers, and no row sets SRP0 (0x80).
        bus_->WriteEnable();
        bus_->WriteStatus({test.status1, test.status2});
        ASSERT_TRUE(bus_->WaitReady());
        EXPECT_EQ(bus_->ReadStatus(), test.status1);
        EXPECT_EQ(bus_->ReadStatus2(), test.status2);
        const auto isProtected = [&](std::uint32_t at) {
            return at >= test.start && at < test.end;
        };

        // Poking bypasses the protection. The test relies on this to refill ranges that a program
        // or an erase could not change.
        Card().PokeFlash(0, Bytes(0x100000, 0xFF));
        for (std::uint32_t at : probes) {
            bus_->WriteEnable();
            bus_->PageProgram(at, Bytes{0x00});
            EXPECT_EQ(Peek(Card(), at, 1), Bytes{std::uint8_t(isProtected(at) ? 0xFF : 0x00)})
                << "program at 0x" << std::hex << at;
            EXPECT_EQ(bus_->ReadStatus() & kWel, 0) << "the latch clears either way";
        }
        Card().PokeFlash(0, Bytes(0x100000, 0x00));
        for (std::uint32_t at : probes) {
            bus_->WriteEnable();
            bus_->Erase(0x20, at);
            // The command is sent for the sector's first byte and the last byte is checked, so the
            // erase must have covered the sector to its end.
            EXPECT_EQ(Peek(Card(), at + 0xFFF, 1),
                      Bytes{std::uint8_t(isProtected(at) ? 0x00 : 0xFF)})
                << "erase at 0x" << std::hex << at;
        }
        // Chip erase runs only when nothing is protected.
        Card().PokeFlash(0, Bytes(0x100000, 0x00));
        bus_->WriteEnable();
        bus_->Erase(0xC7, 0);
        // The probed byte lies outside many of the protected ranges, such as the upper 1/16. It
        // must still stay 0 there, because the chip erase is refused as a whole and does not skip
        // the protected part.
        EXPECT_EQ(Peek(Card(), 0x7F000, 1), Bytes{std::uint8_t(test.start == test.end ? 0xFF : 0)});
    }
}

// The name function puts the interface's name into each test's name in place of an index.
INSTANTIATE_TEST_SUITE_P(Forms, FlashTest, ::testing::Values(BusForm::Port, BusForm::Register),
                         [](const auto& info) { return FormName(info.param); });

// Busy status: deterministic through busy_status_reads, with every command but RDSR ignored.
class FlashBusyTest : public FlashTest {
protected:
    // The first three reads of status register 1 after a program, erase or status write report
    // busy, and the fourth reports the end. No clock is involved, so the tests below can count the
    // reads exactly.
    FlashBusyTest() : FlashTest(std::string(kInstantFlash) + "flash.busy_status_reads = 3\n") {}
};

TEST_P(FlashBusyTest, CommandsAreIgnoredWhileBusy) {
    Card().PokeFlash(0x700, Bytes{0x99});
    bus_->WriteEnable();
    bus_->PageProgram(0x600, Bytes{0x11});
    EXPECT_EQ(bus_->ReadStatus(), kBusy | kWel);

    // Neither this nor the program after it may have an effect: 0x601 must still be erased at the
    // end.
    bus_->WriteEnable();
    bus_->PageProgram(0x601, Bytes{0x22});
    EXPECT_EQ(bus_->Read(0x700, 1), Bytes{0xFF}); // READ ignored too: nothing drives the line
    EXPECT_EQ(bus_->ReadId(), (Bytes{0xFF, 0xFF, 0xFF}));
    bus_->WriteDisable();
    // The write disable was ignored as well, so the latch still shows. This is the second counted
    // read; the data and ID reads in between did not use up the count.
    EXPECT_EQ(bus_->ReadStatus(), kBusy | kWel);
    EXPECT_EQ(bus_->ReadStatus(), kBusy | kWel);

    EXPECT_EQ(bus_->ReadStatus(), 0); // done: the latch cleared with it
    EXPECT_EQ(Peek(Card(), 0x600, 2), (Bytes{0x11, 0xFF}));
    EXPECT_EQ(bus_->Read(0x700, 1), Bytes{0x99});
}

TEST_P(FlashBusyTest, StatusWriteIsBusyAndBothStatusReadsAnswer) {
    bus_->WriteEnable();
    bus_->WriteStatus({0x04, 0x40});
    // The new protection bit can already be read while the write counts as busy.
    EXPECT_EQ(bus_->ReadStatus(), 0x04 | kBusy | kWel);
    // Reading register 2 does not use up the count: register 1 still reports busy twice more
    // below.
    EXPECT_EQ(bus_->ReadStatus2(), 0x40);
    bus_->WriteEnable();
    bus_->WriteStatus({0x00}); // ignored while busy
    EXPECT_EQ(bus_->ReadStatus(), 0x04 | kBusy | kWel);
    EXPECT_EQ(bus_->ReadStatus(), 0x04 | kBusy | kWel);
    EXPECT_EQ(bus_->ReadStatus(), 0x04);
    EXPECT_EQ(bus_->ReadStatus2(), 0x40);
}

INSTANTIATE_TEST_SUITE_P(Forms, FlashBusyTest, ::testing::Values(BusForm::Port, BusForm::Register),
                         [](const auto& info) { return FormName(info.param); });

TEST(FlashTiming, BusyLastsTheConfiguredTime) {
    // The erase time is in microseconds, so 20000 is the 20 ms checked at the end. This test goes
    // by real time and not by a number of status reads.
    TestMachine m{"[[card]]\nflash = { erase_4k_us = 20000 }\n"};
    PortBus bus(*m.Machine(), m.Card());
    bus.WriteEnable();
    // Taken before the erase is sent, so the measured span covers the whole busy time.
    const auto start = std::chrono::steady_clock::now();
    bus.Erase(0x20, 0);
    EXPECT_EQ(bus.ReadStatus() & kBusy, kBusy);
    while (bus.ReadStatus() & kBusy) {
    }
    // Only a lower bound is checked, because a loaded host can stretch the polling by any amount.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

} // namespace
} // namespace kestrel::testing
