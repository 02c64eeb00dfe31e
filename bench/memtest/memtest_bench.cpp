// Wren's memory tests on the default card (512 KiB): cycles per second of the random-pattern
// test, the alignment test's and the throughput measurement's total time, and what one
// random-pattern cycle costs in plain memory as the limit to compare against; and March C-
// against the time of as many single-byte requests as it makes.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <time.h>
#include <vector>

#include <benchmark/benchmark.h>

#include <kernel/system.h>
#include <testing/test_machine.h>

#include "MarchTest.h"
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

// Processor time of the calling thread, in seconds: on a busy machine the elapsed time mostly
// measures the wait for a processor, so the ratio is taken on this.
double ThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The processor time of nPasses x 2 x dwSize single-byte requests on a device handle: half of
// them reads, half writes, each run of them over consecutive bytes, so that no request waits
// for a seek.
double SingleByteRequestSeconds(HANDLE hDevice, DWORD dwSize, int nPasses) {
    const double start = ThreadSeconds();
    BYTE byte = 0;
    DWORD dwMoved = 0;
    for (int pass = 0; pass < nPasses; ++pass) {
        SetFilePointer(hDevice, 0, nullptr, FILE_BEGIN);
        for (DWORD i = 0; i < dwSize; ++i) {
            ReadFile(hDevice, &byte, 1, &dwMoved, nullptr);
        }
        SetFilePointer(hDevice, 0, nullptr, FILE_BEGIN);
        for (DWORD i = 0; i < dwSize; ++i) {
            WriteFile(hDevice, &byte, 1, &dwMoved, nullptr);
        }
    }
    return ThreadSeconds() - start;
}

// March C- over the whole default memory with 8-bit accesses, against the limit of doing it
// with one request per operation: 10 x 512 Ki single-byte requests, timed in the same run.
// `march_s` is the processor time of one run (the goal is at most 0.5 s), `ratio` that time
// over the limit's.
void BM_MarchCMinus8Bit(benchmark::State& state) {
    Bench bench;
    const CDeviceHandle device;
    const double limitSeconds = SingleByteRequestSeconds(device, bench.MemorySize(), 5);
    double marchSeconds = 0;
    for (auto _ : state) {
        const double start = ThreadSeconds();
        CMarchTest test(device, MARCH_C_MINUS, 1);
        if (!test.Run() || test.Failures().Count() != 0) {
            state.SkipWithError("the March test did not pass");
            return;
        }
        marchSeconds += ThreadSeconds() - start;
    }
    const double perRun = marchSeconds / static_cast<double>(state.iterations());
    state.counters["march_s"] = perRun;
    state.counters["requests_s"] = limitSeconds;
    state.counters["ratio"] = perRun / limitSeconds;
}
BENCHMARK(BM_MarchCMinus8Bit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
