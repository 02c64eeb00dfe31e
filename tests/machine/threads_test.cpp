// The machine called from many threads at once, as the kernel's parallel requests do.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <testing/test_machine.h>

#include "spi_bus.h"

namespace kestrel::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using machine::ResourceType;

// Calls one test machine from several threads and checks what must hold however they interleave:
// cards do not disturb each other, the recorder loses no memory access, and clashing frames leave
// a card able to answer. Each test joins its threads before it judges the outcome, so the final
// checks run with no other client active.
constexpr int kThreads = 4;

TEST(Threads, CardsWorkSideBySide) {
    std::string toml;
    for (int i = 0; i < kThreads; ++i) {
        // One card per thread, so index i gives each thread a card of its own.
        toml += "[[card]]\nmemory_size = 4096\n" + std::string(kInstantFlash);
    }
    TestMachine m{toml};
    m.Machine()->Recorder().Start();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it while the thread
        // runs.
        threads.emplace_back([&, i] {
            machine::Card& card = m.Card(i);
            auto bus = MakeBus(i % 2 == 0 ? BusForm::Port : BusForm::Register, *m.Machine(), card);
            const std::uint64_t memory = ResourcesOf(card, ResourceType::Memory)[0].start;
            for (int round = 0; round < 20; ++round) {
                // The fill byte changes every round, so data left from the round before is
                // noticed: thread 2 writes 34 in round 2 and 35 in round 3.
                const Bytes data(16, static_cast<std::uint8_t>(i * 16 + round));
                bus->WriteEnable();
                bus->Erase(0x20, 0);
                // The flash drops its write enable after an erase, so the program needs a new one.
                // The erase comes first because programming can only turn 1 bits into 0.
                bus->WriteEnable();
                bus->PageProgram(0, data);
                if (bus->ReadId() != Bytes{0xEF, 0x40, 0x14} || bus->FastRead(0, 16) != data) {
                    ++failures;
                }
                // All four bytes are equal, so the one-byte read gives i + 1 whatever the byte
                // order: thread 2 writes 0x03030303 and reads 3.
                m.Machine()->WriteMemory(memory + round, 4, 0x01010101u * (i + 1));
                if (m.Machine()->ReadMemory(memory + round, 1) != static_cast<unsigned>(i + 1)) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    const auto accesses = m.Machine()->Recorder().Stop();
    EXPECT_GT(accesses.size(), 0u);
}

TEST(Threads, MemoryAndRecorderKeepEveryAccess) {
    TestMachine m{"[[card]]\nmemory_size = 4096\n"};
    auto& bus = *m.Machine();
    const std::uint64_t memory = ResourcesOf(m.Card(), ResourceType::Memory)[0].start;
    constexpr int kWrites = 500;
    bus.Recorder().Start();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // Each thread owns 8 bytes and writes them at every width and alignment.
            const std::uint64_t own = memory + 64 * i;
            for (int n = 0; n < kWrites; ++n) {
                // Widths cycle through 1, 2 and 4 and offsets through 0 to 3, so all twelve pairs
                // occur; n = 5 writes 4 bytes at offset 1.
                const unsigned width = 1u << (n % 3);
                bus.WriteMemory(own + n % 4, width, static_cast<std::uint32_t>(n));
            }
        });
    }
    // Meanwhile another thread reads the same memory.
    std::thread reader([&] {
        for (int n = 0; n < kWrites; ++n) {
            // The reads sweep the 256 bytes that hold all four writers' slots; their values depend
            // on timing and are not checked.
            bus.ReadMemory(memory + (n % 256), 1u << (n % 3));
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    reader.join();
    const auto accesses = bus.Recorder().Stop();
    // The count must be exact, 4 * 500 writes plus 500 reads, so a lost or doubled record fails
    // here.
    ASSERT_EQ(accesses.size(), static_cast<std::size_t>(kThreads * kWrites + kWrites));

    // Each writer's accesses appear in its own order.
    for (int i = 0; i < kThreads; ++i) {
        std::uint32_t next = 0;
        for (const machine::Access& access : accesses) {
            if (access.direction == machine::Direction::Write &&
                access.offset / 64 == unsigned(i)) {
                // The expected value is cut to the access width: write 258 is one byte wide and is
                // recorded as 2. Width 4 has its own case because shifting a 32-bit value by 32 is
                // undefined.
                EXPECT_EQ(access.value,
                          next & (access.width == 4 ? ~0u : (1u << 8 * access.width) - 1));
                ++next;
            }
        }
        EXPECT_EQ(next, static_cast<std::uint32_t>(kWrites));
    }
}

TEST(Threads, InterleavedFramesOnOneCardStayRaceFree) {
    // Two clients on one interface corrupt each other's frames (as on the real card), but the
    // card itself stays consistent and answers a clean frame afterwards.
    TestMachine m{std::string("[[card]]\n") + std::string(kInstantFlash)};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            auto bus =
                MakeBus(i % 2 == 0 ? BusForm::Port : BusForm::Register, *m.Machine(), m.Card());
            for (int round = 0; round < 50; ++round) {
                // The register form throws when it does not get ready, and an exception leaving a
                // thread would end the whole process.
                try {
                    bus->ReadId();
                    bus->ReadStatus();
                } catch (const std::runtime_error&) {
                    // Another client's release took the register form away mid-frame.
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    PortBus port(*m.Machine(), m.Card());
    // A frame cut short by an exception never reached its Deselect, so the interface is released
    // before the clean frame.
    port.Deselect();
    EXPECT_EQ(port.ReadId(), (Bytes{0xEF, 0x40, 0x14}));
    RegisterBus reg(*m.Machine(), m.Card());
    reg.Deselect();
    EXPECT_EQ(reg.ReadId(), (Bytes{0xEF, 0x40, 0x14}));
}

} // namespace
} // namespace kestrel::testing
