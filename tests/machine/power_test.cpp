// Power: off persists, the next open powers on and counts the cycle, contents stay.
#include <gtest/gtest.h>

#include <bit>
#include <fstream>
#include <vector>

#include <testing/test_machine.h>

namespace kestrel::testing {
namespace {

TEST(Power, PowerCycleKeepsMemoryAndFlash) {
    TestMachine m{"[[card]]\nmemory_size = 4096\n"};
    EXPECT_TRUE(m.Machine()->PoweredOn());
    EXPECT_EQ(m.Machine()->PowerCycles(), 0u);
    const std::vector<std::uint8_t> data{1, 2, 3};
    m.Card().PokeMemory(10, data);
    m.Card().PokeFlash(20, data);

    m.Machine()->PowerOff();
    EXPECT_FALSE(m.Machine()->PoweredOn());

    m.Reopen();
    EXPECT_TRUE(m.Machine()->PoweredOn());
    EXPECT_EQ(m.Machine()->PowerCycles(), 1u);
    std::vector<std::uint8_t> memory(3), flash(3);
    m.Card().PeekMemory(10, memory);
    m.Card().PeekFlash(20, flash);
    EXPECT_EQ(memory, data);
    EXPECT_EQ(flash, data);

    // Opening a machine that is on is no power cycle.
    m.Reopen();
    EXPECT_EQ(m.Machine()->PowerCycles(), 1u);
    m.Machine()->PowerOff();
    m.Reopen();
    EXPECT_EQ(m.Machine()->PowerCycles(), 2u);
}

// Bits that differ between two byte strings of the same length.
std::size_t BitsLost(const std::vector<std::uint8_t>& kept, const std::vector<std::uint8_t>& now) {
    std::size_t bits = 0;
    for (std::size_t i = 0; i < kept.size(); ++i) {
        bits += static_cast<std::size_t>(std::popcount(static_cast<unsigned>(kept[i] ^ now[i])));
    }
    return bits;
}

TEST(Power, TheBatteryDecidesWhatThePowerCycleKeeps) {
    struct Case {
        const char* battery;
        std::size_t fewestBitsLost;
        std::size_t mostBitsLost;
    };
    // 4096 bytes, 32768 bits: a dead battery leaves random contents (about half the bits
    // differ); a weak one that loses 1% of the bits picks 328, about half of which change.
    const Case cases[] = {
        {"battery = \"good\"", 0, 0},
        {"battery = \"dead\"", 15000, 17800},
        {"battery = \"weak\"\nbattery_weak_bits = 0.01", 100, 328},
        {"battery = \"weak\"\nbattery_weak_bits = 0", 0, 0},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.battery);
        TestMachine m{std::string("[[card]]\nmemory_size = 4096\n") + test.battery + "\n"};
        std::vector<std::uint8_t> pattern(4096);
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = static_cast<std::uint8_t>(i * 37 + (i >> 8));
        }
        m.Card().PokeMemory(0, pattern);
        // Opening a machine that is on keeps everything, whatever the battery.
        m.Reopen();
        std::vector<std::uint8_t> now(pattern.size());
        m.Card().PeekMemory(0, now);
        EXPECT_EQ(now, pattern);

        m.Machine()->PowerOff();
        m.Reopen();
        m.Card().PeekMemory(0, now);
        const std::size_t lost = BitsLost(pattern, now);
        EXPECT_GE(lost, test.fewestBitsLost);
        EXPECT_LE(lost, test.mostBitsLost);
    }
}

TEST(Power, ASeededBatteryLosesTheSameBitsEachTime) {
    auto decay = [] {
        TestMachine m{"[[card]]\nmemory_size = 4096\nbattery = \"weak\"\n"
                      "battery_weak_bits = 0.001\nbattery_seed = 7\n"};
        m.Machine()->PowerOff();
        m.Reopen();
        std::vector<std::uint8_t> now(4096);
        m.Card().PeekMemory(0, now);
        return now;
    };
    const std::vector<std::uint8_t> first = decay();
    EXPECT_NE(first, std::vector<std::uint8_t>(4096, 0));
    EXPECT_EQ(decay(), first);
}

TEST(Power, RefusalIsASetting) {
    TestMachine refused{"power_off_refused = true\n[[card]]\n"};
    EXPECT_TRUE(refused.Machine()->PowerOffRefused());
    TestMachine allowed{"[[card]]\n"};
    EXPECT_FALSE(allowed.Machine()->PowerOffRefused());
}

TEST(Power, MalformedStateFileIsReported) {
    TestMachine m{""};
    std::ofstream(m.Folder() / "state.toml") << "powered_on = \"maybe\"\n";
    try {
        m.Reopen();
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("state.toml: powered_on"), std::string::npos)
            << error.what();
    }
}

} // namespace
} // namespace kestrel::testing
