// A wait between two looks at a condition that nobody signals: first the processor is yielded a
// few times, then the thread sleeps, twice as long each time, up to a millisecond. For rare paths
// only; the condition itself decides when the wait ends.
#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace kestrel::concurrency {

class Backoff {
public:
    void Pause() {
        if (yields_ < kYields) {
            ++yields_;
            std::this_thread::yield();
            return;
        }
        std::this_thread::sleep_for(sleep_);
        sleep_ = std::min(2 * sleep_, kLongestSleep);
    }

private:
    static constexpr int kYields = 16;
    static constexpr std::chrono::microseconds kLongestSleep{1000};

    int yields_ = 0;
    std::chrono::microseconds sleep_{1};
};

} // namespace kestrel::concurrency
