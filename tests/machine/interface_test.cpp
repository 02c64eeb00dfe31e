// The programming interface's two forms at the level of single bus cycles, the resource and
// flash fault switches, and the access recorder.
#include <gtest/gtest.h>

#include <string>

#include <testing/test_machine.h>

#include "spi_bus.h"

namespace kestrel::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using machine::Access;
using machine::Direction;
using machine::ResourceType;
using machine::Space;

// The status word holds the ready flag in bit 8, the selected flag in bit 10 and the last received
// byte in the low eight bits, so 0x05EF means ready, selected, data 0xEF.
constexpr std::uint16_t kReady = 0x0100;
constexpr std::uint16_t kSelected = 0x0400;

// The keys land inside the [[card]] table after kInstantFlash, so each must be a whole line ending
// in a newline. Tests that set their own flash table write the card text out themselves.
std::string Card(std::string_view keys) {
    return std::string("[[card]]\n") + std::string(kInstantFlash) + std::string(keys);
}

class RegisterForm : public ::testing::Test {
protected:
    explicit RegisterForm(std::string_view keys = "")
        : machine_(Card(keys)), bus_(*machine_.Machine(), machine_.Card()) {}

    // Reading has a side effect: each read uses up one of the busy reads that follow a command, so
    // the number and order of Status() calls matter in these tests.
    std::uint16_t Status() {
        return static_cast<std::uint16_t>(machine_.Machine()->ReadMemory(bus_.Address(), 2));
    }
    void Command(std::uint16_t value) { machine_.Machine()->WriteMemory(bus_.Address(), 2, value); }

    // Must stay declared before bus_, whose initializer uses the machine and its card.
    TestMachine machine_;
    RegisterBus bus_;
};

// Walks one whole session through the command word: 0x0800 acquires the interface, 0x0400 selects
// the flash, 0x0100 plus a byte transfers it, 0x0200 deselects and 0x1000 releases. Acquiring and
// transferring start a busy period; selecting does not, so its first read already shows ready.
TEST_F(RegisterForm, TransferKeepsReadyClearUntilDone) {
    Command(0x0800);
    EXPECT_EQ(Status(), 0); // one busy read by default
    EXPECT_EQ(Status(), kReady);
    Command(0x0400);
    EXPECT_EQ(Status(), kReady | kSelected);
    Command(0x0100 | 0x9F);
    EXPECT_EQ(Status(), kSelected);
    EXPECT_EQ(Status(), kReady | kSelected | 0xFF); // nothing driven during the opcode
    // The byte sent here is only filler: eight more clocks are needed to shift in 0xEF, the first
    // ID byte that answers opcode 0x9F.
    Command(0x0100 | 0xFF);
    EXPECT_EQ(Status(), kSelected);
    EXPECT_EQ(Status(), kReady | kSelected | 0xEF);
    EXPECT_EQ(Status(), kReady | kSelected | 0xEF); // stays until the next command
    Command(0x0200);
    EXPECT_EQ(Status() & kSelected, 0);
    Command(0x1000);
    // After release even the ready flag is gone, which tells a released interface from an idle
    // one.
    EXPECT_EQ(Status(), 0);
}

TEST_F(RegisterForm, TransferOutsideAFrameShiftsNothing) {
    Command(0x0800);
    std::uint16_t status = 0;
    ASSERT_TRUE(bus_.PollReady(status));
    Command(0x0106); // WREN without select
    ASSERT_TRUE(bus_.PollReady(status));
    EXPECT_EQ(status & 0xFF, 0xFF);
    Command(0x1000);
    // Had the 0x06 reached the flash, the write enable latch would show here as 0x02.
    EXPECT_EQ(bus_.ReadStatus(), 0); // the latch was never set

    // Select without acquire is ignored too.
    Command(0x0400);
    EXPECT_EQ(Status() & kSelected, 0);
}

// A repeated 0x0800 neither closes the open frame nor clears the selected flag. Reading the ID
// must still work from that state, because otherwise the flash would take the opcode 0x9F as more
// data of the old frame.
TEST_F(RegisterForm, AFrameLeftOpenShowsSelectedUntilDeselected) {
    Command(0x0800);
    Command(0x0400);
    Command(0x0800); // another enable while the frame is still open
    std::uint16_t status = 0;
    ASSERT_TRUE(bus_.PollReady(status));
    EXPECT_EQ(status & kSelected, kSelected);
    EXPECT_EQ(bus_.ReadId(), (Bytes{0xEF, 0x40, 0x14})); // the driver's enable deselects first
}

TEST_F(RegisterForm, OtherOffsetsReadZeroAndIgnoreWrites) {
    auto& bus = *machine_.Machine();
    // Index 1 is the second memory range, which holds the command register at offset 0x4000 by
    // default. The write of 0x0800 two bytes above it would acquire the interface if the offset
    // were decoded loosely.
    const std::uint64_t window = ResourcesOf(machine_.Card(), ResourceType::Memory)[1].start;
    bus.WriteMemory(window, 4, 0xFFFFFFFF);
    bus.WriteMemory(window + 0x4002, 2, 0x0800);
    EXPECT_EQ(bus.ReadMemory(window, 4), 0u);
    EXPECT_EQ(bus.ReadMemory(window + 0xFFFC, 4), 0u);
    EXPECT_EQ(Status(), 0); // nothing acquired
}

class RegisterFormLatency : public RegisterForm {
protected:
    RegisterFormLatency() : RegisterForm("ready_after_reads = 3\n") {}
};

TEST_F(RegisterFormLatency, ReadyAfterTheConfiguredNumberOfReads) {
    Command(0x0800);
    // Three reads are busy and the fourth is ready. ReadId afterwards shows that the driver's
    // polling copes with the same delay on each transfer.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(Status() & kReady, 0) << i;
    }
    EXPECT_EQ(Status() & kReady, kReady);
    EXPECT_EQ(bus_.ReadId(), (Bytes{0xEF, 0x40, 0x14}));
}

TEST(RegisterFormConfig, ImmediateReadyAndOtherOffset) {
    TestMachine m{Card("ready_after_reads = 0\nregister_offset = 0x100\n")};
    // The offset given to RegisterBus has to match register_offset in the card's settings; the bus
    // built with the default offset below finds only an undecoded address that reads 0.
    RegisterBus bus(*m.Machine(), m.Card(), 0x100);
    m.Machine()->WriteMemory(bus.Address(), 2, 0x0800);
    EXPECT_EQ(m.Machine()->ReadMemory(bus.Address(), 2), kReady);
    EXPECT_EQ(bus.ReadId(), (Bytes{0xEF, 0x40, 0x14}));
    RegisterBus usual(*m.Machine(), m.Card());
    EXPECT_EQ(m.Machine()->ReadMemory(usual.Address(), 2), 0u);
}

// The select still takes effect although ready is not reported, and PollReady hands back the last
// status it read even when it gives up. The final value is therefore the selected flag alone, with
// no ready bit and no data.
TEST(RegisterFormConfig, NeverReady) {
    TestMachine m{Card("register_never_ready = true\n")};
    RegisterBus bus(*m.Machine(), m.Card());
    std::uint16_t status = 0;
    m.Machine()->WriteMemory(bus.Address(), 2, 0x0800);
    EXPECT_FALSE(bus.PollReady(status, 10000));
    m.Machine()->WriteMemory(bus.Address(), 2, 0x0400);
    m.Machine()->WriteMemory(bus.Address(), 2, 0x019F);
    EXPECT_FALSE(bus.PollReady(status, 10000));
    EXPECT_EQ(status, kSelected);
}

class PortForm : public ::testing::Test {
protected:
    explicit PortForm(std::string_view keys = "")
        : machine_(Card(keys)), bus_(*machine_.Machine(), machine_.Card()) {}

    // Bits of the port as these tests drive it: 0x100 enables the outputs, 0x080 is the data line,
    // 0x004 the clock and 0x002 holds the select line high, which means deselected. So 0x186 is
    // enabled, data high, clock high, deselected.
    void Write(std::uint16_t value) { machine_.Machine()->WritePort(bus_.Port(), 2, value); }
    std::uint32_t Read() { return machine_.Machine()->ReadPort(bus_.Port(), 2); }

    // Clocks one byte as the driver does, with the select line as given.
    std::uint8_t Clock(std::uint8_t byte, std::uint16_t lines) {
        std::uint8_t received = 0;
        for (int bit = 0; bit < 8; ++bit) {
            Write(static_cast<std::uint16_t>((byte & 0x80) | lines));
            // The value is dropped; the read is there because the driver also reads after each
            // write, giving four port accesses per bit.
            Read();
            Write(static_cast<std::uint16_t>((byte & 0x80) | lines | 0x004));
            // The data line is sampled after the clock goes high and shifted in from the right, so
            // the first bit received ends up as bit 7.
            received = static_cast<std::uint8_t>((received << 1) | (Read() & 1));
            byte = static_cast<std::uint8_t>(byte << 1);
        }
        return received;
    }

    TestMachine machine_;
    PortBus bus_;
};

// Setting the latch first gives a status with a single 1 off centre, so a reversed or shifted bit
// order would show up in the list.
TEST_F(PortForm, DataLineFollowsTheFlashBitByBit) {
    bus_.WriteEnable();
    // Status 0x02 shifts out as 0000 0010: only the seventh read after clock-high is 1.
    bus_.Select();
    bus_.Transfer(0x05);
    std::vector<std::uint32_t> bits;
    for (int bit = 0; bit < 8; ++bit) {
        Write(0x180);
        Read();
        Write(0x184);
        bits.push_back(Read());
    }
    bus_.Deselect();
    EXPECT_EQ(bits, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 0, 1, 0}));
    // Nothing drives the line while deselected: it reads high.
    EXPECT_EQ(Read(), 1u);
}

// Sends the write enable opcode twice under conditions where the flash must not see it: first with
// the select line high, then with the outputs disabled although the select bit is low. If either
// got through, the final status would be 0x02 instead of 0.
TEST_F(PortForm, NothingShiftsWithoutSelectOrEnable) {
    bus_.Select();
    bus_.Deselect();
    Write(0x186);
    EXPECT_EQ(Clock(0x06, 0x102), 0xFF); // enabled but deselected
    Write(0x086);
    EXPECT_EQ(Clock(0x06, 0x000), 0xFF); // not enabled: select and clock are not driven
    Write(0x086);
    EXPECT_EQ(bus_.ReadStatus(), 0);
}

TEST_F(PortForm, AFrameEndingMidByteIsNotExecuted) {
    bus_.Select();
    for (int bit = 0; bit < 7; ++bit) { // seven bits of 0x06
        // For bit 0 to 6 this yields 0, 0, 0, 0, 0, 1, 1, leaving out only the last 0 of the
        // opcode. The deselect then discards the seven bits, and the complete WriteEnable that
        // follows shows that none of them carry over into the next frame.
        const std::uint16_t data = (0x06 << bit) & 0x80;
        Write(data | 0x100);
        Write(data | 0x104);
    }
    bus_.Deselect();
    EXPECT_EQ(bus_.ReadStatus(), 0);
    bus_.WriteEnable();
    EXPECT_EQ(bus_.ReadStatus(), 0x02);
}

TEST_F(PortForm, OtherPortsReadZero) {
    auto& bus = *machine_.Machine();
    const std::uint32_t base =
        static_cast<std::uint32_t>(ResourcesOf(machine_.Card(), ResourceType::Port).back().start);
    EXPECT_EQ(bus.ReadPort(base + 2, 2), 0u);
    EXPECT_EQ(bus.ReadPort(base + 15, 1), 0u);
    // An undecoded port inside the range reads 0, while a port that belongs to no range floats
    // high, 0xFF for one byte.
    EXPECT_EQ(bus.ReadPort(base + 16, 1), 0xFFu); // past the range
}

TEST(PortFormConfig, PositionSelectsThePort) {
    TestMachine m{Card("port_position = 4\n")};
    PortBus bus(*m.Machine(), m.Card(), 4);
    EXPECT_EQ(bus.ReadId(), (Bytes{0xEF, 0x40, 0x14}));
    PortBus first(*m.Machine(), m.Card(), 1);
    // Position 1 lies inside the range but is not decoded here, so the ID comes back as zeros
    // rather than ones.
    EXPECT_EQ(first.ReadId(), (Bytes{0, 0, 0}));
}

TEST(PortFormConfig, PositionOutsideTheRangeDecodesNoPort) {
    // These positions leave the whole range without an interface. Writing 0xFF to every byte and
    // reading 0 back shows that the range still answers, as a floating bus would give 0xFF.
    for (const char* keys : {"port_position = 0\n", "port_position = 16\nport_count = 16\n",
                             "port_position = 200\n"}) {
        SCOPED_TRACE(keys);
        TestMachine m{Card(keys)};
        const auto port = ResourcesOf(m.Card(), ResourceType::Port).back();
        for (std::uint32_t at = 0; at < port.length; ++at) {
            m.Machine()->WritePort(static_cast<std::uint32_t>(port.start) + at, 1, 0xFF);
            EXPECT_EQ(m.Machine()->ReadPort(static_cast<std::uint32_t>(port.start) + at, 1), 0u);
        }
    }
}

TEST(Resources, FaultSwitchesShapeTheResourceList) {
    struct Case {
        const char* resources;
        std::vector<ResourceType> expected;
    };
    using enum ResourceType;
    // The cases cover an empty list, repeated types and an unavailable entry in the middle; the
    // card must keep both the order and the duplicates.
    const Case cases[] = {
        {"[]", {}},
        {"[\"memory\", \"port\"]", {Memory, Port}},
        {"[\"memory\", \"memory\"]", {Memory, Memory}},
        {"[\"port\"]", {Port}},
        {"[\"memory\", \"memory\", \"memory\", \"port\", \"port\"]",
         {Memory, Memory, Memory, Port, Port}},
        {"[\"memory\", \"unavailable\", \"port\"]", {Memory, Unavailable, Port}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.resources);
        TestMachine m{std::string("[[card]]\nresources = ") + test.resources + "\n"};
        std::vector<ResourceType> types;
        for (const auto& resource : m.Card().TranslatedResources()) {
            types.push_back(resource.type);
        }
        EXPECT_EQ(types, test.expected);
    }
}

TEST(Resources, SpareRangesDecodeNothingAndTheLastPortRangeIsTheInterface) {
    TestMachine m{Card("resources = [\"memory\", \"memory\", \"memory\", \"port\", \"port\"]\n")};
    auto& bus = *m.Machine();
    const auto memory = ResourcesOf(m.Card(), ResourceType::Memory);
    bus.WriteMemory(memory[2].start, 4, 0x12345678);
    EXPECT_EQ(bus.ReadMemory(memory[2].start, 4), 0u);
    const auto ports = ResourcesOf(m.Card(), ResourceType::Port);
    bus.WritePort(static_cast<std::uint32_t>(ports[0].start), 2, 0x186);
    // The real interface would read 1 here, since 0x186 leaves it deselected and its data line
    // high. The 0 shows that the first of two port ranges is a spare.
    EXPECT_EQ(bus.ReadPort(static_cast<std::uint32_t>(ports[0].start), 2), 0u);
    PortBus interface(bus, m.Card());
    EXPECT_EQ(interface.ReadId(), (Bytes{0xEF, 0x40, 0x14}));
}

// Each machine turns off one switch and checks that the other still has its default of true, so
// the two are independent.
TEST(Resources, BusInterfaceSwitches) {
    TestMachine add{"[[card]]\nbus_interface_at_add = false\n"};
    EXPECT_FALSE(add.Card().BusInterfaceAvailableAtAdd());
    EXPECT_TRUE(add.Card().BusInterfaceAvailableAtPrepare());
    TestMachine prepare{"[[card]]\nbus_interface_at_prepare = false\n"};
    EXPECT_TRUE(prepare.Card().BusInterfaceAvailableAtAdd());
    EXPECT_FALSE(prepare.Card().BusInterfaceAvailableAtPrepare());
}

// Flash faults, through both forms.
class FlashFaults : public ::testing::TestWithParam<BusForm> {
protected:
    // Takes the machine as an argument because each test configures its own. Declare the machine
    // before the bus, so that the bus is destroyed first.
    std::unique_ptr<SpiBus> Bus(TestMachine& m) {
        return MakeBus(GetParam(), *m.Machine(), m.Card());
    }
};

TEST_P(FlashFaults, AbsentFlashAnswersAllOnes) {
    TestMachine m{"[[card]]\nflash = { absent = true, page_program_us = 0 }\n"};
    auto bus = Bus(m);
    EXPECT_EQ(bus->ReadId(), (Bytes{0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(bus->ReadStatus(), 0xFF);
    m.Card().PokeFlash(0, Bytes{0x12});
    EXPECT_EQ(bus->Read(0, 1), Bytes{0xFF});
    bus->WriteEnable();
    bus->PageProgram(0, Bytes{0x00});
    // Peeking bypasses the bus. It finds 0x12 still stored, so an absent flash hides its contents
    // and ignores the program command, which would have cleared the byte to 0x00.
    Bytes stored(1);
    m.Card().PeekFlash(0, stored);
    EXPECT_EQ(stored, Bytes{0x12});
}

TEST_P(FlashFaults, StaysBusyForever) {
    TestMachine m{"[[card]]\nflash = { stays_busy = true }\n"};
    auto bus = Bus(m);
    EXPECT_EQ(bus->ReadStatus(), 0x01);
    bus->WriteEnable();
    // Not 0x03: a busy flash ignores the write enable, and reading the ID below gets all ones for
    // the same reason.
    EXPECT_EQ(bus->ReadStatus(), 0x01);
    EXPECT_FALSE(bus->WaitReady(1000));
    EXPECT_EQ(bus->ReadId(), (Bytes{0xFF, 0xFF, 0xFF}));
}

// A hardware-protected part: BP2-BP0 = 111 and SRP0 with /WP low, so neither the array nor
// the status register can be written.
TEST_P(FlashFaults, WriteProtectedIgnoresProgramEraseAndStatusWrites) {
    TestMachine m{"[[card]]\nflash = { write_protected = true, page_program_us = 0, "
                  "write_status_us = 0 }\n"};
    auto bus = Bus(m);
    // A zero byte in the block to be erased makes a wrongly accepted erase visible, since erasing
    // would turn it into 0xFF.
    m.Card().PokeFlash(0x10000, Bytes{0x00});
    // 0x9C is SRP0 (0x80) plus the three BP bits (0x1C). The write enable latch adds 0x02, giving
    // 0x9E, and each refused command clears it again.
    EXPECT_EQ(bus->ReadStatus(), 0x9C);
    EXPECT_EQ(bus->ReadStatus2(), 0x00);
    bus->WriteEnable();
    EXPECT_EQ(bus->ReadStatus(), 0x9E);
    bus->PageProgram(0x20, Bytes{0x00});
    EXPECT_EQ(bus->ReadStatus(), 0x9C);
    bus->WriteEnable();
    bus->Erase(0xD8, 0x10000);
    EXPECT_EQ(bus->ReadStatus(), 0x9C);
    bus->WriteEnable();
    bus->WriteStatus({0x00, 0x00});
    EXPECT_EQ(bus->ReadStatus(), 0x9C);
    // Tries the program once more after the status write, which would have let it through had it
    // cleared the protection bits.
    bus->WriteEnable();
    bus->PageProgram(0x20, Bytes{0x00});
    EXPECT_EQ(bus->Read(0x20, 1), Bytes{0xFF});
    EXPECT_EQ(bus->Read(0x10000, 1), Bytes{0x00});
}

TEST_P(FlashFaults, BitsThatFailToProgramStayOne) {
    TestMachine m{R"([[card]]
flash = { page_program_us = 0, program_fail_mask = 0x01, program_fails = [{ address = 0x11, mask = 0x80 }] }
)"};
    auto bus = Bus(m);
    bus->WriteEnable();
    bus->PageProgram(0x10, Bytes{0x00, 0x00, 0x00});
    // The general mask leaves bit 0 set in each byte, and address 0x11 adds its own 0x80, giving
    // 0x81 in the middle.
    EXPECT_EQ(bus->Read(0x10, 3), (Bytes{0x01, 0x81, 0x01}));
}

TEST_P(FlashFaults, OtherJedecId) {
    TestMachine m{"[[card]]\nflash = { jedec_id = [0xC2, 0x20, 0x15], size = 0x200000 }\n"};
    EXPECT_EQ(Bus(m)->ReadId(), (Bytes{0xC2, 0x20, 0x15}));
    EXPECT_EQ(m.Card().FlashSize(), 0x200000u);
}

INSTANTIATE_TEST_SUITE_P(Forms, FlashFaults, ::testing::Values(BusForm::Port, BusForm::Register),
                         [](const auto& info) { return FormName(info.param); });

TEST(Recorder, RecordsEveryAccessInOrder) {
    TestMachine m{
        Card("memory_size = 64\nresources = [\"memory\", \"memory\", \"port\", \"memory\"]\n")};
    auto& bus = *m.Machine();
    machine::Card& card = m.Card();
    const auto memory = ResourcesOf(card, ResourceType::Memory);
    const auto port = static_cast<std::uint32_t>(ResourcesOf(card, ResourceType::Port)[0].start);
    auto& recorder = bus.Recorder();

    bus.WriteMemory(memory[0].start, 4, 1); // before Start: not recorded
    EXPECT_FALSE(recorder.Active());
    recorder.Start();
    EXPECT_TRUE(recorder.Active());
    std::uint8_t revision = 0;
    card.ReadConfig(0x08, &revision, 1);
    const std::uint8_t command = 0x02;
    card.WriteConfig(0x04, &command, 1);
    std::uint8_t header[3] = {};
    // A configuration read of several bytes is recorded as one access per byte, so this call gives
    // three entries.
    card.ReadConfig(0x00, header, 3);
    bus.WriteMemory(memory[0].start + 5, 2, 0xBEEF);
    bus.ReadMemory(memory[0].start + 5, 1);
    bus.WriteMemory(memory[1].start + 0x4000, 2, 0x0800);
    bus.ReadMemory(memory[1].start + 0x4000, 2);
    bus.WritePort(port, 2, 0x186);
    bus.ReadPort(port + 2, 1);
    bus.ReadMemory(memory[2].start + 8, 4);
    bus.ReadMemory(0x1000, 4); // nothing there: no card sees it

    // Offsets count from the start of the range, not from the bus address. The register read gives
    // 0 because it is the busy read after 0x0800, and the third memory range is recorded as Spare.
    const std::vector<Access> expected = {
        {Direction::Read, Space::Config, 1, 0, 0x08, 3},
        {Direction::Write, Space::Config, 1, 0, 0x04, 0x02},
        {Direction::Read, Space::Config, 1, 0, 0x00, 0x4B},
        {Direction::Read, Space::Config, 1, 0, 0x01, 0x7D},
        {Direction::Read, Space::Config, 1, 0, 0x02, 0x3E},
        {Direction::Write, Space::Memory, 2, 0, 5, 0xBEEF},
        {Direction::Read, Space::Memory, 1, 0, 5, 0xEF},
        {Direction::Write, Space::Register, 2, 0, 0x4000, 0x0800},
        {Direction::Read, Space::Register, 2, 0, 0x4000, 0},
        {Direction::Write, Space::Port, 2, 0, 0, 0x186},
        {Direction::Read, Space::Port, 1, 0, 2, 0},
        {Direction::Read, Space::Spare, 4, 0, 8, 0},
    };
    // Take empties the record but leaves recording on, so the Stop below returns only the port
    // read made in between.
    const auto first = recorder.Take();
    EXPECT_TRUE(recorder.Active());
    EXPECT_EQ(first, expected);

    bus.ReadPort(port, 2);
    const auto rest = recorder.Stop();
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0], (Access{Direction::Read, Space::Port, 2, 0, 0, 1}));
    bus.ReadPort(port, 2);
    EXPECT_TRUE(recorder.Stop().empty());
}

TEST(Recorder, PortTransferAsTheHardwareSeesIt) {
    TestMachine m{Card("")};
    PortBus bus(*m.Machine(), m.Card());
    auto& recorder = m.Machine()->Recorder();
    bus.Select();
    // Starts after Select and stops before Deselect, so that only the byte itself is recorded.
    recorder.Start();
    bus.Transfer(0xA5);
    const auto accesses = recorder.Stop();
    bus.Deselect();

    const std::uint32_t writes[] = {0x180, 0x184, 0x100, 0x104, 0x180, 0x184, 0x100, 0x104,
                                    0x100, 0x104, 0x180, 0x184, 0x100, 0x104, 0x180, 0x184};
    // Eight bits, two clock phases each, a write and a read per phase: 32 accesses. 0xA5 is 1010
    // 0101, so a 1 appears as 0x180, 0x184 and a 0 as 0x100, 0x104.
    ASSERT_EQ(accesses.size(), 32u);
    for (std::size_t i = 0; i < 16; ++i) {
        EXPECT_EQ(accesses[2 * i], (Access{Direction::Write, Space::Port, 2, 0, 0, writes[i]}));
        EXPECT_EQ(accesses[2 * i + 1].direction, Direction::Read);
        EXPECT_EQ(accesses[2 * i + 1].value, 1u); // the opcode time: the line is undriven
    }
}

} // namespace
} // namespace kestrel::testing
