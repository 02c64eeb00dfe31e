// kestrelctl on a machine folder that names the host bus: this computer's own /sys/bus/pci
// (which holds no card), and a copied sysfs tree whose card the driver really starts on.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <pci/host_bus.h>

#include "../pci/sysfs_tree.h"
#include "tool_fixture.h"

namespace kestrel::testing {
namespace {

using Json = nlohmann::json;

TEST(HostBusTool, ThisComputersBusHoldsNoCardAndSaysWhatItScanned) {
    ToolMachine machine{"[host]\nbus = \"pci\"\n"};
    const ToolResult info = machine.Run({"info", "--json"});
    EXPECT_EQ(info.exitCode, 1) << info.err;
    const Json document = Json::parse(info.out);
    // A result of 0 from rfind with start position 0 means that the message begins with this text.
    // The message may go on, since the scan report that follows depends on the computer.
    EXPECT_EQ(document["error"]["message"].get<std::string>().rfind("No SRAM device present.", 0),
              0u);
    const Json& bus = document["host_bus"];
    EXPECT_EQ(bus["root"], "/sys/bus/pci/devices");

    // The test counts the functions itself, so the expected number fits whichever computer runs
    // it. The error_code overload reports a folder that cannot be opened instead of throwing; the
    // loop body then does not run and the count stays 0.
    std::size_t functions = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/sys/bus/pci/devices", error)) {
        functions += pci::IsPciAddress(entry.path().filename().string()) ? 1 : 0;
    }
    if (error) {
        EXPECT_FALSE(bus["problem"].is_null()); // no PCI bus here (a container without /sys)
    } else {
        EXPECT_TRUE(bus["problem"].is_null()) << bus["problem"];
    }
    // This holds in both branches above: without the folder the tool must list 0 functions. It is
    // an ASSERT because the loop below would pass on an empty list without checking anything.
    ASSERT_EQ(bus["functions"].size(), functions);
    for (const Json& function : bus["functions"]) {
        EXPECT_TRUE(pci::IsPciAddress(function["address"].get<std::string>()));
        EXPECT_FALSE(function["card"].get<bool>()) << function;
    }

    const ToolResult text = machine.Run({"info"});
    EXPECT_EQ(text.exitCode, 1);
    EXPECT_NE(text.err.find("No SRAM device present. Scanned " + std::to_string(functions) +
                            " PCI functions in /sys/bus/pci/devices."),
              std::string::npos)
        << text.err;

    const ToolResult show = machine.Run({"machine", "show"});
    EXPECT_EQ(show.exitCode, 0) << show.err;
    EXPECT_NE(show.out.find("Host bus:      " + std::to_string(functions) +
                            " PCI functions in /sys/bus/pci/devices, 0 used as cards\n"),
              std::string::npos)
        << show.out;
}

TEST(HostBusTool, TheDriverRunsOnACardOfACopiedTree) {
    SysfsTree tree;
    tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
    ToolMachine machine{HostMachineToml(tree)};

    const ToolResult info = machine.Run({"info", "--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const Json document = Json::parse(info.out);
    EXPECT_EQ(document["device_id"], 0x9C3E);
    EXPECT_EQ(document["firmware_version"], 3);
    EXPECT_EQ(document["memory_size"], 512 << 10);
    EXPECT_EQ(document["host_bus"]["functions"][0]["card"], true);

    const ToolResult write = machine.Run({"write", "0x11", "de", "ad", "be", "ef", "01"});
    ASSERT_EQ(write.exitCode, 0) << write.err;
    const std::filesystem::path bar = tree.Function("0000:00:03.0") / "resource0";
    // Five bytes written from 0x11 fill 0x11 to 0x15. The seven bytes read from 0x10 also take in
    // one neighbour on either side, which must still be 0. The explicit length 7 is needed because
    // the expected text begins with a NUL, where a plain C string would end.
    EXPECT_EQ(SysfsTree::Read(bar).substr(0x10, 7), std::string("\0\xDE\xAD\xBE\xEF\x01\0", 7));

    // Now the other direction: the BAR's file is changed from outside and the tool must show it.
    // Four characters replace four bytes, so the file keeps its length. "Kstl" is 4B 73 74 6C in
    // the dump.
    std::string pattern = SysfsTree::Read(bar);
    pattern.replace(0x100, 4, "Kstl");
    SysfsTree::Write(bar, pattern);
    const ToolResult dump = machine.Run({"dump", "0x100", "4"});
    ASSERT_EQ(dump.exitCode, 0) << dump.err;
    EXPECT_NE(dump.out.find("4B 73 74 6C"), std::string::npos) << dump.out;

    // A power-off of this computer is refused unless the machine folder names its command.
    const ToolResult off = machine.Run({"machine", "power-off"});
    EXPECT_EQ(off.exitCode, 1);
    EXPECT_NE(off.err.find("is this computer's PCI bus"), std::string::npos) << off.err;
}

// This computer's power is the user's: the retention test counts a start of the computer
// (its boot ID) instead of power cycles, and a self-test never powers it off.
TEST(HostBusTool, RetentionCountsAStartOfTheComputerAndTheSelfTestNeverPowersItOff) {
    SysfsTree tree;
    tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
    const std::filesystem::path marker = tree.Root() / "powered-off";
    // The configured command would create the marker file, so its absence at the end proves that
    // no step of this test ran the power-off.
    ToolMachine machine{
        HostMachineToml(tree, "power_off_command = [\"touch\", \"" + marker.string() + "\"]\n")};

    const ToolResult write = machine.Run({"test", "retention", "write"});
    ASSERT_EQ(write.exitCode, 0) << write.err;
    EXPECT_NE(write.out.find("Power the computer off and on again, then run"), std::string::npos)
        << write.out;
    const std::filesystem::path record = machine.Machine().Folder() / "retention.toml";
    const std::string text = SysfsTree::Read(record);
    const std::size_t bootId = text.find("boot_id = \"");
    ASSERT_NE(bootId, std::string::npos) << text;

    ToolResult verify = machine.Run({"test", "retention", "verify"});
    EXPECT_EQ(verify.exitCode, 1);
    EXPECT_NE(verify.out.find("written since the computer last started."), std::string::npos)
        << verify.out;
    EXPECT_NE(verify.err.find("The battery was not tested: the computer was not started again"),
              std::string::npos)
        << verify.err;

    // As if the computer had started again since.
    std::string started = text;
    // The text `boot_id = "` has 11 characters, so bootId + 11 is the first character of the
    // value, and 36 is the length of a UUID in text form. The rest of the record stays as the tool
    // wrote it.
    started.replace(bootId + 11, 36, "00000000-0000-4000-8000-000000000000");
    SysfsTree::Write(record, started);
    verify = machine.Run({"test", "retention", "verify"});
    EXPECT_EQ(verify.exitCode, 0) << verify.err;
    EXPECT_NE(verify.out.find("written before the computer last started."), std::string::npos)
        << verify.out;

    // Cutting the original text just before the key leaves a record without a boot ID, which the
    // tool takes for one written on a simulated machine and refuses here.
    SysfsTree::Write(record, text.substr(0, bootId));
    verify = machine.Run({"test", "retention", "verify"});
    EXPECT_EQ(verify.exitCode, 1);
    EXPECT_NE(verify.err.find("boot_id: the record is of a simulated machine"), std::string::npos)
        << verify.err;

    // Taken after the retention pattern was written, so the comparison at the end shows that the
    // refused self-test left the card's memory alone.
    const std::string before = SysfsTree::Read(tree.Function("0000:00:03.0") / "resource0");
    const ToolResult selftest =
        machine.Run({"selftest", "--retention", "--cycles", "1", "--flash-length", "1"});
    EXPECT_EQ(selftest.exitCode, 1);
    EXPECT_NE(selftest.out.find("A self-test does not power this computer off."), std::string::npos)
        << selftest.out;
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(SysfsTree::Read(tree.Function("0000:00:03.0") / "resource0"), before);
}

// Both cases spoil one file of an otherwise good card, in a new tree, before the tool starts.
// `info` must give the failing step, the bus's reason and the full path of the spoiled file;
// `machine show` is checked for the step alone.
TEST(HostBusTool, ACardTheBusRefusesSaysWhy) {
    const struct {
        const char* name;
        const char* file;     // of the function, spoiled
        std::string contents; // empty: the file is removed
        const char* step;     // of the driver's start that fails, and its status
        const char* problem;  // after the file's path
    } cases[] = {
        {"a BAR's file is gone", "resource0", "",
         "EvtDevicePrepareHardware failed with status 0xC000009A (error 1450)",
         ": No such file or directory (the device is gone)."},
        // Not a card without ranges, which would start and show a memory of 0 bytes.
        {"the resource table is no table", "resource", "0x0 0x1000\n",
         "EvtDriverDeviceAdd failed with status 0xC00000BB (error 50)",
         ": resource line 1 \"0x0 0x1000\" is not a start, an end and flags."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsTree tree;
        tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
        const std::filesystem::path file = tree.Function("0000:00:03.0") / c.file;
        // Empty contents stand for removing the file. An empty file would be a different case,
        // since its path would still exist.
        if (c.contents.empty()) {
            std::filesystem::remove(file);
        } else {
            SysfsTree::Write(file, c.contents);
        }
        ToolMachine machine{HostMachineToml(tree)};
        const ToolResult info = machine.Run({"info"});
        EXPECT_EQ(info.exitCode, 1);
        EXPECT_NE(info.err.find(std::string("No SRAM device present. Card 0 (0000:00:03.0): ") +
                                c.step + ". The bus refused: 0000:00:03.0: " + file.string() +
                                c.problem),
                  std::string::npos)
            << info.err;
        const ToolResult show = machine.Run({"machine", "show"});
        EXPECT_NE(show.out.find(std::string("Driver:        Card 0 (0000:00:03.0): ") + c.step),
                  std::string::npos)
            << show.out;
    }
}

} // namespace
} // namespace kestrel::testing
