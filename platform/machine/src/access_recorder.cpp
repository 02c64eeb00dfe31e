// The access recorder: one list under a mutex; callers test Active() first, so an inactive
// recorder costs one relaxed load per access.
#include <machine/machine.h>

#include <utility>

namespace kestrel::machine {

void AccessRecorder::Start() {
    std::lock_guard lock(mutex_);
    accesses_.clear();
    active_.store(true, std::memory_order_relaxed);
}

std::vector<Access> AccessRecorder::Stop() {
    std::lock_guard lock(mutex_);
    active_.store(false, std::memory_order_relaxed);
    return std::exchange(accesses_, {});
}

std::vector<Access> AccessRecorder::Take() {
    std::lock_guard lock(mutex_);
    return std::exchange(accesses_, {});
}

void AccessRecorder::Record(const Access& access) {
    std::lock_guard lock(mutex_);
    // An access that raced with Stop() is dropped rather than left for the next recording.
    if (active_.load(std::memory_order_relaxed)) {
        accesses_.push_back(access);
    }
}

} // namespace kestrel::machine
