// I/O space mapping and the register and port accessors: plain memory is reached directly,
// everything else (and everything while the recorder runs) through the machine's bus.
#include "kernel_fixture.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "../pci/sysfs_tree.h"

namespace kestrel::testing {
namespace {

using machine::Access;
using machine::Direction;
using machine::Space;

// The tests call the mapping functions and accessors directly on the ranges of a booted card:
// index 0 is the module memory, 1 the register window and 2 the ports. Map turns a memory range
// into a pointer, which the accessors take and MmUnmapIoSpace releases with the same length. Where
// an access ended up is then checked through the recorder, the card's memory, a resource file or
// the verifier's reports. The final test needs a child process, because it limits the address
// space.
class HalTest : public KernelTest {
protected:
    void SetUp() override { Boot(); }

    // Returns the translated range, whose start is the address that Map and the port accessors
    // need. at() throws on a bad index instead of reading past the list.
    const machine::Resource& Range(std::size_t index) {
        return Machine().Cards()[0]->TranslatedResources().at(index);
    }

    PVOID Map(const machine::Resource& range) {
        PHYSICAL_ADDRESS start;
        start.QuadPart = static_cast<LONGLONG>(range.start);
        // Null when the range is unknown, empty or refused by the card, so callers check the
        // pointer before using it.
        return MmMapIoSpace(start, range.length, MmNonCached);
    }
};

TEST_F(HalTest, ModuleMemoryIsReachedDirectlyUnlessTheRecorderRuns) {
    auto* memory = static_cast<PUCHAR>(Map(Range(0)));
    ASSERT_NE(memory, nullptr);
    EXPECT_TRUE(kernel::test::IsDirectAccess(memory));
    // Writes at an odd offset on purpose. The value is stored low byte first, so 0x11 lands at
    // offset 1 and 0x44 at offset 4.
    WRITE_REGISTER_ULONG(reinterpret_cast<PULONG>(memory + 1), 0x44332211);
    std::uint8_t bytes[4];
    Machine().Cards()[0]->PeekMemory(1, bytes);
    EXPECT_EQ(bytes[0], 0x11);
    EXPECT_EQ(bytes[3], 0x44);

    // Starting the recorder reroutes the existing mapping: the same pointer now goes through the
    // bus, with no need to map again.
    Machine().Recorder().Start();
    EXPECT_FALSE(kernel::test::IsDirectAccess(memory));
    // Offsets 3 and 4 hold 0x33 and 0x44 from the write above, which reads as 0x4433.
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(memory + 3)), 0x4433);
    WRITE_REGISTER_UCHAR(memory + 7, 0x5A);
    const std::vector<Access> seen = Machine().Recorder().Stop();
    EXPECT_EQ(seen, (std::vector<Access>{{Direction::Read, Space::Memory, 2, 0, 3, 0x4433},
                                         {Direction::Write, Space::Memory, 1, 0, 7, 0x5A}}));
    // The write made while recording reached the same memory that is read once the recorder has
    // stopped.
    EXPECT_EQ(READ_REGISTER_UCHAR(memory + 7), 0x5A);
    MmUnmapIoSpace(memory, Range(0).length);
}

TEST_F(HalTest, RegisterWindowAndPortsGoToTheCard) {
    auto* registers = static_cast<PUCHAR>(Map(Range(1)));
    ASSERT_NE(registers, nullptr);
    // No recorder runs yet, so it is the kind of range that sends register accesses to the card.
    EXPECT_FALSE(kernel::test::IsDirectAccess(registers));
    const std::uint32_t port = static_cast<std::uint32_t>(Range(2).start);
    Machine().Recorder().Start();
    (void)READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(registers + 0x4000));
    // Ports are not mapped. The accessor takes the port number itself in the form of a pointer,
    // which must not be dereferenced.
    WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(static_cast<ULONG_PTR>(port)), 0x186);
    (void)READ_PORT_USHORT(reinterpret_cast<PUSHORT>(static_cast<ULONG_PTR>(port)));
    const std::vector<Access> seen = Machine().Recorder().Stop();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].space, Space::Register);
    // The recorder reports offsets relative to the start of the range, not addresses.
    EXPECT_EQ(seen[0].offset, 0x4000u);
    EXPECT_EQ(seen[1], (Access{Direction::Write, Space::Port, 2, 0, 0, 0x186}));
    EXPECT_EQ(seen[2].space, Space::Port);
    EXPECT_EQ(seen[2].direction, Direction::Read);
    MmUnmapIoSpace(registers, Range(1).length);
}

TEST_F(HalTest, MappingFailsForUnknownRangesAndWhenTheCardRefusesIt) {
    PHYSICAL_ADDRESS nowhere;
    nowhere.QuadPart = 0x10;
    EXPECT_EQ(MmMapIoSpace(nowhere, 16, MmNonCached), nullptr);
    // A known start is not enough; a length of zero is refused as well.
    EXPECT_EQ(Map({machine::ResourceType::Memory, Range(0).start, 0}), nullptr);

    // SetUp has already booted a machine, so it must be shut down before a card with other
    // settings can start.
    kernel::System::Shutdown();
    Boot(std::string(kSmallCard) + "memory_mapping_fails = true\n");
    EXPECT_EQ(Map(Range(0)), nullptr);
}

// A stuck bit has to act on each access, which plain memory cannot do, so such a card loses the
// direct path. With bit 0 of offset 2 stuck at 0, writing 0xFF reads back as 0xFE.
TEST_F(HalTest, FaultyMemoryTakesTheBusPath) {
    kernel::System::Shutdown();
    Boot(std::string(kSmallCard) + "memory_stuck_at_0 = [{ offset = 2, mask = 0x01 }]\n");
    auto* memory = static_cast<PUCHAR>(Map(Range(0)));
    ASSERT_NE(memory, nullptr);
    EXPECT_FALSE(kernel::test::IsDirectAccess(memory));
    WRITE_REGISTER_UCHAR(memory + 2, 0xFF);
    EXPECT_EQ(READ_REGISTER_UCHAR(memory + 2), 0xFE);
    MmUnmapIoSpace(memory, Range(0).length);
}

// On a real bus the buffer accessors keep each cycle but still move every byte, at any alignment
// of the device address, and touch nothing beside the range.
TEST_F(HalTest, BufferAccessorsOnAHostBusMoveEveryByteAtAnyAlignment) {
    kernel::System::Shutdown();
    SysfsTree tree;
    tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
    Boot(HostMachineToml(tree));
    // Precondition of the test: with block copies allowed, the accessors would not have to keep
    // single cycles.
    ASSERT_FALSE(Machine().BlockCopies());
    auto* memory = static_cast<PUCHAR>(Map(Range(0)));
    ASSERT_NE(memory, nullptr);
    // The pointer leads straight into the mapped resource file, so the file shows what the
    // accessors really stored.
    ASSERT_TRUE(kernel::test::IsDirectAccess(memory));
    const std::filesystem::path bar = tree.Function("0000:00:03.0") / "resource0";

    // Zero must move nothing at all; the others lie below, at and beyond eight elements, with odd
    // counts among them.
    constexpr std::size_t kCounts[] = {0, 1, 3, 8, 9, 17};
    // Runs on through all passes, wrapping at 256, so consecutive passes carry different data.
    unsigned char seed = 1;
    for (const unsigned width : {1u, 2u, 4u}) {
        for (std::size_t offset = 0x40; offset < 0x44; ++offset) {
            for (const std::size_t count : kCounts) {
                SCOPED_TRACE(::testing::Message() << width << "-byte cycles at 0x" << std::hex
                                                  << offset << ", " << std::dec << count);
                const std::size_t bytes = count * width;
                std::vector<unsigned char> data(bytes);
                for (unsigned char& byte : data) {
                    byte = seed++;
                }
                // Room for the largest count of the widest cycles at the last offset.
                std::vector<unsigned char> expected(0x44 + 17 * 4, 0xA5);
                // The 0xA5 around the data acts as a guard on both sides: a byte written before or
                // after the range makes the comparison fail.
                std::copy(data.begin(), data.end(), expected.begin() + offset);
                std::memset(memory, 0xA5, expected.size());

                PUCHAR device = memory + offset;
                if (width == 1) {
                    WRITE_REGISTER_BUFFER_UCHAR(device, data.data(), count);
                } else if (width == 2) {
                    WRITE_REGISTER_BUFFER_USHORT(reinterpret_cast<PUSHORT>(device),
                                                 reinterpret_cast<PUSHORT>(data.data()), count);
                } else {
                    WRITE_REGISTER_BUFFER_ULONG(reinterpret_cast<PULONG>(device),
                                                reinterpret_cast<PULONG>(data.data()), count);
                }
                // Reads through the file instead of the mapping, so the check does not depend on
                // the accessors under test.
                const std::string file = SysfsTree::Read(bar).substr(0, expected.size());
                EXPECT_EQ(std::vector<unsigned char>(file.begin(), file.end()), expected);

                // Read back into a buffer that is itself misaligned.
                std::vector<unsigned char> back(bytes + 1, 0);
                // One byte into the vector, hence the extra element in its size.
                unsigned char* into = back.data() + 1;
                if (width == 1) {
                    READ_REGISTER_BUFFER_UCHAR(device, into, count);
                } else if (width == 2) {
                    READ_REGISTER_BUFFER_USHORT(reinterpret_cast<PUSHORT>(device),
                                                reinterpret_cast<PUSHORT>(into), count);
                } else {
                    READ_REGISTER_BUFFER_ULONG(reinterpret_cast<PULONG>(device),
                                               reinterpret_cast<PULONG>(into), count);
                }
                EXPECT_EQ(std::vector<unsigned char>(into, into + bytes), data);
            }
        }
    }
    MmUnmapIoSpace(memory, Range(0).length);
}

TEST_F(HalTest, AccessOutsideEveryMappingIsAVerifierReport) {
    auto* registers = static_cast<PUCHAR>(Map(Range(1)));
    ASSERT_NE(registers, nullptr);
    MmUnmapIoSpace(registers, Range(1).length);
    // Set up after the valid unmap, so the count covers the two misuses below: a read through the
    // stale pointer, which yields all ones, and a second unmap.
    VerifierReports reports;
    EXPECT_EQ(READ_REGISTER_USHORT(reinterpret_cast<PUSHORT>(registers)), 0xFFFF);
    MmUnmapIoSpace(registers, Range(1).length);
    EXPECT_EQ(reports.Reports().size(), 2u);
}

// Address space this process uses, from /proc/self/statm.
std::uint64_t AddressSpaceInUse() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t pages = 0;
    // The first field of statm is the total size of the process in pages.
    statm >> pages;
    return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Runs `body` in a child process whose address space may grow by `headroom` bytes only (as
// under `ulimit -v`); the child's exit status, or minus the signal that ended it.
template <class Body> int InLimitedChild(std::uint64_t headroom, Body body) {
    const pid_t child = ::fork();
    if (child == 0) {
        // RLIMIT_AS limits the whole address space, not its growth, so what is already in use has
        // to be added to the headroom.
        const rlim_t limit = AddressSpaceInUse() + headroom;
        const rlimit addressSpace{limit, limit};
        ::setrlimit(RLIMIT_AS, &addressSpace);
        ::_exit(body());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// The window for device mappings is reserved for the booted machine's ranges only, and a
// window that cannot be reserved keeps the machine from booting with an error, not an abort.
TEST_F(HalTest, MappingWindowFitsTheMachineAndAFailedReservationIsAnError) {
    EXPECT_LT(kernel::test::MappingWindowSize(), std::size_t{64} << 20);
    kernel::System::Shutdown();

    // 0x10000000 bytes are 256 MiB, four times the headroom given to the child, so the reservation
    // must fail there.
    TestMachine large{"[[card]]\nmemory_size = 0x10000000\n"};
    const int outcome = InLimitedChild(std::uint64_t{64} << 20, [&] {
        try {
            kernel::System::Boot(large.Machine());
            return 1;
        } catch (const std::runtime_error& error) {
            // The text of the error is checked too, so that a boot failing for some other reason
            // does not pass.
            return std::string(error.what()).find("cannot reserve") != std::string::npos ? 0 : 2;
        }
    });
    EXPECT_EQ(outcome, 0) << "1: booted, 2: another error, negative: killed by a signal";

    // The child worked on a copy of the machine, so the parent can boot the same object. Without
    // the limit the reservation succeeds, and the window is at least as large as the card's
    // memory.
    kernel::System::Boot(large.Machine());
    EXPECT_GE(kernel::test::MappingWindowSize(), std::size_t{256} << 20);
    kernel::System::Shutdown();
}

} // namespace
} // namespace kestrel::testing
