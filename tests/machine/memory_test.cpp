// Module memory on the physical memory bus: widths and alignment, faults, mappings,
// persistence and a second process sharing the card, and the configuration space.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>

#include <sys/mman.h>

#include <testing/test_machine.h>

#include "spi_bus.h"

namespace kestrel::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using machine::ResourceType;

// Bus address of the first memory range, which is the module memory; at() throws if the card has
// no memory range. Tests that reopen the machine ask for it again instead of keeping the old
// value.
std::uint64_t MemoryBase(machine::Card& card) {
    return ResourcesOf(card, ResourceType::Memory).at(0).start;
}

// Reads the stored contents directly instead of through the bus, so a test can tell what a cell
// holds from what a bus read returns.
Bytes PeekMemory(machine::Card& card, std::uint32_t offset, std::size_t count) {
    Bytes bytes(count);
    card.PeekMemory(offset, bytes);
    return bytes;
}

// One bus access. For a write, value is what is written; as the read of a FaultCase it is the
// result expected.
struct AccessCase {
    std::uint32_t offset;
    unsigned width;
    std::uint32_t value;
};

TEST(Memory, AccessesAtAnyAlignmentAreLittleEndian) {
    TestMachine m{"[[card]]\nmemory_size = 64\n"};
    auto& bus = *m.Machine();
    const std::uint64_t base = MemoryBase(m.Card());
    const AccessCase cases[] = {
        {0, 1, 0xA5},       {1, 1, 0x5A},        {0, 2, 0xBEEF},     {1, 2, 0x1234},
        {3, 2, 0xCAFE},     {0, 4, 0x11223344},  {1, 4, 0x55667788}, {2, 4, 0x99AABBCC},
        {3, 4, 0xDDEEFF00}, {60, 4, 0x01020304}, {63, 1, 0x7F},      {62, 2, 0x8001},
    };
    for (const AccessCase& test : cases) {
        SCOPED_TRACE(::testing::Message() << "offset " << test.offset << " width " << test.width);
        // Cleared for each case, because the neighbour checks below expect 0 and would otherwise
        // meet bytes from the previous case.
        m.Card().PokeMemory(0, Bytes(64, 0));
        bus.WriteMemory(base + test.offset, test.width, test.value);
        EXPECT_EQ(bus.ReadMemory(base + test.offset, test.width), test.value);
        const Bytes stored = PeekMemory(m.Card(), test.offset, test.width);
        for (unsigned i = 0; i < test.width; ++i) {
            // Byte i holds bits 8i to 8i+7 of the value: 0x11223344 at offset 0 is stored as 44,
            // 33, 22, 11.
            EXPECT_EQ(stored[i], (test.value >> (8 * i)) & 0xFF);
        }
        // Neighbours untouched, and narrower reads see the same bytes.
        if (test.offset > 0) {
            EXPECT_EQ(bus.ReadMemory(base + test.offset - 1, 1), 0u);
        }
        // Skipped for the accesses that end at byte 63: the next address is outside the memory and
        // would not read 0.
        if (test.offset + test.width < 64) {
            EXPECT_EQ(bus.ReadMemory(base + test.offset + test.width, 1), 0u);
        }
        EXPECT_EQ(bus.ReadMemory(base + test.offset, 1), test.value & 0xFF);
    }
}

TEST(Memory, WritesKeepOnlyTheirWidth) {
    TestMachine m{"[[card]]\nmemory_size = 64\n"};
    const std::uint64_t base = MemoryBase(m.Card());
    m.Machine()->WriteMemory(base + 5, 1, 0xFFFFFF12);
    m.Machine()->WriteMemory(base + 9, 2, 0xFFFF3456);
    // The window starts at offset 4, so 0x12 at offset 5 is its second byte and 0x56, 0x34 at
    // offset 9 its sixth and seventh. The zeros around them show that the upper bits of both
    // values were dropped.
    EXPECT_EQ(PeekMemory(m.Card(), 4, 8), (Bytes{0, 0x12, 0, 0, 0, 0x56, 0x34, 0}));
}

TEST(Memory, NothingAnswersOutsideTheRanges) {
    TestMachine m{"[[card]]\nmemory_size = 1000\nresources = [\"memory\"]\n"};
    auto& bus = *m.Machine();
    const std::uint64_t base = MemoryBase(m.Card());
    m.Card().PokeMemory(998, Bytes{0x11, 0x22});
    // Half inside, half beyond the end: the missing bytes float high, writes there vanish.
    EXPECT_EQ(bus.ReadMemory(base + 998, 4), 0xFFFF2211u);
    // The low half repeats the bytes already stored, so the same read result afterwards shows that
    // the upper two bytes went nowhere.
    bus.WriteMemory(base + 998, 4, 0x44332211);
    EXPECT_EQ(bus.ReadMemory(base + 998, 4), 0xFFFF2211u);
    EXPECT_EQ(bus.ReadMemory(0x1000, 4), 0xFFFFFFFFu);
    bus.WriteMemory(0x1000, 4, 0);
    // An unsupported width is an error of the caller and throws, unlike an address where nothing
    // answers. Peeking past the end throws as well instead of filling in 0xFF.
    EXPECT_THROW(bus.ReadMemory(base, 3), std::invalid_argument);
    EXPECT_THROW(bus.WritePort(0, 8, 0), std::invalid_argument);
    Bytes two(2);
    EXPECT_THROW(m.Card().PeekMemory(999, two), std::out_of_range);
}

TEST(Memory, StuckBitsAndAliasedAddresses) {
    TestMachine m{R"([[card]]
memory_size = 1024
memory_stuck_at_0 = [{ offset = 0x10, mask = 0x01 }, { offset = 0x13, mask = 0xF0 }]
memory_stuck_at_1 = [{ offset = 0x11, mask = 0x80 }, { offset = 0x13, mask = 0x01 }]
memory_alias_mask = 0x200
)"};
    auto& bus = *m.Machine();
    const std::uint64_t base = MemoryBase(m.Card());

    bus.WriteMemory(base + 0x10, 4, 0xFFFFFFFF);
    // Byte by byte from 0x10: bit 0 stuck at 0 gives FE, the next two read FF, and 0x13 loses its
    // upper four bits, giving 0F. Writing zeros leaves only the bits stuck at 1: 0x80 in byte 0x11
    // and 0x01 in byte 0x13.
    EXPECT_EQ(bus.ReadMemory(base + 0x10, 4), 0x0FFFFFFEu);
    bus.WriteMemory(base + 0x10, 4, 0);
    EXPECT_EQ(bus.ReadMemory(base + 0x10, 4), 0x01008000u);
    bus.WriteMemory(base + 0x11, 2, 0);
    EXPECT_EQ(bus.ReadMemory(base + 0x11, 1), 0x80u);
    // Stuck bits also hold in the stored contents, even when poked otherwise.
    m.Card().PokeMemory(0x10, Bytes{0xFF});
    EXPECT_EQ(bus.ReadMemory(base + 0x10, 1), 0xFEu);

    // Address bit 9 is not decoded: 0x205 and 0x005 are one cell.
    bus.WriteMemory(base + 0x205, 2, 0xA55A);
    EXPECT_EQ(bus.ReadMemory(base + 0x005, 2), 0xA55Au);
    // Peeking does not apply the alias, so offset 0x205 is still empty: the bus write went to the
    // cell at 0x005.
    EXPECT_EQ(PeekMemory(m.Card(), 0x205, 2), (Bytes{0, 0}));
}

// The March-test fault models: what a sequence of bus writes leaves in the faulty cells.
struct FaultCase {
    const char* name;
    const char* faults; // machine.toml lines of the card
    // Applied in order. The first write usually puts the cells into a known state and a later one
    // causes the transition under test.
    std::vector<AccessCase> writes;
    AccessCase read; // the value expected there afterwards
};

TEST(Memory, TransitionAndCouplingFaults) {
    // A coupling fault acts bit by bit, when a masked bit of the aggressor changes. In the clear
    // case, writing 0xF7 over 0x00 raises every bit except 0x08, the only one in the mask, so the
    // victim keeps 0xFF. In the case where both cells share a word, the victim first takes the
    // written 0 and is then inverted to 1.
    const FaultCase cases[] = {
        {"a bit that cannot rise keeps 0",
         R"(memory_transition_fails = [{ offset = 0x10, mask = 0x01, direction = "rise" }])",
         {{0x10, 1, 0x00}, {0x10, 1, 0xFF}},
         {0x10, 1, 0xFE}},
        {"it can still fall",
         R"(memory_transition_fails = [{ offset = 0x10, mask = 0x01, direction = "rise" }])",
         {{0x10, 1, 0xFF}, {0x10, 1, 0x00}},
         {0x10, 1, 0x00}},
        {"a bit that cannot fall keeps 1, also inside a 32-bit write",
         R"(memory_transition_fails = [{ offset = 0x12, mask = 0x80, direction = "fall" }])",
         {{0x10, 4, 0xFFFFFFFF}, {0x10, 4, 0}},
         {0x10, 4, 0x00800000}},
        {"inversion on a rise, victim above",
         R"(memory_coupling = [{ aggressor = 0x20, victim = 0x21, mask = 0x01, kind = "invert", on = "rise" }])",
         {{0x20, 2, 0x0000}, {0x20, 1, 0x01}},
         {0x20, 2, 0x0101}},
        {"inversion on a rise ignores a fall",
         R"(memory_coupling = [{ aggressor = 0x20, victim = 0x21, mask = 0x01, kind = "invert", on = "rise" }])",
         {{0x20, 1, 0x01}, {0x21, 1, 0x00}, {0x20, 1, 0x00}},
         {0x20, 2, 0x0000}},
        {"set on a fall, victim below",
         R"(memory_coupling = [{ aggressor = 0x31, victim = 0x30, mask = 0x04, kind = "set", on = "fall" }])",
         {{0x30, 2, 0x0400}, {0x31, 1, 0x00}},
         {0x30, 2, 0x0004}},
        {"clear on any transition, only the bits in the mask",
         R"(memory_coupling = [{ aggressor = 0x31, victim = 0x30, mask = 0x08, kind = "clear" }])",
         {{0x30, 2, 0x00FF}, {0x31, 1, 0xF7}},
         {0x30, 2, 0xF7FF}},
        {"a write that leaves the aggressor's bits as they are couples nothing",
         R"(memory_coupling = [{ aggressor = 0x31, victim = 0x30, mask = 0x08, kind = "invert" }])",
         {{0x31, 1, 0x08}, {0x30, 1, 0x00}, {0x31, 1, 0x08}},
         {0x30, 2, 0x0800}},
        {"aggressor and victim in one word: the victim changes after the write",
         R"(memory_coupling = [{ aggressor = 0x40, victim = 0x41, mask = 0x01, kind = "invert", on = "rise" }])",
         {{0x40, 2, 0x0000}, {0x40, 2, 0x0001}},
         {0x40, 2, 0x0101}},
        {"a coupled change of a stuck bit does not show",
         R"(memory_coupling = [{ aggressor = 0x50, victim = 0x51, mask = 0x01, kind = "set", on = "rise" }]
memory_stuck_at_0 = [{ offset = 0x51, mask = 0x01 }])",
         {{0x50, 2, 0x0000}, {0x50, 1, 0x01}},
         {0x50, 2, 0x0001}},
    };
    for (const FaultCase& test : cases) {
        SCOPED_TRACE(test.name);
        // A new machine for each case, so neither faults nor contents carry over from the one
        // before.
        TestMachine m{std::string("[[card]]\nmemory_size = 1024\n") + test.faults + "\n"};
        const std::uint64_t base = MemoryBase(m.Card());
        for (const AccessCase& write : test.writes) {
            m.Machine()->WriteMemory(base + write.offset, write.width, write.value);
        }
        EXPECT_EQ(m.Machine()->ReadMemory(base + test.read.offset, test.read.width),
                  test.read.value);
    }
}

TEST(Memory, MappingsDescribeEachRange) {
    TestMachine m{"[[card]]\nresources = [\"memory\", \"memory\", \"memory\", \"port\"]\n"};
    auto& bus = *m.Machine();
    const auto ranges = ResourcesOf(m.Card(), ResourceType::Memory);
    ASSERT_EQ(ranges.size(), 3u);

    const machine::MappingInfo memory = bus.DescribeMapping(ranges[0].start, ranges[0].length);
    EXPECT_TRUE(memory.mappable);
    EXPECT_TRUE(memory.direct);
    EXPECT_GE(memory.directFd, 0);
    EXPECT_EQ(memory.directFileOffset, 0u);
    // The file offset follows the start of the requested part, so a caller can map a piece of the
    // range without adding the difference itself.
    EXPECT_EQ(bus.DescribeMapping(ranges[0].start + 0x100, 0x100).directFileOffset, 0x100u);

    const machine::MappingInfo registers = bus.DescribeMapping(ranges[1].start, ranges[1].length);
    EXPECT_TRUE(registers.mappable);
    // A direct mapping would bypass the command register's behaviour, such as its busy reads, so
    // this range can be mapped but offers no file.
    EXPECT_FALSE(registers.direct);
    EXPECT_TRUE(bus.DescribeMapping(ranges[2].start, ranges[2].length).mappable);

    // A request must lie wholly inside one range: a single byte too many makes all of it
    // unmappable, and so does a length of 0.
    EXPECT_FALSE(bus.DescribeMapping(ranges[0].start, ranges[0].length + 1).mappable);
    EXPECT_FALSE(bus.DescribeMapping(0x1000, 0x1000).mappable);
    EXPECT_FALSE(bus.DescribeMapping(ranges[0].start, 0).mappable);

    // The direct file is the memory itself: stores through a mapping of it reach the bus.
    void* view = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, memory.directFd, 0);
    ASSERT_NE(view, MAP_FAILED);
    // Volatile, so that the store really happens before the bus read and the later load is not
    // answered from a value the compiler already knows.
    static_cast<volatile std::uint8_t*>(view)[7] = 0x6B;
    EXPECT_EQ(bus.ReadMemory(ranges[0].start + 7, 1), 0x6Bu);
    bus.WriteMemory(ranges[0].start + 8, 1, 0x3C);
    EXPECT_EQ(static_cast<volatile std::uint8_t*>(view)[8], 0x3C);
    ::munmap(view, 4096);
}

TEST(Memory, FaultyOrFailingRangesAreNotDirect) {
    struct Case {
        const char* toml;
        bool memoryMappable;
        bool memoryDirect;
        bool registersMappable;
    };
    // Stuck, aliased, transition and coupling faults are applied on the bus path, so memory that
    // has one must not be offered as a direct file, where stores would bypass the fault. The two
    // mapping switches each affect only their own range.
    const Case cases[] = {
        {"[[card]]\nmemory_mapping_fails = true", false, false, true},
        {"[[card]]\nregister_mapping_fails = true", true, true, false},
        {"[[card]]\nmemory_stuck_at_1 = [{ offset = 0, mask = 1 }]", true, false, true},
        {"[[card]]\nmemory_alias_mask = 0x40000", true, false, true},
        {"[[card]]\nmemory_transition_fails = [{ offset = 0, mask = 1, direction = \"fall\" }]",
         true, false, true},
        {"[[card]]\nmemory_coupling = [{ aggressor = 0, victim = 1, mask = 1, kind = \"set\" }]",
         true, false, true},
        // The battery acts at power-on only; accesses keep the direct path.
        {"[[card]]\nbattery = \"weak\"", true, true, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.toml);
        TestMachine m{test.toml};
        const auto ranges = ResourcesOf(m.Card(), ResourceType::Memory);
        const auto memory = m.Machine()->DescribeMapping(ranges[0].start, ranges[0].length);
        EXPECT_EQ(memory.mappable, test.memoryMappable);
        EXPECT_EQ(memory.direct, test.memoryDirect);
        EXPECT_EQ(m.Machine()->DescribeMapping(ranges[1].start, ranges[1].length).mappable,
                  test.registersMappable);
    }
}

TEST(Memory, ContentsSurviveReopening) {
    TestMachine m{"[[card]]\nmemory_size = 4096\n"};
    m.Machine()->WriteMemory(MemoryBase(m.Card()) + 100, 4, 0xDEADBEEF);
    m.Reopen();
    // The base address is looked up again because Reopen may replace the card object.
    EXPECT_EQ(m.Machine()->ReadMemory(MemoryBase(m.Card()) + 100, 4), 0xDEADBEEFu);
}

// Runs the peer program on the same machine folder and returns what it printed.
std::string RunPeer(const std::filesystem::path& folder, const std::string& arguments) {
    // The quotes keep a folder name with spaces together as one argument for the shell.
    const std::string command =
        std::string(MACHINE_PEER_PATH) + " '" + folder.string() + "' " + arguments;
    // The deleter closes the pipe if an exception leaves the function early.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    if (!pipe) {
        return "popen failed";
    }
    std::string output;
    std::array<char, 128> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe.get()) != nullptr) {
        output += chunk.data();
    }
    // release() gives up ownership first, so the pipe is closed only once and its exit status can
    // be checked. pclose also waits for the peer to end, so its write is complete when this
    // returns.
    const int status = ::pclose(pipe.release());
    // On failure the prefix makes any comparison with expected output fail and shows what the peer
    // had printed.
    return status == 0 ? output : "peer failed: " + output;
}

TEST(Memory, ASecondProcessSeesTheSameCard) {
    TestMachine m{"[[card]]\nmemory_size = 4096\n"};
    const std::uint64_t base = MemoryBase(m.Card());
    m.Machine()->WriteMemory(base + 17, 1, 0xC3);
    // The peer prints in decimal, so 0xC3 comes back as 195. It accepts the hexadecimal value
    // below because it parses numbers with base 0.
    EXPECT_EQ(RunPeer(m.Folder(), "read 17"), "195\n");
    EXPECT_EQ(RunPeer(m.Folder(), "write 18 0x5D"), "");
    // Visible at once to the machine that stayed open.
    EXPECT_EQ(m.Machine()->ReadMemory(base + 18, 1), 0x5Du);
}

TEST(ConfigSpace, ReadsAndTheCommandRegister) {
    TestMachine m{"[[card]]\nresources = [\"memory\", \"port\", \"interrupt\"]\n"};
    machine::Card& card = m.Card();
    std::uint32_t dword = 0;
    ASSERT_EQ(card.ReadConfig(0, &dword, 4), 4u);
    // Vendor ID 0x7D4B is in the low half and device ID 0x9C3E in the high half, as configuration
    // space is little-endian.
    EXPECT_EQ(dword, 0x9C3E7D4Bu);
    std::uint8_t classCode[3] = {};
    card.ReadConfig(0x09, classCode, 3);
    // The three bytes from 0x09 are programming interface, subclass and base class, so the base
    // class is the last one.
    EXPECT_EQ(classCode[2], 0x05); // memory controller
    std::uint32_t bars[2] = {};
    card.ReadConfig(0x10, bars, sizeof bars);
    const auto& resources = card.TranslatedResources();
    EXPECT_EQ(bars[0], resources[0].start);
    // Bit 0 of a base address register marks an I/O range; a memory range leaves it 0, so the
    // first register equals its address.
    EXPECT_EQ(bars[1], resources[1].start | 1);
    std::uint8_t pin = 0;
    card.ReadConfig(0x3D, &pin, 1);
    EXPECT_EQ(pin, 1);

    // The Command register keeps what is written; identification is read-only.
    const std::uint8_t command = 0x03;
    EXPECT_EQ(card.WriteConfig(0x04, &command, 1), 1u);
    const std::uint16_t vendor = 0x1111;
    // The write reports both bytes as accepted although the identification stays the same, so the
    // count only says how much lay inside the space.
    EXPECT_EQ(card.WriteConfig(0x00, &vendor, 2), 2u);
    ASSERT_EQ(card.ReadConfig(0, &dword, 4), 4u);
    EXPECT_EQ(dword, 0x9C3E7D4Bu);
    std::uint8_t read = 0;
    card.ReadConfig(0x04, &read, 1);
    EXPECT_EQ(read, 0x03);

    // Accesses are cut at the end of the 256-byte space.
    EXPECT_EQ(card.ReadConfig(0xFE, &dword, 4), 2u);
    EXPECT_EQ(card.ReadConfig(0x100, &dword, 4), 0u);
    EXPECT_EQ(card.WriteConfig(0x100, &dword, 4), 0u);
}

// Unlike the module memory, the Command register is not kept across a reopen: the 0x03 written
// here gives way to the configured 0x0002.
TEST(ConfigSpace, CommandRegisterStartsFromItsConfiguredValueAtEachOpen) {
    TestMachine m{"[[card]]\ncommand = 0x0002\n"};
    const std::uint8_t both = 0x03;
    m.Card().WriteConfig(0x04, &both, 1);
    m.Reopen();
    std::uint8_t read = 0;
    m.Card().ReadConfig(0x04, &read, 1);
    EXPECT_EQ(read, 0x02);
}

} // namespace
} // namespace kestrel::testing
