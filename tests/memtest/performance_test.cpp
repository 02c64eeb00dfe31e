// The throughput measurement without a dialog: the report's lines and requests per section,
// failing directions, a stop between sections, and the rate's arithmetic.
#include <climits>
#include <regex>

#include <kernel/test_hooks.h>

#include "memtest_fixture.h"

namespace memtest_testing {
namespace {

// Measures nothing itself but checks what the throughput procedure shows and which transfers it
// requests, then tests the rate calculation directly. A run has four sections, the whole memory in
// one block and then blocks of 4, 2 and 1 bytes, each writing before it reads. Tests step into a
// run through the host's output callback or the call log's callback, which act between a heading
// and its transfers or at a single transfer. The call log has to start before Run and stop before
// its calls are examined. Reports are narrowed to plain characters, which suits their ASCII text,
// so that std::regex can match them.
std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

// The requests of one section: the writes of the whole memory in blocks, then the reads.
std::vector<ClientCall> SectionCalls(DWORD size, DWORD block) {
    // The last block is cut to what remains: 1001 bytes in blocks of 4 give 250 full requests and
    // one of 1 byte at offset 1000, for each direction. The block must not be 0, or the offset
    // would never advance.
    std::vector<ClientCall> calls;
    for (const auto kind : {ClientCall::Write, ClientCall::Read}) {
        for (DWORD offset = 0; offset < size; offset += block) {
            calls.push_back(
                {kind, static_cast<std::int32_t>(offset), std::min(block, size - offset)});
        }
    }
    return calls;
}

class PerformanceTest : public ProcedureTest {};

TEST_F(PerformanceTest, ReportAndRequests) {
    struct Case {
        DWORD size;
        int kilobytes;
    };
    // Headings show whole kilobytes rounded down, so 1001 bytes appear as 0 kB. That size also
    // leaves a short last block in the 4-byte and 2-byte sections.
    for (const Case test : {Case{4096, 4}, Case{1001, 0}}) {
        SCOPED_TRACE(test.size);
        // A host for each case keeps the output count below to this case alone; m_host would carry
        // outputs over from the case before.
        RecordingHost host;
        Boot(CardToml("memory_size = " + std::to_string(test.size)));
        m_pSession->AttachHost(&host);
        ClientCallLog::Start();
        EXPECT_EQ(Run(PerformanceTestThread), 0u);
        const auto calls = ClientCallLog::Stop();

        // With the block as large as the memory, the first section is one write and one read.
        std::vector<ClientCall> expected = SectionCalls(test.size, test.size);
        for (const DWORD block : {4u, 2u, 1u}) {
            const auto section = SectionCalls(test.size, block);
            expected.insert(expected.end(), section.begin(), section.end());
        }
        // A wrong number of requests shows here as two plain counts. For 4096 bytes the sections
        // add up to 2 + 2048 + 4096 + 8192 = 14338.
        EXPECT_EQ(calls.size(), expected.size());
        EXPECT_TRUE(calls == expected);

        const std::string kb = std::to_string(test.kilobytes);
        // Rates depend on the speed of the run, so only their form is checked.
        const std::string result = "Write: \\d+ kB/s Read: \\d+ kB/s";
        const std::regex report(
            "Write and read " + kb + " kB buffer in one block\\.\\.\\.\r\n" + result + "\r\n" +
            "Write and read " + kb + " kB buffer in 4 byte blocks\\.\\.\\.\r\n" + result + "\r\n" +
            "Write and read " + kb + " kB buffer in 2 byte blocks\\.\\.\\.\r\n" + result + "\r\n" +
            "Write and read " + kb + " kB buffer in 1 byte blocks\\.\\.\\.\r\n" + result);
        // Each output holds the whole report so far, so the last one is enough to check every
        // line.
        EXPECT_TRUE(std::regex_match(Narrow(host.LastOutput()), report))
            << Narrow(host.LastOutput());
        // Shown after every heading and every result line.
        EXPECT_EQ(host.Outputs().size(), 8u);
        EXPECT_EQ(host.Kinds().back(), RecordingHost::Kind::Restore);
        EXPECT_FALSE(m_pSession->IsRunning());

        // The local host is about to go out of scope, so it is detached first. Clearing the
        // pointer keeps the next Boot, or the fixture's destructor, from releasing the session
        // again.
        m_pSession->DetachHost();
        m_pSession->Release();
        m_pSession = nullptr;
        kestrel::kernel::System::Shutdown();
    }
}

TEST_F(PerformanceTest, HalfMegabyteHeadingsWithFailingTransfers) {
    // Every transfer fails once the device is gone, so each direction stops at its first.
    Boot(CardToml());
    // The callback runs inside the output call, before the section's first transfer. Later outputs
    // contain this heading but no longer end with it, so the device is removed once.
    m_host.onOutput = [](const std::u16string& text) {
        if (text.ends_with(u"one block...\r\n")) {
            kestrel::kernel::test::RemoveDevice(0);
        }
    };
    ClientCallLog::Start();
    Run(PerformanceTestThread);
    const auto calls = ClientCallLog::Stop();

    // ERROR_FILE_NOT_FOUND, from STATUS_NO_SUCH_DEVICE of the removed device.
    const std::u16string error = u"Error: 2";
    const std::u16string result = u"Write: " + error + u" Read: " + error;
    // No transfer succeeds, so there is no rate to vary and the text can be compared exactly.
    EXPECT_EQ(m_host.LastOutput(),
              u"Write and read 512 kB buffer in one block...\r\n" + result +
                  u"\r\nWrite and read 512 kB buffer in 4 byte blocks...\r\n" + result +
                  u"\r\nWrite and read 512 kB buffer in 2 byte blocks...\r\n" + result +
                  u"\r\nWrite and read 512 kB buffer in 1 byte blocks...\r\n" + result);
    // One write and one read per section: a failed write ends its direction but does not prevent
    // the read attempt.
    EXPECT_EQ(calls, (std::vector<ClientCall>{WriteCall(0, 524288), ReadCall(0, 524288),
                                              WriteCall(0, 4), ReadCall(0, 4), WriteCall(0, 2),
                                              ReadCall(0, 2), WriteCall(0, 1), ReadCall(0, 1)}));
    EXPECT_EQ(m_host.Kinds().back(), RecordingHost::Kind::Restore);
}

TEST_F(PerformanceTest, FailingDirectionsShowTheirErrorAndLaterSectionsStillRun) {
    Boot(CardToml("memory_size = 64"));
    m_host.onOutput = [](const std::u16string& text) {
        if (text.ends_with(u"2 byte blocks...\r\n")) {
            kestrel::kernel::test::RemoveDevice(0);
        }
    };
    ClientCallLog::Start();
    Run(PerformanceTestThread);
    const auto calls = ClientCallLog::Stop();

    // ERROR_FILE_NOT_FOUND, from STATUS_NO_SUCH_DEVICE of the removed device.
    const std::string error = "Error: 2";

    const std::string report = Narrow(m_host.LastOutput());
    // The dot matches neither carriage return nor line feed, so the group takes one line at a
    // time: the headings and results of the first two sections.
    const std::regex expected("(.*\r\n){4}"
                              "Write and read 0 kB buffer in 2 byte blocks\\.\\.\\.\r\n"
                              "Write: " +
                              error + " Read: " + error +
                              "\r\n"
                              "Write and read 0 kB buffer in 1 byte blocks\\.\\.\\.\r\n"
                              "Write: " +
                              error + " Read: " + error);
    EXPECT_TRUE(std::regex_match(report, expected)) << report;
    // Each failing direction stops at its first transfer.
    std::vector<ClientCall> tail(calls.end() - 4, calls.end());
    EXPECT_EQ(tail, (std::vector<ClientCall>{WriteCall(0, 2), ReadCall(0, 2), WriteCall(0, 1),
                                             ReadCall(0, 1)}));
    // One block each way, 64 / 4 = 16 blocks each way, then the four failed requests: 38 in all.
    EXPECT_EQ(calls.size(), 2 + 2 * 16 + 4u);
    EXPECT_EQ(m_host.Kinds().back(), RecordingHost::Kind::Restore);
}

TEST_F(PerformanceTest, StopBeforeTheTwoByteSection) {
    Boot(CardToml("memory_size = 64"));
    // Clears the running flag after the heading is shown but before its section transfers
    // anything.
    m_host.onOutput = [this](const std::u16string& text) {
        if (text.ends_with(u"2 byte blocks...\r\n")) {
            m_pSession->m_bRunning.store(FALSE);
        }
    };
    ClientCallLog::Start();
    Run(PerformanceTestThread);
    const auto calls = ClientCallLog::Stop();
    // Only the first two sections made requests: 2 + 32 = 34.
    EXPECT_EQ(calls.size(), 2 + 2 * 16u);
    const std::string report = Narrow(m_host.LastOutput());
    const std::regex expected("Write and read 0 kB buffer in one block\\.\\.\\.\r\n"
                              "Write: \\d+ kB/s Read: \\d+ kB/s\r\n"
                              "Write and read 0 kB buffer in 4 byte blocks\\.\\.\\.\r\n"
                              "Write: \\d+ kB/s Read: \\d+ kB/s\r\n"
                              "Write and read 0 kB buffer in 2 byte blocks\\.\\.\\.\r\n");
    EXPECT_TRUE(std::regex_match(report, expected)) << report;
    const auto kinds = m_host.Kinds();
    // A stopped run returns without restoring the idle controls, unlike a run that completes or
    // meets transfer errors.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), RecordingHost::Kind::Restore), 0);
}

TEST_F(PerformanceTest, OneFailingDirectionShowsItsErrorBesideTheOthersRate) {
    Boot(CardToml("memory_size = 64"));
    // Every write of the 4-byte section fails; its reads go through.
    ClientCallLog::Start([](const ClientCall& call) {
        // Returning false makes the request fail with error 1117, ERROR_IO_DEVICE, yet it is still
        // logged. The condition fits every 4-byte write, but only the first is ever made.
        return !(call.kind == ClientCall::Write && call.count == 4);
    });
    Run(PerformanceTestThread);
    const auto calls = ClientCallLog::Stop();

    const std::string report = Narrow(m_host.LastOutput());
    // The first group skips the one-block section, the second the 2-byte heading and result and
    // the 1-byte heading.
    const std::regex expected("(.*\r\n){2}"
                              "Write and read 0 kB buffer in 4 byte blocks\\.\\.\\.\r\n"
                              "Write: Error: 1117 Read: \\d+ kB/s\r\n"
                              "(.*\r\n){3}"
                              "Write: \\d+ kB/s Read: \\d+ kB/s");
    EXPECT_TRUE(std::regex_match(report, expected)) << report;
    // The write direction stops at its first transfer; the reads cover the whole memory.
    const std::vector<ClientCall> section(calls.begin() + 2, calls.begin() + 2 + 1 + 16);
    EXPECT_EQ(section.front(), WriteCall(0, 4));
    // The last 4-byte block of 64 bytes starts at 60.
    EXPECT_EQ(section.back(), ReadCall(60, 4));
    EXPECT_EQ(calls.size(), 2 + 1 + 16 + 2 * 32 + 2 * 64u);
    EXPECT_EQ(m_host.Kinds().back(), RecordingHost::Kind::Restore);
}

TEST_F(PerformanceTest, StopInsideTheTwoByteSection) {
    Boot(CardToml("memory_size = 64"));
    ClientCallLog::Start([this](const ClientCall& call) {
        // Offset 10 is the sixth 2-byte write, after 0, 2, 4, 6 and 8. The callback still returns
        // true, so this write goes through and the cleared flag takes effect before the next one.
        if (call == WriteCall(10, 2)) {
            m_pSession->m_bRunning.store(FALSE);
        }
        return true;
    });
    Run(PerformanceTestThread);
    const auto calls = ClientCallLog::Stop();

    // The block in progress completes; then nothing more is transferred or shown.
    EXPECT_EQ(calls.size(), 2 + 2 * 16 + 6u);
    EXPECT_EQ(calls.back(), WriteCall(10, 2));
    // The report still ends with the heading: a section stopped midway adds no result line, not
    // even for the blocks already written.
    EXPECT_TRUE(Narrow(m_host.LastOutput()).ends_with("in 2 byte blocks...\r\n"))
        << Narrow(m_host.LastOutput());
    const auto kinds = m_host.Kinds();
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), RecordingHost::Kind::Restore), 0);
}

TEST(ThroughputRate, Arithmetic) {
    struct Case {
        DWORD size;
        LONGLONG elapsed;
        LONGLONG frequency;
        int rate;
    };
    // The rate is size / 1024 x frequency / elapsed, cut to a whole number and limited to INT_MAX.
    // For 512 bytes in 1 count at 1000 counts per second that is 0.5 x 1000 = 500, so dividing the
    // size down to whole kilobytes first would wrongly give 0.
    const Case cases[] = {
        // 512 kB in 1 s of a 1 MHz counter.
        {524288, 1000000, 1000000, 512},
        // 1234.9 kB/s shows without its fraction: 12349 kB in 10 s.
        {12349 * 1024, 10000, 1000, 1234},
        // A size below 1 kB still has a rate: 0.5 kB in 1 ms.
        {512, 1, 1000, 500},
        {0, 1000, 1000, 0},
        // Faster than one count: counted as one count.
        {1024, 0, 1000, 1000},
        {1024, -5, 1000, 1000},
        // Beyond the 32-bit range.
        {0xFFFFFFFF, 1, 1000000000, INT_MAX},
        // A counter without a frequency.
        {1024, 100, 0, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(testing::Message()
                     << test.size << " " << test.elapsed << " " << test.frequency);
        EXPECT_EQ(ThroughputRate(test.size, test.elapsed, test.frequency), test.rate);
    }
}

} // namespace
} // namespace memtest_testing
