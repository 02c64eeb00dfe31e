// KESTREL_TRACE: the logger enables the driver's classic provider at load, and its messages
// become readable lines in the trace file.
#include <fstream>
#include <sstream>

#include "kernel_fixture.h"

namespace kestrel::testing {
namespace {

class TraceTest : public KernelTest {
protected:
    // The process id keeps test programs that run side by side out of each other's file. Tests
    // within one process get the same path, so a test removes the file before and after its use.
    std::filesystem::path TraceFile() {
        return std::filesystem::temp_directory_path() /
               ("kestrel-trace-" + std::to_string(::getpid()) + ".log");
    }
};

TEST_F(TraceTest, LoggerEnablesTheProviderWithItsLevelAndFlags) {
    const auto path = TraceFile();
    // The comparison below covers the whole file, so lines left by an earlier run would fail it.
    std::filesystem::remove(path);
    ::setenv("KESTREL_TRACE", ("level=4,flags=0xE,file=" + path.string()).c_str(), 1);
    // The variable has to be set before this call, because the provider is enabled while the
    // driver loads.
    Boot();
    // Ends the test here on 0, since the calls below pass this value on as the logger handle.
    ASSERT_NE(Driver().logger.load(), 0u);
    EXPECT_EQ(Driver().traceLevel.load(), 4);
    EXPECT_EQ(Driver().traceFlags.load(), 0xEu);

    const GUID message = {0xabcdef01, 0x2345, 0x6789, {1, 2, 3, 4, 5, 6, 7, 8}};
    ULONG value = 0x1234;
    const char text[] = "prepare";
    UCHAR bytes[3] = {1, 2, 0xFF};
    // After the message number come pairs of address and size, ended by NULL. The expected line
    // shows how each pair is written: the ULONG as 0x1234, the text in quotes without its
    // terminator, although sizeof(text) counts it, and the three bytes as 01.02.FF.
    EXPECT_EQ(WmiTraceMessage(Driver().logger.load(), TRACE_MESSAGE_SEQUENCE, &message, 10, &value,
                              sizeof(value), text, sizeof(text), bytes, sizeof(bytes), NULL),
              STATUS_SUCCESS);
    // A handle that is one off is refused. Message 11 must leave no line behind, which the
    // comparison of the whole file checks too.
    EXPECT_EQ(WmiTraceMessage(Driver().logger.load() + 1, 0, &message, 11, NULL),
              STATUS_INVALID_HANDLE);
    kernel::System::Shutdown();

    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(),
              "{abcdef01-2345-6789-0102-030405060708}#10: 0x1234 \"prepare\" 01.02.FF\n");
    std::filesystem::remove(path);
}

TEST_F(TraceTest, WithoutTheVariableOrWithABadOneNothingIsEnabled) {
    for (const char* setting : {"", "level=9x", "colour=blue"}) {
        SCOPED_TRACE(setting);
        ::setenv("KESTREL_TRACE", setting, 1);
        Boot();
        // The control block outlives each boot, so this also shows that no earlier setting in the
        // loop left a logger in it.
        EXPECT_EQ(Driver().logger.load(), 0u);
        kernel::System::Shutdown();
    }
}

TEST_F(TraceTest, RoutinesAreFoundByNameAndEtwOnlyFromVersionSix) {
    Boot();
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"WmiTraceMessage");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), reinterpret_cast<PVOID>(&WmiTraceMessage));
    RtlInitUnicodeString(&name, u"EtwRegisterClassicProvider");
    EXPECT_NE(MmGetSystemRoutineAddress(&name), nullptr);
    // The same name was found a moment ago, so the lookup has to follow the version reported now
    // and not the one at boot.
    kernel::test::SetReportedVersion(5, 1);
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
    ULONG major = 0;
    PsGetVersion(&major, nullptr, nullptr, nullptr);
    EXPECT_EQ(major, 5u);
    // Back at version 6, so that the null result below can only come from the unknown name.
    kernel::test::SetReportedVersion(6, 1);
    RtlInitUnicodeString(&name, u"NoSuchRoutine");
    EXPECT_EQ(MmGetSystemRoutineAddress(&name), nullptr);
}

} // namespace
} // namespace kestrel::testing
