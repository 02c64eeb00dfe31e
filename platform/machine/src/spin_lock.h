// A small lock for the card's serial-interface state: port and register accesses hold it for a
// few dozen instructions, where a futex-based mutex would cost more than the work itself.
#pragma once

#include <atomic>
#include <thread>

namespace kestrel::machine {

class SpinLock {
public:
    void lock() noexcept {
        for (unsigned spins = 0; flag_.exchange(true, std::memory_order_acquire); ++spins) {
            // Wait on a plain load to keep the cache line shared; yield so that a holder that
            // lost its processor can finish.
            while (flag_.load(std::memory_order_relaxed)) {
                if (++spins % 64 == 0) {
                    std::this_thread::yield();
                }
            }
        }
    }
    bool try_lock() noexcept { return !flag_.exchange(true, std::memory_order_acquire); }
    void unlock() noexcept { flag_.store(false, std::memory_order_release); }

private:
    std::atomic<bool> flag_{false};
};

} // namespace kestrel::machine
