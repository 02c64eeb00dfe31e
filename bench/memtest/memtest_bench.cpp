// Wren's memory tests on the default card (512 KiB): cycles per second of the random-pattern
// test, the alignment test's and the throughput measurement's total time, and what one
// random-pattern cycle costs in plain memory as the limit to compare against.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <kernel/system.h>
#include <testing/test_machine.h>

#include "MemoryTests.h"
#include "TestHost.h"

namespace {

// A runner that shows nothing.
class QuietHost : public CTestHost {
public:
    void SetOutputText(LPCWSTR) override {}
    void RestoreIdleControls() override {}
    UINT_PTR StartCycleTimer() override { return 1; }
    void KillCycleTimer(UINT_PTR) override {}
    LogFileChooser GetLogFileChooser() override {
        return [](CString&) { return FALSE; };
    }
};

// The default machine booted, and a session on its device.
class Bench {
public:
    Bench() {
        kestrel::kernel::System::Boot(m_machine.Machine());
        m_pSession = new CTestSession(CPatternGenerator::SeedFromTime());
        m_pSession->AttachHost(&m_host);
    }
    ~Bench() {
        m_pSession->DetachHost();
        m_pSession->Release();
        kestrel::kernel::System::Shutdown();
    }

    CTestSession& Session() { return *m_pSession; }
    DWORD MemorySize() { return m_machine.Card().MemorySize(); }

    void Run(TESTPROC pfnTest) {
        m_pSession->m_bRunning.store(TRUE);
        pfnTest(m_pSession->WorkerParam());
    }

private:
    kestrel::testing::TestMachine m_machine;
    QuietHost m_host;
    CTestSession* m_pSession;
};

void BM_RandomPatternCycles(benchmark::State& state) {
    Bench bench;
    CTestSession& session = bench.Session();
    session.m_bRunning.store(TRUE);
    std::thread worker(RandomPatternTestThread, session.WorkerParam());
    // One iteration is one completed cycle; this thread looks every 100 us, leaving the
    // processor to the worker meanwhile.
    ULONG nDone = 0;
    for (auto _ : state) {
        while (session.m_nCycles.load() <= nDone) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        ++nDone;
    }
    session.m_bRunning.store(FALSE);
    worker.join();
    state.counters["cycles"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RandomPatternCycles)->Unit(benchmark::kMillisecond)->UseRealTime();

// One cycle's work in plain memory: the pattern drawn, copied out and back, compared.
void BM_RandomPatternCycleInMemory(benchmark::State& state) {
    constexpr std::size_t kSize = 524288;
    std::vector<BYTE> pattern(kSize), card(kSize), readBack(kSize);
    CPatternGenerator generator(CPatternGenerator::SeedFromTime());
    for (auto _ : state) {
        for (BYTE& byte : pattern) {
            byte = generator.NextByte();
        }
        std::memcpy(card.data(), pattern.data(), kSize);
        std::memcpy(readBack.data(), card.data(), kSize);
        benchmark::DoNotOptimize(std::mismatch(pattern.begin(), pattern.end(), readBack.begin()));
    }
    state.counters["cycles"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RandomPatternCycleInMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AlignmentTest(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        bench.Run(AlignmentTestThread);
    }
    state.counters["requests"] =
        benchmark::Counter(static_cast<double>(bench.MemorySize()) * (1 + 0.5 + 0.25) + 3.0 * 512,
                           benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_AlignmentTest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PerformanceTest(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        bench.Run(PerformanceTestThread);
    }
    state.counters["requests"] =
        benchmark::Counter(2.0 * (1 + bench.MemorySize() * (0.25 + 0.5 + 1)),
                           benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_PerformanceTest)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
