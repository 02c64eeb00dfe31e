// Reading machine.toml: defaults, the default file of a new machine, and errors that name the
// file, the key and the problem.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include <testing/test_machine.h>

namespace kestrel::testing {
namespace {

using machine::Resource;
using machine::ResourceType;

// Checks the defaults as plain numbers. The next test only compares two machines with each other,
// so a default that changed for both would go unnoticed there.
TEST(Config, NewFolderGetsTheDefaultCard) {
    TestMachine m;
    ASSERT_TRUE(std::filesystem::exists(m.Folder() / "machine.toml"));
    ASSERT_EQ(m.Machine()->Cards().size(), 1u);
    machine::Card& card = m.Card();

    const auto& resources = card.TranslatedResources();
    // The order is part of what is checked: module memory, register window, ports, interrupt. The
    // assertion ends the test before an index could pass the end.
    ASSERT_EQ(resources.size(), 4u);
    EXPECT_EQ(resources[0].type, ResourceType::Memory);
    EXPECT_EQ(resources[0].length, 512u << 10);
    EXPECT_EQ(resources[1].type, ResourceType::Memory);
    EXPECT_EQ(resources[1].length, 64u << 10);
    EXPECT_EQ(resources[2].type, ResourceType::Port);
    EXPECT_EQ(resources[2].length, 16u);
    EXPECT_EQ(resources[3].type, ResourceType::Interrupt);
    EXPECT_TRUE(card.BusInterfaceAvailableAtAdd());
    EXPECT_TRUE(card.BusInterfaceAvailableAtPrepare());
    EXPECT_EQ(card.MemorySize(), 512u << 10);
    EXPECT_EQ(card.FlashSize(), 1u << 20);
    EXPECT_FALSE(m.Machine()->PowerOffRefused());

    // 0x42 bytes reach just as far as offset 0x41, the last one checked below.
    std::uint8_t config[0x42] = {};
    ASSERT_EQ(card.ReadConfig(0, config, sizeof config), sizeof config);
    // Configuration space is little-endian, and the shift binds tighter than the OR: 0x4B | 0x7D
    // << 8 gives 0x7D4B.
    EXPECT_EQ(config[0x00] | config[0x01] << 8, 0x7D4B);
    EXPECT_EQ(config[0x02] | config[0x03] << 8, 0x9C3E);
    EXPECT_EQ(config[0x04], 0);
    EXPECT_EQ(config[0x08], 3);
    EXPECT_EQ(config[0x41], 1);

    // Fresh contents: memory zero, flash erased.
    std::vector<std::uint8_t> memory(16, 0xAA);
    // The buffer starts as 0xAA, so a peek that stored nothing would fail. The flash buffer starts
    // as zeros for the same reason, as erased flash reads 0xFF.
    card.PeekMemory(0, memory);
    EXPECT_EQ(memory, std::vector<std::uint8_t>(16, 0));
    std::vector<std::uint8_t> flash(16);
    card.PeekFlash(0, flash);
    EXPECT_EQ(flash, std::vector<std::uint8_t>(16, 0xFF));
}

TEST(Config, EmptyCardTableIsTheDefaultCard) {
    TestMachine defaults;
    TestMachine empty{"[[card]]\n"};
    EXPECT_EQ(empty.Card().TranslatedResources().size(),
              defaults.Card().TranslatedResources().size());
    EXPECT_EQ(empty.Card().MemorySize(), defaults.Card().MemorySize());
}

TEST(Config, NoCardsIsAMachineWithoutTheCard) {
    TestMachine m{""};
    EXPECT_TRUE(m.Machine()->Cards().empty());
    // No card answers at this port, and the read gives all ones in the width asked for: two bytes,
    // so 0xFFFF.
    EXPECT_EQ(m.Machine()->ReadPort(0xC000, 2), 0xFFFFu);
}

TEST(Config, IdentificationAndSizesAreConfigurable) {
    // Each value differs from the default, so a key that was ignored would show. The resources
    // list leaves out the register window and the interrupt.
    TestMachine m{R"([[card]]
device_id = 0x2F6C
revision_id = 7
vendor_id = 0x1234
command = 0x0006
port_position = 3
memory_size = 1000
register_size = 0x8000
port_count = 8
resources = ["port", "memory"]
)"};
    machine::Card& card = m.Card();
    std::uint8_t config[0x42] = {};
    card.ReadConfig(0, config, sizeof config);
    EXPECT_EQ(config[0x00] | config[0x01] << 8, 0x1234);
    EXPECT_EQ(config[0x02] | config[0x03] << 8, 0x2F6C);
    // Only the low byte of the 16-bit command value 0x0006 is compared.
    EXPECT_EQ(config[0x04], 0x06);
    EXPECT_EQ(config[0x08], 7);
    EXPECT_EQ(config[0x41], 3);
    const auto& resources = card.TranslatedResources();
    // The resources follow the order of the list in the file, so the port range now comes before
    // the memory.
    ASSERT_EQ(resources.size(), 2u);
    EXPECT_EQ(resources[0].type, ResourceType::Port);
    EXPECT_EQ(resources[0].length, 8u);
    EXPECT_EQ(resources[1].type, ResourceType::Memory);
    // A memory size need not be a power of two: 1000 is kept as given and not rounded up to 1024.
    EXPECT_EQ(resources[1].length, 1000u);
    EXPECT_EQ(card.MemorySize(), 1000u);
}

TEST(Config, CardsGetDistinctRanges) {
    // The second card differs only in its device ID and so takes the default ranges, which must be
    // moved clear of the first card's. The third asks for no resources at all.
    TestMachine m{"[[card]]\n[[card]]\ndevice_id = 0x3A6E\n[[card]]\nresources = []\n"};
    ASSERT_EQ(m.Machine()->Cards().size(), 3u);
    std::vector<Resource> all;
    for (machine::Card* card : m.Machine()->Cards()) {
        for (const Resource& resource : card->TranslatedResources()) {
            for (const Resource& other : all) {
                // Memory and ports are separate address spaces, so only ranges of one type are
                // compared. Interrupts are left out, so cards may share one.
                if (other.type == resource.type && resource.type != ResourceType::Interrupt) {
                    // Ranges are half-open, so neighbours may touch: 16 ports from 0xC000 end at
                    // 0xC010, where another range may start.
                    const bool apart = resource.start + resource.length <= other.start ||
                                       other.start + other.length <= resource.start;
                    EXPECT_TRUE(apart) << std::hex << resource.start << " and " << other.start;
                }
            }
            // Added only after the inner loop, so that a resource is not compared with itself and
            // the vector does not grow while it is iterated. Ranges of the same card are still
            // compared with each other.
            all.push_back(resource);
        }
    }
    // An empty list differs from a missing key: it gives no resources, where leaving the key out
    // gives all four defaults.
    EXPECT_TRUE(m.Card(2).TranslatedResources().empty());
    EXPECT_EQ(m.Card(2).MemorySize(), 0u);
    // Each card has its own contents.
    const std::uint8_t one = 1;
    m.Card(0).PokeMemory(0, {&one, 1});
    std::uint8_t read = 0xAA;
    // The byte starts as 0xAA and has to become 0, so the test fails both if card 1 shares card
    // 0's memory and if the peek stores nothing.
    m.Card(1).PeekMemory(0, {&read, 1});
    EXPECT_EQ(read, 0);
}

struct BadConfig {
    const char* text;
    const char* message; // after "<file>: "
};

// Each text has to be refused while the machine is built, with a message that leads to the place
// in the file.
TEST(Config, BadConfigurationsNameFileKeyAndProblem) {
    // Tables and entries count from zero, so card[1] is the second card. Limits are tried at the
    // first value past them: device_id 0x10000 is 65536, one more than 16 bits hold, and offset
    // 1024 lies just behind a memory of 1024 bytes. Alias mask 0x400 is refused there as well, as
    // offsets up to 1023 use no bit above 0x200. The key named can be one the text leaves out: a
    // register_size of 0x4000 is reported against register_offset. The last text is not valid
    // TOML, so its message gives the line instead of a key.
    const BadConfig cases[] = {
        {"colour = 1", "colour: unknown key"},
        {"power_off_refused = 1", "power_off_refused: expected true or false"},
        {"card = 3", "card: expected an array"},
        {"[[card]]\nmemroy_size = 4", "card[0].memroy_size: unknown key"},
        {"[[card]]\nmemory_size = 0", "card[0].memory_size: value 0 out of range"},
        {"[[card]]\n[[card]]\ndevice_id = 0x10000", "card[1].device_id: value 65536 out of range"},
        {"[[card]]\nvendor_id = \"Kestrel\"", "card[0].vendor_id: expected an integer"},
        {"[[card]]\nresources = [\"memory\", \"disk\"]", "card[0].resources: entry 1 must be"},
        {"[[card]]\nresources = \"memory\"", "card[0].resources: expected an array"},
        {"[[card]]\nregister_size = 0x4000",
         "card[0].register_offset: the 16-bit register must lie inside"},
        {"[[card]]\nport_count = 0", "card[0].port_count: value 0 out of range"},
        {"[[card]]\nmemory_stuck_at_0 = [{ offset = 1 }]",
         "card[0].memory_stuck_at_0[0].offset: both offset and mask are required"},
        {"[[card]]\nmemory_size = 1024\nmemory_stuck_at_1 = [{ offset = 1024, mask = 1 }]",
         "card[0].memory_stuck_at_1[0].offset: value 1024 out of range"},
        {"[[card]]\nmemory_stuck_at_1 = [{ offset = 1, mask = 1, bit = 2 }]",
         "card[0].memory_stuck_at_1[0].bit: unknown key"},
        {"[[card]]\nmemory_size = 1024\nmemory_alias_mask = 0x400",
         "card[0].memory_alias_mask: must only hold address bits below memory_size"},
        {"[[card]]\nmemory_transition_fails = [{ offset = 1, mask = 1 }]",
         "card[0].memory_transition_fails[0].direction: required"},
        {"[[card]]\nmemory_transition_fails = [{ offset = 1, mask = 1, direction = \"up\" }]",
         "card[0].memory_transition_fails[0].direction: expected one of \"rise\", \"fall\""},
        {"[[card]]\nmemory_transition_fails = [1]",
         "card[0].memory_transition_fails[0]: expected a table"},
        {"[[card]]\nmemory_coupling = [{ aggressor = 1, victim = 1, mask = 1, kind = \"set\" }]",
         "card[0].memory_coupling[0].victim: must differ from the aggressor"},
        {"[[card]]\nmemory_size = 16\n"
         "memory_coupling = [{ aggressor = 1, victim = 16, mask = 1, kind = \"set\" }]",
         "card[0].memory_coupling[0].victim: value 16 out of range"},
        {"[[card]]\nmemory_coupling = [{ aggressor = 1, victim = 2, mask = 1 }]",
         "card[0].memory_coupling[0].kind: required"},
        {"[[card]]\n"
         "memory_coupling = [{ aggressor = 1, victim = 2, mask = 1, kind = \"set\", on = 1 }]",
         "card[0].memory_coupling[0].on: expected one of \"rise\", \"fall\", \"any\""},
        {"[[card]]\nbattery = \"flat\"",
         "card[0].battery: expected one of \"good\", \"dead\", \"weak\""},
        {"[[card]]\nbattery_weak_bits = 2", "card[0].battery_weak_bits: value 2 out of range"},
        {"[[card]]\nbattery_weak_bits = \"1%\"", "card[0].battery_weak_bits: expected a number"},
        {"[[card]]\nflash = 1", "card[0].flash: expected a table"},
        {"[[card]]\nflash = { size = 100000 }", "card[0].flash.size: must be a power of two"},
        {"[[card]]\nflash = { size = 0x2000000 }",
         "card[0].flash.size: value 33554432 out of range"},
        {"[[card]]\nflash = { jedec_id = [0xEF, 0x40] }",
         "card[0].flash.jedec_id: expected three bytes"},
        {"[[card]]\nflash = { jedec_id = [0xEF, 0x40, 0x100] }",
         "card[0].flash.jedec_id: value 256 out of range"},
        {"[[card]]\nflash = { absent = true, colour = 2 }", "card[0].flash.colour: unknown key"},
        {"[[card]]\nflash = { program_fails = [{ offset = 1, mask = 1 }] }",
         "card[0].flash.program_fails[0].address: both address and mask are required"},
        {"[[card]]\nflash = { page_program_us = -1 }",
         "card[0].flash.page_program_us: value -1 out of range"},
        {"[[card]\n", "machine.toml:1:"},
    };
    for (const BadConfig& test : cases) {
        SCOPED_TRACE(test.text);
        try {
            TestMachine m{test.text};
            // Reached only when the constructor did not throw.
            ADD_FAILURE() << "accepted";
        } catch (const std::runtime_error& error) {
            const std::string message = error.what();
            // The slash requires a path in the message and not just the bare file name.
            EXPECT_NE(message.find("/machine.toml"), std::string::npos) << message;
            // A search for a part, so the table may give only the start of a longer message.
            EXPECT_NE(message.find(test.message), std::string::npos) << message;
        }
    }
}

// Sets or clears an environment variable for the lifetime of the object.
class ScopedEnv {
public:
    // A null value clears the variable. The name is kept as a pointer and must outlive the object,
    // which the string literals used here do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            // Copied before the variable changes, because the pointer from getenv may not stay
            // valid after setenv or unsetenv.
            old_ = old;
        }
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Objects for the same variable have to end in reverse order of their creation, as nested
    // scopes make them do. Otherwise an older value would overwrite the restored one.
    ~ScopedEnv() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    const char* name_;
    // Empty when the variable was not set, which is restored by clearing it and not by setting an
    // empty text.
    std::optional<std::string> old_;
};

// Goes through the sources in order of precedence. HOME stays set throughout, so the first two
// blocks also show that it gives way to the others.
TEST(Config, DefaultFolder) {
    ScopedEnv home("HOME", "/home/tester");
    {
        ScopedEnv machine("KESTREL_MACHINE", "/srv/pc1");
        ScopedEnv state("XDG_STATE_HOME", "/state");
        // The machine variable wins over the state folder and is taken as it stands, with nothing
        // appended.
        EXPECT_EQ(machine::Machine::DefaultFolder(), "/srv/pc1");
    }
    {
        ScopedEnv machine("KESTREL_MACHINE", nullptr);
        ScopedEnv state("XDG_STATE_HOME", "/state");
        // The state folder is shared between programs, so a subfolder is added to it.
        EXPECT_EQ(machine::Machine::DefaultFolder(), "/state/kestrel");
    }
    {
        ScopedEnv machine("KESTREL_MACHINE", "");
        ScopedEnv state("XDG_STATE_HOME", nullptr);
        EXPECT_EQ(machine::Machine::DefaultFolder(), "/home/tester/.local/state/kestrel");
    }
}

TEST(Config, SetAsDefaultPointsTheDefaultFolderAtTheTestMachine) {
    // Gives the variable a known value, so that the last check can tell a restored variable from a
    // cleared one.
    ScopedEnv machine("KESTREL_MACHINE", "/elsewhere");
    {
        TestMachine m{""};
        m.SetAsDefault();
        EXPECT_EQ(machine::Machine::DefaultFolder(), m.Folder());
    }
    // The test machine is gone by now, and its destruction must have put back the value from
    // before SetAsDefault.
    EXPECT_EQ(machine::Machine::DefaultFolder(), "/elsewhere");
}

} // namespace
} // namespace kestrel::testing
