// Device start-up from the card's resources: which range becomes what, the PCI Command
// register writes, the bus interface, failed preparations, identification and tracing.
#include "driver_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <kernel/test_hooks.h>

namespace kestrel::testing {
namespace {

using kernel::test::DeviceState;

// Each test describes a simulated card as text, boots the kernel on it and judges the driver from
// outside: by the interfaces it offers, the file size, recorded bus accesses, live mappings and
// the device state. MemorySize and ProgIfSpace open a handle of their own, so they need a booted
// machine whose device has come up. Tests that loop over cards shut the system down at the end of
// each pass, before the next card boots. The tracing tests further down build on this fixture and
// read the log back after shutdown.
class LifecycleTest : public DriverTest {
protected:
    std::int64_t MemorySize() {
        auto file = Open();
        std::uint8_t info[24] = {};
        EXPECT_EQ(System().QueryInformation(*file, kFileStandardInformation, info, 24).status,
                  kStatusSuccess);
        std::int64_t endOfFile;
        // End of file sits in bytes 8 to 15, behind the 8-byte allocation size. memcpy avoids
        // reading a 64-bit value through a byte array that may not be aligned for it.
        std::memcpy(&endOfFile, info + 8, 8);
        return endOfFile;
    }

    // The space the programming interface's enable reaches, or Config when it fails.
    Space ProgIfSpace() {
        auto file = Open();
        kernel::IoResult result;
        // The recording covers the enable alone, so its first access tells which form the driver
        // chose: both forms begin with a write in their own space.
        auto accesses = Record([&] { result = Control(*file, IOCTL_SRAM_ENABLE_PROG_IF, {}, 0); });
        // A card with neither form fails the request without touching the bus. Config can stand
        // for that outcome because the two forms work in Port or Register space.
        if (result.status != kStatusSuccess || accesses.empty()) {
            return Space::Config;
        }
        // Closes the frame that the enable opened. It runs after the recording has ended, so it
        // cannot affect the result.
        Control(*file, IOCTL_SRAM_DISABLE_PROG_IF, {}, 0);
        return accesses.front().space;
    }

    // Configuration-space writes seen while the machine boots.
    std::vector<Access> BootRecordingConfigWrites(const std::string& card) {
        machine_ = std::make_unique<TestMachine>(card);
        // The recorder has to run before the kernel boots, because the Command register writes
        // happen while the device starts and a later start would miss them.
        Machine().Recorder().Start();
        kernel::System::Boot(machine_->Machine());
        std::vector<Access> writes;
        for (const Access& access : Machine().Recorder().Stop()) {
            if (access.space == Space::Config && access.direction == Direction::Write) {
                writes.push_back(access);
            }
        }
        return writes;
    }
};

// The first memory range becomes the module memory and a second one the register window; a third
// changes neither result. A port range wins the programming interface over the register window:
// memory, memory, port gives Port, while memory, memory gives Register. Memory alone leaves no
// form at all, hence Config.
TEST_F(LifecycleTest, AssignsRangesByTheirOrderInTheResourceList) {
    struct Case {
        const char* resources;
        // Zero when the card has no memory range. The device still starts and can be opened, as
        // the case with a lone port shows.
        std::int64_t memorySize;
        Space progIf;
    };
    const Case cases[] = {
        {R"(["memory", "memory", "port", "interrupt"])", 4096, Space::Port},
        {R"(["memory", "port"])", 4096, Space::Port},
        {R"(["memory", "memory"])", 4096, Space::Register},
        {R"(["memory", "memory", "memory"])", 4096, Space::Register},
        {R"(["interrupt", "memory", "port", "port"])", 4096, Space::Port}, // the last port range
        {R"(["port"])", 0, Space::Port},
        {R"(["memory"])", 4096, Space::Config},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.resources);
        Boot(DefaultCard(std::string("memory_size = 4096\nresources = ") + c.resources + "\n"));
        EXPECT_EQ(MemorySize(), c.memorySize);
        EXPECT_EQ(ProgIfSpace(), c.progIf);
        kernel::System::Shutdown();
    }
}

// Bit 0x02 enables memory decoding and is needed for a memory range; bit 0x01 does the same for
// ports. Each missing bit gets its own write on top of the current value: from 0 the default card
// sees 0x02 and then 0x03. Other bits survive, so 0x40 with memory alone becomes 0x42. A card with
// just an interrupt needs neither bit and sees no write.
TEST_F(LifecycleTest, SetsOnlyTheDecodeBitsThatAreClear) {
    struct Case {
        const char* card;
        std::vector<std::uint32_t> writes;
    };
    const Case cases[] = {
        {"command = 0\n", {0x02, 0x03}},
        {"command = 0x03\n", {}},
        {"command = 0x02\n", {0x03}},
        {"command = 0x01\n", {0x03}},
        {"command = 0x40\nresources = [\"memory\"]\n", {0x42}},
        {"command = 0\nresources = [\"port\"]\n", {0x01}},
        {"command = 0\nresources = [\"interrupt\"]\n", {}},
        {"command = 0\nbus_interface_at_prepare = false\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        auto writes = BootRecordingConfigWrites(DefaultCard(c.card));
        std::vector<std::uint32_t> values;
        for (const Access& write : writes) {
            // Offset 0x04 is the Command register. Both decode bits lie in its low byte, so a
            // one-byte write is enough and stays clear of the Status register at 0x06, where
            // writing ones clears error bits.
            EXPECT_EQ(write.offset, 0x04u);
            EXPECT_EQ(write.width, 1);
            values.push_back(write.value);
        }
        // Compares count and order as well as values, so a redundant write of an unchanged value
        // would fail the case.
        EXPECT_EQ(values, c.writes);
        // Without a bus interface at preparation the device starts all the same.
        EXPECT_EQ(Interfaces().size(), 1u);
        kernel::System::Shutdown();
    }
}

TEST_F(LifecycleTest, ReadsIdentificationAndReleasesTheBusInterface) {
    Boot(DefaultCard("device_id = 0x2F6B\nrevision_id = 12\n"));
    auto file = Open();
    std::vector<std::uint8_t> out;
    Control(*file, IOCTL_SRAM_GET_DEVICE_ID, {}, 2, &out);
    // The 16-bit ID arrives low byte first: 0x2F6B as 0x6B, 0x2F.
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x6B, 0x2F}));
    Control(*file, IOCTL_SRAM_GET_FIRMWARE_VERSION, {}, 1, &out);
    EXPECT_EQ(out[0], 12);
    // The device is still running with an open handle here, so a count of zero means that the
    // driver holds no reference while it works.
    EXPECT_EQ(kernel::test::BusInterfaceReferences(0), 0);
}

// The first case fails while the device is being created, the others while its hardware is
// prepared. Whatever the stage, there must be no interface to open and no mapping left, and the
// failed device can still be queried for its status.
TEST_F(LifecycleTest, DeviceDoesNotComeUpWhenCreationOrPreparationFails) {
    struct Case {
        const char* card;
        std::int32_t status; // 0: any failure status
    };
    const Case cases[] = {
        {"bus_interface_at_add = false\n", 0},
        {"resources = [\"memory\", \"unavailable\", \"port\"]\n", kStatusDeviceConfigurationError},
        {"memory_mapping_fails = true\n", kStatusInsufficientResources},
        {"register_mapping_fails = true\n", kStatusInsufficientResources},
    };
    // Counting from a baseline instead of zero keeps the test independent of mappings that exist
    // before it starts.
    const int mappingsBefore = kernel::test::LiveMappings();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.card);
        Boot(DefaultCard(c.card));
        EXPECT_TRUE(Interfaces().empty());
        // A range mapped before the failure was unmapped again.
        EXPECT_EQ(kernel::test::LiveMappings(), mappingsBefore);
        auto device = kernel::test::QueryDevice(0);
        EXPECT_EQ(device.state, DeviceState::Failed);
        if (c.status != 0) {
            EXPECT_EQ(device.status, c.status);
        } else {
            // NTSTATUS error codes have the top bit set, so they are negative as signed 32-bit
            // values.
            EXPECT_LT(device.status, 0);
        }
        kernel::System::Shutdown();
    }
}

TEST_F(LifecycleTest, EveryCardGetsItsOwnDeviceInCreationOrder) {
    Boot(DefaultCard("device_id = 0x3A6E\n") + DefaultCard("device_id = 0x2F6C\n"));
    auto interfaces = Interfaces();
    ASSERT_EQ(interfaces.size(), 2u);
    std::shared_ptr<kernel::FileObject> second;
    // Opens the second interface explicitly. Reading back 0x2F6C rather than 0x3A6E then proves
    // that this handle reaches the second card.
    ASSERT_EQ(System().Open(interfaces[1], kGenericRead, kShareReadWrite, second), kStatusSuccess);
    std::vector<std::uint8_t> out;
    Control(*second, IOCTL_SRAM_GET_DEVICE_ID, {}, 2, &out);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x6C, 0x2F}));
}

// A restart that forgot to unmap would push the count above two, and one that forgot to map would
// leave it below. The handle opened before the restarts stays usable, and the byte written through
// it at offset 10 is still there after three of them.
TEST_F(LifecycleTest, RestartMapsTheRangesAgain) {
    const int mappingsBefore = kernel::test::LiveMappings();
    Boot(DefaultCard());
    // Module memory and register window.
    EXPECT_EQ(kernel::test::LiveMappings(), mappingsBefore + 2);
    auto file = Open();
    const std::uint8_t byte = 0x42;
    WriteAt(*file, 10, &byte, 1);
    for (int restart = 0; restart < 3; ++restart) {
        ASSERT_EQ(kernel::test::RestartDevice(0), kStatusSuccess);
        EXPECT_EQ(kernel::test::LiveMappings(), mappingsBefore + 2);
    }
    std::uint8_t back = 0;
    EXPECT_EQ(ReadAt(*file, 10, &back, 1).status, kStatusSuccess);
    EXPECT_EQ(back, 0x42);
    // Release unmaps both ranges.
    kernel::test::RemoveDevice(0);
    EXPECT_EQ(kernel::test::LiveMappings(), mappingsBefore);
}

} // namespace
} // namespace kestrel::testing

namespace kestrel::testing {
namespace {

// A file that cannot be opened gives an empty string, so a missing log shows up as a count of 0 in
// the tests.
std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Counts occurrences rather than lines. The search resumes one character after each hit, so two
// hits on one line count as two.
int CountLines(const std::string& text, std::string_view needle) {
    int count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

class TracingTest : public LifecycleTest {
protected:
    // The environment variable and the reported version belong to the whole process. Left in
    // place, they would change how the tests that follow trace and start.
    void TearDown() override {
        unsetenv("KESTREL_TRACE");
        kernel::test::SetReportedVersion(6, 1);
    }

    // Boots with a logger of the given level and flags and reads 3 bytes at 0x20.
    std::string TraceARead(int level, unsigned flags) {
        // Level and flags are part of the name, so several runs in one test keep separate logs:
        // level 5 with flags 0xE writes 5-14.log.
        const auto log =
            machine_folder_ / (std::to_string(level) + "-" + std::to_string(flags) + ".log");
        const std::string setting = "level=" + std::to_string(level) +
                                    ",flags=" + std::to_string(flags) + ",file=" + log.string();
        // The setting must be in place before Boot, since DriverEntry runs there and its trace
        // points are among those looked for.
        setenv("KESTREL_TRACE", setting.c_str(), 1);
        Boot(DefaultCard());
        auto file = Open();
        std::uint8_t bytes[3];
        ReadAt(*file, 0x20, bytes, 3);
        // Shuts down before the log is read, so that the trace of the whole run, teardown
        // included, has been produced.
        kernel::System::Shutdown();
        return ReadWholeFile(log);
    }

    // googletest builds a new fixture object for each test, so each gets its own folder. The
    // destructor deletes it after TearDown, when the logs have been read.
    std::filesystem::path machine_folder_ = MakeTemporaryFolder("kestrel-trace");
    ~TracingTest() override { std::filesystem::remove_all(machine_folder_); }
};

// Flags 0xE combine 0x2, 0x4 and 0x8. With 0x4 alone the preparation is still traced but the read
// and DriverEntry are not, so those depend on the other two bits. The level works separately: the
// byte dump needs 5, while at 4 the read itself is still reported.
TEST_F(TracingTest, LevelAndFlagsSelectTheTracePoints) {
    const std::string verbose = TraceARead(5, 0xE);
    EXPECT_GT(CountLines(verbose, "DriverEntry"), 0);
    EXPECT_GT(CountLines(verbose, "SramEvtDevicePrepareHardware"), 0);
    EXPECT_GT(CountLines(verbose, "SramEvtIoRead"), 0);
    EXPECT_EQ(CountLines(verbose, "  [0x"), 3); // every byte of the read

    const std::string information = TraceARead(4, 0xE);
    EXPECT_GT(CountLines(information, "SramEvtIoRead"), 0);
    EXPECT_EQ(CountLines(information, "  [0x"), 0);

    const std::string deviceOnly = TraceARead(5, 0x4);
    EXPECT_GT(CountLines(deviceOnly, "SramEvtDevicePrepareHardware"), 0);
    EXPECT_EQ(CountLines(deviceOnly, "SramEvtIoRead"), 0);
    EXPECT_EQ(CountLines(deviceOnly, "DriverEntry"), 0);
}

// Before major version 6 there is no EtwRegisterClassicProvider: the provider registers with
// its WMI entry point, and the logger enables it through that entry.
TEST_F(TracingTest, SystemsBeforeVersionSixTraceThroughTheWmiEntry) {
    // Has to come before TraceARead, which boots the system; the version in force at start-up
    // decides how the provider registers.
    kernel::test::SetReportedVersion(5, 2);
    const std::string verbose = TraceARead(5, 0xE);
    EXPECT_GT(CountLines(verbose, "DriverEntry"), 0);
    EXPECT_EQ(CountLines(verbose, "  [0x"), 3);
}

} // namespace
} // namespace kestrel::testing
