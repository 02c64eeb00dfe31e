// kestrelctl against test machines: each command's output, messages and exit status, the
// machine's state afterwards, and failures from the machine's fault switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <machine/machine.h>

#include <HexDump.h>
#include <nlohmann/json.hpp>
#include <utf8.h>

#include "tool_fixture.h"

namespace {

using kestrel::testing::Pattern;
using kestrel::testing::SmallCard;
using kestrel::testing::ToolMachine;
using kestrel::testing::ToolResult;

// Converts the UTF-16 text that FormatHexDump returns, so that it can be compared with the tool's
// output. utf16to8 is the checking variant: it throws on an unpaired surrogate, which would fail
// the test that called it.
std::string Utf8(const std::u16string& text) {
    std::string result;
    utf8::utf16to8(text.begin(), text.end(), std::back_inserter(result));
    return result;
}

// The last line of a text: the message of a failed command after its progress lines.
std::string LastLine(const std::string& text) {
    // The search starts at the last character but one, to step over the newline that ends the
    // text. For "a\nb\n" it starts at index 2, finds the newline at 1 and returns "b\n", so the
    // result keeps its own newline. A text of one line, or one shorter than two characters, comes
    // back whole.
    const std::size_t start = text.rfind('\n', text.size() >= 2 ? text.size() - 2 : 0);
    return start == std::string::npos || start + 1 == text.size() ? text : text.substr(start + 1);
}

// Wren's dump of the bytes, with the tool's line ends.
std::string WrenDump(const std::vector<std::uint8_t>& bytes, std::uint32_t offset) {
    // The expected text comes from the formatter itself, so the tests that use this compare the
    // tool with Wren's layout rather than with a second copy of it. The offset is the address
    // shown at the start of the first line.
    std::string text = Utf8(
        FormatHexDump(bytes.data(), static_cast<DWORD>(bytes.size()), static_cast<LONG>(offset)));
    // Dropping the "\r" of a pair leaves a plain "\n", so the search cannot find the same pair
    // again and the loop ends. The last line gets the newline that the tool prints, while an empty
    // dump stays empty, as `dump 0 0` prints nothing at all.
    for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;)
        text.erase(at, 1);
    return text.empty() ? text : text + "\n";
}

// --- info -----------------------------------------------------------------------------------

struct InfoCase {
    // Becomes the suffix of the test's name, so it must be unique in the list and hold letters,
    // digits or underscores, as GoogleTest requires.
    const char* name;
    std::string config;
    int exitCode;
    std::string text;
    // Compared as a parsed document, so key order and spacing do not matter. It leaves out the
    // `error` object, which the test checks and removes first.
    std::string json;
};

// The two expected outputs of a case describe the same card in different notations. Identifiers
// are hexadecimal in the text and decimal in JSON: 7D4B is 32075 and 9C3E is 39998. What the text
// shows as n/a is null in JSON. A flash without protection reads "none" in the text, with
// `flash_write_protected` false and a null range, while an unknown protection makes both null.
std::vector<InfoCase> InfoCases() {
    return {
        {"DefaultCardPortForm", SmallCard(), 0,
         "Vendor ID:              7D4B\n"
         "Device ID:              9C3E\n"
         "Firmware version:       3\n"
         "Memory size:            4096 bytes\n"
         "Supported by Plover:    yes\n"
         "Programming interface:  port\n"
         "Flash JEDEC ID:         EF 40 14\n"
         "Flash protection:       none\n",
         R"({"vendor_id": 32075, "device_id": 39998, "firmware_version": 3, "memory_size": 4096, )"
         R"("supported": true, "prog_if_form": "port", "jedec_id": "EF 40 14", )"
         R"("flash_write_protected": false, "flash_protected_range": null})"
         "\n"},
        {"RegisterFormOtherCard",
         "[[card]]\nvendor_id = 0x1234\ndevice_id = 0x000A\nrevision_id = 7\n"
         "resources = [\"memory\", \"memory\"]\nflash.jedec_id = [0xC2, 0x20, 0x15]\n",
         0,
         "Vendor ID:              1234\n"
         "Device ID:              000A\n"
         "Firmware version:       7\n"
         "Memory size:            524288 bytes\n"
         "Supported by Plover:    no\n"
         "Programming interface:  register\n"
         "Flash JEDEC ID:         C2 20 15\n"
         "Flash protection:       none\n",
         R"({"vendor_id": 4660, "device_id": 10, "firmware_version": 7, "memory_size": 524288, )"
         R"("supported": false, "prog_if_form": "register", "jedec_id": "C2 20 15", )"
         R"("flash_write_protected": false, "flash_protected_range": null})"
         "\n"},
        {"NoProgrammingInterface", "[[card]]\nresources = [\"memory\"]\n", 0,
         "Vendor ID:              7D4B\n"
         "Device ID:              9C3E\n"
         "Firmware version:       3\n"
         "Memory size:            524288 bytes\n"
         "Supported by Plover:    yes\n"
         "Programming interface:  none\n"
         "Flash JEDEC ID:         n/a\n"
         "Flash protection:       n/a\n",
         R"({"vendor_id": 32075, "device_id": 39998, "firmware_version": 3, "memory_size": 524288, )"
         R"("supported": true, "prog_if_form": "none", "jedec_id": null, )"
         R"("flash_write_protected": null, "flash_protected_range": null})"
         "\n"},
        {"AbsentFlashAnswersFF", SmallCard("flash.absent = true\n"), 0,
         "Vendor ID:              7D4B\n"
         "Device ID:              9C3E\n"
         "Firmware version:       3\n"
         "Memory size:            4096 bytes\n"
         "Supported by Plover:    yes\n"
         "Programming interface:  port\n"
         "Flash JEDEC ID:         FF FF FF\n"
         "Flash protection:       n/a\n",
         R"({"vendor_id": 32075, "device_id": 39998, "firmware_version": 3, "memory_size": 4096, )"
         R"("supported": true, "prog_if_form": "port", "jedec_id": "FF FF FF", )"
         R"("flash_write_protected": null, "flash_protected_range": null})"
         "\n"},
        {"NoCard", "", 1,
         "Vendor ID:              n/a\n"
         "Device ID:              n/a\n"
         "Firmware version:       n/a\n"
         "Memory size:            n/a\n"
         "Supported by Plover:    n/a\n"
         "Programming interface:  n/a\n"
         "Flash JEDEC ID:         n/a\n"
         "Flash protection:       n/a\n",
         R"({"vendor_id": null, "device_id": null, "firmware_version": null, "memory_size": null, )"
         R"("supported": null, "prog_if_form": null, "jedec_id": null, )"
         R"("flash_write_protected": null, "flash_protected_range": null})"
         "\n"},
        {"WriteProtectedFlash", SmallCard("flash.write_protected = true\n"), 0,
         "Vendor ID:              7D4B\n"
         "Device ID:              9C3E\n"
         "Firmware version:       3\n"
         "Memory size:            4096 bytes\n"
         "Supported by Plover:    yes\n"
         "Programming interface:  port\n"
         "Flash JEDEC ID:         EF 40 14\n"
         "Flash protection:       0x000000-0x0FFFFF (status 9C 00)\n",
         R"({"vendor_id": 32075, "device_id": 39998, "firmware_version": 3, "memory_size": 4096, )"
         R"("supported": true, "prog_if_form": "port", "jedec_id": "EF 40 14", )"
         R"("flash_write_protected": true, "flash_protected_range": {"address": 0, )"
         R"("length": 1048576}})"
         "\n"},
    };
}

class InfoTest : public testing::TestWithParam<InfoCase> {};

TEST_P(InfoTest, ShowsTheCardsIdentificationAsTextAndJson) {
    const InfoCase& c = GetParam();
    ToolMachine machine(c.config);
    // The text and JSON runs must give the same message on standard error. Without a card the tool
    // still prints its full table of n/a on standard output, so a failure does not mean an empty
    // output.
    const std::string err = c.exitCode == 0 ? "" : "No SRAM device present.\n";

    const ToolResult text = machine.Run({"info"});
    EXPECT_EQ(text.exitCode, c.exitCode);
    EXPECT_EQ(text.out, c.text);
    EXPECT_EQ(text.err, err);

    const ToolResult json = machine.Run({"info", "--json"});
    EXPECT_EQ(json.exitCode, c.exitCode);
    EXPECT_EQ(json.err, err);
    nlohmann::json document = nlohmann::json::parse(json.out);
    // A failure is an error object beside the fields, with the same exit status.
    if (c.exitCode != 0) {
        EXPECT_EQ(document["error"]["message"], "No SRAM device present.");
        EXPECT_EQ(document["error"]["error_code"], nullptr);
        EXPECT_EQ(document["error"]["exit_status"], c.exitCode);
    } else {
        EXPECT_FALSE(document.contains("error")) << json.out;
    }
    // Removed so that one comparison serves both outcomes. Erasing a key that is not there does
    // nothing, so this is harmless for a card that was found.
    document.erase("error");
    EXPECT_EQ(document, nlohmann::json::parse(c.json)) << json.out;
}

INSTANTIATE_TEST_SUITE_P(Kestrelctl, InfoTest, testing::ValuesIn(InfoCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The variable is set in the test's own process and inherited by the tool, which gets no --machine
// here. It is removed right after the run, before any check, so that it cannot choose the machine
// of a later test. The size 2048 differs from the default card's 524288, so it shows that this
// folder was used.
TEST(KestrelctlMachineChoice, TakesKestrelMachineWhenNoFolderIsGiven) {
    ToolMachine machine("[[card]]\nmemory_size = 2048\n");
    ::setenv("KESTREL_MACHINE", machine.Machine().Folder().c_str(), 1);
    const ToolResult result = kestrel::testing::RunTool({"info", "--json"});
    ::unsetenv("KESTREL_MACHINE");
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(nlohmann::json::parse(result.out)["memory_size"], 2048) << result.out;
}

// A machine that cannot start is said once, and the programs see no card.
TEST(KestrelctlMachineChoice, AMachineThatCannotStartSaysWhyOnce) {
    const std::filesystem::path folder = kestrel::testing::MakeTemporaryFolder("kestrelctl-broken");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the tool reads it. The string in place of an integer is the fault that the
    // message must name.
    std::ofstream(folder / "machine.toml") << "[[card]]\nmemory_size = \"big\"\n";
    const ToolResult result = kestrel::testing::RunTool({"dump", "0", "4", "--machine", folder});
    EXPECT_EQ(result.exitCode, 1);
    // The whole of standard error is compared, so a second report of the same cause would fail the
    // test. The command's own message comes after the reason, because the command still runs and
    // then finds no card.
    EXPECT_EQ(result.err,
              "kestrel: the machine cannot start: " + (folder / "machine.toml").string() +
                  ": card[0].memory_size: expected an integer\n"
                  "No SRAM device present.\n");
    std::filesystem::remove_all(folder);
}

// A card the driver could not start: the programs' message, then why, from the driver's
// start-up; `machine show` says the same.
TEST(KestrelctlStartFailure, InfoAndMachineShowSayWhyTheDriverDidNotStartTheCard) {
    // `why` is compared as a beginning, not as a whole line. That lets the last case stop before
    // the error number, while the two others give it in full.
    const struct {
        const char* name;
        std::string config;
        std::string why;
    } cases[] = {
        {"mapping fails", SmallCard("memory_mapping_fails = true\n"),
         "Card 0: EvtDevicePrepareHardware failed with status 0xC000009A (error 1450)."},
        {"bus interface missing", SmallCard("bus_interface_at_add = false\n"),
         "Card 0: EvtDriverDeviceAdd failed with status 0xC00000BB (error 50)."},
        // The error number is the kernel layer's mapping of the status, not pinned here.
        {"unusable resource", "[[card]]\nresources = [\"memory\", \"unavailable\", \"port\"]\n",
         "Card 0: EvtDevicePrepareHardware failed with status 0xC0000182 (error "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolMachine machine(c.config);
        const ToolResult info = machine.Run({"info"});
        EXPECT_EQ(info.exitCode, 1);
        EXPECT_EQ(info.err.rfind("No SRAM device present. " + c.why, 0), 0u) << info.err;
        // The reason must follow the message on the same line; counting the newlines catches a
        // reason that is split or printed twice.
        EXPECT_EQ(std::count(info.err.begin(), info.err.end(), '\n'), 1) << "one line";
        // Showing the machine succeeds although its card did not start: the failure is part of the
        // report here, not a failure of the command.
        const ToolResult show = machine.Run({"machine", "show"});
        EXPECT_EQ(show.exitCode, 0) << show.err;
        EXPECT_NE(show.out.find("Driver:        " + c.why), std::string::npos) << show.out;
    }
    // The counterpart of the cases above: a card that starts must give the fixed text and no
    // reason.
    ToolMachine healthy(SmallCard());
    EXPECT_NE(healthy.Run({"machine", "show"}).out.find("Driver:        every card started\n"),
              std::string::npos);
}

// --- usage errors ----------------------------------------------------------------------------

struct UsageCase {
    std::vector<std::string> args;
    std::string says; // part of the message on standard error
};

TEST(KestrelctlUsage, MalformedNumbersAndUnknownOptionsAreUsageErrorsThatSayWhat) {
    ToolMachine machine(SmallCard());
    // Several rows sit just past a limit. 0x80000000 is one more than the largest offset,
    // 0x7FFFFFFF, and 0x10000 needs 17 bits. The count 0x1000001 is one more than 16 MiB. 0xFF0000
    // plus 0x10001 is 0x1000001, so that range ends one byte too far although both its numbers are
    // allowed by themselves.
    const UsageCase cases[] = {
        {{"dump", "0x1G", "16"}, "OFFSET: '0x1G' is not a number"},
        {{"dump", "-1", "16"}, "'-1'"},
        {{"dump", "12abc", "16"}, "'12abc' is not a number"},
        {{"dump", "0x80000000", "16"}, "'0x80000000' is too large (at most 0x7FFFFFFF)"},
        {{"dump", "0", "0x100000000"}, "'0x100000000' is too large"},
        {{"dump", "0"}, "COUNT is required"},
        {{"dump", "0", "16", "--colour"}, "--colour"},
        {{"write", "0", "1FF"}, "'1FF' is not a byte in hexadecimal"},
        {{"write", "0", "G"}, "'G' is not a byte"},
        {{"write", "0"}, "BYTE... or --from FILE"},
        {{"write", "0", "12", "--from", "x.bin"}, "excludes"},
        {{"image", "check", "x.pci", "--device-id", "0x10000"}, "'0x10000' is too large"},
        {{"image", "make", "p.bin", "--dev", "1", "-o", "x.pci"}, "--flash-offset is required"},
        {{"flash", "read", "0", "0x1000001", "-o", "x.bin"}, "'0x1000001' is too large"},
        {{"flash", "read", "0xFF0000", "0x10001", "-o", "x.bin"}, "runs past the 16 MiB"},
        {{"flash"}, "subcommand"},
        {{"frobnicate"}, "frobnicate"},
        {{"selftest", "--cycles", "three"}, "'three' is not a number"},
        {{"selftest", "--flash-length", "0"}, "the round trip needs at least 1 byte"},
        {{"selftest", "--cycles", "0"}, "--cycles: at least 1 cycle"},
    };
    for (const UsageCase& c : cases) {
        const ToolResult result = machine.Run(c.args);
        // Exit status 2 is for a command line that is wrong in itself, unlike the 1 of a command
        // that was understood and failed. Standard output must stay empty, so that a script
        // reading it does not take the message for a result.
        EXPECT_EQ(result.exitCode, 2) << c.args[0] << " " << result.err;
        EXPECT_NE(result.err.find(c.says), std::string::npos) << result.err;
        EXPECT_EQ(result.out, "");
    }
}

TEST(KestrelctlUsage, HelpOfEveryCommandExitsWithZero) {
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"info", "--help"},
                                               {"dump", "--help"},
                                               {"write", "--help"},
                                               {"test", "random", "--help"},
                                               {"test", "alignment", "--help"},
                                               {"test", "perf", "--help"},
                                               {"test", "cyclic", "--help"},
                                               {"image", "check", "--help"},
                                               {"image", "make", "--help"},
                                               {"flash", "write", "--help"},
                                               {"flash", "read", "--help"},
                                               {"machine", "init", "--help"},
                                               {"machine", "show", "--help"},
                                               {"machine", "power-off", "--help"},
                                               {"selftest", "--help"}}) {
        // No machine is named, so the help must not depend on one. The search for --machine below
        // shows that the option is described at every level tried here, from the top to a nested
        // subcommand.
        const ToolResult result = kestrel::testing::RunTool(args);
        EXPECT_EQ(result.exitCode, 0) << ::testing::PrintToString(args);
        EXPECT_NE(result.out.find("--machine"), std::string::npos) << args[0] << result.out;
    }
}

// --- dump and write --------------------------------------------------------------------------

TEST(KestrelctlDump, PrintsWrensHexDumpOfWhatWasRead) {
    ToolMachine machine(SmallCard());
    const std::vector<std::uint8_t> bytes{0x48, 0x65, 0x6C, 0x6C, 0x6F, 0x20, 0x57, 0x6F, 0x72,
                                          0x6C, 0x64, 0x0D, 0x0A, 0x00, 0xFF, 0x7E, 0x41};
    // Seventeen bytes make one full line and one line with a single byte. The start 0x1F8 is no
    // multiple of 16, which shows that lines are counted from the offset asked for: the second one
    // is at 0x1F8 + 16 = 0x208.
    machine.Card().PokeMemory(0x1F8, bytes);

    const ToolResult result = machine.Run({"dump", "0x1F8", "17"});
    EXPECT_EQ(result.exitCode, 0);
    // In the text column the space (20) becomes a dot just like 0D, 0A, 00 and FF, while 7E still
    // prints as "~". The short second line is padded so that its text stays in the column: 15
    // missing bytes of 3 characters are the 45 spaces.
    EXPECT_EQ(result.out, "0x0001F8: 48 65 6C 6C 6F 20 57 6F 72 6C 64 0D 0A 00 FF 7E "
                          "Hello.World....~\n"
                          "0x000208: 41 " +
                              std::string(45, ' ') + "A\n");
    EXPECT_EQ(result.err, "");

    const std::vector<std::uint8_t> memory = Pattern(4096);
    machine.Card().PokeMemory(0, memory);
    // The ranges cover several full lines, a single byte, one full line from an unaligned offset,
    // and a range that ends exactly at the end of the memory (4000 + 96 = 4096), which must still
    // succeed.
    for (const auto& [offset, count] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {0, 256}, {1, 1}, {100, 16}, {4000, 96}}) {
        const ToolResult dump =
            machine.Run({"dump", std::to_string(offset), std::to_string(count)});
        EXPECT_EQ(dump.exitCode, 0);
        EXPECT_EQ(dump.out,
                  WrenDump({memory.begin() + offset, memory.begin() + offset + count}, offset));
    }
    // A count of 0 is a valid request and prints nothing, not even an empty line.
    EXPECT_EQ(machine.Run({"dump", "0", "0"}).out, "");
}

TEST(KestrelctlDump, WritesTheRawBytesIntoAFile) {
    ToolMachine machine(SmallCard());
    const std::vector<std::uint8_t> memory = Pattern(4096, 3);
    machine.Card().PokeMemory(0, memory);

    // The range ends at 0x100 + 0x200 = 0x300. With -o the bytes go to the file unformatted and
    // the hex dump is left out, so standard output must be empty.
    const ToolResult result = machine.Run({"dump", "0x100", "0x200", "-o", "raw.bin"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(machine.ReadFile("raw.bin"),
              std::vector<std::uint8_t>(memory.begin() + 0x100, memory.begin() + 0x300));
}

TEST(KestrelctlDump, FailsPastTheEndOfMemoryAndWithoutACard) {
    ToolMachine machine(SmallCard());
    // Of the 16 bytes asked for, 4096 - 4088 = 8 exist. The tool prints those and still exits with
    // 1, so a caller has to look at the status and not just at whether there was output.
    const ToolResult shortRead = machine.Run({"dump", "4088", "16"});
    EXPECT_EQ(shortRead.exitCode, 1);
    EXPECT_EQ(shortRead.out, WrenDump(machine.Memory(4088, 8), 4088));
    EXPECT_EQ(shortRead.err, "Read 8 of 16 bytes: the module memory ends there.\n");

    // An offset right at the end has no byte to give, so this is a failed read with a message of
    // its own rather than a short one. The error number after the text is left open.
    const ToolResult beyond = machine.Run({"dump", "4096", "16"});
    EXPECT_EQ(beyond.exitCode, 1);
    EXPECT_EQ(beyond.err.rfind("Can not read SRAM. Error: ", 0), 0u) << beyond.err;

    ToolMachine empty("");
    const ToolResult none = empty.Run({"dump", "0", "16"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.err, "No SRAM device present.\n");
}

TEST(KestrelctlNoCard, CommandsOnTheCardFailAndSayWhy) {
    ToolMachine empty("");
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The two commands word the missing card differently: `write` speaks of the SRAM device, while
    // a flash read says that it cannot save the firmware. Scripts may match either, so both are
    // compared whole.
    const Case cases[] = {
        {{"write", "0", "12"}, "No SRAM device present.\n"},
        {{"flash", "read", "0", "16", "-o", "dump.bin"}, "Can not save firmware.\n"},
    };
    for (const Case& c : cases) {
        const ToolResult result = empty.Run(c.args);
        EXPECT_EQ(result.exitCode, 1) << c.args[0];
        EXPECT_EQ(result.err, c.err) << c.args[0];
    }
}

TEST(KestrelctlWrite, WritesHexBytesOrAFilesBytesAtTheOffset) {
    ToolMachine machine(SmallCard());
    // The bytes are hexadecimal with or without 0x, in either case, and one digit is enough: "A"
    // is written as 0A. This differs from the offset, where a plain number is decimal, as the 3000
    // below shows.
    ToolResult result = machine.Run({"write", "0x10", "48", "0x65", "6c", "A", "ff"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(machine.Memory(0x10, 5), (std::vector<std::uint8_t>{0x48, 0x65, 0x6C, 0x0A, 0xFF}));

    const std::vector<std::uint8_t> bytes = Pattern(1000, 5);
    machine.WriteFile("in.bin", bytes);
    result = machine.Run({"write", "3000", "--from", "in.bin"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(machine.Memory(3000, 1000), bytes);

    // Bytes past the end are refused before any is written, not even the first that would fit.
    const std::uint8_t last = machine.Memory(4095, 1)[0];
    result = machine.Run({"write", "4095", "1", "2"});
    EXPECT_EQ(result.exitCode, 1);
    // The wording follows both counts: "The 2 bytes" with "1 byte" left here, "The byte" with "0
    // bytes" left in the next case. At 4095 one byte would have fitted, so the unchanged last byte
    // shows that the length is checked before the first write.
    EXPECT_EQ(result.err, "The 2 bytes do not fit into the module memory: 1 byte from offset "
                          "4095. Nothing is written.\n");
    EXPECT_EQ(machine.Memory(4095, 1)[0], last);

    result = machine.Run({"write", "4096", "1"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "The byte does not fit into the module memory: 0 bytes from offset "
                          "4096. Nothing is written.\n");

    result = machine.Run({"write", "0", "--from", "missing.bin"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Can not open missing.bin. Error: 2\n");
}

// --- image -----------------------------------------------------------------------------------

TEST(KestrelctlImage, MadeImagesPassTheChecksAndSpoiltOnesGiveTheirOutcome) {
    ToolMachine machine(SmallCard());
    const std::vector<std::uint8_t> payload = Pattern(3000, 9);
    machine.WriteFile("payload.bin", payload);

    ToolResult result = machine.Run({"image", "make", "payload.bin", "--dev", "0x9C3E",
                                     "--flash-offset", "0x80000", "--ver", "12", "-o", "fw.pci"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    const std::vector<std::uint8_t> image = machine.ReadFile("fw.pci");
    const std::string header = "<Firmware Dev=\"0x9C3E\" Fct=\"_\" Var=\"0\" Use=\"pci\" "
                               "Ver=\"12\" Len=\"3000\"";
    // Guards the iterator arithmetic below: with an image shorter than the header, begin() +
    // header.size() would point past its end.
    ASSERT_GT(image.size(), header.size());
    EXPECT_EQ(std::string(image.begin(), image.begin() + header.size()), header);
    // The image is the header, one zero byte and then the payload as its last 3000 bytes. The byte
    // 3001 from the end is therefore the separator, and Len in the header must agree with what
    // follows it.
    EXPECT_EQ(std::vector<std::uint8_t>(image.end() - 3001, image.end() - 3000),
              std::vector<std::uint8_t>{0});
    EXPECT_EQ(std::vector<std::uint8_t>(image.end() - 3000, image.end()), payload);

    std::vector<std::uint8_t> badChecksum = image;
    // Changes one bit of the last payload byte. The header and the length still fit, so the
    // checksum is the one thing that can fail.
    badChecksum.back() ^= 1;
    machine.WriteFile("bad-checksum.pci", badChecksum);
    std::vector<std::uint8_t> invalid = image;
    // Byte 1 is the "F" of "<Firmware"; it becomes "g", so the header no longer starts with the
    // expected element name and the file is refused as invalid before its contents count.
    invalid[1] = 'f' + 1;
    machine.WriteFile("invalid.pci", invalid);

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string out;
    };
    // The outcomes have exit statuses of their own, so a script can tell a wrong device (6) from a
    // bad checksum (7) and an invalid file (5). The texts go to standard output, because the
    // outcome is the result of the check. The identifier 0 passes for an image made for 0x9C3E, so
    // it does not restrict the device.
    const Case cases[] = {
        {{"fw.pci"}, 0, "OK\n"},
        {{"fw.pci", "--device-id", "0x9C3E"}, 0, "OK\n"},
        {{"fw.pci", "--device-id", "0"}, 0, "OK\n"},
        {{"fw.pci", "--device-id", "0x3A6E"},
         6,
         "The file does not contain valid data for the device.\n"},
        {{"bad-checksum.pci"},
         7,
         "The file has an invalid checksum. Maybe the file has been corrupted.\n"},
        {{"invalid.pci"}, 5, "An invalid file was specified!\nUse another file.\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"image", "check"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        result = machine.Run(args);
        EXPECT_EQ(result.exitCode, c.exitCode) << c.args[0];
        EXPECT_EQ(result.out, c.out);
    }

    // The card's identifier is the default; without a card any identifier passes.
    ToolMachine other("[[card]]\ndevice_id = 0x2F6B\n");
    // The image made above is reused, so the card in the folder is the one thing that differs
    // between these runs: 0x2F6B does not match the image's 0x9C3E, and without a card there is
    // nothing to compare with.
    std::filesystem::copy_file(machine.File("fw.pci"), other.File("fw.pci"));
    EXPECT_EQ(other.Run({"image", "check", "fw.pci"}).exitCode, 6);
    ToolMachine noCard("");
    std::filesystem::copy_file(machine.File("fw.pci"), noCard.File("fw.pci"));
    EXPECT_EQ(noCard.Run({"image", "check", "fw.pci"}).out, "OK\n");

    result = machine.Run({"image", "check", "missing.pci"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Can not open file missing.pci. Error: 2\n");
}

TEST(KestrelctlImage, RefusesAPayloadOffASectorBoundaryOrPastTheFlash) {
    ToolMachine machine(SmallCard());
    // 0x20000 bytes are the 131072 of the message. 0x81000 is a multiple of 4 KiB but not of 64
    // KiB (0x10000). 0xFF0000 is on a sector boundary, but 0xFF0000 + 0x20000 = 0x1010000 is past
    // the 16 MiB limit of 0x1000000.
    machine.WriteFile("payload.bin", Pattern(0x20000));
    for (const auto& [offset, why] :
         {std::pair<std::string, std::string>{"0x81000", "at 0x81000: the address is not on a 64 "
                                                         "KiB sector boundary."},
          {"0xFF0000", "at 0xFF0000: it runs past the 16 MiB address space."}}) {
        const ToolResult result = machine.Run({"image", "make", "payload.bin", "--dev", "1",
                                               "--flash-offset", offset, "-o", "x.pci"});
        EXPECT_EQ(result.exitCode, 1) << offset;
        EXPECT_EQ(result.err,
                  "The payload of 131072 bytes does not fit into the flash " + why + "\n");
        // The refusal must come before the output is made, so that no unusable image is left for a
        // later step to pick up.
        EXPECT_FALSE(std::filesystem::exists(machine.File("x.pci")));
    }
}

// --- flash -----------------------------------------------------------------------------------

class KestrelctlFlash : public testing::Test {
protected:
    // An image of `payload` for the default card at 0x80000, made by the tool itself.
    static void MakeImage(const ToolMachine& machine, const std::vector<std::uint8_t>& payload,
                          const std::string& name = "fw.pci") {
        // A second call in the same test replaces payload.bin but keeps earlier images if it gets
        // another `name`. The image is for device 0x9C3E, so a card with another identifier needs
        // an image made separately.
        machine.WriteFile("payload.bin", payload);
        const ToolResult result = machine.Run({"image", "make", "payload.bin", "--dev", "0x9C3E",
                                               "--flash-offset", "0x80000", "-o", name});
        // An ASSERT in a helper returns from the helper, not from the test that called it. The
        // failure is recorded, but the test goes on and its later checks may then fail because the
        // image is missing.
        ASSERT_EQ(result.exitCode, 0) << result.err;
    }
};

TEST_F(KestrelctlFlash, WriteProgramsThePayloadAndEndsWithThePowerNotice) {
    ToolMachine machine(SmallCard());
    // One sector of 0x10000 bytes plus 0x100, so two sectors must be erased. The payload ends at
    // 0x80000 + 0x10100 - 1 = 0x900FF, and the rest of its second sector, up to 0x9FFFF, is what
    // the warning is about.
    const std::vector<std::uint8_t> payload = Pattern(0x10100, 11);
    MakeImage(machine, payload);

    const ToolResult result = machine.Run({"flash", "write", "fw.pci"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.err, "Erasing 2 sectors of 64 KiB: 0x080000 to 0x09FFFF.\n"
                          "Warning: the payload ends at 0x0900FF; the rest of its last sector, "
                          "up to 0x09FFFF, is left erased.\n");
    EXPECT_EQ(result.out.rfind("Write data to device...\n", 0), 0u) << result.out;
    EXPECT_NE(result.out.find("100%\nTransfer finished\nYou must switch off/on the power supply "
                              "of the PC before the changes will take effect.\n"),
              std::string::npos)
        << result.out;
    EXPECT_EQ(machine.Flash(0x80000, payload.size()), payload);
    // Without --power-off the command just tells the user to switch the PC off; the machine itself
    // must stay on.
    EXPECT_TRUE(machine.Machine().Machine()->PoweredOn());
}

// --only-changed reports what it did with the sectors; the same image a second time is
// skipped whole, and a changed byte costs one sector.
TEST_F(KestrelctlFlash, WriteOnlyChangedCountsTheSectors) {
    ToolMachine machine(SmallCard());
    // 0x20100 bytes reach into a third sector of 64 KiB, which is why the counts below add up to 3
    // for programmed and skipped together.
    std::vector<std::uint8_t> payload = Pattern(0x20100, 12);
    MakeImage(machine, payload);

    // Returns the line with the sector counts, without its newline. If there is no such line it
    // returns the whole output, so the failed comparison shows what the tool printed instead. It
    // runs a real write, so the order of the calls matters: what one leaves in the flash decides
    // what the next one skips.
    const auto counts = [&](const char* image) {
        const ToolResult result = machine.Run({"flash", "write", "--only-changed", image});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        const std::size_t at = result.out.find("Sectors erased:");
        return at == std::string::npos ? result.out
                                       : result.out.substr(at, result.out.find('\n', at) - at);
    };
    EXPECT_EQ(counts("fw.pci"), "Sectors erased: 0, programmed: 3, skipped: 0"); // erased already
    EXPECT_EQ(counts("fw.pci"), "Sectors erased: 0, programmed: 0, skipped: 3");
    // Nothing to do announces no erase.
    const ToolResult again = machine.Run({"flash", "write", "--only-changed", "fw.pci"});
    EXPECT_EQ(again.err.find("Erasing"), std::string::npos) << again.err;
    // Offset 0x10005 lies in the second sector of the payload (0x10000 to 0x1FFFF). The two others
    // still match the flash and are skipped, and comparing the whole payload afterwards shows that
    // they were left intact.
    payload[0x10005] ^= 0xFF;
    MakeImage(machine, payload, "changed.pci");
    EXPECT_EQ(counts("changed.pci"), "Sectors erased: 1, programmed: 1, skipped: 2");
    EXPECT_EQ(machine.Flash(0x80000, payload.size()), payload);
}

TEST_F(KestrelctlFlash, WriteWithPowerOffPowersTheSimulatedMachineOff) {
    ToolMachine machine(SmallCard());
    MakeImage(machine, Pattern(0x100));

    ToolResult result = machine.Run({"flash", "write", "fw.pci", "--power-off"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("The machine is powered off.\n"), std::string::npos);
    // Read from the folder directly, because the power state must outlive the tool's process.
    std::ifstream state(machine.Machine().Folder() / "state.toml");
    const std::string text{std::istreambuf_iterator<char>(state), {}};
    EXPECT_NE(text.find("powered_on = false"), std::string::npos) << text;
    // Opening the machine again powers it on, and the cycle is counted at that point. `machine
    // show` leaves a powered-off machine off and would still give the old count.
    EXPECT_EQ(machine.Machine().Reopen()->PowerCycles(), 1u);

    // The switch belongs to the machine and so stands before the card: in TOML a key that follows
    // [[card]] would become a key of that card.
    ToolMachine refusing("power_off_refused = true\n" + SmallCard());
    MakeImage(refusing, Pattern(0x100));
    result = refusing.Run({"flash", "write", "fw.pci", "--power-off"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(LastLine(result.err), "Cannot restart system.\n");
    // The power-off is the last step of the update. Its refusal gives exit status 1, yet the
    // payload is already in the flash, so this status does not mean that nothing was written.
    EXPECT_EQ(refusing.Flash(0x80000, 0x100), Pattern(0x100));
    // `machine power-off` honours the switch as the update's power-off does.
    refusing.Machine().Close();
    result = refusing.Run({"machine", "power-off"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "The machine refuses to power off (power_off_refused in " +
                              (refusing.Machine().Folder() / "machine.toml").string() +
                              "). Error: 1314\n");
    EXPECT_NE(refusing.Run({"machine", "show"}).out.find("Power:         on\n"), std::string::npos);
}

struct FlashFailure {
    const char* name;
    // An empty text is a machine without a card. The test looks for that, as there is then no
    // flash whose contents could be compared.
    std::string config;
    std::string message;
};

class FlashFailureTest : public KestrelctlFlash,
                         public testing::WithParamInterface<FlashFailure> {};

// Runs a plain `flash write` against a machine that must refuse it and compares the last line of
// standard error, since progress lines may come before it. Making the image works on all four
// machines, because `image make` is told the device identifier and does not need the card.
TEST_P(FlashFailureTest, ShowsTheTransferMessageAndLeavesTheFlash) {
    ToolMachine machine(GetParam().config);
    MakeImage(machine, Pattern(0x300, 4));
    const std::vector<std::uint8_t> before =
        GetParam().config.empty() ? std::vector<std::uint8_t>{} : machine.Flash(0x80000, 0x300);

    const ToolResult result = machine.Run({"flash", "write", "fw.pci"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(LastLine(result.err), GetParam().message);
    // The notice to switch the PC off would tell the user that the update took place, so it must
    // not appear after a failure.
    EXPECT_EQ(result.out.find("You must switch"), std::string::npos);
    if (!GetParam().config.empty()) {
        EXPECT_EQ(machine.Flash(0x80000, 0x300), before);
    }
}

// The OtherDevice case puts device_id into the card's own table: "[[card]]\n" has 9 characters, so
// substr(9) drops the heading of SmallCard and the remaining keys follow under the one already
// written. With the heading left in, the machine would have two cards. The image is for 0x9C3E and
// the card is 0x2F6C, hence the message about the device.
INSTANTIATE_TEST_SUITE_P(
    Kestrelctl, FlashFailureTest,
    testing::Values(FlashFailure{"WriteProtected", SmallCard("flash.write_protected = true\n"),
                                 "The flash refuses writes: its status protects "
                                 "0x000000-0x0FFFFF (status 9C 00). Nothing is written.\n"},
                    FlashFailure{"AbsentFlash", SmallCard("flash.absent = true\n"),
                                 "No flash answers on the card: its status reads FF.\n"},
                    FlashFailure{"OtherDevice",
                                 "[[card]]\ndevice_id = 0x2F6C\n" + SmallCard().substr(9),
                                 "The file does not contain valid data for the device.\n"},
                    FlashFailure{"NoCard", "", "No IF device present.\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(KestrelctlFlash, FailsWithTheImageMissingOrEmpty) {
    ToolMachine machine(SmallCard());
    ToolResult result = machine.Run({"flash", "write", "missing.pci"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Can not open file. Error: 2\n");
    // An empty file can be opened, so it would get past the check for a missing one. It has a
    // message of its own, which gives the file's name.
    machine.WriteFile("empty.pci", {});
    result = machine.Run({"flash", "write", "empty.pci"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "The image file empty.pci is empty.\n");
}

TEST_F(KestrelctlFlash, ReadSavesTheRangeIntoAFile) {
    ToolMachine machine(SmallCard());
    // 0x1234 bytes are no whole number of sectors or pages, so the read has to end at exactly the
    // length asked for and not at the next boundary.
    const std::vector<std::uint8_t> contents = Pattern(0x1234, 8);
    machine.Card().PokeFlash(0x20000, contents);

    ToolResult result = machine.Run({"flash", "read", "0x20000", "0x1234", "-o", "dump.bin"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out.rfind("Read data from device...\n", 0), 0u) << result.out;
    EXPECT_EQ(machine.ReadFile("dump.bin"), contents);

    // Reading nothing is a success that still creates the file, so a script can rely on the output
    // being there whenever the status is 0.
    result = machine.Run({"flash", "read", "0x20000", "0", "-o", "empty.bin"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(std::filesystem::exists(machine.File("empty.bin")));
    EXPECT_TRUE(machine.ReadFile("empty.bin").empty());

    result = machine.Run({"flash", "read", "0", "16", "-o", "no/such/dump.bin"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Could not create file. Error: 3\n");

    // This card has a memory but no programming interface. The read fails when it asks for the
    // flash's status, before it transfers any data.
    ToolMachine noInterface("[[card]]\nresources = [\"memory\"]\n");
    result = noInterface.Run({"flash", "read", "0", "16", "-o", "dump.bin"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "Can not read the flash's status. Error: 50\n");
}

// The 1 MiB part (EF 40 14) ignores the address bits above its size: a range past its end is
// refused before any request rather than wrapped to its start.
TEST_F(KestrelctlFlash, RangesPastThePartAreRefusedAndTheFlashStaysAsItWas) {
    ToolMachine machine(SmallCard());
    machine.Card().PokeFlash(0, Pattern(0x100000, 12));
    machine.WriteFile("payload.bin", Pattern(0x20000, 13));
    // The image reaches from 0xF0000 to 0x10FFFF, because 0xF0000 + 0x20000 = 0x110000. `image
    // make` accepts it: the offset is on a sector boundary and below 16 MiB, and the size of the
    // part is first considered when the image meets a card.
    ToolResult result = machine.Run({"image", "make", "payload.bin", "--dev", "0x9C3E",
                                     "--flash-offset", "0xF0000", "-o", "wrap.pci"});
    ASSERT_EQ(result.exitCode, 0) << result.err;

    result = machine.Run({"flash", "write", "wrap.pci"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "The range 0xF0000-0x10FFFF runs past the end of the flash (0x100000 "
                          "bytes by its identification EF 40 14).\n");
    // 0x100000 is the first address past a part of 1 MiB, so the whole range lies outside. If the
    // address wrapped, this would read the start of the flash and look like a success.
    result = machine.Run({"flash", "read", "0x100000", "4096", "-o", "past.bin"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "The range 0x100000-0x100FFF runs past the end of the flash (0x100000 "
                          "bytes by its identification EF 40 14).\n");
    EXPECT_FALSE(std::filesystem::exists(machine.File("past.bin")));
    // All of the flash is compared, because a wrapped write would have changed its beginning, far
    // from the range that was asked for.
    EXPECT_EQ(machine.Flash(0, 0x100000), Pattern(0x100000, 12));
}

// A flash that does not answer, or stays busy, fails the read instead of giving 0xFF bytes.
TEST_F(KestrelctlFlash, ReadFailsWithoutAFlashThatAnswers) {
    const struct {
        const char* fault;
        const char* message;
    } cases[] = {
        {"flash.absent = true\n", "No flash answers on the card: its status reads FF.\n"},
        {"flash.jedec_id = [0, 0, 0]\n",
         "No flash answers on the card: its identification reads 00 00 00.\n"},
        {"flash.stays_busy = true\n", "The flash stays busy: it was not ready within 10 s.\n"},
    };
    // A new machine for each fault keeps them apart. The two kinds of silence differ in the
    // message: a status of FF is noticed before the identification is looked at, while a flash
    // whose identification is all zeros gets as far as that.
    for (const auto& c : cases) {
        ToolMachine machine(SmallCard(c.fault));
        const ToolResult result = machine.Run({"flash", "read", "0", "16", "-o", "dump.bin"});
        EXPECT_EQ(result.exitCode, 1) << c.fault;
        EXPECT_EQ(result.err, c.message);
        // The output may exist only after a complete read; a file left here could be taken for the
        // contents of the flash.
        EXPECT_FALSE(std::filesystem::exists(machine.File("dump.bin"))) << c.fault;
    }
}

TEST_F(KestrelctlFlash, RefusesACardThatPloverRefusesAndAnUncheckedTail) {
    // The image is made for the card's own identifier, 0x1234, so the device check of the image
    // cannot be what fails. The refusal is about the card, which Plover does not support. Dropping
    // the first 9 characters of SmallCard keeps all keys in one card table.
    ToolMachine other("[[card]]\ndevice_id = 0x1234\n" + SmallCard().substr(9));
    other.WriteFile("payload.bin", Pattern(0x100));
    ASSERT_EQ(other
                  .Run({"image", "make", "payload.bin", "--dev", "0x1234", "--flash-offset",
                        "0x80000", "-o", "fw.pci"})
                  .exitCode,
              0);
    const std::vector<std::uint8_t> flash = other.Flash(0x80000, 0x100);
    ToolResult result = other.Run({"flash", "write", "fw.pci"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "The IF device is not supported.\n");
    EXPECT_EQ(other.Flash(0x80000, 0x100), flash);

    // Bytes after the Len bytes pass Plover's checks, but no checksum covers them.
    ToolMachine machine(SmallCard());
    MakeImage(machine, Pattern(0x100, 2));
    std::vector<std::uint8_t> image = machine.ReadFile("fw.pci");
    // The 0x20 bytes of the tail follow the 0x100 bytes of the payload, which gives the 32 and 256
    // of the message. The comparisons below cover 0x120 bytes, so they include the place where the
    // tail would go.
    const std::vector<std::uint8_t> tail = Pattern(0x20, 3);
    image.insert(image.end(), tail.begin(), tail.end());
    machine.WriteFile("fw.pci", image);
    const std::vector<std::uint8_t> before = machine.Flash(0x80000, 0x120);
    result = machine.Run({"flash", "write", "fw.pci"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "The payload holds 32 bytes after the 256 bytes that its checksum "
                          "covers (Len). --allow-unchecked-tail writes them all the same.\n");
    EXPECT_EQ(machine.Flash(0x80000, 0x120), before);

    result = machine.Run({"flash", "write", "fw.pci", "--allow-unchecked-tail"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    // With the option the tail is programmed directly behind the payload; it is not cut off.
    std::vector<std::uint8_t> written = Pattern(0x100, 2);
    written.insert(written.end(), tail.begin(), tail.end());
    EXPECT_EQ(machine.Flash(0x80000, 0x120), written);
}

// The status registers as the W25Q80's datasheet decodes them (BP, TB, SEC, CMP): what `info`
// and the metrics show, and whether a write at 0x80000 goes through, as the part itself has it.
TEST_F(KestrelctlFlash, ProtectionIsDecodedAsThePartDoes) {
    const struct {
        // In status1, bits 2 to 4 are BP, bit 5 is TB and bit 6 is SEC; CMP is bit 6 of status2.
        // 04 sets the lowest BP bit and protects the top sixteenth, 0x0F0000 to 0x0FFFFF. Adding
        // CMP turns that into all the rest, 0x000000 to 0x0EFFFF, which holds 0x80000. 64 adds TB
        // and SEC to the same BP value, which moves the range to the bottom and shrinks it to 4
        // KiB.
        std::uint8_t status1, status2;
        std::string shown;
        bool refused; // 0x80000 lies in the range
    } cases[] = {
        {0x00, 0x40, "0x000000-0x0FFFFF (status 00 40)", true}, // CMP of nothing: everything
        {0x04, 0x00, "0x0F0000-0x0FFFFF (status 04 00)", false},
        {0x04, 0x40, "0x000000-0x0EFFFF (status 04 40)", true},
        {0x1C, 0x40, "none", false}, // CMP of everything: nothing
        {0x64, 0x00, "0x000000-0x000FFF (status 64 00)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shown);
        ToolMachine machine(SmallCard());
        MakeImage(machine, Pattern(0x100, 5));
        machine.SetFlashStatus(c.status1, c.status2);
        // The JSON field and the metric tell whether any part is protected, not whether this image
        // can be written. So for status 04 00 both say yes although the write at 0x80000 goes
        // through.
        const bool any = c.shown != "none";

        EXPECT_NE(machine.Run({"info"}).out.find("Flash protection:       " + c.shown + "\n"),
                  std::string::npos);
        const nlohmann::json info = nlohmann::json::parse(machine.Run({"info", "--json"}).out);
        EXPECT_EQ(info["flash_write_protected"], any);
        EXPECT_NE(machine.Run({"metrics"})
                      .out.find(std::string("kestrel_flash_write_protected ") + (any ? "1" : "0")),
                  std::string::npos);

        const std::vector<std::uint8_t> before = machine.Flash(0x80000, 0x100);
        const ToolResult write = machine.Run({"flash", "write", "fw.pci"});
        EXPECT_EQ(write.exitCode, c.refused ? 1 : 0) << write.err;
        // Both outcomes are checked in the flash itself, so neither a refusal that wrote something
        // nor a success that wrote nothing would pass.
        EXPECT_EQ(machine.Flash(0x80000, 0x100), c.refused ? before : Pattern(0x100, 5));
        if (c.refused) {
            EXPECT_EQ(write.err, "The flash refuses writes: its status protects " + c.shown +
                                     ". Nothing is written.\n");
        }
    }
}

// `image check --json` says valid only where `flash write` writes the image on this card.
TEST_F(KestrelctlFlash, ImageCheckAgreesWithTheWriteOnThisCard) {
    // In the second case the size and the identification are set together, because the tool takes
    // the size from the identification: its last byte is a power of two, 0x12 for 2^18 = 0x40000
    // bytes, as 0x14 in the default part is for 2^20. An image at 0x80000 then starts beyond the
    // end.
    const struct {
        const char* name;
        std::string config;
        std::string dev;
        std::string refusal;
    } cases[] = {
        {"unsupported card", "[[card]]\ndevice_id = 0x1234\n" + SmallCard().substr(9), "0x1234",
         "The IF device is not supported."},
        {"payload past the flash",
         SmallCard("flash.size = 0x40000\nflash.jedec_id = [0xEF, 0x40, 0x12]\n"), "0x9C3E",
         "The range 0x80000-0x800FF runs past the end of the flash (0x40000 bytes by its "
         "identification EF 40 12)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ToolMachine machine(c.config);
        machine.WriteFile("payload.bin", Pattern(0x100));
        ASSERT_EQ(machine
                      .Run({"image", "make", "payload.bin", "--dev", c.dev, "--flash-offset",
                            "0x80000", "-o", "fw.pci"})
                      .exitCode,
                  0);
        const ToolResult check = machine.Run({"image", "check", "fw.pci", "--json"});
        EXPECT_EQ(check.exitCode, 1);
        const nlohmann::json document = nlohmann::json::parse(check.out);
        EXPECT_EQ(document["valid"], false);
        // The outcome matches the exit status of 1. It is none of the statuses 5 to 7, which are
        // about the file itself: the image is good, but it does not suit this card.
        EXPECT_EQ(document["outcome"], 1);
        EXPECT_EQ(document["message"], c.refusal);
        EXPECT_EQ(machine.Run({"image", "check", "fw.pci"}).out, c.refusal + "\n");
        const ToolResult write = machine.Run({"flash", "write", "fw.pci"});
        EXPECT_EQ(write.exitCode, 1);
        // The same text as from the check, so both commands must reach the same verdict for the
        // same reason and not merely fail alike.
        EXPECT_EQ(write.err, c.refusal + "\n");
        // Checked for another identifier, the image alone counts.
        EXPECT_EQ(machine.Run({"image", "check", "fw.pci", "--device-id", c.dev}).exitCode, 0);
    }
}

// What scripts need of a refusal and of a write that failed half-way.
TEST_F(KestrelctlFlash, WriteJsonOfARefusalAndOfAFailureAfterTheErase) {
    ToolMachine refusing(SmallCard("flash.write_protected = true\n"));
    MakeImage(refusing, Pattern(0x100));
    ToolResult result = refusing.Run({"flash", "write", "fw.pci", "--json"});
    EXPECT_EQ(result.exitCode, 1);
    nlohmann::json document = nlohmann::json::parse(result.out);
    // Refused before the transfer began, so there are no output lines, and `changed` is missing
    // because the flash was not touched.
    EXPECT_EQ(document["output"], nlohmann::json::array()) << result.out;
    EXPECT_FALSE(document.contains("changed"));

    // Bit 0 never programs: the first sector is erased, then its read-back fails.
    ToolMachine failing(SmallCard("flash.program_fail_mask = 0x01\n"));
    // The payload is all zeros, so that bit 0 has to be programmed in each byte and the fault
    // shows at the first one. It fills two sectors, and the counts of 1 below show that the write
    // stops at the first instead of going on to the second. A sector counts as programmed even
    // though its read-back failed.
    MakeImage(failing, std::vector<std::uint8_t>(0x20000, 0x00));
    result = failing.Run({"flash", "write", "fw.pci", "--json"});
    EXPECT_EQ(result.exitCode, 1);
    document = nlohmann::json::parse(result.out);
    EXPECT_EQ(document["changed"], true) << result.out;
    EXPECT_EQ(document["sectors"]["erased"], 1) << result.out;
    EXPECT_EQ(document["sectors"]["programmed"], 1) << result.out;
    EXPECT_TRUE(document.contains("error"));
}

// --- files of the command line ----------------------------------------------------------------

TEST(KestrelctlFiles, AFifoArgumentIsRefusedAtOnceAsAUsageError) {
    // Opening a FIFO normally blocks until the other end is opened, and here no one does that. A
    // command that opened it in the usual way would hang the test, so the tool has to look at the
    // kind of file first. The list takes in FIFOs as inputs, as outputs and as a log.
    ToolMachine machine(SmallCard());
    ASSERT_EQ(::mkfifo(machine.File("fifo").c_str(), 0600), 0);
    const std::vector<std::vector<std::string>> commands {
        {"flash", "write", "fifo"}, {"image", "check", "fifo"},
            {"image", "make", "fifo", "--dev", "1", "--flash-offset", "0", "-o", "x.pci"},
            {"write", "0", "--from", "fifo"}, {"dump", "0", "16", "-o", "fifo"},
            {"flash", "read", "0", "16", "-o", "fifo"},
#if KESTRELCTL_MEMORY_TESTS
            {"test", "cyclic", "--log", "fifo", "--cycles", "1"},
#endif
    };
    for (const std::vector<std::string>& args : commands) {
        const ToolResult result = machine.Run(args);
        EXPECT_EQ(result.exitCode, 2) << args[0] << " " << args[1];
        EXPECT_EQ(result.err, "kestrelctl: fifo is not a regular file.\n") << args[1];
    }
}

TEST(KestrelctlFiles, TheUsageErrorOfANonRegularFileNamesItInJson) {
    ToolMachine machine(SmallCard());
    ASSERT_EQ(::mkfifo(machine.File("fifo").c_str(), 0600), 0);
    const ToolResult result = machine.Run({"write", "0", "--from", "fifo", "--json"});
    EXPECT_EQ(result.exitCode, 2);
    // The JSON message is the same sentence without the program name that stands before it on
    // standard error.
    EXPECT_EQ(nlohmann::json::parse(result.out)["error"]["message"], "fifo is not a regular file.");
}

// A file whose size says 0 is read to its end; an empty one is no write that succeeded.
TEST(KestrelctlFiles, WriteFromAFileOfProcOrAnEmptyFile) {
    ToolMachine machine(SmallCard());
    // The link /proc/self leads to the process that reads it, so the file holds the name of the
    // tool and a newline, 11 bytes in all. The kernel reports a size of 0 for it, so a tool that
    // trusted the size would write nothing.
    ToolResult result = machine.Run({"write", "0", "--from", "/proc/self/comm"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    const std::string comm = "kestrelctl\n";
    EXPECT_EQ(machine.Memory(0, comm.size()), std::vector<std::uint8_t>(comm.begin(), comm.end()));
    machine.WriteFile("empty.bin", {});
    result = machine.Run({"write", "0x10", "--from", "empty.bin"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "empty.bin is empty: nothing is written.\n");
}

TEST(KestrelctlFiles, AnInputLargerThanItsTargetIsRefusedBeforeAnythingIsWritten) {
    ToolMachine machine(SmallCard());
    const std::vector<std::uint8_t> memory = Pattern(4096, 6);
    machine.Card().PokeMemory(0, memory);
    // 5000 bytes are more than the whole memory of 4096, and 100 bytes at offset 4000 are more
    // than the 96 left there. The message gives the room that is left, not the size of the file.
    machine.WriteFile("5000.bin", Pattern(5000));
    machine.WriteFile("100.bin", Pattern(100));
    ToolResult result = machine.Run({"write", "0", "--from", "5000.bin"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "5000.bin does not fit into the module memory: 4096 bytes from offset 0.\n");
    result = machine.Run({"write", "4000", "--from", "100.bin"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err,
              "100.bin does not fit into the module memory: 96 bytes from offset 4000.\n");
    EXPECT_EQ(machine.Memory(0, 4096), memory);

    // A sparse file: refused by its size, never read.
    std::filesystem::resize_file(machine.File("5000.bin"), 0x1100000);
    for (const char* command : {"write", "check"}) {
        result =
            machine.Run({command == std::string("write") ? "flash" : "image", command, "5000.bin"});
        EXPECT_EQ(result.exitCode, 1) << command;
        EXPECT_EQ(result.err, "5000.bin is larger than any firmware image (16 MiB of payload "
                              "and its header).\n");
    }
}

// Started with standard input, output and error closed (by cron or a daemon): the machine's
// files do not take their numbers, so no message or report lands in the memory or the flash.
TEST(KestrelctlFiles, ClosedStandardDescriptorsLeaveTheMachineFilesAlone) {
    ToolMachine machine(SmallCard());
    const std::vector<std::uint8_t> memory = Pattern(4096, 31);
    const std::vector<std::uint8_t> flash = Pattern(0x100000, 32);
    machine.Card().PokeMemory(0, memory);
    machine.Card().PokeFlash(0, flash);
    for (const char* command :
         {"dump 0xFFF 0x10", "write 0xFFF AA BB", "selftest --cycles 1 --flash-length 0x10000"}) {
        // In `sh -c` the first argument after the script is $0, here the tool, and the next is $1,
        // the machine folder. `<&- >&- 2>&-` closes descriptors 0 to 2, and exec puts the tool in
        // the shell's place with them closed. POSIX gives a newly opened file the lowest free
        // number, so the first files opened could become the tool's output.
        const ToolResult result = kestrel::testing::RunProgram(
            {"/bin/sh", "-c",
             std::string("exec \"$0\" ") + command + " --machine \"$1\" <&- >&- 2>&-",
             KESTRELCTL_PATH, machine.Machine().Folder().string()});
        // The shell returns 127 when it cannot find the tool. Without this check the comparisons
        // below would pass without any command having run.
        EXPECT_NE(result.exitCode, 127) << command;
        EXPECT_EQ(machine.Memory(0, 4096), memory) << command;
        EXPECT_EQ(machine.Flash(0, 0x100000), flash) << command;
    }
}

// New outputs get 0666 under the umask; the user's own file keeps its mode; a file of another
// user gives its mode to nobody, and in a sticky folder (/tmp) it is not replaced at all.
TEST(KestrelctlFiles, OutputsTakeNoModeOfAnotherUsersFile) {
    ToolMachine machine(SmallCard());
    // The umask can be read only by setting it, so it is set to 0 and put back at once. No file
    // may be created between the two calls.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // Returns the permission bits with the set-ID and sticky bits (07777), and the owner. The
    // checks use EXPECT because an ASSERT cannot stand in a function that returns a value.
    const auto modeOf = [](const std::string& path) {
        struct stat status {};
        EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
        return std::pair(status.st_mode & 07777, status.st_uid);
    };
    machine.WriteFile("payload.bin", Pattern(16));
    const std::filesystem::path sticky = machine.File("sticky");
    std::filesystem::create_directory(sticky);
    // The leading 1 is the sticky bit: anyone may create files in the folder, but a file may be
    // replaced or removed only by its owner, the folder's owner or root.
    ASSERT_EQ(::chmod(sticky.c_str(), 01777), 0);
    // Each command ends with -o, so the loop can append the name of the output. The loop copies
    // the list, which lets it change the name for the last step.
    const std::vector<std::vector<std::string>> commands{
        {"dump", "0", "16", "-o"},
        {"flash", "read", "0", "16", "-o"},
        {"image", "make", "payload.bin", "--dev", "1", "--flash-offset", "0", "-o"}};
    for (std::vector<std::string> args : commands) {
        SCOPED_TRACE(args[0]);
        args.push_back("out.bin");
        std::filesystem::remove(machine.File("out.bin"));
        ASSERT_EQ(machine.Run(args).exitCode, 0);
        // With a umask of 022, for example, this is 0644. The file was removed before the run, so
        // the mode is that of a newly created file and not one that was taken over.
        EXPECT_EQ(modeOf(machine.File("out.bin")), std::pair(0666 & ~mask, ::geteuid()));
        ASSERT_EQ(::chmod(machine.File("out.bin").c_str(), 0640), 0);
        ASSERT_EQ(machine.Run(args).exitCode, 0);
        EXPECT_EQ(modeOf(machine.File("out.bin")).first, 0640u);
        ASSERT_EQ(::chmod(machine.File("out.bin").c_str(), 06755), 0);
        ASSERT_EQ(machine.Run(args).exitCode, 0);
        EXPECT_EQ(modeOf(machine.File("out.bin")).first, 0755u) << "a set-ID bit was kept";
        if (::geteuid() != 0)
            continue; // a file of another user needs root
        ASSERT_EQ(::chmod(machine.File("out.bin").c_str(), 0666), 0);
        ASSERT_EQ(::chown(machine.File("out.bin").c_str(), 65534, 65534), 0);
        ASSERT_EQ(machine.Run(args).exitCode, 0);
        // The tool ran as root, so owner 0 shows that the user's file was replaced by a new one
        // and not written into. Its mode is back to the default, although the old file was open to
        // everyone with 0666.
        EXPECT_EQ(modeOf(machine.File("out.bin")), std::pair(0666 & ~mask, 0u));

        const std::string planted = (sticky / "out.bin").string();
        std::ofstream(planted) << "theirs";
        ASSERT_EQ(::chmod(planted.c_str(), 0666), 0);
        ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
        // Replaces out.bin, the last argument, with the file in the sticky folder that now belongs
        // to user 65534.
        args.back() = planted;
        const ToolResult refused = machine.Run(args);
        EXPECT_EQ(refused.exitCode, 1);
        EXPECT_EQ(refused.err, planted +
                                   " belongs to another user (uid 65534) in a folder where only "
                                   "its owner may replace it; it is left as it is.\n");
        EXPECT_EQ(modeOf(planted), std::pair(mode_t{0666}, uid_t{65534}));
        // The planted file must be the one entry of the folder, so the refused run left no
        // temporary file beside it. It is removed afterwards because the next command plants it
        // again.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(sticky), {}), 1);
        std::filesystem::remove(planted);
    }
}

TEST(KestrelctlFiles, AFailingCommandLeavesAnExistingOutputFileAsItWas) {
    const std::vector<std::uint8_t> old = Pattern(77, 9);
    ToolMachine machine(SmallCard());
    ToolMachine noInterface("[[card]]\nresources = [\"memory\"]\n");
    // Holds a reference because the cases run on machines that already exist; these must outlive
    // the table.
    struct Case {
        const ToolMachine& machine;
        std::vector<std::string> args;
    };
    // The first command fails after it could have read something: the range runs to 4200, past the
    // 4096 bytes of memory. The second fails before any data comes in. Neither may touch the file
    // that the user already has.
    const Case cases[] = {
        {machine, {"dump", "4000", "200", "-o", "old.bin"}},
        {noInterface, {"flash", "read", "0", "16", "-o", "old.bin"}},
    };
    for (const Case& c : cases) {
        c.machine.WriteFile("old.bin", old);
        const ToolResult result = c.machine.Run(c.args);
        EXPECT_EQ(result.exitCode, 1) << c.args[0];
        EXPECT_EQ(c.machine.ReadFile("old.bin"), old) << c.args[0];
        // Nothing is left beside it either.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(
                                    std::filesystem::path(c.machine.File("old.bin")).parent_path()),
                                std::filesystem::directory_iterator{}),
                  1)
            << c.args[0];
    }
}

// --- locks -----------------------------------------------------------------------------------

// Sets environment variables for the programs the test starts, and removes them again.
class ScopedEnvironment {
public:
    // Programs inherit the environment when they are started, so the variables reach those that
    // are run while this object lives. The constructor replaces a value that is already set. The
    // destructor removes the variable and does not bring an earlier value back.
    explicit ScopedEnvironment(std::vector<std::pair<std::string, std::string>> variables)
        : variables_(std::move(variables)) {
        for (const auto& [name, value] : variables_)
            ::setenv(name.c_str(), value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        for (const auto& variable : variables_)
            ::unsetenv(variable.first.c_str());
    }

private:
    // Keeps the names for the destructor; the values are not needed after the constructor.
    std::vector<std::pair<std::string, std::string>> variables_;
};

// Short waits in place of 1 s and 30 s.
ScopedEnvironment ShortLockWaits() {
    // The object is built directly in the caller's variable, so its destructor runs once, at the
    // end of the caller's scope. The caller has to store it: a discarded result would remove the
    // variables again before any program is started.
    return ScopedEnvironment({{"KESTREL_LOCK_NOTICE_MS", "100"}, {"KESTREL_LOCK_LIMIT_MS", "400"}});
}

TEST_F(KestrelctlFlash, ALockHeldByAnotherProgramIsAnnouncedThenGivenUp) {
    ToolMachine machine(SmallCard());
    MakeImage(machine, Pattern(0x100));
    const std::vector<std::uint8_t> before = machine.Flash(0x80000, 0x100);
    // Must live to the end of the test, since both kinds of lock below depend on the short limits.
    // With the 400 ms a command gives up soon instead of after 30 s.
    const auto waits = ShortLockWaits();

    // This run has to come before the mutex is taken: it leaves behind the identification that a
    // later `info` can show while the flash is in use.
    ASSERT_EQ(machine.Run({"info"}).exitCode, 0); // reads the flash's ID

    // Plover's single-instance mutex, held as a Plover running on the same PC holds it: named
    // objects belong to the machine the programs run on.
    machine.Machine().SetAsDefault();
    // TRUE makes this thread the owner from the start. The tool runs as another process and meets
    // the mutex as held, because SetAsDefault has chosen the machine on which the name is looked
    // up.
    const HANDLE hMutex = CreateMutexW(nullptr, TRUE, u"VlSramUpdater");
    ASSERT_NE(hMutex, nullptr);
    // While the flash is in use its ID is the last one read, its protection unknown.
    const ToolResult info = machine.Run({"info"});
    // `info` does not fail over a busy flash. It shows the remembered identification, reports the
    // protection as unknown and says on standard error that the ID is the last known one.
    EXPECT_EQ(info.exitCode, 0);
    EXPECT_NE(info.out.find("Flash JEDEC ID:         EF 40 14\nFlash protection:       n/a\n"),
              std::string::npos)
        << info.out;
    EXPECT_NE(info.err.find("The last known ID is shown."), std::string::npos) << info.err;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"flash", "write", "fw.pci"}, {"flash", "read", "0", "16", "-o", "d.bin"}}) {
        const ToolResult result = machine.Run(args);
        EXPECT_EQ(result.exitCode, 1) << args[1];
        // Skips whatever comes before the notice and compares the rest exactly. Without a notice,
        // find returns npos and substr throws, which fails the test as well.
        EXPECT_EQ(result.err.substr(result.err.find("Waiting")),
                  "Waiting for another program that uses the flash (the mutex VlSramUpdater) to "
                  "end...\nAnother instance of IF Updater is already running. Gave up after "
                  "400 ms.\n");
    }
    EXPECT_EQ(machine.Flash(0x80000, 0x100), before);
    EXPECT_FALSE(std::filesystem::exists(machine.File("d.bin")));
    // Releases the mutex before the second half, so that what follows is caused by the lock file
    // alone.
    CloseHandle(hMutex);

    // The machine's lock file, held as a program that changes the machine's files holds it.
    const std::filesystem::path lockFile = machine.Machine().Folder() / "machine.lock";
    const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // flock works between separate opens of a file, so this lock on the test's own descriptor
    // holds up the tool's process. It lasts until the descriptor is closed.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const ToolResult result = machine.Run({"info"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err.rfind("Waiting for the machine's lock file " + lockFile.string() +
                                   ", which another program holds...\n",
                               0),
              0u)
        << result.err;
    // One limit for the command's every wait: one notice, and a message of its own.
    EXPECT_NE(result.err.find(lockFile.string() +
                              ": held by another program; gave up waiting at the limit of 0.4 s"),
              std::string::npos)
        << result.err;
    // Counts the notices. Moving on by one after a match keeps the search from finding the same
    // place again. More than one would mean that the command began a second wait after the first
    // had used up the limit.
    std::size_t notices = 0;
    for (std::size_t at = 0; (at = result.err.find("Waiting for", at)) != std::string::npos; ++at)
        ++notices;
    EXPECT_EQ(notices, 1u) << result.err;
    EXPECT_EQ(result.err.find("timed out"), std::string::npos) << result.err;
    // The command's own failure names the lock too, not only a missing card.
    const ToolResult json = machine.Run({"info", "--json"});
    EXPECT_NE(json.out.find("The machine cannot start: " + lockFile.string() +
                            ": held by another program"),
              std::string::npos)
        << json.out;
    ::close(fd);
    // With the descriptor closed the lock is gone and the same command works, so a wait that was
    // given up leaves nothing behind that blocks the machine.
    EXPECT_EQ(machine.Run({"info"}).exitCode, 0);
}

// The named mutex's folder and lock file, made in advance by someone else.
struct ForeignLockCase {
    const char* name;
    // Giving a file to another user takes root's rights; without them the case is skipped rather
    // than failed.
    bool needsRoot;
    // Spoils the path under the machine folder; returns the path the message must name.
    std::function<std::filesystem::path(const std::filesystem::path& machine,
                                        const std::filesystem::path& lockFile,
                                        const std::filesystem::path& victim)>
        spoil;
};

// The cases put something at the lock file's place, or in place of the folder that holds it, which
// the tool must not use. The test checks three reactions to it: a flash read fails, `info` goes on
// without the ID, and `serprog` fails.
class ForeignLockTest : public testing::TestWithParam<ForeignLockCase> {};

TEST_P(ForeignLockTest, IsRefusedNamingThePathAndNothingIsWrittenThroughIt) {
    if (GetParam().needsRoot && ::geteuid() != 0)
        GTEST_SKIP() << "another user's files need root";
    ToolMachine machine(SmallCard());
    const std::filesystem::path machineFolder = machine.Machine().Folder();
    // A first run makes the folder; the lock file is the one file in it.
    ASSERT_EQ(machine.Run({"flash", "read", "0", "16", "-o", "d.bin"}).exitCode, 0);
    // The file is searched for by name because its folder below `run` is not fixed here. Should
    // the search find nothing, the ASSERT stops the test before an empty path is handed to remove
    // and to the spoiling function.
    std::filesystem::path lockFile;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(machineFolder / "run"))
        if (entry.path().filename() == "mutex-VlSramUpdater.lock")
            lockFile = entry.path();
    ASSERT_FALSE(lockFile.empty());
    const std::filesystem::path victim = machine.File("victim");
    std::ofstream(victim) << "victim";
    // The name must be free before `spoil` runs: creating a symlink fails if something already
    // exists there.
    std::filesystem::remove(lockFile);

    // The returned path is the one that the message must give. It is the lock file in three cases
    // and the `run` folder in the fourth, where the folder is refused before the file in it
    // matters.
    const std::filesystem::path named = GetParam().spoil(machineFolder, lockFile, victim);
    const std::string refusal = named.string() + " is not this user's own (a symlink, a folder, "
                                                 "another user's file or open to others): the "
                                                 "mutex VlSramUpdater cannot be used there. "
                                                 "Error: 5\n";
    const ToolResult result = machine.Run({"flash", "read", "0", "16", "-o", "e.bin"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, refusal);
    EXPECT_FALSE(std::filesystem::exists(machine.File("e.bin")));
    // The commands that only try the mutex name the same cause, not another running instance.
    const ToolResult info = machine.Run({"info"});
    // Reading the ID is an extra for `info`, so a mutex that cannot be used costs a line on
    // standard error but not the command. The bridge cannot work without the flash and fails with
    // the bare refusal.
    EXPECT_EQ(info.exitCode, 0);
    EXPECT_EQ(info.err, "The flash ID is not read: " + refusal);
    const ToolResult bridge = machine.Run({"serprog"});
    EXPECT_EQ(bridge.exitCode, 1);
    EXPECT_EQ(bridge.err, refusal);
    // This matters most for the symlink: a tool that followed it and wrote to its lock file would
    // have changed the victim's text.
    std::ifstream in(victim);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "victim");
}

INSTANTIATE_TEST_SUITE_P(
    Kestrelctl, ForeignLockTest,
    testing::Values(ForeignLockCase{"SymlinkToAVictimsFile", false,
                                    [](const auto&, const auto& lockFile, const auto& victim) {
                                        std::filesystem::create_symlink(victim, lockFile);
                                        return lockFile;
                                    }},
                    ForeignLockCase{"FolderInPlaceOfTheLockFile", false,
                                    [](const auto&, const auto& lockFile, const auto&) {
                                        std::filesystem::create_directory(lockFile);
                                        return lockFile;
                                    }},
                    ForeignLockCase{"LockFileOfAnotherUser", true,
                                    [](const auto&, const auto& lockFile, const auto&) {
                                        // Writing an empty text still creates the file, because
                                        // opening the stream does that. The file is an ordinary
                                        // one, so its owner is the reason for the refusal.
                                        std::ofstream(lockFile) << "";
                                        EXPECT_EQ(::chown(lockFile.c_str(), 65534, 65534), 0);
                                        return lockFile;
                                    }},
                    ForeignLockCase{"RuntimeFolderOfAnotherUser", true,
                                    [](const auto& machine, const auto&, const auto&) {
                                        // The whole folder is replaced, which also removes any
                                        // lock file made earlier. It gets mode 0700, open to its
                                        // owner alone, so that the foreign owner is the one thing
                                        // wrong with it.
                                        const std::filesystem::path folder = machine / "run";
                                        std::filesystem::remove_all(folder);
                                        std::filesystem::create_directory(folder);
                                        std::filesystem::permissions(
                                            folder, std::filesystem::perms::owner_all);
                                        EXPECT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                                        return folder;
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Root's commands on another user's machine, without --allow-foreign-owner, are refused and
// leave nothing in the folder: no record, no `run` folder, no temporary file.
TEST(KestrelctlForeignOwner, ARefusedRunLeavesNothingInTheUsersFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "another user's machine needs root";
    constexpr uid_t kUser = 65534;
    ToolMachine machine(SmallCard());
    // The test's own hold on the machine is closed first and the `run` folder removed, so that
    // anything found there later was made by one of the commands below.
    machine.Machine().Close();
    const std::filesystem::path folder = machine.Machine().Folder();
    std::filesystem::remove_all(folder / "run");
    ASSERT_EQ(::chown(folder.c_str(), kUser, kUser), 0);
    // The iterator gives the contents but not the folder itself, which is why that is changed
    // separately above. lchown changes a symlink and not the file that it points to.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        ASSERT_EQ(::lchown(entry.path().c_str(), kUser, kUser), 0);

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"selftest", "--cycles", "1", "--flash-length", "0x100"},
          {"flash", "read", "0", "16", "-o", "flash.bin"},
          {"test", "retention", "write"},
          {"info"}}) {
        // The result is not looked at, since this test is about the traces: whatever the command
        // says, nothing that belongs to someone else may be left.
        machine.Run(args);
        std::string left;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
            struct stat info {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
            // Files made by root's command belong to root, so the owner tells them from the files
            // that were there before. The paths are gathered in a text, so a failure names all of
            // them at once.
            if (info.st_uid != kUser)
                left += entry.path().lexically_relative(folder).string() + " ";
        }
        EXPECT_EQ(left, "") << args[0];
    }
}

// `kestrelctl info >/dev/full`: output that never reached its file fails the command, saying so
// on standard error.
TEST(KestrelctlOutput, OutputLostToAFullDiskFailsTheCommand) {
    ToolMachine machine(SmallCard());
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The commands with text output are checked for this part of the message; with --json the
    // message speaks of the document instead.
    const std::string lost = "The output could not be written to standard output";
    for (const Case& c :
         {Case{{"info"}, lost}, Case{{"dump", "0", "64"}, lost}, Case{{"machine", "show"}, lost},
          Case{{"info", "--json"},
               "The JSON document could not be written to standard output.\n"}}) {
        // Writing to /dev/full fails as it would on a full disk. The shell sets up the redirection
        // and then becomes the tool: $0 is its path and "$@" passes the arguments on unchanged.
        // Standard error is not redirected, so the message can be checked.
        std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/full",
                                      KESTRELCTL_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.insert(argv.end(), {"--machine", machine.Machine().Folder().string()});
        const ToolResult result = kestrel::testing::RunProgram(argv);
        EXPECT_EQ(result.exitCode, 1) << c.args[0];
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
    }
}

// `trap '' PIPE; kestrelctl info | head -c0`: with SIGPIPE ignored from the start the writes fail
// with EPIPE, and the command must fail rather than report success; a flash read, which goes on
// without its reader on purpose, still completes.
TEST(KestrelctlOutput, OutputLostToAClosedPipeWithSigpipeIgnoredFailsTheCommand) {
    ToolMachine machine(SmallCard());
    // The arguments are taken by value because argv holds pointers into these strings. They must
    // be complete before the pointers are gathered: inserting an argument later could move the
    // strings and leave the pointers dangling.
    const auto runIntoClosedPipe = [&](std::vector<std::string> args) {
        args.insert(args.begin(), KESTRELCTL_PATH);
        args.insert(args.end(), {"--machine", machine.Machine().Folder().string()});
        std::vector<char*> argv;
        for (std::string& arg : args)
            argv.push_back(arg.data());
        argv.push_back(nullptr);
        // Only async-signal-safe calls in the child.
        const pid_t pid = ::fork();
        // The child closes the reading end of its own pipe, so a write to standard output has no
        // reader. An ignored signal stays ignored across execv, whereas a handler would be reset;
        // so the tool starts with SIGPIPE ignored and gets EPIPE from the write. The statuses 120
        // and 127 show that the pipe or the start failed, and neither is expected below.
        if (pid == 0) {
            int fds[2];
            if (::pipe(fds) != 0)
                ::_exit(120);
            ::close(fds[0]);
            ::dup2(fds[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, STDERR_FILENO);
            ::signal(SIGPIPE, SIG_IGN);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        // A death by signal is given as 128 plus its number, as shells do it, so it cannot be
        // mistaken for the expected 0 or 1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    };
    EXPECT_EQ(runIntoClosedPipe({"info"}), 1);
    EXPECT_EQ(runIntoClosedPipe({"dump", "0", "64"}), 1);
    // The result of this command is the file, and its standard output carries just the progress,
    // so losing that is no failure.
    EXPECT_EQ(runIntoClosedPipe({"flash", "read", "0", "16", "-o", machine.File("f.bin")}), 0);
}

// --- machine ---------------------------------------------------------------------------------

// kestrelctl with --machine FOLDER after the arguments.
auto ToolAt(const std::filesystem::path& folder) {
    // The folder is captured by value, so the returned function stays usable after the caller's
    // path is gone. The arguments are a copy too, which leaves the caller's list without the added
    // option.
    return [folder](std::vector<std::string> args) {
        args.push_back("--machine");
        args.push_back(folder.string());
        return kestrel::testing::RunTool(args);
    };
}

TEST(KestrelctlMachine, InitShowAndPowerOff) {
    // The machine's folder is a subfolder that does not exist yet, so the first `machine show` has
    // nothing to find and must point to `machine init`. Removing the parent at the end clears up
    // both.
    const std::filesystem::path folder =
        kestrel::testing::MakeTemporaryFolder("kestrelctl-machine") / "machine";
    const auto run = ToolAt(folder);

    ToolResult result = run({"machine", "show"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("machine init"), std::string::npos);

    result = run({"machine", "init"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(std::filesystem::exists(folder / "machine.toml"));
    result = run({"machine", "init"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("--force"), std::string::npos);

    // Memory written by a program survives until the machine is reset.
    EXPECT_EQ(run({"write", "0", "5A"}).exitCode, 0);
    // The first 13 characters are the address "0x000000:", a space, the two digits of the byte and
    // a space. The comparison leaves out the padding and the text column.
    EXPECT_EQ(run({"dump", "0", "1"}).out.substr(0, 13), "0x000000: 5A ");
    // A file that the machine did not make. The reset clears the memory but must leave this one in
    // the folder.
    std::ofstream(folder / "notes.txt") << "mine";
    result = run({"machine", "init", "--force"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(run({"dump", "0", "1"}).out.substr(0, 13), "0x000000: 00 ");
    EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));

    // Not while a program has the machine open: its writes would go to removed files.
    {
        // The open machine lives until the end of this block, and the block ends before the
        // power-off tests. An ordinary command can still use the machine beside it, as the write
        // shows; it is the reset that is refused.
        const std::shared_ptr<kestrel::machine::Machine> open =
            kestrel::machine::Machine::Open(folder);
        EXPECT_EQ(run({"write", "0", "5A"}).exitCode, 0);
        result = run({"machine", "init", "--force"});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.err, "The machine in " + folder.string() +
                                  " is open in another program; it is reset only when no "
                                  "program uses it.\n");
        // The byte written while the machine was open is still there, so the refused reset had not
        // begun to clear anything.
        EXPECT_EQ(run({"dump", "0", "1"}).out.substr(0, 13), "0x000000: 5A ");
    }

    result = run({"machine", "show"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(result.out.find("Power:         on\n"), std::string::npos) << result.out;
    EXPECT_NE(result.out.find("memory_size = 524288"), std::string::npos);

    result = run({"machine", "power-off"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "The machine is powered off.\n");
    // Powering off a machine that is off is no error; it just says so.
    EXPECT_EQ(run({"machine", "power-off"}).out, "The machine is already powered off.\n");
    // Showing a machine that is off leaves it off.
    for (int i = 0; i < 2; ++i) {
        result = run({"machine", "show"});
        EXPECT_NE(result.out.find("Power:         off"), std::string::npos) << result.out;
        // The count is still 0 although the machine has been switched off: a cycle is complete
        // when the machine is next started, as the `info` run below does.
        EXPECT_NE(result.out.find("Power cycles:  0\n"), std::string::npos) << result.out;
    }
    // The next program start powers it on again.
    EXPECT_EQ(run({"info"}).exitCode, 0);
    EXPECT_NE(run({"machine", "show"}).out.find("Power cycles:  1\n"), std::string::npos);
    std::filesystem::remove_all(folder.parent_path());
}

// A FIFO under a name of the machine folder is refused naming it, never waited on; `machine
// init --force` removes it and makes the machine again.
TEST(KestrelctlMachine, AFifoInTheMachineFolderIsRefusedAndInitForceIsAWayOut) {
    // Pairs a file of the machine folder with commands that need it. Each command must name the
    // FIFO and end, where opening it in the usual way could block for good.
    const std::vector<std::pair<std::string, std::vector<std::vector<std::string>>>> cases = {
        // `machine show` names the refused journal in its report and shows the rest.
        {"selftest-journal/journal", {{"dump", "0", "4"}, {"machine", "show", "--json"}}},
        {"card0-memory.bin", {{"dump", "0", "4"}, {"info"}}},
        {"machine.toml", {{"machine", "show"}, {"dump", "0", "4"}}},
        {"state.toml", {{"machine", "show"}, {"info"}}},
        {"retention.toml", {{"test", "retention", "verify"}}},
        {"last-selftest.toml", {{"metrics"}}},
    };
    for (const auto& [name, commands] : cases) {
        SCOPED_TRACE(name);
        const std::filesystem::path folder =
            kestrel::testing::MakeTemporaryFolder("kestrelctl-fifo") / "machine";
        const auto run = ToolAt(folder);
        ASSERT_EQ(run({"machine", "init"}).exitCode, 0);
        const std::filesystem::path fifo = folder / name;
        // A new machine has no journal folder, so it is made here first; the other names lie in
        // the machine folder itself.
        if (name.starts_with("selftest-journal")) {
            ASSERT_EQ(::mkdir(fifo.parent_path().c_str(), 0700), 0);
        }
        // Some of these files exist after `machine init` and others do not. remove accepts a
        // missing file, so the name is free for mkfifo in either case.
        std::filesystem::remove(fifo);
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        for (const std::vector<std::string>& args : commands) {
#if !KESTRELCTL_MEMORY_TESTS
            if (args[0] == "test")
                continue;
#endif
            const ToolResult result = run(args);
            // The one command here that ends in --json is `machine show`, which reports the
            // refused journal as part of its document and succeeds. The message may therefore be
            // on either output, so both are searched below.
            EXPECT_EQ(result.exitCode, args.back() == "--json" ? 0 : 1) << args[0];
            EXPECT_NE((result.out + result.err).find(fifo.string()), std::string::npos)
                << args[0] << ": " << result.out << result.err;
        }
        const ToolResult reset = run({"machine", "init", "--force"});
        EXPECT_EQ(reset.exitCode, 0) << reset.err;
        // A command that uses the card works again after the reset, so the FIFO was replaced by a
        // usable file or was no longer in the way.
        EXPECT_EQ(run({"dump", "0", "1"}).exitCode, 0);
        EXPECT_FALSE(std::filesystem::exists(folder / "selftest-journal"));
        std::filesystem::remove_all(folder.parent_path());
    }
}

TEST(KestrelctlMachine, ShowJsonHasTheDriversStartAndTheSelfTestsJournal) {
    ToolMachine machine(SmallCard("memory_mapping_fails = true\n"));
    machine.Machine().Close();
    nlohmann::json document = nlohmann::json::parse(machine.Run({"machine", "show", "--json"}).out);
    EXPECT_EQ(document["selftest_journal"], "none");
    // The driver itself counts as started although its card failed; the reasons are listed per
    // card beside it. A reader of this field must look at `card_problems` as well to know whether
    // the card can be used.
    EXPECT_EQ(document["driver"]["started"], true);
    EXPECT_EQ(document["driver"]["card_problems"],
              nlohmann::json::array({"Card 0: EvtDevicePrepareHardware failed with status "
                                     "0xC000009A (error 1450)."}));
    ASSERT_EQ(machine.Run({"machine", "power-off"}).exitCode, 0);
    document = nlohmann::json::parse(machine.Run({"machine", "show", "--json"}).out);
    // Showing a powered-off machine does not start it, so there is no driver to report and the
    // whole object is null.
    EXPECT_EQ(document["driver"], nullptr);
}

// Bad files of a machine folder fail with the file and the key, and change nothing.
TEST(KestrelctlMachine, BadFilesAreNamedAndNothingIsClaimed) {
    const std::filesystem::path folder =
        kestrel::testing::MakeTemporaryFolder("kestrelctl-bad") / "machine";
    const auto run = ToolAt(folder);
    ASSERT_EQ(run({"machine", "init"}).exitCode, 0);

    // Valid TOML with a value of the wrong type, so the message can name the key. Standard output
    // must stay empty: no half of a report may come before the error.
    std::ofstream(folder / "state.toml") << "powered_on = \"yes\"\n";
    ToolResult result = run({"machine", "show"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              (folder / "state.toml").string() + ": powered_on: expected true or false\n");
    std::filesystem::remove(folder / "state.toml");

    std::filesystem::remove(folder / "machine.toml");
    // A folder under the file's name cannot simply be overwritten. `--force` does not remove it,
    // and the check must come before the reset clears anything, which the memory file that is
    // still there confirms.
    std::filesystem::create_directory(folder / "machine.toml");
    result = run({"machine", "init", "--force"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              (folder / "machine.toml").string() + ": is not a regular file; remove it first.\n");
    EXPECT_TRUE(std::filesystem::exists(folder / "card0-memory.bin")) << "nothing was reset";
    // The folder is empty, so remove can delete it. The reset then succeeds and gives the last
    // case a good machine.
    std::filesystem::remove(folder / "machine.toml");
    ASSERT_EQ(run({"machine", "init", "--force"}).exitCode, 0);

    std::ofstream(folder / "last-selftest.toml") << "passed = tru\n";
    result = run({"metrics"});
    EXPECT_EQ(result.exitCode, 1);
    // Here the text itself cannot be parsed, since `tru` is no TOML value. The file's name is
    // checked at the start of the message, and the parser's own wording after it is left open.
    EXPECT_EQ(result.err.rfind((folder / "last-selftest.toml").string() + ": ", 0), 0u)
        << result.err;
    std::filesystem::remove_all(folder.parent_path());
}

} // namespace
