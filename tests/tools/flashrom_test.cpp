// Debian's flashrom, unmodified, through `kestrelctl serprog` on a test machine: it finds the
// card's flash by its JEDEC ID, reads, writes with its verification, erases, on both forms of
// the programming interface; and a flash it cannot use makes it fail.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serprog_fixture.h"

namespace {

using kestrel::testing::Bridge;
using kestrel::testing::Pattern;
using kestrel::testing::RunProgram;
using kestrel::testing::ToolMachine;
using kestrel::testing::ToolResult;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kFlashSize = 1024 * 1024;

// The default 1 MiB flash, programming and erasing at once; `extra` adds card keys.
std::string FlashCard(const std::string& extra = "") {
    return "[[card]]\nmemory_size = 4096\n" + std::string(kestrel::testing::kInstantFlash) + extra;
}

const std::string kRegisterForm = "resources = [\"memory\", \"memory\", \"interrupt\"]\n";

class Flashrom {
public:
    Flashrom(ToolMachine& machine, const Bridge& bridge)
        : machine_(machine), programmer_("serprog:ip=127.0.0.1:" + std::to_string(bridge.Port())) {}

    ToolResult Run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{FLASHROM_PATH, "-p", programmer_};
        argv.insert(argv.end(), args.begin(), args.end());
        return RunProgram(argv);
    }

    // Runs with a file of the machine's folder for reading or writing.
    ToolResult RunOnFile(const std::string& option, const std::string& file) const {
        return Run({option, machine_.File(file)});
    }

private:
    ToolMachine& machine_;
    std::string programmer_;
};

struct FormCase {
    const char* name;
    std::string config;
};

class FlashromOnForm : public testing::TestWithParam<FormCase> {};

TEST_P(FlashromOnForm, ProbesReadsWritesAndErases) {
    ToolMachine machine(GetParam().config);
    machine.Card().PokeFlash(0, Pattern(kFlashSize, 3));
    Bridge bridge(machine);
    ASSERT_TRUE(bridge.Started());
    const Flashrom flashrom(machine, bridge);

    const ToolResult probe = flashrom.Run({});
    ASSERT_EQ(probe.exitCode, 0) << probe.out << probe.err;
    EXPECT_NE(probe.out.find("W25Q80"), std::string::npos) << probe.out;

    const ToolResult read = flashrom.RunOnFile("-r", "read.bin");
    ASSERT_EQ(read.exitCode, 0) << read.out << read.err;
    EXPECT_EQ(machine.ReadFile("read.bin"), machine.Flash(0, kFlashSize));

    const Bytes image = Pattern(kFlashSize, 4);
    machine.WriteFile("image.bin", image);
    const ToolResult write = flashrom.RunOnFile("-w", "image.bin");
    ASSERT_EQ(write.exitCode, 0) << write.out << write.err;
    EXPECT_NE(write.out.find("VERIFIED"), std::string::npos) << write.out;
    EXPECT_EQ(machine.Flash(0, kFlashSize), image);

    const ToolResult erase = flashrom.Run({"-E"});
    ASSERT_EQ(erase.exitCode, 0) << erase.out << erase.err;
    const ToolResult erased = flashrom.RunOnFile("-r", "erased.bin");
    ASSERT_EQ(erased.exitCode, 0) << erased.out << erased.err;
    EXPECT_EQ(machine.ReadFile("erased.bin"), Bytes(kFlashSize, 0xFF));
    EXPECT_EQ(machine.Flash(0, kFlashSize), Bytes(kFlashSize, 0xFF));

    bridge.Tool().Signal(SIGINT);
    EXPECT_EQ(bridge.Tool().Wait().exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(Serprog, FlashromOnForm,
                         testing::Values(FormCase{"PortForm", FlashCard()},
                                         FormCase{"RegisterForm", FlashCard(kRegisterForm)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A flash that cannot take the image makes flashrom's write fail, and the flash keeps what it
// held.
class FlashromOnFaultyFlash : public testing::TestWithParam<FormCase> {};

TEST_P(FlashromOnFaultyFlash, WriteFails) {
    ToolMachine machine(GetParam().config);
    const Bytes before = Pattern(kFlashSize, 5);
    machine.Card().PokeFlash(0, before);
    Bridge bridge(machine);
    ASSERT_TRUE(bridge.Started());
    machine.WriteFile("image.bin", Pattern(kFlashSize, 6));

    const ToolResult write = Flashrom(machine, bridge).RunOnFile("-w", "image.bin");
    EXPECT_NE(write.exitCode, 0) << write.out << write.err;
    EXPECT_EQ(machine.Flash(0, kFlashSize), before);

    bridge.Tool().Signal(SIGINT);
    EXPECT_EQ(bridge.Tool().Wait().exitCode, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Serprog, FlashromOnFaultyFlash,
    testing::Values(FormCase{"Absent", FlashCard("flash.absent = true\n")},
                    FormCase{"WriteProtected", FlashCard("flash.write_protected = true\n")},
                    FormCase{"StaysBusy", FlashCard("flash.stays_busy = true\n")}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
