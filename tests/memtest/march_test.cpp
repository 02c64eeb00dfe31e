// The March tests through the driver on small test machines: the exact order of the card's
// accesses, what each fault model shows in which element, the report and its cap, errors.
#include <string>
#include <vector>

#include "MarchTest.h"
#include "memtest_fixture.h"

namespace memtest_testing {
namespace {

using kestrel::machine::Access;
using kestrel::machine::Direction;
using kestrel::machine::Space;

// Runs the March algorithms through an opened device against a simulated card and compares what
// reaches the card, or what the report says, with values worked out by hand. A test boots a
// machine whose configuration text sets the memory size and faults, RunMarch opens the device and
// runs the algorithm, and the test then checks the completion flag, failures, texts or recorded
// accesses. Boot has to come first, because the device handle belongs to the booted machine. The
// stop test calls Run itself, since RunMarch passes no stop check.
class MarchTest : public ProcedureTest {
protected:
    // Runs the algorithm on this thread over the card's memory.
    std::unique_ptr<CMarchTest> RunMarch(MARCH_ALGORITHM algorithm, UINT nWidth) {
        m_device = std::make_unique<CDeviceHandle>();
        auto test = std::make_unique<CMarchTest>(m_device->Get(), algorithm, nWidth);
        m_bDone = test->Run();
        return test;
    }

    // Keeps the handle open after RunMarch returns, while the caller still holds the test built on
    // it. As a member of the derived class it is destroyed before the base destructor shuts the
    // system down.
    std::unique_ptr<CDeviceHandle> m_device;
    BOOL m_bDone = FALSE;
};

// Width is fixed at one byte, so this and Write describe only accesses of 8-bit runs.
Access Read(std::uint32_t offset, std::uint32_t value) {
    return {Direction::Read, Space::Memory, 1, 0, offset, value};
}

Access Write(std::uint32_t offset, std::uint32_t value) {
    return {Direction::Write, Space::Memory, 1, 0, offset, value};
}

TEST_F(MarchTest, MarchCMinusDoesEveryOperationOfACellBeforeTheNextCell) {
    Boot(CardToml("memory_size = 2"));
    // Recording starts before the device is opened, so the exact comparison below also fails if
    // opening it or reading its size adds a recorded access.
    Recorder().Start();
    const auto test = RunMarch(MARCH_C_MINUS, 1);
    const std::vector<Access> accesses = Recorder().Stop();
    EXPECT_TRUE(m_bDone);
    // Two cells are enough to tell the orders apart: finishing r0 on both cells before any w1
    // would give Read(0), Read(1), Write(0), Write(1). The list has 2 cells x 10 operations = 20
    // accesses.
    const std::vector<Access> expected = {
        Write(0, 0x00), Write(1, 0x00),                                // ⇕(w0)
        Read(0, 0x00),  Write(0, 0xFF), Read(1, 0x00), Write(1, 0xFF), // ⇑(r0,w1)
        Read(0, 0xFF),  Write(0, 0x00), Read(1, 0xFF), Write(1, 0x00), // ⇑(r1,w0)
        Read(1, 0x00),  Write(1, 0xFF), Read(0, 0x00), Write(0, 0xFF), // ⇓(r0,w1)
        Read(1, 0xFF),  Write(1, 0x00), Read(0, 0xFF), Write(0, 0x00), // ⇓(r1,w0)
        Read(0, 0x00),  Read(1, 0x00),                                 // ⇕(r0)
    };
    EXPECT_EQ(accesses, expected);
    EXPECT_EQ(Text(test->Report()), Text(_T("March C- passed.")));
}

TEST_F(MarchTest, EachAlgorithmAndWidthMakesItsOperationsOnAHealthyMemory) {
    struct Case {
        MARCH_ALGORITHM algorithm;
        UINT nWidth;
        size_t nAccesses; // cells x operations per cell x backgrounds
        LPCWSTR pszTitle;
    };
    // Wider cells need more backgrounds, one more than the base-2 logarithm of the bit width: 16
    // bits give 4 + 1 = 5 and 32 bits give 5 + 1 = 6. March C- at 16 bits therefore makes 32 x 10
    // x 5 = 1600 accesses.
    const Case cases[] = {
        {MARCH_C_MINUS, 1, 64 * 10,
         _T("March C- with 8-bit accesses over 64 bytes (10 operations per cell, 1 background).")},
        {MARCH_B, 1, 64 * 17,
         _T("March B with 8-bit accesses over 64 bytes (17 operations per cell, 1 background).")},
        {MARCH_SS, 1, 64 * 22,
         _T("March SS with 8-bit accesses over 64 bytes (22 operations per cell, 1 background).")},
        {MARCH_C_MINUS, 2, 32 * 10 * 5,
         _T("March C- with 16-bit accesses over 64 bytes (10 operations per cell, 5 ")
         _T("backgrounds).")},
        {MARCH_C_MINUS, 4, 16 * 10 * 6,
         _T("March C- with 32-bit accesses over 64 bytes (10 operations per cell, 6 ")
         _T("backgrounds).")},
    };
    // One machine serves all cases. What a run leaves in memory does not disturb the next, as the
    // first element of each algorithm writes every cell before anything is read.
    Boot(CardToml("memory_size = 64"));
    for (const Case& test : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "algorithm " << test.algorithm << ", width " << test.nWidth);
        Recorder().Start();
        const auto march = RunMarch(test.algorithm, test.nWidth);
        const std::vector<Access> accesses = Recorder().Stop();
        EXPECT_TRUE(m_bDone);
        EXPECT_EQ(march->Failures().Count(), 0u);
        EXPECT_EQ(Text(march->Title()), Text(test.pszTitle));
        EXPECT_EQ(accesses.size(), test.nAccesses);
        for (const Access& access : accesses) {
            EXPECT_EQ(access.width, test.nWidth);
            EXPECT_EQ(access.offset % test.nWidth, 0u);
        }
    }
}

struct FaultCase {
    const char* faults; // card lines of machine.toml
    MARCH_ALGORITHM algorithm;
    UINT nWidth;
    LPCWSTR pszFirstLine; // of the report
    // Counts addresses, not failed reads: a bit stuck at 1 spoils r0 in M1, M3 and M5 of March C-
    // but is one failure.
    ULONGLONG nFailing = 1;
};

TEST_F(MarchTest, EachFaultShowsInTheElementThatMustSeeIt) {
    // The expected element is the first read after the fault has taken effect. With aggressor 0x51
    // and victim 0x50 set on a fall, M2 ascends and has already finished 0x50 when its w0 at 0x51
    // sets bit 3, so M3 is the first to read 0x08. With the open address bit, writing 0x000 in M1
    // changes 0x100 before its read; address 0x000 itself fails only in descending M3. Wide words
    // are little-endian: bit 0 of byte 0x22 is bit 16 of the word at 0x20.
    const FaultCase cases[] = {
        {"memory_stuck_at_1 = [{ offset = 0x21, mask = 0x04 }]", MARCH_C_MINUS, 1,
         _T("0x00000021: expected 0x00, read 0x04 in M1 \u21D1(r0,w1)\r\n")},
        {"memory_stuck_at_0 = [{ offset = 0x10, mask = 0x80 }]", MARCH_C_MINUS, 1,
         _T("0x00000010: expected 0xFF, read 0x7F in M2 \u21D1(r1,w0)\r\n")},
        {R"(memory_transition_fails = [{ offset = 0x30, mask = 0x01, direction = "rise" }])",
         MARCH_C_MINUS, 1, _T("0x00000030: expected 0xFF, read 0xFE in M2 \u21D1(r1,w0)\r\n")},
        {R"(memory_transition_fails = [{ offset = 0x30, mask = 0x02, direction = "fall" }])",
         MARCH_C_MINUS, 1, _T("0x00000030: expected 0x00, read 0x02 in M3 \u21D3(r0,w1)\r\n")},
        // Victim above the aggressor: seen in an ascending element.
        {R"(memory_coupling = [{ aggressor = 0x40, victim = 0x41, mask = 0x01, kind = "invert", on = "rise" }])",
         MARCH_C_MINUS, 1, _T("0x00000041: expected 0x00, read 0x01 in M1 \u21D1(r0,w1)\r\n")},
        // Victim below: seen in a descending element.
        {R"(memory_coupling = [{ aggressor = 0x51, victim = 0x50, mask = 0x08, kind = "set", on = "fall" }])",
         MARCH_C_MINUS, 1, _T("0x00000050: expected 0x00, read 0x08 in M3 \u21D3(r0,w1)\r\n")},
        {R"(memory_coupling = [{ aggressor = 0x51, victim = 0x50, mask = 0x08, kind = "clear", on = "rise" }])",
         MARCH_C_MINUS, 1, _T("0x00000050: expected 0xFF, read 0xF7 in M2 \u21D1(r1,w0)\r\n")},
        // Address bit 8 open: each address shares its cell with another, and both fail.
        {"memory_alias_mask = 0x100", MARCH_C_MINUS, 1,
         _T("0x00000100: expected 0x00, read 0xFF in M1 \u21D1(r0,w1)\r\n"), 1024},
        {"memory_stuck_at_1 = [{ offset = 0x21, mask = 0x04 }]", MARCH_B, 1,
         _T("0x00000021: expected 0x00, read 0x04 in M1 \u21D1(r0,w1,r1,w0,r0,w1)\r\n")},
        {"memory_stuck_at_0 = [{ offset = 0x21, mask = 0x04 }]", MARCH_SS, 1,
         _T("0x00000021: expected 0xFF, read 0xFB in M2 \u21D1(r1,r1,w1,r1,w0)\r\n")},
        // Two bytes of one word: a 16-bit test sees it on its backgrounds.
        {R"(memory_coupling = [{ aggressor = 0x60, victim = 0x61, mask = 0x01, kind = "invert", on = "rise" }])",
         MARCH_C_MINUS, 2,
         _T("0x00000060: expected 0xFFFF, read 0xFEFF in M2 \u21D1(r1,w0), background 0x0000\r\n")},
        {"memory_stuck_at_1 = [{ offset = 0x22, mask = 0x01 }]", MARCH_C_MINUS, 4,
         _T("0x00000020: expected 0x00000000, read 0x00010000 in M1 \u21D1(r0,w1), background ")
         _T("0x00000000\r\n")},
    };
    for (const FaultCase& test : cases) {
        SCOPED_TRACE(test.faults);
        Boot(CardToml(std::string("memory_size = 1024\n") + test.faults));
        const auto march = RunMarch(test.algorithm, test.nWidth);
        EXPECT_TRUE(m_bDone);
        EXPECT_EQ(march->Failures().Count(), test.nFailing);
        const CString strReport = march->Report();
        // Keeps the line feed in the compared text. Without one, Find returns -1 and Left(0) gives
        // an empty string, so the comparison fails.
        EXPECT_EQ(Text(strReport.Left(strReport.Find(_T('\n')) + 1)), Text(test.pszFirstLine));
        // Closes the handle while its machine still exists; otherwise it would stay open across
        // the next Boot, which replaces the machine.
        m_device.reset();
    }
}

TEST_F(MarchTest, TheReportListsTwentyAddressesThenTheCount) {
    std::string stuck = "memory_size = 256\nmemory_stuck_at_1 = [";
    // Offsets run from 0 to 24 x 8 = 192, inside the 256 bytes, so each fault hits its own
    // address.
    for (int i = 0; i < 25; ++i) {
        stuck += (i == 0 ? "" : ", ") + std::string("{ offset = ") + std::to_string(i * 8) +
                 ", mask = 0x80 }";
    }
    Boot(CardToml(stuck + "]"));
    const auto march = RunMarch(MARCH_C_MINUS, 1);
    EXPECT_TRUE(m_bDone);
    EXPECT_EQ(march->Failures().Count(), 25u);
    CString strExpected;
    for (int i = 0; i < 20; ++i) {
        strExpected.AppendFormat(_T("0x%08X: expected 0x00, read 0x80 in M1 \u21D1(r0,w1)\r\n"),
                                 i * 8);
    }
    // The cap limits only the listing; the total still covers all 25.
    strExpected += _T("March C- found 25 failing addresses (20 listed).");
    EXPECT_EQ(Text(march->Report()), Text(strExpected));
}

TEST_F(MarchTest, AMemoryThatCannotBeTestedIsReported) {
    Boot(CardToml("memory_size = 1022"));
    // 1022 = 255 x 4 + 2, so two bytes are left over.
    const auto march = RunMarch(MARCH_C_MINUS, 4);
    EXPECT_FALSE(m_bDone);
    EXPECT_EQ(Text(march->ErrorText()),
              Text(_T("The SRAM size of 1022 bytes is not a whole number of 4-byte words.")));

    // The constructor accepts the invalid handle; the error appears only when Run needs the memory
    // size.
    CMarchTest noDevice(INVALID_HANDLE_VALUE, MARCH_C_MINUS, 1);
    EXPECT_FALSE(noDevice.Run());
    // ERROR_INVALID_HANDLE
    EXPECT_EQ(Text(noDevice.ErrorText()), u"Error reading SRAM size. Error: 6");
}

TEST_F(MarchTest, AStopEndsTheTestAtTheNextCheck) {
    Boot(CardToml("memory_size = 65536"));
    m_device = std::make_unique<CDeviceHandle>();
    CMarchTest march(m_device->Get(), MARCH_C_MINUS, 1);
    int nChecks = 0;
    // Returning true from the callback requests the stop. The first check lets the run go on and
    // the second ends it; a count of exactly 2 shows that the callback is not asked again.
    EXPECT_FALSE(march.Run([&] { return ++nChecks == 2; }));
    EXPECT_EQ(Text(march.ErrorText()), Text(_T("Test stopped.")));
    EXPECT_EQ(nChecks, 2);
}

} // namespace
} // namespace memtest_testing
