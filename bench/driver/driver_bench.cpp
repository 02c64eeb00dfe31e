// Speed of the driver path, each as a ratio to the physical limit measured in the same run:
// whole-memory transfers against memcpy, a 1-byte read request against a 1-byte pread of a
// regular file, and programming-interface transfers on the port form.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <Public.h>
#include <kernel/system.h>
#include <testing/test_machine.h>

namespace {

using kestrel::kernel::FileObject;
using kestrel::kernel::System;

// Both the memcpy and the driver benchmarks move this many bytes per iteration, 524288, so their
// bytes-per-second figures divide directly into a ratio.
constexpr std::uint32_t kMemorySize = 512 * 1024;

// One booted default machine for the whole run.
struct BenchMachine {
    // Boot comes first because the interface lookup and the open both go through System::Get().
    // The opened file object then serves all the driver benchmarks.
    BenchMachine()
        : machine(std::string("[[card]]\n") + std::string(kestrel::testing::kInstantFlash)) {
        System::Boot(machine.Machine());
        auto paths = System::Get().EnabledInterfaces(GUID_DEVINTERFACE_SRAM);
        System::Get().Open(paths.at(0), 0xC0000000, 3, file);
    }
    ~BenchMachine() { System::Shutdown(); }

    // The destructor body runs before the members are destroyed, so Shutdown still finds both the
    // machine and the file object alive. Afterwards the members go in reverse order, file before
    // machine.
    kestrel::testing::TestMachine machine;
    std::shared_ptr<FileObject> file;
};

// The static is built on the first call, so booting happens in whichever driver benchmark runs
// first, outside its timed loop, and Shutdown runs at process exit. All callers share one file
// object and therefore one file position.
BenchMachine& Bench() {
    static BenchMachine bench;
    return bench;
}

void BM_Memcpy512K(benchmark::State& state) {
    std::vector<std::uint8_t> source(kMemorySize, 0x5A);
    std::vector<std::uint8_t> destination(kMemorySize);
    for (auto _ : state) {
        std::memcpy(destination.data(), source.data(), kMemorySize);
        benchmark::DoNotOptimize(destination.data());
        // Makes the compiler assume the copied bytes are observed; otherwise it could drop the
        // memcpy as a dead store.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kMemorySize);
}
BENCHMARK(BM_Memcpy512K);

void BM_DriverRead512K(benchmark::State& state) {
    auto& bench = Bench();
    std::vector<std::uint8_t> buffer(kMemorySize);
    for (auto _ : state) {
        // The position belongs to the shared file object, so each pass sets it back to 0 to cover
        // the same whole memory. The cost of this call is part of the measured time.
        System::Get().SetPosition(*bench.file, 0);
        auto result = System::Get().Read(*bench.file, buffer.data(), kMemorySize);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * kMemorySize);
}
BENCHMARK(BM_DriverRead512K);

void BM_DriverWrite512K(benchmark::State& state) {
    auto& bench = Bench();
    std::vector<std::uint8_t> buffer(kMemorySize, 0xA5);
    for (auto _ : state) {
        System::Get().SetPosition(*bench.file, 0);
        auto result = System::Get().Write(*bench.file, buffer.data(), kMemorySize);
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(state.iterations() * kMemorySize);
}
BENCHMARK(BM_DriverWrite512K);

void BM_Pread1Byte(benchmark::State& state) {
    // mkstemp writes the chosen name over the X characters, so this must be a writable array;
    // unlink later uses the result.
    char path[] = "/tmp/kestrel-bench-XXXXXX";
    int fd = mkstemp(path);
    // 4096 bytes put offset 100 well inside the file, so pread returns a byte instead of end of
    // file.
    std::vector<std::uint8_t> data(4096, 1);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        state.SkipWithError("cannot create the comparison file");
        return;
    }
    std::uint8_t byte;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pread(fd, &byte, 1, 100));
    }
    close(fd);
    unlink(path);
}
BENCHMARK(BM_Pread1Byte);

void BM_DriverRead1Byte(benchmark::State& state) {
    auto& bench = Bench();
    std::uint8_t byte;
    for (auto _ : state) {
        // Same offset as the pread benchmark. pread carries its offset in the call, whereas here
        // each iteration needs two calls.
        System::Get().SetPosition(*bench.file, 100);
        auto result = System::Get().Read(*bench.file, &byte, 1);
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_DriverRead1Byte);

void BM_ProgIfTransferPort(benchmark::State& state) {
    auto& bench = Bench();
    // Enabling and disabling stay outside the loop, so only the transfers are timed.
    System::Get().DeviceControl(*bench.file, IOCTL_SRAM_ENABLE_PROG_IF, nullptr, 0, nullptr, 0);
    std::uint8_t in = 0x05; // Read Status, then status bytes for as long as the frame runs
    std::uint8_t out = 0;
    for (auto _ : state) {
        auto result =
            System::Get().DeviceControl(*bench.file, IOCTL_SRAM_PROG_IF_TRANSFER, &in, 1, &out, 1);
        benchmark::DoNotOptimize(result);
        in = 0xFF;
    }
    // The file object outlives this benchmark, so the interface is switched off again for whatever
    // runs next.
    System::Get().DeviceControl(*bench.file, IOCTL_SRAM_DISABLE_PROG_IF, nullptr, 0, nullptr, 0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProgIfTransferPort);

} // namespace

BENCHMARK_MAIN();
