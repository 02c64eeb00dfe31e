// I/O space mapping and the bus side of the register and port accessors. System space for
// device mappings is one reserved window, sized for the attached machine's memory ranges: its
// direct part holds plain module memory mapped from the card's shared file; its bus part only
// hands out addresses, whose accesses the machine's bus serves.
#include "framework.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include <machine/machine.h>

namespace kestrel::kernel::hal {

namespace {

const std::atomic<bool> notRecording{false};

// Each range may be mapped this many times at once (the driver's mapping, and a test's or a
// restart's beside it).
constexpr std::size_t kMappingsPerRange = 4;

// The attached machine, which is the port bus the fast path holds.
machine::Machine* AttachedMachine() {
    return static_cast<machine::Machine*>(fastPath.ports.load(std::memory_order_acquire));
}

// One live mapping; the fields are atomics because the bus path reads them while other
// devices map and unmap.
struct MappingSlot {
    std::atomic<std::uintptr_t> begin{0}; // 0: the slot is free
    std::atomic<std::uintptr_t> end{0};
    std::atomic<std::uint64_t> physical{0};
    std::atomic<bool> direct{false};
    std::uintptr_t regionBase = 0; // page-aligned region of the window; under the window mutex
    std::uintptr_t regionSize = 0;

    // Whether the slot is live and maps the access of width bytes at address.
    bool Holds(std::uintptr_t address, unsigned width) const {
        const std::uintptr_t first = begin.load(std::memory_order_acquire);
        return first != 0 && address >= first &&
               address + width <= end.load(std::memory_order_relaxed);
    }
};

class MappingWindow {
public:
    static MappingWindow& Instance() {
        static MappingWindow window;
        return window;
    }

    // Sizes the window for a machine's memory ranges (a window still holding mappings is kept
    // when large enough). Throws std::runtime_error when the address space cannot be reserved.
    void ReserveFor(machine::Machine& machine);

    void* Map(std::uint64_t physical, std::size_t length);
    void Unmap(void* base, std::size_t length);
    std::size_t Size() {
        std::lock_guard lock(mutex_);
        return 2 * partSize_;
    }
    // Inline: a driver's accesses mostly go to the mapping of its last one.
    const MappingSlot* Find(std::uintptr_t address, unsigned width) const {
        const MappingSlot& hint = slots_[lastFound_.load(std::memory_order_relaxed)];
        return hint.Holds(address, width) ? &hint : FindAny(address, width);
    }
    // Mappings made and not unmapped yet.
    int LiveCount();

private:
    MappingWindow();

    const MappingSlot* FindAny(std::uintptr_t address, unsigned width) const;
    std::uintptr_t Allocate(bool direct, std::size_t size);
    void Free(bool direct, std::uintptr_t base, std::size_t size);

    std::uintptr_t base_ = 0;
    std::size_t partSize_ = 0; // each of the two parts; 0 until a machine is attached
    std::size_t pageSize_ = 0;
    std::mutex mutex_;
    // Free ranges of each part, base -> size.
    std::map<std::uintptr_t, std::size_t> free_[2];
    std::array<MappingSlot, 256> slots_;
    mutable std::atomic<std::size_t> lastFound_{0}; // the slot of the last access found
};

MappingWindow::MappingWindow() {
    pageSize_ = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

void MappingWindow::ReserveFor(machine::Machine& machine) {
    std::size_t need = pageSize_;
    for (const machine::Card* card : machine.Cards()) {
        for (const machine::Resource& resource : card->TranslatedResources()) {
            if (resource.type == machine::ResourceType::Memory) {
                // A mapping keeps its offset in the page: one page more than the length.
                need += (resource.length + 2 * pageSize_ - 1) / pageSize_ * pageSize_;
            }
        }
    }
    need *= kMappingsPerRange;

    std::lock_guard lock(mutex_);
    bool inUse = false;
    for (const MappingSlot& slot : slots_) {
        inUse = inUse || slot.begin.load(std::memory_order_relaxed) != 0;
    }
    if (need == partSize_ || (inUse && need < partSize_)) {
        return; // a larger window still in use serves this machine too
    }
    void* reserved =
        ::mmap(nullptr, 2 * need, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (reserved == MAP_FAILED) {
        throw std::runtime_error(
            "cannot reserve " + std::to_string(2 * need) +
            " bytes of address space for the device mappings: " + std::strerror(errno));
    }
    // A window that still holds mappings stays reserved behind them: their unmapping then
    // only gives the pages back to the reservation.
    if (partSize_ != 0 && !inUse) {
        ::munmap(reinterpret_cast<void*>(base_), 2 * partSize_);
    }
    base_ = reinterpret_cast<std::uintptr_t>(reserved);
    partSize_ = need;
    free_[1] = {{base_, partSize_}};
    free_[0] = {{base_ + partSize_, partSize_}};
    fastPath.directBase = base_;
    fastPath.directSize = partSize_;
}

std::uintptr_t MappingWindow::Allocate(bool direct, std::size_t size) {
    auto& ranges = free_[direct ? 1 : 0];
    for (auto it = ranges.begin(); it != ranges.end(); ++it) {
        if (it->second >= size) {
            const std::uintptr_t base = it->first;
            const std::size_t rest = it->second - size;
            ranges.erase(it);
            if (rest != 0) {
                ranges[base + size] = rest;
            }
            return base;
        }
    }
    return 0;
}

void MappingWindow::Free(bool direct, std::uintptr_t base, std::size_t size) {
    auto& ranges = free_[direct ? 1 : 0];
    auto [it, inserted] = ranges.emplace(base, size);
    auto next = std::next(it);
    if (next != ranges.end() && it->first + it->second == next->first) {
        it->second += next->second;
        ranges.erase(next);
    }
    if (it != ranges.begin()) {
        auto previous = std::prev(it);
        if (previous->first + previous->second == it->first) {
            previous->second += it->second;
            ranges.erase(it);
        }
    }
}

void* MappingWindow::Map(std::uint64_t physical, std::size_t length) {
    machine::Machine* machine = AttachedMachine();
    if (machine == nullptr || length == 0) {
        return nullptr;
    }
    const machine::MappingInfo info = machine->DescribeMapping(physical, length);
    if (!info.mappable) {
        return nullptr;
    }
    const bool direct = info.direct && info.directFd >= 0;
    // The mapping keeps the address's offset in its page, as system space mappings do.
    const std::size_t offset = direct ? info.directFileOffset % pageSize_ : physical % pageSize_;
    const std::size_t regionSize = (offset + length + pageSize_ - 1) / pageSize_ * pageSize_;

    std::lock_guard lock(mutex_);
    MappingSlot* slot = nullptr;
    for (MappingSlot& candidate : slots_) {
        if (candidate.begin.load(std::memory_order_relaxed) == 0) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) {
        return nullptr;
    }
    const std::uintptr_t region = Allocate(direct, regionSize);
    if (region == 0) {
        return nullptr;
    }
    if (direct) {
        void* mapped = ::mmap(reinterpret_cast<void*>(region), regionSize, PROT_READ | PROT_WRITE,
                              MAP_SHARED | MAP_FIXED, info.directFd,
                              static_cast<off_t>(info.directFileOffset - offset));
        if (mapped == MAP_FAILED) {
            Free(direct, region, regionSize);
            return nullptr;
        }
    }
    slot->regionBase = region;
    slot->regionSize = regionSize;
    slot->physical.store(physical, std::memory_order_relaxed);
    slot->direct.store(direct, std::memory_order_relaxed);
    slot->end.store(region + offset + length, std::memory_order_relaxed);
    slot->begin.store(region + offset, std::memory_order_release);
    return reinterpret_cast<void*>(region + offset);
}

void MappingWindow::Unmap(void* base, std::size_t length) {
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    std::lock_guard lock(mutex_);
    for (MappingSlot& slot : slots_) {
        if (slot.begin.load(std::memory_order_relaxed) != address || address == 0) {
            continue;
        }
        if (slot.end.load(std::memory_order_relaxed) - address != length) {
            VerifierReport("MmUnmapIoSpace: length differs from the mapping's");
        }
        slot.begin.store(0, std::memory_order_release);
        const bool direct = slot.direct.load(std::memory_order_relaxed);
        if (direct) {
            // Back to a reservation: a stale access then faults, as on the platform.
            ::mmap(reinterpret_cast<void*>(slot.regionBase), slot.regionSize, PROT_NONE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
        }
        if (slot.regionBase - base_ < 2 * partSize_) {
            Free(direct, slot.regionBase, slot.regionSize);
        }
        return;
    }
    VerifierReport("MmUnmapIoSpace: address is not a mapping of MmMapIoSpace");
}

const MappingSlot* MappingWindow::FindAny(std::uintptr_t address, unsigned width) const {
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].Holds(address, width)) {
            lastFound_.store(i, std::memory_order_relaxed);
            return &slots_[i];
        }
    }
    return nullptr;
}

int MappingWindow::LiveCount() {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(slots_.begin(), slots_.end(), [](const MappingSlot& slot) {
            return slot.begin.load(std::memory_order_relaxed) != 0;
        }));
}

[[gnu::cold]] void ReportNoMachine(const char* what) {
    VerifierReport(std::string(what) + " with no machine running");
}

// The attached machine; null, reported, when none is.
machine::Machine* BusMachine(const char* what) {
    machine::Machine* machine = AttachedMachine();
    if (machine == nullptr) [[unlikely]] {
        ReportNoMachine(what);
    }
    return machine;
}

} // namespace

FastPath fastPath = {0, 0, true, &notRecording, nullptr};

void AttachMachine(machine::Machine* machine) {
    if (machine != nullptr) {
        MappingWindow::Instance().ReserveFor(*machine);
    }
    fastPath.blockCopies = machine == nullptr || machine->BlockCopies();
    fastPath.recording.store(machine != nullptr ? &machine->Recorder().ActiveFlag() : &notRecording,
                             std::memory_order_relaxed);
    fastPath.ports.store(machine, std::memory_order_release);
}

std::uint32_t ReadRegisterSlow(std::uintptr_t address, unsigned width) {
    const MappingSlot* slot = MappingWindow::Instance().Find(address, width);
    machine::Machine* machine = BusMachine("register read");
    if (slot == nullptr || machine == nullptr) {
        if (slot == nullptr) {
            VerifierReport("register read outside every mapping of MmMapIoSpace");
        }
        return 0xFFFFFFFFu >> (32 - 8 * width); // what a read nobody answers returns
    }
    const std::uint64_t physical = slot->physical.load(std::memory_order_relaxed) +
                                   (address - slot->begin.load(std::memory_order_relaxed));
    return machine->ReadMemory(physical, width);
}

void WriteRegisterSlow(std::uintptr_t address, unsigned width, std::uint32_t value) {
    const MappingSlot* slot = MappingWindow::Instance().Find(address, width);
    machine::Machine* machine = BusMachine("register write");
    if (slot == nullptr || machine == nullptr) {
        if (slot == nullptr) {
            VerifierReport("register write outside every mapping of MmMapIoSpace");
        }
        return;
    }
    const std::uint64_t physical = slot->physical.load(std::memory_order_relaxed) +
                                   (address - slot->begin.load(std::memory_order_relaxed));
    machine->WriteMemory(physical, width, value);
}

std::uint32_t ReadPortWithoutMachine(unsigned width) {
    ReportNoMachine("port read");
    return 0xFFFFFFFFu >> (32 - 8 * width);
}

void WritePortWithoutMachine() {
    ReportNoMachine("port write");
}

} // namespace kestrel::kernel::hal

namespace kestrel::kernel::test {

bool IsDirectAccess(const volatile void* address) {
    return hal::IsDirect(reinterpret_cast<std::uintptr_t>(address));
}

int LiveMappings() {
    return hal::MappingWindow::Instance().LiveCount();
}

std::size_t MappingWindowSize() {
    return hal::MappingWindow::Instance().Size();
}

} // namespace kestrel::kernel::test

extern "C" PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                              MEMORY_CACHING_TYPE CacheType) {
    if (CacheType < MmNonCached || CacheType >= MmMaximumCacheType) {
        return nullptr;
    }
    return kestrel::kernel::hal::MappingWindow::Instance().Map(
        static_cast<std::uint64_t>(PhysicalAddress.QuadPart), NumberOfBytes);
}

extern "C" VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    kestrel::kernel::hal::MappingWindow::Instance().Unmap(BaseAddress, NumberOfBytes);
}
