// The handle table: slots by value, records held by their users' hazards or counts, recycled
// after the last one.
#include "handle_table.h"

#include <concurrency/asymmetric_barrier.h>

#include "internal.h"

namespace kestrel::win32 {

namespace {

constexpr std::size_t kInitialSlots = 64;

using Hazards = concurrency::ThreadRecords<HandleTable::Hazard>;

} // namespace

HandleTable::HandleTable() {
    allSlots_.push_back(std::make_unique<Slots>(kInitialSlots));
    slots_.store(allSlots_.back().get(), std::memory_order_release);
}

HANDLE HandleTable::Insert(std::shared_ptr<KernelObject> object) {
    std::lock_guard lock(mutex_);
    // At most half the slots in use, so that a free one for the next value is near.
    if (2 * (live_ + 1) > allSlots_.back()->slots.size()) {
        GrowLocked();
    }
    Slots& slots = *allSlots_.back();
    // Values whose slot holds a live handle are skipped; values only ever increase.
    while (slots.At(next_).load(std::memory_order_relaxed) != nullptr) {
        next_ += 4;
    }
    const std::uintptr_t value = next_;
    next_ += 4;
    Record* record = NewRecordLocked();
    record->object = std::move(object);
    // Publishes the object with the state: a lookup that counts itself in sees both.
    record->state.store(static_cast<std::uint64_t>(value >> 2) << kValueShift,
                        std::memory_order_release);
    slots.At(value).store(record, std::memory_order_release);
    ++live_;
    return reinterpret_cast<HANDLE>(value);
}

// Doubles the slots. Two live values never share a slot of the smaller table, so they do not
// share one of the larger either.
void HandleTable::GrowLocked() {
    const Slots& old = *allSlots_.back();
    auto grown = std::make_unique<Slots>(2 * old.slots.size());
    for (const std::atomic<Record*>& slot : old.slots) {
        if (Record* record = slot.load(std::memory_order_relaxed)) {
            const auto value = static_cast<std::uintptr_t>(
                                   record->state.load(std::memory_order_relaxed) >> kValueShift)
                               << 2;
            grown->At(value).store(record, std::memory_order_relaxed);
        }
    }
    allSlots_.push_back(std::move(grown));
    slots_.store(allSlots_.back().get(), std::memory_order_release);
}

HandleTable::Record* HandleTable::NewRecordLocked() {
    if (!freeRecords_.empty()) {
        Record* record = freeRecords_.back();
        freeRecords_.pop_back();
        return record;
    }
    records_.push_back(std::make_unique<Record>());
    return records_.back().get();
}

HandleTable::Reference HandleTable::Use(HANDLE handle) const {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value % 4 != 0) {
        return {};
    }
    Record* record =
        slots_.load(std::memory_order_acquire)->At(value).load(std::memory_order_acquire);
    if (record == nullptr) {
        return {};
    }
    const std::uint64_t open = static_cast<std::uint64_t>(value >> 2) << kValueShift;
    Hazard& hazard = Hazards::Mine();
    if (hazard.record.load(std::memory_order_relaxed) == nullptr) {
        hazard.record.store(record, std::memory_order_relaxed);
        concurrency::LightBarrier();
        if ((record->state.load(std::memory_order_acquire) & ~kUsers) == open) {
            return Reference(record, &hazard);
        }
        EndUse(*record, hazard);
        return {};
    }
    std::uint64_t state = record->state.load(std::memory_order_relaxed);
    // Counts in only while the record stands for this handle and it is not closed.
    while ((state & ~kUsers) == open) {
        if (record->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed)) {
            return Reference(record, nullptr);
        }
    }
    return {};
}

std::shared_ptr<KernelObject> HandleTable::Find(HANDLE handle) const {
    const Reference reference = Use(handle);
    return reference ? reference.record_->object : nullptr;
}

std::shared_ptr<KernelObject> HandleTable::Remove(HANDLE handle) {
    const auto value = reinterpret_cast<std::uintptr_t>(handle);
    if (value % 4 != 0) {
        return nullptr;
    }
    Record* record = nullptr;
    std::uint64_t closed = 0;
    std::shared_ptr<KernelObject> object;
    {
        std::lock_guard lock(mutex_);
        std::atomic<Record*>& slot = allSlots_.back()->At(value);
        record = slot.load(std::memory_order_relaxed);
        const std::uint64_t open = static_cast<std::uint64_t>(value >> 2) << kValueShift;
        if (record == nullptr ||
            (record->state.load(std::memory_order_relaxed) & ~kUsers) != open) {
            return nullptr;
        }
        slot.store(nullptr, std::memory_order_relaxed);
        --live_;
        // The caller's share of the object, taken before the mark lets a last user recycle it.
        object = record->object;
        const std::uint64_t before = record->state.fetch_or(kClosed, std::memory_order_acq_rel);
        if ((before & kUsers) != 0) {
            return object; // the last counted use recycles the record
        }
        closed = before | kClosed;
    }
    // Outside the lock, as it may take long on a loaded host. Every thread's hazard published
    // before the mark is seen after it; a hazard published later sees the mark.
    concurrency::HeavyBarrier();
    RecycleIfUnused(*record, closed);
    return object;
}

bool HandleTable::UnusedLocked(const Record& record, std::uint64_t closed) const {
    if (record.state.load(std::memory_order_acquire) != closed) {
        return false; // in use by a count, or recycled already
    }
    bool used = false;
    Hazards::ForEach([&](const Hazard& hazard) {
        used = used || hazard.record.load(std::memory_order_acquire) == &record;
    });
    return !used;
}

void HandleTable::RecycleLocked(Record& record) {
    record.state.store(kFree, std::memory_order_relaxed);
    freeRecords_.push_back(&record);
}

void HandleTable::RecycleIfUnused(Record& record, std::uint64_t closed) {
    std::shared_ptr<KernelObject> object;
    {
        std::lock_guard lock(mutex_);
        if (!UnusedLocked(record, closed)) {
            return;
        }
        object = std::move(record.object);
        RecycleLocked(record);
    }
    // The object may end here, outside the lock: its destructor may use handles itself.
}

// Ends a use through a hazard; the last use of a closed handle recycles its record.
void HandleTable::EndUse(Record& record, Hazard& hazard) {
    hazard.record.store(nullptr, std::memory_order_release);
    concurrency::LightBarrier();
    const std::uint64_t state = record.state.load(std::memory_order_acquire);
    if ((state & kClosed) != 0 && (state & kUsers) == 0) {
        Instance().RecycleIfUnused(record, state);
    }
}

HandleTable::Reference& HandleTable::Reference::operator=(Reference&& other) noexcept {
    if (this != &other) {
        Release();
        record_ = std::exchange(other.record_, nullptr);
        hazard_ = std::exchange(other.hazard_, nullptr);
    }
    return *this;
}

void HandleTable::Reference::Release() {
    if (record_ == nullptr) {
        return;
    }
    if (hazard_ != nullptr) {
        EndUse(*record_, *hazard_);
    } else {
        const std::uint64_t before = record_->state.fetch_sub(1, std::memory_order_acq_rel);
        // The last counted user of a closed handle recycles its record, unless a hazard holds it:
        // the barrier makes a hazard's end either seen here or see the count at zero itself.
        if ((before & kUsers) == 1 && (before & kClosed) != 0) {
            concurrency::HeavyBarrier();
            HandleTable::Instance().RecycleIfUnused(*record_, before - 1);
        }
    }
    record_ = nullptr;
    hazard_ = nullptr;
}

} // namespace kestrel::win32
