// WriteFlash of a 512 KiB payload with its read-back on the default card without simulated
// busy time, in the port form and the register form. The physical limit is the same sequence
// of frames driven directly on the card's bus, measured in the same run, pass for pass.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <kernel/system.h>
#include <testing/test_machine.h>

#include "IfDevice.h"
#include "flash_bus.h"

namespace {

using kestrel::testing::FlashBus;
using kestrel::testing::ProgIfForm;

constexpr DWORD kPayload = 512 * 1024;
constexpr DWORD kAddress = 0x80000;

// The default card, with the port range (port form) or without it (register form), and a
// flash that never reports busy.
std::string CardConfig(ProgIfForm form) {
    const char* resources = form == ProgIfForm::Port
                                ? R"(["memory", "memory", "port", "interrupt"])"
                                : R"(["memory", "memory", "interrupt"])";
    return std::string("[[card]]\nresources = ") + resources + "\n" +
           std::string(kestrel::testing::kInstantFlash);
}

std::vector<BYTE> Payload() {
    std::vector<BYTE> data(kPayload);
    std::uint32_t x = 12345;
    for (BYTE& b : data) {
        x = x * 1664525 + 1013904223;
        b = static_cast<BYTE>(x >> 24);
    }
    return data;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> values) {
    if (values.empty())
        return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

// Seconds the bus itself needs for the erase, program and read-back frames of the payload.
double BusSeconds(kestrel::machine::Machine& machine, const std::vector<BYTE>& data) {
    FlashBus bus(machine);
    const auto start = std::chrono::steady_clock::now();
    if (!bus.WriteAndVerify(data, kAddress))
        return 0;
    return SecondsSince(start);
}

// Each iteration times one pass on the bus itself and then one WriteFlash through client and
// driver, back to back, so that both see the same speed of the machine; the ratio is the median
// of the iterations' ratios, which a host that changes speed between iterations leaves alone.
// The reported time is the write's.
void BM_WriteFlash(benchmark::State& state, ProgIfForm form) {
    kestrel::testing::TestMachine machine(CardConfig(form));
    kestrel::kernel::System::Boot(machine.Machine());
    const std::vector<BYTE> data = Payload();

    double bestBus = 0;
    std::vector<double> ratios;
    {
        CIfDevice device;
        for (auto _ : state) {
            const double bus = BusSeconds(*machine.Machine(), data);
            if (bus == 0) {
                state.SkipWithError("the write on the bus itself did not verify");
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            if (!device.WriteFlash(data.data(), kPayload, kAddress)) {
                state.SkipWithError(
                    ("WriteFlash failed, error " + std::to_string(GetLastError())).c_str());
                break;
            }
            const double write = SecondsSince(start);
            state.SetIterationTime(write);
            bestBus = bestBus == 0 ? bus : std::min(bestBus, bus);
            ratios.push_back(bus / write);
        }
    }
    kestrel::kernel::System::Shutdown();

    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPayload);
    // Requests: per page 3 + 262 + 4 (Write Enable, program frame, one status read); per
    // sector 3 + 6 + 4 (Write Enable, erase, status read) and 7 + 65536 for the read-back.
    const double requests = kPayload / 256.0 * 269 + kPayload / 65536.0 * (13 + 7) + kPayload;
    state.counters["requests_per_s"] = benchmark::Counter(
        requests * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["bus_limit_KiB_per_s"] = bestBus > 0 ? kPayload / 1024.0 / bestBus : 0;
    // The share of the bus's own speed that the write through client and driver reaches.
    state.counters["of_bus_limit"] = Median(ratios);
}

BENCHMARK_CAPTURE(BM_WriteFlash, port_form, ProgIfForm::Port)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_WriteFlash, register_form, ProgIfForm::Register)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
