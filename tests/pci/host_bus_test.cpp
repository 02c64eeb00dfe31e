// The host bus on a copied sysfs tree: resource and ID parsing, the scan in bus order, the card
// functions' configuration space, memory and port ranges, and what the bus refuses.
#include <gtest/gtest.h>

#include <csignal>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>

#include <machine/machine.h>
#include <pci/host_bus.h>
#include <pci/sysfs.h>

#include "sysfs_tree.h"

namespace kestrel::testing {
namespace {

using machine::ResourceType;
using pci::BarType;

// Puts a FIFO in place of a function's file: opening it for reading would wait for a writer.
void Fifo(const std::filesystem::path& file) {
    // mkfifo fails with EEXIST while the name is taken, so the file goes first. The assertion
    // leaves only this helper; the calling test goes on.
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
}

TEST(SysfsResources, ParsesEachBarKind) {
    // Each line holds a range's first address, its last address and its flags, and its place in
    // the table, counted from 0, is the BAR's number. The last address belongs to the range, so
    // BAR 0 is 0xfe07ffff - 0xfe000000 + 1 = 0x80000 bytes, the 512 KiB expected below. In the
    // flags 0x200 marks memory and 0x100 ports.
    const std::string text = "0x00000000fe000000 0x00000000fe07ffff 0x0000000000040200\n"
                             "0x000000000000c000 0x000000000000c00f 0x0000000000040101\n"
                             "0x0000000000000000 0x0000000000000000 0x0000000000000000\n"
                             "0x00000000fd000000 0x00000000fd0000ff 0x0000000010040200\n"
                             "0x00000000fc000000 0x00000000fc0000ff 0x0000000020040200\n"
                             "0x0000000800000000 0x00000008000fffff 0x000000000014220c\n"
                             "0x00000000fb000000 0x00000000fb00ffff 0x0000000000046200\n";
    const std::vector<pci::Bar> bars = pci::ParseResources(text);
    ASSERT_EQ(bars.size(), 6u); // the ROM line is not a BAR
    EXPECT_EQ(bars[0].type, BarType::Memory);
    EXPECT_EQ(bars[0].start, 0xfe000000u);
    EXPECT_EQ(bars[0].length, 512u << 10);
    EXPECT_EQ(bars[1].type, BarType::Io);
    EXPECT_EQ(bars[1].start, 0xc000u);
    EXPECT_EQ(bars[1].length, 16u);
    // All zeros would come out as 1 byte under last - first + 1, so an empty line needs a case of
    // its own.
    EXPECT_EQ(bars[2].type, BarType::Absent); // empty, or the upper half of a 64-bit BAR
    EXPECT_EQ(bars[3].type, BarType::Absent); // disabled
    EXPECT_EQ(bars[4].type, BarType::Absent); // not assigned
    EXPECT_EQ(bars[5].type, BarType::Memory); // 64-bit, above 4 GiB
    EXPECT_EQ(bars[5].start, 0x800000000u);
    EXPECT_EQ(bars[5].length, 1u << 20);
}

TEST(SysfsResources, RefusesALineThatIsNotThreeNumbers) {
    // Two numbers, four numbers and a word that is no number: the parser throws rather than skip
    // such a line, since a skipped line would shift the number of each BAR after it.
    for (const char* text : {"0x0 0x0\n", "0x0 0x0 0x0 0x0\n", "zz 0x0 0x0\n"}) {
        EXPECT_THROW(pci::ParseResources(text), std::runtime_error) << text;
    }
}

TEST(SysfsNames, KnowsAPciAddress) {
    // A domain may have more than four digits, a device ends at 1f and a function at 7, so 20 and
    // .8 fail. The strings with slashes look like an address in part, but would lead to another
    // folder when joined to a path.
    const struct {
        const char* text;
        bool address;
    } cases[] = {{"0000:00:03.0", true},    {"0000:af:1f.7", true},  {"10000:e1:00.0", true},
                 {"0000:00:20.0", false},   {"0000:00:03.8", false}, {"0000:00:03", false},
                 {"../00:03.0/x", false},   {"0000:0G:03.0", false}, {"pci0000:00", false},
                 {"0000:00:03.0/..", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(pci::IsPciAddress(c.text), c.address) << c.text;
    }
}

TEST(HostBus, ScansInBusOrderAndTakesOnlyTheCardsIds) {
    SysfsTree tree;
    // Added out of order, so the sorted list below cannot come from the order of creation.
    tree.Add("0001:00:00.0", 0x7D4B, 0x9C3E, kCardBars);
    tree.Add("0000:0a:00.0", 0x7D4B, 0x2F6B, kCardBars);
    tree.Add("0000:02:00.0", 0x8086, 0x1234, kCardBars);
    tree.Add("0000:02:1f.3", 0x7D4B, 0x1111, kCardBars); // the vendor's, not a card's ID
    std::filesystem::create_directories(tree.Root() / "not-a-function");
    // A second name for a card's folder is not a second card.
    std::filesystem::create_directory_symlink(tree.Function("0000:0a:00.0"),
                                              tree.Root() / "0000:00:09.0");
    // The bus is scanned while the machine is built, so the tree has to be complete here.
    TestMachine machine{HostMachineToml(tree)};

    const machine::HostBusScan* scan = machine.Machine()->HostScan();
    ASSERT_NE(scan, nullptr);
    EXPECT_EQ(scan->problem, "");
    std::vector<std::string> order;
    for (const machine::ScannedFunction& function : scan->functions) {
        order.push_back(function.address + (function.card ? " card" : ""));
    }
    // Sorted by domain, bus, device and function. Functions that are no cards are listed too, the
    // link with a problem; the folder whose name is no address is left out.
    EXPECT_EQ(order, (std::vector<std::string>{"0000:00:09.0", "0000:02:00.0", "0000:02:1f.3",
                                               "0000:0a:00.0 card", "0001:00:00.0 card"}));
    EXPECT_NE(scan->functions[0].problem.find("not to a function folder of this address"),
              std::string::npos)
        << scan->functions[0].problem;
    ASSERT_EQ(machine.Machine()->Cards().size(), 2u);
    EXPECT_EQ(machine.Card(0).Location(), "0000:0a:00.0");
    EXPECT_EQ(machine.Card(1).Location(), "0001:00:00.0");
    EXPECT_EQ(machine.Card(0).BusProblem(), "");
}

TEST(HostBus, NamedFunctionIsTheCardWhateverItsIds) {
    SysfsTree tree;
    // The named function has foreign IDs, and the other one has IDs that a scan without an address
    // would take. Only the named one becomes a card.
    tree.Add("0000:00:03.0", 0x1AF4, 0x1110, kCardBars);
    tree.Add("0000:00:04.0", 0x7D4B, 0x9C3E, kCardBars);
    TestMachine machine{HostMachineToml(tree, "address = \"0000:00:03.0\"\n")};
    ASSERT_EQ(machine.Machine()->Cards().size(), 1u);
    EXPECT_EQ(machine.Card(0).Location(), "0000:00:03.0");

    // A name that is not there does not fall back to the card at 0000:00:04.0; the scan reports
    // the problem instead.
    TestMachine missing{HostMachineToml(tree, "address = \"0000:00:05.0\"\n")};
    EXPECT_TRUE(missing.Machine()->Cards().empty());
    EXPECT_EQ(missing.Machine()->HostScan()->problem,
              "the PCI function 0000:00:05.0 named in machine.toml is not in " +
                  tree.Root().string());
}

TEST(HostBus, MissingRootIsAProblemNotAFailure) {
    SysfsTree tree;
    TestMachine machine{"[host]\nbus = \"pci\"\nsysfs_root = \"" + (tree.Root() / "gone").string() +
                        "\"\n"};
    EXPECT_TRUE(machine.Machine()->Cards().empty());
    EXPECT_NE(machine.Machine()->HostScan()->problem.find("cannot list the PCI functions"),
              std::string::npos);
}

TEST(HostBus, ResourcesFollowBarOrderOrTheChosenBars) {
    SysfsTree tree;
    // The empty entry leaves BAR 1 absent, so the function has BARs 0, 2 and 3.
    tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E,
             {{TreeBar::Memory, 0xfe000000, 4096},
              {},
              {TreeBar::Io, 0xc000, 16},
              {TreeBar::Memory, 0xfe100000, 8192}});
    const auto resources = [&tree](const std::string& extra) {
        TestMachine machine{HostMachineToml(tree, extra)};
        std::vector<std::string> list;
        for (const machine::Resource& r : machine.Card(0).TranslatedResources()) {
            list.push_back((r.type == ResourceType::Memory ? "memory " : "port ") +
                           std::to_string(r.start) + "+" + std::to_string(r.length));
        }
        return list;
    };
    // The addresses are printed in decimal: 4261412864 is 0xfe000000, 49152 is 0xc000 and
    // 4262461440 is 0xfe100000.
    EXPECT_EQ(resources(""), (std::vector<std::string>{"memory 4261412864+4096", "port 49152+16",
                                                       "memory 4262461440+8192"}));
    // The list sets the order and drops what it does not name: BAR 3 comes first, then BAR 0. BAR
    // 1 is named but absent and adds no entry; BAR 2, the ports, is not named.
    EXPECT_EQ(resources("bars = [3, 0, 1]\n"),
              (std::vector<std::string>{"memory 4262461440+8192", "memory 4261412864+4096"}));
}

TEST(HostBus, ConfigSpaceIsTheConfigFileAndAShortReadIsAnError) {
    SysfsTree tree;
    tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars, 5);
    {
        // The block ends this machine before the file is cut short, so the second one opens it at
        // its new size.
        TestMachine machine{HostMachineToml(tree)};
        std::uint8_t ids[4] = {};
        EXPECT_EQ(machine.Card().ReadConfig(0, ids, 4), 4u);
        // Configuration space is little-endian with the vendor ID first: the bytes 4B 7D 3E 9C
        // make 0x9C3E7D4B.
        EXPECT_EQ(ids[0] | ids[1] << 8 | ids[2] << 16 | ids[3] << 24, 0x9C3E7D4B);
        std::uint8_t position = 0;
        EXPECT_EQ(machine.Card().ReadConfig(0x41, &position, 1), 1u);
        EXPECT_EQ(position, 5);
        const std::uint16_t command = 0x0003;
        EXPECT_EQ(machine.Card().WriteConfig(4, &command, 2), 2u);
        EXPECT_EQ(SysfsTree::Read(tree.Function("0000:00:03.0") / "config").substr(4, 2),
                  std::string("\x03\x00", 2));
        EXPECT_EQ(machine.Card().BusProblem(), "");
    }
    // What the kernel gives a process without CAP_SYS_ADMIN: the first 64 bytes.
    const std::filesystem::path config = tree.Function("0000:00:03.0") / "config";
    std::filesystem::resize_file(config, 64);
    TestMachine machine{HostMachineToml(tree)};
    std::uint8_t position = 0xAA;
    // Offset 0x41 is 65, past the last byte left, 63. The read reports 0 bytes and leaves the
    // reason in BusProblem.
    EXPECT_EQ(machine.Card().ReadConfig(0x41, &position, 1), 0u);
    EXPECT_EQ(machine.Card().BusProblem(),
              "0000:00:03.0: " + config.string() +
                  ": 0x41 lies beyond the 64 bytes of configuration space the kernel gives to a "
                  "process without CAP_SYS_ADMIN");
}

TEST(HostBus, MemoryIsTheResourceFileByExactWidthCycles) {
    SysfsTree tree;
    tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
    TestMachine machine{HostMachineToml(tree)};
    machine::Machine& bus = *machine.Machine();
    EXPECT_FALSE(bus.BlockCopies());

    // The file offset counts from the start of the BAR, whose file is resource0: 0xfe000100 is
    // byte 0x100.
    const machine::MappingInfo info = bus.DescribeMapping(0xfe000000 + 0x100, 0x200);
    EXPECT_TRUE(info.mappable);
    EXPECT_TRUE(info.direct);
    EXPECT_GE(info.directFd, 0);
    EXPECT_EQ(info.directFileOffset, 0x100u);
    // BAR 0 ends at 0xfe07ffff. Two bytes from there pass the end by one, so the whole range is
    // refused.
    EXPECT_FALSE(bus.DescribeMapping(0xfe000000 + (512 << 10) - 1, 2).mappable);

    bus.Recorder().Start();
    // The unaligned write puts 11 22 33 44 at bytes 1 to 4, low byte first. Two bytes read from
    // offset 2 are therefore 22 33, or 0x3322.
    bus.WriteMemory(0xfe000000 + 1, 4, 0x44332211);
    bus.WriteMemory(0xfe100000 + 0x10, 2, 0xBEEF);
    EXPECT_EQ(bus.ReadMemory(0xfe000000 + 2, 2), 0x3322u);
    const std::vector<machine::Access> seen = bus.Recorder().Stop();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], (machine::Access{machine::Direction::Write, machine::Space::Memory, 4, 0, 1,
                                        0x44332211}));
    // An access to the second memory range is recorded as Register, one to the first as Memory.
    EXPECT_EQ(seen[1].space, machine::Space::Register);
    EXPECT_EQ(seen[2].width, 2);

    const std::filesystem::path folder = tree.Function("0000:00:03.0");
    EXPECT_EQ(SysfsTree::Read(folder / "resource0").substr(0, 6),
              std::string("\x00\x11\x22\x33\x44\x00", 6));
    EXPECT_EQ(SysfsTree::Read(folder / "resource1").substr(0x10, 2), "\xEF\xBE");
}

TEST(HostBus, PortsArePreadAndPwriteOfTheWidthAtThePortsOffset) {
    SysfsTree tree;
    tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
    TestMachine machine{HostMachineToml(tree)};
    machine::Machine& bus = *machine.Machine();
    // Port offset 1 is byte 1 of resource2: 0xCDAB goes there as AB CD, and reading one byte back
    // gives only AB.
    bus.WritePort(0xc000 + 1, 2, 0xCDAB);
    bus.WritePort(0xc000 + 4, 1, 0x5A);
    EXPECT_EQ(SysfsTree::Read(tree.Function("0000:00:03.0") / "resource2").substr(0, 6),
              std::string("\x00\xAB\xCD\x00\x5A\x00", 6));
    EXPECT_EQ(bus.ReadPort(0xc000 + 1, 1), 0xABu);
    EXPECT_EQ(bus.ReadPort(0xc000 + 1, 2), 0xCDABu);
    EXPECT_EQ(bus.ReadPort(0xc000 + 4, 4), 0x5Au);
    EXPECT_EQ(bus.ReadPort(0xc000 + 15, 2), 0xFFFFu); // runs past the range: nobody answers
    // No range holds this port. The answer is all ones in the width of the read: 0xFF for one
    // byte, 0xFFFF for two.
    EXPECT_EQ(bus.ReadPort(0xd000, 1), 0xFFu);
}

TEST(HostBus, EnablesADisabledDeviceAndGivesTheCountBack) {
    SysfsTree tree;
    tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
    const std::filesystem::path enable = tree.Function("0000:00:03.0") / "enable";
    // Zero means that nobody has enabled the device. Opening the machine raises the count to 1,
    // and its end brings it back to 0.
    SysfsTree::Write(enable, "0\n");
    {
        TestMachine machine{HostMachineToml(tree)};
        EXPECT_EQ(SysfsTree::Read(enable).substr(0, 1), "1");
        EXPECT_TRUE(machine.Machine()->DescribeMapping(0xfe000000, 16).mappable);
    }
    EXPECT_EQ(SysfsTree::Read(enable).substr(0, 1), "0");

    // Removed while open, and another device came at its address, enabled by someone else:
    // its count is not this card's to give back.
    {
        TestMachine machine{HostMachineToml(tree)};
        std::filesystem::remove_all(tree.Function("0000:00:03.0"));
        tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
    }
    // The old and the new folder have the same address and IDs, so those cannot tell them apart.
    // The end of the machine must leave the new file as it was.
    EXPECT_EQ(SysfsTree::Read(enable), "1\n");
}

TEST(HostBus, WhatTheBusRefusesMakesTheCardUnusableAndSaysWhy) {
    // Each case spoils one file of an otherwise good function and gives a part of the message
    // expected. The functions are lambdas without captures, which convert to plain pointers. Text
    // taken from a file is quoted with its control characters escaped, so it cannot steer a
    // terminal.
    const struct {
        const char* name;
        void (*spoil)(const std::filesystem::path& function);
        const char* problem;
    } cases[] = {
        {"removed: reads all ones",
         [](const std::filesystem::path& f) {
             SysfsTree::Write(f / "config", std::string(256, '\xFF'));
         },
         "the device does not answer (its IDs read all ones): it was removed"},
        {"enable cannot be read",
         [](const std::filesystem::path& f) { std::filesystem::remove(f / "enable"); },
         "cannot read whether the device is enabled"},
        {"config is gone",
         [](const std::filesystem::path& f) { std::filesystem::remove(f / "config"); },
         "config: No such file or directory (the device is gone)"},
        {"a BAR's file is gone",
         [](const std::filesystem::path& f) { std::filesystem::remove(f / "resource0"); },
         "resource0: No such file or directory (the device is gone)"},
        // What no kernel makes, and a copied tree may hold: nothing may hang, be mapped past
        // its end, or be written through a link.
        {"enable is a FIFO", [](const std::filesystem::path& f) { Fifo(f / "enable"); },
         "enable: cannot read whether the device is enabled: not a regular file"},
        {"enable is no count",
         [](const std::filesystem::path& f) { SysfsTree::Write(f / "enable", "on\x1b[2J\n"); },
         "enable: cannot read whether the device is enabled: \"on\\x1B[2J\" is not an enable "
         "count"},
        {"config is a FIFO", [](const std::filesystem::path& f) { Fifo(f / "config"); },
         "config: not a regular file, as every sysfs attribute is"},
        {"a BAR's file is a link to another file",
         [](const std::filesystem::path& f) {
             std::filesystem::remove(f / "resource0");
             // The link leads out of the function's folder to a regular file, so a check of the
             // target's kind would pass; opening must refuse the link itself.
             std::filesystem::create_symlink(f.parent_path() / "victim", f / "resource0");
         },
         "resource0: Too many levels of symbolic links (a symbolic link, which sysfs never has "
         "here)"},
        {"a BAR's file is a FIFO", [](const std::filesystem::path& f) { Fifo(f / "resource0"); },
         "resource0: not a regular file"},
        {"a BAR's file is shorter than the BAR",
         [](const std::filesystem::path& f) { std::filesystem::resize_file(f / "resource0", 100); },
         "resource0: holds 100 bytes, fewer than the 524288 of BAR 0"},
        {"the resource table never ends",
         [](const std::filesystem::path& f) {
             // 100000 bytes are more than the limit of 65536, so reading has to stop by size and
             // not by the end of the file.
             SysfsTree::Write(f / "resource", std::string(100'000, '0'));
         },
         "resource: longer than the 65536 bytes a sysfs attribute can hold"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsTree tree;
        tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
        const std::filesystem::path victim = tree.Root() / "victim";
        // Written before the spoiling, as one case links to it. It must read the same after the
        // card write below.
        SysfsTree::Write(victim, "not the card's");
        c.spoil(tree.Function("0000:00:03.0"));
        TestMachine machine{HostMachineToml(tree)};
        ASSERT_EQ(machine.Machine()->Cards().size(), 1u);
        EXPECT_NE(machine.Card().BusProblem().find(c.problem), std::string::npos)
            << machine.Card().BusProblem();
        EXPECT_FALSE(machine.Machine()->DescribeMapping(0xfe000000, 16).mappable);
        machine.Machine()->WriteMemory(0xfe000000, 4, 0x11223344);
        EXPECT_EQ(SysfsTree::Read(victim), "not the card's");
    }
}

TEST(HostBus, IdFilesThatNoKernelWritesAreProblemsOfTheScan) {
    const struct {
        const char* name;
        void (*spoil)(const std::filesystem::path& function);
        const char* problem;
    } cases[] = {
        {"vendor is a FIFO", [](const std::filesystem::path& f) { Fifo(f / "vendor"); },
         "vendor: not a regular file"},
        {"vendor is a link to a device that never ends",
         [](const std::filesystem::path& f) {
             std::filesystem::remove(f / "vendor");
             // Reading through this link would go on without end; the error is the one open gives
             // when told not to follow links.
             std::filesystem::create_symlink("/dev/zero", f / "vendor");
         },
         "vendor: Too many levels of symbolic links"},
        {"device holds a terminal's control sequence",
         [](const std::filesystem::path& f) { SysfsTree::Write(f / "device", "\x1b]0;owned\x07"); },
         "device: \"\\x1B]0;owned\\x07\" is not a 16-bit ID"},
        {"device is empty",
         [](const std::filesystem::path& f) { SysfsTree::Write(f / "device", ""); },
         "device: \"\" is not a 16-bit ID"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SysfsTree tree;
        tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
        c.spoil(tree.Function("0000:00:03.0"));
        TestMachine machine{HostMachineToml(tree)};
        // Without readable IDs the function cannot be matched and is no card, so the problem
        // stands in the scan's entry and not in BusProblem.
        EXPECT_TRUE(machine.Machine()->Cards().empty());
        const machine::HostBusScan* scan = machine.Machine()->HostScan();
        ASSERT_EQ(scan->functions.size(), 1u);
        EXPECT_NE(scan->functions[0].problem.find(c.problem), std::string::npos)
            << scan->functions[0].problem;
    }
}

TEST(HostBus, ABarOverTheWhole64BitSpaceIsLeftOut) {
    SysfsTree tree;
    tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
    const std::filesystem::path resource = tree.Function("0000:00:03.0") / "resource";
    std::string table = SysfsTree::Read(resource);
    // The length of this range, last - first + 1, is 2^64 and wraps to 0 in 64 bits, so its size
    // cannot be judged by that sum.
    table.replace(0, table.find('\n'), "0x0000000000000000 0xffffffffffffffff 0x0000000000040200");
    SysfsTree::Write(resource, table);
    TestMachine machine{HostMachineToml(tree)};
    EXPECT_EQ(machine.Card().BusProblem(), "0000:00:03.0: BAR 0 is larger than 4 GiB: left out");
    ASSERT_EQ(machine.Card().TranslatedResources().size(), 2u);
    EXPECT_EQ(machine.Card().TranslatedResources()[0].start, 0xfe100000u);
}

TEST(HostBus, PowerOffOnlyByTheNamedCommand) {
    SysfsTree tree;
    {
        TestMachine machine{HostMachineToml(tree)};
        EXPECT_TRUE(machine.Machine()->PowerOffRefused());
        machine.Machine()->PowerOff(); // touches nothing
        EXPECT_TRUE(machine.Machine()->PoweredOn());
    }
    const std::filesystem::path mark = tree.Root() / "powered-off";
    TestMachine machine{
        HostMachineToml(tree, "power_off_command = [\"touch\", \"" + mark.string() + "\"]\n")};
    EXPECT_FALSE(machine.Machine()->PowerOffRefused());
    machine.Machine()->PowerOff();
    // The file exists as soon as PowerOff returns, so the call has to wait for the command to end.
    EXPECT_TRUE(std::filesystem::exists(mark));

    // The programs hold their stop signals back for a waiting thread and ignore SIGPIPE; the
    // command gets neither, or it could not be stopped or ended by the shutdown it starts.
    const std::filesystem::path signals = tree.Root() / "signals";
    TestMachine reporting{HostMachineToml(
        tree,
        "power_off_command = [\"sh\", \"-c\", \"grep -E '^Sig(Blk|Ign)' /proc/self/status > " +
            signals.string() + "\"]\n")};
    // A child process inherits the signal mask and the ignored signals, even across exec. The test
    // sets both as such a program would, and grep, started by the shell, reports what arrived.
    sigset_t stop, saved;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, &saved);
    const auto pipeAction = std::signal(SIGPIPE, SIG_IGN);
    reporting.Machine()->PowerOff();
    // Put back before the checks, so a failing assertion cannot leave the other tests with these
    // settings.
    std::signal(SIGPIPE, pipeAction);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    // The C library's own real-time signals (32 and up) may stay ignored.
    unsigned long long blocked = ~0ull, ignored = ~0ull;
    // A blank in the format matches the newline between the two lines. Both values start as all
    // ones, so an unread one cannot pass as 0.
    ASSERT_EQ(std::sscanf(SysfsTree::Read(signals).c_str(), "SigBlk: %llx SigIgn: %llx", &blocked,
                          &ignored),
              2);
    EXPECT_EQ(blocked, 0u);
    // Bit n stands for signal n + 1: the mask keeps signals 1 to 31, and SIGPIPE, 13, is bit 12 of
    // them.
    EXPECT_EQ(ignored & 0x7FFF'FFFFu, 0u);

    // The command runs but exits with 1, which counts as a failure to power off.
    TestMachine failing{HostMachineToml(tree, "power_off_command = [\"false\"]\n")};
    EXPECT_THROW(failing.Machine()->PowerOff(), std::runtime_error);
}

TEST(HostBus, ConfigurationKeysAreChecked) {
    // Each problem starts with the key's full name, so a reader can find it in the configuration.
    // A command must be an array, so a single string with a blank is refused; a relative path with
    // a slash is neither a name for PATH nor an absolute path.
    const struct {
        const char* host;
        const char* problem;
    } cases[] = {
        {"bus = \"isa\"\n", "host.bus: expected one of \"simulated\", \"pci\""},
        {"bus = \"pci\"\naddress = \"00:03.0\"\n", "host.address: expected a PCI address"},
        {"bus = \"pci\"\nbars = [6]\n", "host.bars: value 6 out of range (0 to 5)"},
        {"bus = \"pci\"\nsysfs_root = \"sys\"\n", "host.sysfs_root: expected an absolute path"},
        {"bus = \"pci\"\npower_off_command = \"systemctl poweroff\"\n",
         "host.power_off_command: expected an array"},
        {"bus = \"pci\"\nroot = \"/sys\"\n", "host.root: unknown key"},
        {"bus = \"pci\"\nbars = [2, 0, 2]\n", "host.bars: BAR 2 is named twice"},
        {"bus = \"pci\"\npower_off_command = [\"bin/poweroff\"]\n",
         "host.power_off_command: the command is a name looked up in PATH or an absolute path, "
         "not bin/poweroff"},
    };
    for (const auto& c : cases) {
        try {
            TestMachine machine{std::string("[host]\n") + c.host};
            ADD_FAILURE() << c.host;
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.problem), std::string::npos) << error.what();
        }
    }
}

} // namespace
} // namespace kestrel::testing
