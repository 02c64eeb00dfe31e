// kestrelctl's commands that run Wren's memory tests (`test`, `selftest`): their output, exit
// status, Ctrl+C as Stop, and the self-test leaving memory and flash exactly as they were.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

using kestrel::testing::Pattern;
using kestrel::testing::SmallCard;
using kestrel::testing::ToolMachine;
using kestrel::testing::ToolResult;

// 1 MiB. The flash tests fill and compare the whole array, so a change outside the sectors under
// test shows as well. The constant stands outside the conditional block because the self-tests
// after that block use it too.
constexpr std::uint32_t kFlashSize = 0x100000;

#if KESTRELCTL_MEMORY_TESTS

// A good card must end with the requested count and leave standard error empty. A second machine,
// whose byte at 0x10 has every bit stuck at 1, must fail; the message gives that offset in
// decimal, as 16.
TEST(KestrelctlTest, RandomRunsItsCyclesAndAStuckBitFailsWithTheDialogsLine) {
    ToolMachine machine(SmallCard());
    ToolResult result = machine.Run({"test", "random", "--cycles", "3"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(std::regex_search(result.out, std::regex("Cycles: 3\n$"))) << result.out;
    EXPECT_EQ(result.err, "");

    ToolMachine stuck(SmallCard("memory_stuck_at_1 = [{ offset = 0x10, mask = 0xFF }]\n"));
    result = stuck.Run({"test", "random", "--cycles", "3"});
    EXPECT_EQ(result.exitCode, 1);
    // A pattern byte is never 0xFF, so the stuck byte fails the first cycle.
    const std::regex failure(
        "Test failed! Byte 16 wrong\\. Written: 0x[0-9a-f]{2} Read: 0xff\\.\n");
    // The two newlines require an empty line between the progress and the failure.
    EXPECT_TRUE(std::regex_search(result.out, std::regex("\n\nTest failed! Byte 16")))
        << result.out;
    EXPECT_TRUE(std::regex_search(result.out, failure)) << result.out;
    EXPECT_TRUE(std::regex_match(result.err, failure)) << result.err;
}

TEST(KestrelctlTest, WithoutACardEveryTestFailsWithItsFirstMessage) {
    ToolMachine empty("");
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The first three tests begin by asking for the SRAM size. The cyclic test reads the memory
    // directly, so its first message is a different one.
    const Case cases[] = {
        {{"test", "random", "--cycles", "1"}, "Error reading SRAM size. Error: 6\n"},
        {{"test", "alignment"}, "Error reading SRAM size. Error: 6\n"},
        {{"test", "perf"}, "Error reading SRAM size. Error: 6\n"},
        {{"test", "cyclic", "--log", "value.txt", "--cycles", "1"},
         "Can not read SRAM. Error: 6\n"},
    };
    // One machine serves all the cases. The message is expected on both streams, and nothing may
    // follow it on either. The second argument is the test's name and labels a failed expectation.
    for (const Case& c : cases) {
        const ToolResult result = empty.Run(c.args);
        EXPECT_EQ(result.exitCode, 1) << c.args[1];
        EXPECT_EQ(result.out, c.message) << c.args[1];
        EXPECT_EQ(result.err, c.message) << c.args[1];
    }
}

TEST(KestrelctlTest, AlignmentAndPerformancePrintTheirReports) {
    ToolMachine machine(SmallCard());
    ToolResult result = machine.Run({"test", "alignment"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Write the whole SRAM in 1 byte blocks...\nOK\n"
                          "Write the whole SRAM in 2 byte blocks with offset 1...\nOK\n"
                          "Write the whole SRAM in 4 byte blocks with offset 1...\nOK\n");

    result = machine.Run({"test", "perf"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // The speeds differ from run to run, so only their form is checked. The first pair of lines is
    // the transfer in one block; the group must then occur exactly three times, for block sizes of
    // 4, 2 or 1 bytes. The whole output has to match, so an additional line fails.
    EXPECT_TRUE(std::regex_match(
        result.out, std::regex("Write and read 4 kB buffer in one block\\.\\.\\.\n"
                               "Write: \\d+ kB/s Read: \\d+ kB/s\n"
                               "(Write and read 4 kB buffer in [421] byte blocks\\.\\.\\.\n"
                               "Write: \\d+ kB/s Read: \\d+ kB/s\n){3}")))
        << result.out;

    // Every bit of byte 3 reads as 1, so a write in 1 byte blocks already shows the fault. The
    // heading of that first pass is looked for in the output, and standard error must hold the
    // failure line alone.
    ToolMachine stuck(SmallCard("memory_stuck_at_1 = [{ offset = 0x3, mask = 0xFF }]\n"));
    result = stuck.Run({"test", "alignment"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("Write the whole SRAM in 1 byte blocks..."), std::string::npos);
    EXPECT_TRUE(std::regex_search(
        result.err,
        std::regex("^Test failed! Byte 3 wrong\\. Written: 0x[0-9A-F]{2} Read: 0xFF\\.\n$")))
        << result.err << result.out;
}

TEST(KestrelctlTest, CyclicLogsTheFirstBytesValue) {
    ToolMachine machine(SmallCard());
    // The test counts up from what the memory holds: 0x28 becomes 0x29 in the first cycle and 0x2A
    // in the second. The report gives each value in decimal too, padded to three digits, so 0x29
    // appears as 041.
    machine.Card().PokeMemory(0, std::vector<std::uint8_t>{0x28});
    const ToolResult result =
        machine.Run({"test", "cyclic", "--log", "value.txt", "--cycles", "2"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Write 0x29 (041) to SRAM...\nWrite 0x29 (041) to file...\n"
                          "Write 0x2a (042) to SRAM...\nWrite 0x2a (042) to file...\n");
    EXPECT_EQ(machine.Memory(0, 1), std::vector<std::uint8_t>{0x2A});
    const std::vector<std::uint8_t> log{0x30, 0, 0x78, 0, 0x32, 0, 0x61, 0, 0x20, 0,
                                        0x28, 0, 0x30, 0, 0x34, 0, 0x32, 0, 0x29, 0};
    // The log is compared whole and byte by byte, so text left over or added would fail.
    EXPECT_EQ(machine.ReadFile("value.txt"), log);

    // The card works here; the run fails because the log's folder does not exist.
    const ToolResult noFile =
        machine.Run({"test", "cyclic", "--log", "no/such/value.txt", "--cycles", "1"});
    EXPECT_EQ(noFile.exitCode, 1);
    EXPECT_EQ(noFile.err, "Can not create file. Error: 3\n");
}

TEST(KestrelctlTest, CyclesRunsExactlyThatManyCycles) {
    for (const std::uint32_t cycles : {1u, 7u}) {
        ToolMachine machine(SmallCard());
        ToolResult result = machine.Run({"test", "random", "--cycles", std::to_string(cycles)});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(
            std::regex_search(result.out, std::regex("Cycles: " + std::to_string(cycles) + "\n$")))
            << result.out;

        // Each cycle of the cyclic test adds one to the first byte.
        machine.Card().PokeMemory(0, std::vector<std::uint8_t>{0x10});
        result = machine.Run(
            {"test", "cyclic", "--log", "value.txt", "--cycles", std::to_string(cycles)});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        // The sum is an unsigned int, and the cast avoids a narrowing conversion inside the
        // braces. Seven cycles take 0x10 to 0x17.
        EXPECT_EQ(machine.Memory(0, 1), std::vector<std::uint8_t>{std::uint8_t(0x10 + cycles)});
        std::size_t logged = 0;
        // Counts the log messages, one for each cycle. The search resumes one character past the
        // last hit; without that step it would find the same message for ever.
        for (std::size_t at = 0; (at = result.out.find(" to file...\n", at)) != std::string::npos;
             ++at)
            ++logged;
        EXPECT_EQ(logged, cycles) << result.out;
    }
}

TEST(KestrelctlTest, ACyclicTestThatFailsLeavesAnExistingLogAsItWas) {
    // With no card the first read fails, and the file that is already there must keep its four
    // bytes: it may not be emptied or replaced before there is a value to log.
    ToolMachine empty("");
    empty.WriteFile("value.txt", {'k', 'e', 'e', 'p'});
    const ToolResult result = empty.Run({"test", "cyclic", "--log", "value.txt", "--cycles", "1"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Can not read SRAM. Error: 6\n");
    EXPECT_EQ(empty.ReadFile("value.txt"), (std::vector<std::uint8_t>{'k', 'e', 'e', 'p'}));
}

// `kestrelctl test cyclic --log value.txt | head -1`: the closed pipe stops the test, which
// fails saying why; the log of the last cycle stays, and no temporary file beside it.
TEST(KestrelctlTest, AClosedPipeStopsTheCyclicTestAndLeavesOnlyItsLog) {
    ToolMachine machine(SmallCard());
    // No cycle count is given, so the test goes on until it is stopped. The tool is started
    // directly here, so the machine's folder and the log's full path are passed as arguments.
    kestrel::testing::RunningTool tool({"test", "cyclic", "--log", machine.File("value.txt"),
                                        "--machine", machine.Machine().Folder().string()});
    // Closing the pipe only after a cycle has reached its log message makes the failure come from
    // a running test, not from its start.
    ASSERT_TRUE(tool.WaitForOutput(" to file...\n"));
    tool.CloseOutput();
    const ToolResult result = tool.Wait();
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "The test's output could not be written to standard output; the test stopped.\n");
    EXPECT_FALSE(machine.ReadFile("value.txt").empty());
    const std::filesystem::path folder =
        std::filesystem::path(machine.File("value.txt")).parent_path();
    // A default-constructed iterator marks the end, so this counts the entries of the folder. One
    // entry is the log itself; a temporary file left behind would make it two.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(KestrelctlTest, CtrlCStopsTheRandomTestAsStopDoes) {
    ToolMachine machine(SmallCard());
    kestrel::testing::RunningTool tool(
        {"test", "random", "--machine", machine.Machine().Folder().string()});
    // The signal must wait until the test is running: by default SIGINT ends a process, and one
    // sent too early could arrive before the tool handles it.
    ASSERT_TRUE(tool.WaitForOutput("Cycles: "));
    tool.Signal(SIGINT);
    const ToolResult result = tool.Wait();
    // Stopping by hand is a normal end, with status 0 and a final count of any size, unlike the
    // closed pipe above, which ends with 1.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(std::regex_search(result.out, std::regex("Cycles: \\d+\n$"))) << result.out;
    EXPECT_EQ(result.err, "");
}

// A length off a sector end is rounded out: the whole sectors it touches are written back.
TEST(KestrelctlSelfTest, PassesOnAGoodCardAndLeavesMemoryAndFlashAsTheyWere) {
    ToolMachine machine(SmallCard());
    // Memory and flash get patterns from different seeds, so contents put back in the wrong place
    // would not compare equal.
    machine.Card().PokeMemory(0, Pattern(4096, 21));
    machine.Card().PokeFlash(0, Pattern(kFlashSize, 22));

    // 0x12345 is one sector of 0x10000 bytes and 0x2345 bytes of the next, so two sectors take
    // part: 0x80000 to 0x9FFFF.
    const ToolResult result =
        machine.Run({"selftest", "--cycles", "2", "--flash-length", "0x12345"});
    EXPECT_EQ(result.exitCode, 0) << result.out << result.err;
    // The number covers every check of the run, while the list below names only some. Adding or
    // removing a check in the self-test changes it.
    EXPECT_NE(result.out.find("Self-test passed: all 20 checks passed.\n"), std::string::npos)
        << result.out;
    for (const char* check :
         {"[PASS] random patterns, 2 cycles on 4096 bytes", "[PASS] alignment on 4096 bytes",
          "[PASS] throughput on 4096 bytes", "[PASS] contents restored and read back",
          "[PASS] flash sectors 0x80000-0x9FFFF saved",
          "[PASS] the flash takes an erase and a program at 0x80000", "[PASS] flash unchanged",
          "[PASS] memory and flash as before, journal removed"})
        EXPECT_NE(result.out.find(check), std::string::npos) << check;
    EXPECT_EQ(machine.Memory(0, 4096), Pattern(4096, 21));
    // The comparison covers the full array, including the sectors that the run had no reason to
    // touch.
    EXPECT_EQ(machine.Flash(0, kFlashSize), Pattern(kFlashSize, 22));
}

TEST(KestrelctlSelfTest, CtrlCStopsTheMemoryTestsRestoresTheMemoryAndSkipsTheFlash) {
    ToolMachine machine(SmallCard());
    machine.Card().PokeMemory(0, Pattern(4096, 41));
    machine.Card().PokeFlash(0, Pattern(kFlashSize, 42));
    // So many cycles cannot finish before the signal arrives; the run ends early only because it
    // is interrupted.
    kestrel::testing::RunningTool tool(
        {"selftest", "--cycles", "100000000", "--machine", machine.Machine().Folder().string()});
    ASSERT_TRUE(tool.WaitForOutput("until everything is put back."));
    tool.Signal(SIGINT);
    const ToolResult result = tool.Wait();

    // Unlike the random test on its own, a stopped self-test fails: the checks it did not reach
    // are listed as FAIL with the reason. The memory has to be restored all the same, and the
    // flash must not have been changed.
    EXPECT_EQ(result.exitCode, 1) << result.out;
    for (const char* line :
         {"[PASS] contents restored and read back",
          "[FAIL] image of the sectors made: not run, the self-test was stopped",
          "[FAIL] flash unchanged: not run, the self-test was stopped", "Self-test FAILED"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    EXPECT_EQ(machine.Memory(0, 4096), Pattern(4096, 41));
    EXPECT_EQ(machine.Flash(0, kFlashSize), Pattern(kFlashSize, 42));
}

// The memory gets back what the program read from it: the stuck byte as it reads, 0xFF.
TEST(KestrelctlSelfTest, AFailingMemoryTestFailsTheRunAndTheMemoryIsRestored) {
    ToolMachine machine(SmallCard("memory_stuck_at_1 = [{ offset = 0x10, mask = 0xFF }]\n"));
    machine.Card().PokeMemory(0, Pattern(4096, 51));
    // The expected contents are the pattern with one exception: the byte at 0x10 reads 0xFF before
    // the tests and therefore also after the restore.
    std::vector<std::uint8_t> before = Pattern(4096, 51);
    before[0x10] = 0xFF;

    const ToolResult result =
        machine.Run({"selftest", "--cycles", "1", "--flash-length", "0x10000"});
    EXPECT_EQ(result.exitCode, 1);
    // A failed memory test does not end the run: the memory is restored and the flash checks still
    // go through, yet the result is a failure. This differs from Ctrl+C, after which the flash
    // part is skipped.
    for (const char* line :
         {"[FAIL] random patterns, 1 cycle on 4096 bytes", "Test failed! Byte 16 wrong.",
          "[FAIL] alignment on 4096 bytes", "[PASS] contents restored and read back",
          "[PASS] flash unchanged", "Self-test FAILED"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    EXPECT_EQ(machine.Memory(0, 4096), before);
}

#endif

// A flash that is absent, or write-protected (which writing back unchanged data could not
// show), fails its check; the round trip is not run and nothing changes.
TEST(KestrelctlSelfTest, AnAbsentOrProtectedFlashFailsAndNothingChanges) {
    // The first member is a line for the card description. The second holds the failed check
    // together with the indented reason below it, so the two must follow each other directly in
    // the output.
    const struct {
        const char* fault;
        const char* failure;
    } cases[] = {
        {"flash.absent = true\n", "[FAIL] the flash answers\n"
                                  "         No flash answers on the card: its status reads FF.\n"},
        {"flash.jedec_id = [0, 0, 0]\n",
         "[FAIL] the flash answers\n"
         "         No flash answers on the card: its identification reads 00 00 00.\n"},
        {"flash.write_protected = true\n",
         "[FAIL] sectors 0x80000-0x8FFFF are not write-protected\n"
         "         Block protection: 0x000000-0x0FFFFF (status 9C 00)\n"},
        // CMP with BP = 000: the whole array (status 00 40).
        {"", "[FAIL] sectors 0x80000-0x8FFFF are not write-protected\n"
             "         Block protection: 0x000000-0x0FFFFF (status 00 40)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        ToolMachine machine(SmallCard(c.fault));
        // The case without a description line gets its fault through the status registers instead.
        // They are set before the tool runs, and the report shows them as 00 40.
        if (std::string(c.fault).empty())
            machine.SetFlashStatus(0x00, 0x40);
        machine.Card().PokeMemory(0, Pattern(4096, 31));
        machine.Card().PokeFlash(0, Pattern(kFlashSize, 32));

        // One sector's length, which gives the range 0x80000-0x8FFFF named in the expected lines.
        const ToolResult result =
            machine.Run({"selftest", "--cycles", "1", "--flash-length", "0x10000"});
        EXPECT_EQ(result.exitCode, 1);
        // The flash fault fails the run, but the memory restore and the final clean-up still have
        // to pass. The write-back is reported as not run, since there is no saved image to write.
        for (const char* line :
             {c.failure,
              "[FAIL] image written back, with read-back: not run, the flash was not saved",
              "[PASS] contents restored and read back",
              "[PASS] memory and flash as before, journal removed"})
            EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
        EXPECT_EQ(result.err, "Self-test failed.\n");
        EXPECT_EQ(machine.Memory(0, 4096), Pattern(4096, 31));
        EXPECT_EQ(machine.Flash(0, kFlashSize), Pattern(kFlashSize, 32));
    }
}

// A part whose status layout the tool does not know (another maker) protected through CMP: the
// status looks unprotected, and writing the sectors back unchanged would pass; the probe of an
// erase and a program fails the run.
TEST(KestrelctlSelfTest, ARoundTripThatChangesNothingFails) {
    ToolMachine machine(SmallCard("flash.jedec_id = [0xC2, 0x20, 0x14]\n"));
    // The same status as in the last case of the test above, where it was reported as protecting
    // the whole array. Only the identification differs, and with it the status check passes.
    machine.SetFlashStatus(0x00, 0x40);
    machine.Card().PokeFlash(0, Pattern(kFlashSize, 33));
    const ToolResult result =
        machine.Run({"selftest", "--cycles", "1", "--flash-length", "0x10000"});
    EXPECT_EQ(result.exitCode, 1);
    // These lines trace the run: the status raises no objection, the probe at 0x80000 then finds
    // that the flash did not take the change, and the final comparison is not run because of that
    // failure.
    for (const char* line : {"[PASS] sectors 0x80000-0x8FFFF are not write-protected",
                             "[FAIL] the flash takes an erase and a program at 0x80000",
                             "[FAIL] flash unchanged: not run, an earlier check failed"})
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    // The attempted erase and program must leave no trace in the array either.
    EXPECT_EQ(machine.Flash(0, kFlashSize), Pattern(kFlashSize, 33));
}

TEST(KestrelctlSelfTest, WithoutACardOnlyTheIdentificationRuns) {
    ToolMachine machine("");
    const ToolResult result = machine.Run({"selftest"});
    EXPECT_EQ(result.exitCode, 1);
    // The reason has to stand directly below the failed check.
    EXPECT_NE(result.out.find("[FAIL] the card answers\n         No SRAM device present.\n"),
              std::string::npos)
        << result.out;
    // The heading of the memory part must be missing: with no card answering, the run stops before
    // it instead of listing failures for memory that is not there.
    EXPECT_EQ(result.out.find("Module memory"), std::string::npos);
}

} // namespace
