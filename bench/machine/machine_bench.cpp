// How fast the card answers the driver: one programming-interface transfer in each form (the
// port form is 32 port accesses), and module-memory accesses that go through the bus instead
// of the direct mapping. The physical limit reported beside them is a plain 32-bit load of the
// same memory.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <testing/test_machine.h>

namespace {

using kestrel::machine::ResourceType;
using kestrel::testing::TestMachine;

std::uint64_t RangeStart(kestrel::machine::Card& card, ResourceType type, std::size_t index) {
    std::size_t seen = 0;
    for (const auto& resource : card.TranslatedResources()) {
        if (resource.type == type && seen++ == index) {
            return resource.start;
        }
    }
    return 0;
}

// One machine with a card per thread, made before the threads start.
std::unique_ptr<TestMachine> sharedMachine;

void MakeCards(const benchmark::State& state) {
    std::string toml;
    for (int i = 0; i < state.threads(); ++i) {
        toml += "[[card]]\n";
    }
    sharedMachine = std::make_unique<TestMachine>(toml);
}

void DropCards(const benchmark::State&) {
    sharedMachine.reset();
}

// One status byte per iteration, bit-banged exactly as the driver does inside an open RDSR
// frame, so that the flash answers every byte. Each thread drives its own card.
void PortTransfer(benchmark::State& state) {
    auto& bus = *sharedMachine->Machine();
    const auto port = static_cast<std::uint32_t>(
        RangeStart(sharedMachine->Card(state.thread_index()), ResourceType::Port, 0));
    bus.WritePort(port, 2, 0x186);
    bus.WritePort(port, 2, 0x184);
    for (int bit = 0; bit < 8; ++bit) { // the RDSR opcode
        const std::uint32_t data = (0x05u << bit) & 0x80;
        bus.WritePort(port, 2, data | 0x100);
        bus.WritePort(port, 2, data | 0x104);
    }
    for (auto _ : state) {
        std::uint8_t byte = 0xFF;
        std::uint8_t received = 0;
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint32_t data = byte & 0x80;
            bus.WritePort(port, 2, data | 0x100);
            bus.ReadPort(port, 2);
            bus.WritePort(port, 2, data | 0x104);
            received = static_cast<std::uint8_t>((received << 1) | (bus.ReadPort(port, 2) & 1));
            byte = static_cast<std::uint8_t>(byte << 1);
        }
        benchmark::DoNotOptimize(received);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PortTransfer)
    ->Setup(MakeCards)
    ->Teardown(DropCards)
    ->Threads(1)
    ->Threads(2)
    ->UseRealTime();

void RegisterTransfer(benchmark::State& state) {
    TestMachine machine{"[[card]]\nready_after_reads = 1\n"};
    auto& bus = *machine.Machine();
    const std::uint64_t reg = RangeStart(machine.Card(), ResourceType::Memory, 1) + 0x4000;
    bus.WriteMemory(reg, 2, 0x0800);
    while ((bus.ReadMemory(reg, 2) & 0x0100) == 0) {
    }
    bus.WriteMemory(reg, 2, 0x0400);
    bus.WriteMemory(reg, 2, 0x0105);
    for (auto _ : state) {
        bus.WriteMemory(reg, 2, 0x01FF);
        std::uint32_t status = 0;
        while (((status = bus.ReadMemory(reg, 2)) & 0x0100) == 0) {
        }
        benchmark::DoNotOptimize(status);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RegisterTransfer);

// Module memory through the bus: healthy aligned, healthy unaligned, and with a stuck bit.
void MemoryRead(benchmark::State& state) {
    const bool faulty = state.range(1) != 0;
    TestMachine machine{faulty ? "[[card]]\nmemory_stuck_at_0 = [{ offset = 0x100, mask = 1 }]\n"
                               : "[[card]]\n"};
    auto& bus = *machine.Machine();
    const std::uint64_t base = RangeStart(machine.Card(), ResourceType::Memory, 0);
    const auto misalign = static_cast<std::uint64_t>(state.range(0));
    std::uint64_t offset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bus.ReadMemory(base + offset + misalign, 4));
        offset = (offset + 4) & 0xFFFF;
    }
    state.SetBytesProcessed(state.iterations() * 4);
}
BENCHMARK(MemoryRead)->ArgNames({"misalign", "faulty"})->Args({0, 0})->Args({1, 0})->Args({0, 1});

// The physical limit: the same 32-bit loads on plain memory.
void PlainLoad(benchmark::State& state) {
    std::vector<std::uint32_t> memory(0x4000, 1);
    std::size_t index = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(memory[index]);
        index = (index + 1) & 0x3FFF;
    }
    state.SetBytesProcessed(state.iterations() * 4);
}
BENCHMARK(PlainLoad);

} // namespace

BENCHMARK_MAIN();
