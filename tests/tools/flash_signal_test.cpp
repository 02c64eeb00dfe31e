// `kestrelctl flash write` and the signals that would cut it short: once the transfer writes,
// SIGINT, SIGTERM and SIGHUP wait for its end, a closed pipe never ends a transfer, and after a
// kill the next write recovers.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace {

using kestrel::testing::Pattern;
using kestrel::testing::RunningTool;
using kestrel::testing::ToolMachine;
using kestrel::testing::ToolResult;

// A card whose sector erase takes a while, so that a transfer of two sectors is still running
// when the test acts on its phase line.
std::string SlowEraseCard() {
    return "[[card]]\nmemory_size = 4096\nflash.page_program_us = 0\nflash.erase_64k_us = 300000\n";
}

// An image of a two-sector payload at 0x80000, over a flash that holds something else there.
std::vector<std::uint8_t> PrepareImage(const ToolMachine& machine) {
    const std::vector<std::uint8_t> payload = Pattern(0x10100, 21);
    machine.Card().PokeFlash(0x80000, Pattern(0x20000, 22));
    machine.WriteFile("payload.bin", payload);
    const ToolResult made = machine.Run({"image", "make", "payload.bin", "--dev", "0x9C3E",
                                         "--flash-offset", "0x80000", "-o", "fw.pci"});
    EXPECT_EQ(made.exitCode, 0) << made.err;
    return payload;
}

std::vector<std::string> FlashWriteArgs(ToolMachine& machine) {
    return {"flash", "write", machine.File("fw.pci"), "--machine",
            machine.Machine().Folder().string()};
}

class HeldSignalTest : public testing::TestWithParam<int> {};

TEST_P(HeldSignalTest, WaitsForTheTransferWhichCompletes) {
    ToolMachine machine(SlowEraseCard());
    const std::vector<std::uint8_t> payload = PrepareImage(machine);

    RunningTool tool(FlashWriteArgs(machine));
    // The phase line comes after the signals are held, just before the first erase.
    ASSERT_TRUE(tool.WaitForOutput("Write data to device...\n"));
    tool.Signal(GetParam());
    const ToolResult result = tool.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.err.find("The flash transfer cannot be interrupted; it ends by itself.\n"),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.out.find("Transfer finished\n"), std::string::npos) << result.out;
    EXPECT_EQ(machine.Flash(0x80000, payload.size()), payload);
}

INSTANTIATE_TEST_SUITE_P(Kestrelctl, HeldSignalTest, testing::Values(SIGINT, SIGTERM, SIGHUP),
                         [](const auto& info) { return std::string(strsignal(info.param)); });

// `kestrelctl flash write fw.pci | head -1`: the progress lines after the first one go into a
// closed pipe; the writes fail, the update completes.
TEST(KestrelctlFlashSignals, AClosedPipeOnStandardOutputLetsTheWriteComplete) {
    ToolMachine machine(SlowEraseCard());
    const std::vector<std::uint8_t> payload = PrepareImage(machine);

    RunningTool tool(FlashWriteArgs(machine));
    ASSERT_TRUE(tool.WaitForOutput("Write data to device...\n"));
    tool.CloseOutput();
    const ToolResult result = tool.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(machine.Flash(0x80000, payload.size()), payload);
}

// `kestrelctl flash read ... | head -1`: the dump is completed and takes its place; no temporary
// file is left beside it.
TEST(KestrelctlFlashSignals, AClosedPipeOnStandardOutputLetsTheReadComplete) {
    ToolMachine machine(SlowEraseCard());
    const std::vector<std::uint8_t> contents = Pattern(0x40000, 23);
    machine.Card().PokeFlash(0, contents);

    RunningTool tool({"flash", "read", "0", "0x40000", "-o", machine.File("dump.bin"), "--machine",
                      machine.Machine().Folder().string()});
    ASSERT_TRUE(tool.WaitForOutput("Read data from device...\n"));
    tool.CloseOutput();
    const ToolResult result = tool.Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(machine.ReadFile("dump.bin"), contents);
    const std::filesystem::path folder =
        std::filesystem::path(machine.File("dump.bin")).parent_path();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

TEST(KestrelctlFlashSignals, AfterAKillTheNextWriteOfTheImageRecovers) {
    ToolMachine machine(SlowEraseCard());
    const std::vector<std::uint8_t> payload = PrepareImage(machine);
    {
        RunningTool tool(FlashWriteArgs(machine));
        ASSERT_TRUE(tool.WaitForOutput("Write data to device...\n"));
        tool.Signal(SIGKILL);
        EXPECT_EQ(tool.Wait().exitCode, 128 + SIGKILL);
    }
    EXPECT_NE(machine.Flash(0x80000, payload.size()), payload);

    const ToolResult result = machine.Run({"flash", "write", "fw.pci"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(machine.Flash(0x80000, payload.size()), payload);
}

} // namespace
