// A store-load barrier split in two: a light side for a hot path, which costs only a compiler
// barrier, and a heavy side for a rare path, which makes every thread of the process run a full
// barrier (membarrier, private expedited). A light barrier and a heavy barrier order each other
// as two full fences would: of two threads that each store and then load what the other stored,
// with one side's barrier between, at least one sees the other's store.
// Without membarrier both sides are full fences.
//
// The pairs of accesses that these barriers order are listed in docs/kernel.md. A build with
// KESTREL_MUTANT_HEAVY_BARRIER_WITHOUT_MEMBARRIER defined leaves the membarrier out of the heavy
// side; only the mutation check builds it, to show that its litmus test notices.
#pragma once

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace kestrel::concurrency {

namespace detail {

// A full fence. ThreadSanitizer does not model fences (GCC refuses them there), so its builds
// use a sequentially consistent read-modify-write, which x86 executes as a full barrier.
inline void FullFence() {
#if defined(__SANITIZE_THREAD__)
    static std::atomic<int> fence{0};
    fence.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

inline bool RegisterMembarrier() {
    const long commands = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return commands > 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

// Decided once per process, before the first barrier of either side.
inline bool MembarrierRegistered() {
    static const bool registered = RegisterMembarrier();
    return registered;
}

// A membarrier that fails after registration leaves the light sides unordered: continuing would
// let requests and handle uses race with their objects' end, so the process stops.
[[noreturn]] inline void MembarrierFailed(int error) {
    std::fprintf(stderr,
                 "kestrel: membarrier failed: %s; stopping, as threads are no longer "
                 "kept apart\n",
                 std::strerror(error));
    std::abort();
}

} // namespace detail

inline void LightBarrier() {
    if (detail::MembarrierRegistered()) [[likely]] {
        std::atomic_signal_fence(std::memory_order_seq_cst);
    } else {
        detail::FullFence();
    }
}

inline void HeavyBarrier() {
    detail::FullFence();
#if !defined(KESTREL_MUTANT_HEAVY_BARRIER_WITHOUT_MEMBARRIER)
    if (detail::MembarrierRegistered() &&
        ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        detail::MembarrierFailed(errno);
    }
#endif
}

} // namespace kestrel::concurrency
