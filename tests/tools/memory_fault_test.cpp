// kestrelctl's tests that find memory faults (`test march`, `test retention`, `selftest
// --retention`) as child processes on test machines: exit status, report, the record file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "tool_fixture.h"

namespace {

using kestrel::testing::Pattern;
using kestrel::testing::SmallCard;
using kestrel::testing::ToolMachine;
using kestrel::testing::ToolResult;

#if KESTRELCTL_MEMORY_TESTS

// Each case builds its own machine from a card description, runs the tool once and compares both
// output streams whole, so a change of wording in the report has to be made here too. Findings
// split over the streams: the failing address goes to standard output, the count of failures to
// standard error.
TEST(KestrelctlMarch, ExitStatusAndReportOfEachOutcome) {
    struct Case {
        std::string card;
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
    };
    // The stuck bit is bit 0 of the byte at 0x102. That offset is even, so a 16-bit access starts
    // exactly there and 0xFFFF reads back as 0xFFFE. In the third case 4098 = 4 * 1024 + 2 leaves
    // two bytes over, so the run ends before any report. The empty description is a machine
    // without a card.
    const Case cases[] = {
        {SmallCard(),
         {"test", "march"},
         0,
         "March C- with 8-bit accesses over 4096 bytes (10 operations per cell, 1 background).\n"
         "March C- passed.\n",
         ""},
        {SmallCard("memory_stuck_at_0 = [{ offset = 0x102, mask = 0x01 }]\n"),
         {"test", "march", "--algorithm", "ss", "--width", "16"},
         1,
         "March SS with 16-bit accesses over 4096 bytes (22 operations per cell, 5 "
         "backgrounds).\n"
         "0x00000102: expected 0xFFFF, read 0xFFFE in M2 \u21D1(r1,r1,w1,r1,w0), background "
         "0x0000\n",
         "March SS found 1 failing address (1 listed).\n"},
        {"[[card]]\nmemory_size = 4098\n",
         {"test", "march", "--width", "32"},
         1,
         "",
         "The SRAM size of 4098 bytes is not a whole number of 4-byte words.\n"},
        {"", {"test", "march"}, 1, "", "No SRAM device present.\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.card);
        ToolMachine machine(test.card);
        const ToolResult result = machine.Run(test.args);
        EXPECT_EQ(result.exitCode, test.exitCode) << result.err;
        EXPECT_EQ(result.out, test.out);
        EXPECT_EQ(result.err, test.err);
    }
}

// A usage error exits with 2, apart from the 1 of a test that ran and failed. The machine has a
// working card, so the refusal can only come from the arguments.
TEST(KestrelctlMarch, UnknownAlgorithmOrWidthIsAUsageError) {
    ToolMachine machine(SmallCard());
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"test", "march", "--algorithm", "c"},
          std::vector<std::string>{"test", "march", "--width", "12"}}) {
        EXPECT_EQ(machine.Run(args).exitCode, 2);
    }
}

// The record file of the machine's retention pattern.
std::filesystem::path Record(ToolMachine& machine) {
    // Only the path is built; nothing has to exist there yet, which the link test relies on when
    // it puts a link at this name.
    return machine.Machine().Folder() / "retention.toml";
}

TEST(KestrelctlRetention, VerifyAfterAPowerCycleReportsWhatTheBatteryLost) {
    struct Case {
        const char* battery;
        int exitCode;
        std::regex out;
        std::regex err;
    };
    // 4096 bytes of 8 bits give the 32768 bits checked. A good battery has its summary on standard
    // output and nothing on standard error; a dead one has the summary on standard error. Its list
    // stops at 20 entries: the regex spells out one line and lets 19 more follow. With 1 byte in
    // 256 matching by chance, about 4080 of 4096 are lost, far more than the list takes.
    const Case cases[] = {
        {R"(battery = "good")", 0,
         std::regex("1 power cycle since it was written\\.\n"
                    "32768 bits checked, 0 lost in 0 bytes \\(0 listed\\)\\.\n$"),
         std::regex("^$")},
        // What a dead battery leaves is random: any byte, the first included, may happen to
        // read its pattern's value (1 in 256), so the first listed byte is any.
        {R"(battery = "dead")", 1,
         std::regex("\n0x[0-9A-F]{8}: expected 0x[0-9A-F]{2}, read 0x[0-9A-F]{2}\n(.*\n){19}$"),
         std::regex("^32768 bits checked, [0-9]+ lost in [0-9]+ bytes \\(20 listed\\)\\.\n$")},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.battery);
        ToolMachine machine(SmallCard(std::string(test.battery) + "\n"));
        ToolResult result = machine.Run({"test", "retention", "write"});
        // Without a record the later steps would fail for another reason, so the test ends here.
        ASSERT_EQ(result.exitCode, 0) << result.err;
        struct stat status {};
        // lstat looks at the entry itself, so a link at this name would not pass on the mode of
        // its target.
        ASSERT_EQ(::lstat(Record(machine).c_str(), &status), 0);
        // The mask drops the file type bits; what remains must be read and write for the owner
        // alone.
        EXPECT_EQ(status.st_mode & 0777, 0600u);

        // The power-off has to lie between write and verify: it is the one power cycle the report
        // counts, and without it verify fails even with a good battery.
        ASSERT_EQ(machine.Run({"machine", "power-off"}).exitCode, 0);
        result = machine.Run({"test", "retention", "verify"});
        EXPECT_EQ(result.exitCode, test.exitCode) << result.err;
        EXPECT_TRUE(std::regex_search(result.out, test.out)) << result.out;
        EXPECT_TRUE(std::regex_search(result.err, test.err)) << result.err;
    }
}

TEST(KestrelctlRetention, TheRecordIsNeverReachedThroughALink) {
    ToolMachine machine(SmallCard());
    // This has to run before anything is written, while the folder holds no record.
    EXPECT_EQ(machine.Run({"test", "retention", "verify"}).err,
              "No retention pattern in " + machine.Machine().Folder().string() +
                  "; `kestrelctl test retention write` writes one.\n");

    // A link at the record's name: verify refuses to read through it, write replaces the link
    // and leaves its target alone.
    const std::string target = machine.File("elsewhere.toml");
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // tool starts.
    std::ofstream(target) << "kept\n";
    // create_symlink throws if the name is taken, so the link must be made before the first write.
    std::filesystem::create_symlink(target, Record(machine));
    ToolResult result = machine.Run({"test", "retention", "verify"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("retention.toml: is a symbolic link"), std::string::npos)
        << result.err;
    result = machine.Run({"test", "retention", "write"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_FALSE(std::filesystem::is_symlink(Record(machine)));
    // The target's text shows that write did not go through the link before replacing it.
    std::ifstream kept(target);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept\n");

    // A record that was changed by hand is refused.
    std::ofstream(Record(machine)) << "seed = 5\n";
    result = machine.Run({"test", "retention", "verify"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("retention.toml: seed: expected a hexadecimal string"),
              std::string::npos)
        << result.err;
}

// Without a power cycle the battery was not tested, whatever the memory holds; a record that
// counts more power cycles than the machine has had is not of this machine.
TEST(KestrelctlRetention, VerifyWithoutAPowerCycleFailsAndARecordFromTheFutureIsRefused) {
    ToolMachine machine(SmallCard("battery = \"dead\"\n"));
    ASSERT_EQ(machine.Run({"test", "retention", "write"}).exitCode, 0);
    ToolResult result = machine.Run({"test", "retention", "verify"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("0 power cycles since it was written.\n"), std::string::npos)
        << result.out;
    EXPECT_EQ(result.err, "The battery was not tested: the machine was not powered off since the "
                          "pattern was written. Power it off (`kestrelctl machine power-off`), "
                          "then verify again.\n");

    std::ifstream in(Record(machine));
    std::string text(std::istreambuf_iterator<char>(in), {});
    // 16 is the length of the text replaced. If the record no longer contains it, find returns
    // npos and replace throws, so a changed format cannot go unnoticed.
    text.replace(text.find("power_cycles = 0"), 16, "power_cycles = 7");
    std::ofstream(Record(machine)) << text;
    result = machine.Run({"test", "retention", "verify", "--json"});
    EXPECT_EQ(result.exitCode, 1);
    // A 32-bit unsigned 0 - 7 would wrap to 4294967289; the leading digits catch any such small
    // negative count in the JSON output.
    EXPECT_EQ(result.out.find("4294967"), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(Record(machine).string() +
                              ": power_cycles: the pattern was written "
                              "at power cycle 7, but the machine has had 0"),
              std::string::npos)
        << result.err;
}

TEST(KestrelctlRetention, SelfTestChecksTheBatteryAndRestoresTheMemory) {
    struct Case {
        const char* battery;
        int exitCode;
        const char* check;
    };
    // The battery decides only the pattern check and the exit status; the restore is expected to
    // succeed in both cases.
    const Case cases[] = {
        {R"(battery = "good")", 0, "  [PASS] pattern kept over a power cycle\n"},
        {R"(battery = "dead")", 1, "  [FAIL] pattern kept over a power cycle\n"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.battery);
        ToolMachine machine(SmallCard(std::string(test.battery) + "\n"));
        const std::vector<std::uint8_t> contents = Pattern(4096, 3);
        machine.Card().PokeMemory(0, contents);
        const ToolResult result =
            machine.Run({"selftest", "--retention", "--cycles", "1", "--flash-length", "0x10000"});
        EXPECT_EQ(result.exitCode, test.exitCode) << result.out << result.err;
        EXPECT_NE(result.out.find(test.check), std::string::npos) << result.out;
        // The self-test prints the same restore line for its ordinary memory tests, so the search
        // below starts at the retention heading to find the right one.
        const std::size_t section = result.out.find("Retention over a power cycle");
        ASSERT_NE(section, std::string::npos) << result.out;
        EXPECT_NE(result.out.find("  [PASS] contents restored and read back\n", section),
                  std::string::npos)
            << result.out;
        // Compares the memory itself, so the printed PASS is not the only evidence of the restore.
        EXPECT_EQ(machine.Memory(0, 4096), contents);
    }
}

#endif

} // namespace
