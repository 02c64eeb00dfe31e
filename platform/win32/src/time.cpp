// Sleep, the tick counts and the performance counter, all on the monotonic clock.
#include <cerrno>
#include <ctime>
#include <thread>

#include "internal.h"

namespace {

// The performance counter counts 100 ns units, as on the platform's usual hardware.
constexpr LONGLONG kCounterFrequency = 10'000'000;

std::int64_t MonotonicNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

} // namespace

void WINAPI Sleep(DWORD dwMilliseconds) {
    if (dwMilliseconds == 0) {
        std::this_thread::yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        // A handled signal makes pause() return, so it is called again; this sleep never ends.
        for (;;) {
            ::pause();
        }
    }
    // 1500 ms becomes 1 s and 500,000,000 ns, as tv_nsec must stay below one second.
    timespec remaining{static_cast<time_t>(dwMilliseconds / 1000),
                       static_cast<long>(dwMilliseconds % 1000) * 1'000'000};
    // An interrupted nanosleep writes the time left into remaining, so the next round sleeps only
    // the rest.
    while (::nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

ULONGLONG WINAPI GetTickCount64() {
    return static_cast<ULONGLONG>(MonotonicNanoseconds() / 1'000'000);
}

DWORD WINAPI GetTickCount() {
    // Keeps the low 32 bits, so the count wraps to 0 after 2^32 ms, about 49.7 days.
    return static_cast<DWORD>(GetTickCount64());
}

BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount) {
    if (lpPerformanceCount == nullptr) {
        return kestrel::win32::Fail(ERROR_NOACCESS);
    }
    // One count is 1,000,000,000 / 10,000,000 = 100 ns, so 2,500 ns gives 25 counts.
    lpPerformanceCount->QuadPart = MonotonicNanoseconds() / (1'000'000'000 / kCounterFrequency);
    return TRUE;
}

BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency) {
    if (lpFrequency == nullptr) {
        return kestrel::win32::Fail(ERROR_NOACCESS);
    }
    lpFrequency->QuadPart = kCounterFrequency;
    return TRUE;
}
