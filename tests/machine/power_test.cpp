// Power: off persists, the next open powers on and counts the cycle, contents stay.
#include <gtest/gtest.h>

#include <fstream>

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
