// The pseudo-random generator the memory tests draw their pattern bytes from: values 0 to
// 32767, seeded once per test runner and continued by every test started from it.
#pragma once

#include <windows.h>

class CPatternGenerator {
public:
    // The largest value Next returns.
    static constexpr int PATTERN_MAX = 32767;

    explicit CPatternGenerator(UINT nSeed) : m_nState(nSeed) {}

    // Seeds from the current time in whole seconds, as a test runner does once.
    static UINT SeedFromTime();

    // The next value, 0 to 32767: a linear congruential step, cheap enough to draw one value per
    // byte of a whole memory in every test cycle.
    int Next() {
        m_nState = m_nState * 214013u + 2531011u;
        return static_cast<int>((m_nState >> 16) & PATTERN_MAX);
    }

    // The next pattern byte: a draw modulo 255, so a pattern byte is never 0xFF.
    BYTE NextByte() { return static_cast<BYTE>(Next() % 255); }

private:
    UINT m_nState;
};
