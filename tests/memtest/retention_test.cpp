// The retention test through the driver, across a power cycle of the test machine: what each
// battery keeps, the report and its cap, and records that do not fit.
#include <string>

#include "RetentionTest.h"
#include "memtest_fixture.h"

namespace memtest_testing {
namespace {

// Checks the retention test by writing a seeded pattern to the card, disturbing the memory and
// verifying it against the record the write returned. The disturbance is a power cycle or a poked
// byte; the last test alters the record instead. The record stays in the test's own variables, so
// it outlives the reboot. Each write and each verification opens its own device handle, so none is
// held across a power cycle. A machine must be booted before either.
class RetentionTest : public ProcedureTest {
protected:
    RETENTION_RECORD WritePattern(ULONGLONG ullSeed) {
        const CDeviceHandle device;
        RETENTION_RECORD record{};
        CString strError;
        // EXPECT, not ASSERT: a fatal assertion returns without a value, which this non-void
        // function cannot do.
        EXPECT_TRUE(WriteRetentionPattern(device, ullSeed, record, strError))
            << CStringText(strError);
        return record;
    }

    // Powers the machine off and boots it again, as the next program start would.
    void PowerCycle() {
        kestrel::kernel::System::Get().PowerOff();
        kestrel::kernel::System::Boot(m_machine->Reopen());
    }

    // Lost bits are not a failure: the call returns TRUE and counts them in the result. FALSE
    // means the record was refused, with the reason in strError.
    BOOL Verify(const RETENTION_RECORD& record, RETENTION_RESULT& result, CString& strError) {
        const CDeviceHandle device;
        return VerifyRetentionPattern(device, record, result, strError);
    }

    // Narrows each UTF-16 unit to one char, so only ASCII text comes through intact.
    static std::string CStringText(const CString& text) {
        return std::string(text.GetString(), text.GetString() + text.GetLength());
    }
};

TEST_F(RetentionTest, WhatEachBatteryKeepsOverAPowerCycle) {
    struct Case {
        const char* battery;
        ULONGLONG nFewestBitsLost;
        ULONGLONG nMostBitsLost;
    };
    // 4096 bytes: a dead battery loses about half of the 32768 bits, a weak one that loses 1%
    // of them changes about half of those 328.
    const Case cases[] = {
        {R"(battery = "good")", 0, 0},
        {R"(battery = "dead")", 15000, 17800},
        {"battery = \"weak\"\nbattery_weak_bits = 0.01", 100, 328},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.battery);
        Boot(CardToml(std::string("memory_size = 4096\n") + test.battery));
        const RETENTION_RECORD record = WritePattern(0x1234);
        EXPECT_EQ(record.dwSize, 4096u);
        PowerCycle();
        RETENTION_RESULT result;
        CString strError;
        ASSERT_TRUE(Verify(record, result, strError)) << CStringText(strError);
        EXPECT_GE(result.ullBitsLost, test.nFewestBitsLost);
        EXPECT_LE(result.ullBitsLost, test.nMostBitsLost);
        // The count covers every changed byte, but the list stops at 20: a dead battery changes
        // far more, a good one leaves both at 0.
        EXPECT_EQ(result.bytes.Listed().size(), std::min<ULONGLONG>(result.bytes.Count(), 20));
    }
}

TEST_F(RetentionTest, TheReportNamesEachByteAndTheBitsLost) {
    Boot(CardToml("memory_size = 64"));
    const RETENTION_RECORD record = WritePattern(7);
    std::vector<BYTE> pattern(64);
    MakeRetentionPattern(7, pattern.data(), 64);
    EXPECT_EQ(Memory(), pattern);
    // 0x81 has two bits set, so the XOR flips exactly two bits whatever the pattern byte is: 2
    // lost of 64 * 8 = 512.
    const BYTE changed[] = {static_cast<BYTE>(pattern[5] ^ 0x81)};
    Card().PokeMemory(5, changed);

    RETENTION_RESULT result;
    CString strError;
    ASSERT_TRUE(Verify(record, result, strError));
    CString strExpected;
    strExpected.Format(_T("0x00000005: expected 0x%02X, read 0x%02X\r\n"), pattern[5], changed[0]);
    EXPECT_EQ(Text(result.bytes.Format(1)), Text(strExpected));
    EXPECT_EQ(Text(RetentionSummary(record, result)),
              Text(_T("512 bits checked, 2 lost in 1 byte (1 listed).")));
}

TEST_F(RetentionTest, ARecordThatDoesNotFitIsRefused) {
    Boot(CardToml("memory_size = 64"));
    RETENTION_RECORD record = WritePattern(7);
    struct Case {
        RETENTION_RECORD record;
        LPCWSTR pszError;
    };
    // Both records keep the checksum of seed 7 over 64 bytes. The first changes only the size, and
    // the size message must win; the second changes only the seed, so just the checksum can expose
    // it.
    const Case cases[] = {
        {{7, 128, record.ullChecksum},
         _T("The pattern was written to 128 bytes, but the SRAM has 64 bytes.")},
        {{8, 64, record.ullChecksum},
         _T("The record of the written pattern does not match its checksum.")},
    };
    for (const Case& test : cases) {
        RETENTION_RESULT result;
        CString strError;
        EXPECT_FALSE(Verify(test.record, result, strError));
        EXPECT_EQ(Text(strError), Text(test.pszError));
    }
}

} // namespace
} // namespace memtest_testing
