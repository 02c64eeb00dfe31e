// The asymmetric barrier's store-buffering litmus test. Two threads each store to their own
// variable and then load the other's, one with the light barrier between, one with the heavy
// barrier; that both loads see the old values is forbidden. Rounds start together on a spinning
// barrier, each side after a small random delay, so that the two sides overlap in many rounds.
//
//   barrier_litmus TESTS SECONDS
//
// Runs TESTS tests or SECONDS seconds, whichever ends first, and stops at the first forbidden
// outcome: exit 0 when none was seen, 1 when one was, 77 when the host has no membarrier (both
// sides are then full fences and the test shows nothing). Built with the heavy side's membarrier
// left out, the test must see a forbidden outcome: that is the mutation check.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>

#include <concurrency/asymmetric_barrier.h>

namespace {

using kestrel::concurrency::HeavyBarrier;
using kestrel::concurrency::LightBarrier;

// Two threads meet here; the waiting one spins, so that both leave at nearly the same time.
class SpinBarrier {
public:
    void Wait() {
        const unsigned generation = generation_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) == 1) {
            arrived_.store(0, std::memory_order_relaxed);
            generation_.fetch_add(1, std::memory_order_release);
            return;
        }
        for (unsigned spins = 0; generation_.load(std::memory_order_acquire) == generation;) {
            if (++spins % 4096 == 0) {
                std::this_thread::yield(); // the other thread may not be running
            }
        }
    }

private:
    alignas(64) std::atomic<unsigned> arrived_{0};
    alignas(64) std::atomic<unsigned> generation_{0};
};

struct alignas(64) Cell {
    std::atomic<int> value{0};
};

void Delay(unsigned pauses) {
    for (unsigned i = 0; i < pauses; ++i) {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TESTS SECONDS\n", argv[0]);
        return 2;
    }
    const long tests = std::atol(argv[1]);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(std::atol(argv[2]));
    if (!kestrel::concurrency::detail::MembarrierRegistered()) {
        std::puts("membarrier is not available: nothing to test");
        return 77;
    }

    // Each round runs kTrials tests on cells of their own; the light side, which has no fence,
    // waits a random while between its tests, so that in some rounds it keeps pace with the heavy
    // side and many of the round's tests overlap.
    constexpr int kTrials = 16;
    std::array<Cell, kTrials> x;
    std::array<Cell, kTrials> y;
    std::array<Cell, kTrials> lightSaw; // what the light side loaded from y
    std::array<int, kTrials> heavySaw{};
    SpinBarrier barrier;
    std::atomic<bool> stop{false};

    std::thread light([&] {
        std::minstd_rand random(1);
        for (;;) {
            barrier.Wait();
            Delay(random() % 512);
            const unsigned pace = random() % 128;
            for (int i = 0; i < kTrials; ++i) {
                x[i].value.store(1, std::memory_order_relaxed);
                LightBarrier();
                lightSaw[i].value.store(y[i].value.load(std::memory_order_relaxed),
                                        std::memory_order_relaxed);
                Delay(pace);
            }
            barrier.Wait();
            barrier.Wait(); // the heavy side checks and resets
            if (stop.load(std::memory_order_relaxed)) {
                return;
            }
        }
    });

    std::minstd_rand random(2);
    long done = 0;
    long forbidden = 0;
    for (bool last = false; !last;) {
        barrier.Wait();
        Delay(random() % 512);
        for (int i = 0; i < kTrials; ++i) {
            y[i].value.store(1, std::memory_order_relaxed);
            HeavyBarrier();
            heavySaw[i] = x[i].value.load(std::memory_order_relaxed);
        }
        barrier.Wait();
        for (int i = 0; i < kTrials; ++i) {
            if (heavySaw[i] == 0 && lightSaw[i].value.load(std::memory_order_relaxed) == 0) {
                ++forbidden;
            }
            x[i].value.store(0, std::memory_order_relaxed);
            y[i].value.store(0, std::memory_order_relaxed);
        }
        done += kTrials;
        last = forbidden != 0 || done >= tests || std::chrono::steady_clock::now() >= deadline;
        stop.store(last, std::memory_order_relaxed);
        barrier.Wait();
    }
    light.join();
    std::printf("%ld tests, %ld with both loads seeing the old values\n", done, forbidden);
    return forbidden == 0 ? 0 : 1;
}
