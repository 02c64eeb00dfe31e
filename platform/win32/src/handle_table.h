// The process's handle table: handle values to kernel objects, with a lookup that takes no lock,
// so that every file or device call pays two atomic operations for its handle and no more.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <windows.h>

#include <concurrency/thread_records.h>

namespace kestrel::win32 {

class KernelObject;

// One table for every handle of the process. Handle values are multiples of four, handed out in
// increasing order so that a closed value is not reused while the process lives.
//
// Each live handle has a record in a slot chosen by its value. The record's state holds the
// record's handle value, a closed mark and a count of lookups using it. Records are recycled,
// never freed, so a lookup that lost a race with CloseHandle still reads valid memory, and the
// state tells it that the record now stands for another handle or none.
//
// A thread's first lookup publishes the record in the thread's own hazard record and then checks
// the state: no atomic read-modify-write, as Remove does the heavy side of the barrier before it
// looks at the hazards. Further lookups of a thread while one is in use count themselves into
// the state with a compare-and-swap, which both checks the handle and keeps the object alive.
// Whoever finds a closed record unused last (Remove, or the last lookup to end) recycles it.
class HandleTable {
    struct Record;

public:
    // A thread's published use of a record; null when none.
    struct Hazard {
        std::atomic<Record*> record{nullptr};
        friend bool Idle(const Hazard& hazard) {
            return hazard.record.load(std::memory_order_acquire) == nullptr;
        }
    };

    // A counted use of the object behind a handle: the object outlives this even when the handle
    // is closed meanwhile. Empty when the handle was not valid.
    class Reference {
    public:
        Reference() = default;
        Reference(Reference&& other) noexcept
            : record_(std::exchange(other.record_, nullptr)),
              hazard_(std::exchange(other.hazard_, nullptr)) {}
        Reference& operator=(Reference&& other) noexcept;
        ~Reference() { Release(); }

        KernelObject* get() const { return record_ != nullptr ? record_->object.get() : nullptr; }
        explicit operator bool() const { return record_ != nullptr; }

    private:
        friend class HandleTable;
        Reference(Record* record, Hazard* hazard) : record_(record), hazard_(hazard) {}
        void Release();

        Record* record_ = nullptr;
        Hazard* hazard_ = nullptr; // the hazard that holds record_; null when counted
    };

    // The table is never destroyed: threads the program left running may still use it while the
    // process exits.
    static HandleTable& Instance() {
        static auto* table = new HandleTable;
        return *table;
    }

    HANDLE Insert(std::shared_ptr<KernelObject> object);
    Reference Use(HANDLE handle) const;
    std::shared_ptr<KernelObject> Find(HANDLE handle) const;
    std::shared_ptr<KernelObject> Remove(HANDLE handle);

private:
    // A record's state: the handle value over four in the high bits, the closed mark, and the
    // count of lookups using it in the low bits.
    static constexpr std::uint64_t kUsers = (std::uint64_t{1} << 19) - 1;
    static constexpr std::uint64_t kClosed = std::uint64_t{1} << 19;
    static constexpr int kValueShift = 20;
    static constexpr std::uint64_t kFree = 0; // the state of a record in the free list

    struct Record {
        std::atomic<std::uint64_t> state{0};
        std::shared_ptr<KernelObject> object; // set while the record stands for a handle
    };

    // Slots by handle value over four, modulo the size (a power of two). A grown table replaces
    // the current one; the old ones stay allocated for lookups that still read them.
    struct Slots {
        explicit Slots(std::size_t size) : mask(size - 1), slots(size) {}
        std::atomic<Record*>& At(std::uintptr_t value) { return slots[(value >> 2) & mask]; }

        std::size_t mask;
        std::vector<std::atomic<Record*>> slots;
    };

    HandleTable();
    void GrowLocked();
    Record* NewRecordLocked();
    // Recycles the record if it is still closed as the handle of value open, and nobody uses it.
    void RecycleIfUnused(Record& record, std::uint64_t closed);
    bool UnusedLocked(const Record& record, std::uint64_t closed) const;
    void RecycleLocked(Record& record);
    static void EndUse(Record& record, Hazard& hazard);

    std::mutex mutex_; // over Insert, Remove and recycling
    std::atomic<Slots*> slots_;
    std::vector<std::unique_ptr<Slots>> allSlots_;
    std::vector<std::unique_ptr<Record>> records_;
    std::vector<Record*> freeRecords_;
    std::size_t live_ = 0;
    std::uintptr_t next_ = 4;
};

} // namespace kestrel::win32
