// Module memory accesses. Cells are shared with other processes and with the kernel's direct
// mapping, so every access is atomic: aligned ones as one word (as a single bus cycle), others
// byte by byte (as a bus splits them). A faulty memory takes the byte path, where the faults
// act on each cell in turn.
#include "module_memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <random>

namespace kestrel::machine {

// Word accesses use the host's byte order, while the byte path puts byte i at bits 8 * i. The two
// agree only on a little-endian host.
static_assert(std::endian::native == std::endian::little, "the card's memory is little-endian");

namespace {

// `at` must be aligned for T, as atomic_ref demands. Callers test only the offset, so the cells
// themselves must start at an aligned address, as a mapping does. Relaxed order prevents torn
// words but does not order accesses to different cells.
template <class T> T LoadWord(std::uint8_t* at) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(at)).load(std::memory_order_relaxed);
}

template <class T> void StoreWord(std::uint8_t* at, T value) {
    std::atomic_ref<T>(*reinterpret_cast<T*>(at)).store(value, std::memory_order_relaxed);
}

// `bits` are the aggressor's changed bits and act on the same positions of the victim. With victim
// 0xF0 and bits 0x18, Invert gives 0xE8, Set 0xF8 and Clear 0xE0.
std::uint8_t Coupled(CouplingKind kind, std::uint8_t victim, std::uint8_t bits) {
    switch (kind) {
    case CouplingKind::Invert:
        return static_cast<std::uint8_t>(victim ^ bits);
    case CouplingKind::Set:
        return static_cast<std::uint8_t>(victim | bits);
    case CouplingKind::Clear:
        return static_cast<std::uint8_t>(victim & ~bits);
    }
    return victim;
}

} // namespace

ModuleMemory::ModuleMemory(std::span<std::uint8_t> cells, const CardConfig& config)
    : cells_(cells), couplings_(config.memoryCoupling), aliasMask_(config.memoryAliasMask),
      battery_(config.battery), batteryWeakBits_(config.batteryWeakBits),
      batterySeed_(config.batterySeed) {
    // Masks for the same offset add up: 0x01 and 0x04 make one entry with 0x05.
    for (const ByteMask& mask : config.memoryStuckAt0) {
        AddFault(mask.offset).stuckAt0 |= mask.mask;
    }
    for (const ByteMask& mask : config.memoryStuckAt1) {
        AddFault(mask.offset).stuckAt1 |= mask.mask;
    }
    for (const TransitionFault& fault : config.memoryTransitionFails) {
        CellFault& cell = AddFault(fault.offset);
        (fault.direction == Transition::Rise ? cell.riseFails : cell.fallFails) |= fault.mask;
    }
    // Sorted only once all entries are in: AddFault searches linearly and appends, while FaultOf's
    // binary search depends on the order.
    std::sort(faults_.begin(), faults_.end(),
              [](const CellFault& a, const CellFault& b) { return a.offset < b.offset; });
    // Stable, so couplings of one aggressor act in their configured order. That shows when they
    // share a victim: Set then Clear of a bit leaves 0, Clear then Set leaves 1.
    std::stable_sort(
        couplings_.begin(), couplings_.end(),
        [](const CouplingFault& a, const CouplingFault& b) { return a.aggressor < b.aggressor; });
}

// The reference is good only until the next call, since an insertion may move the entries.
ModuleMemory::CellFault& ModuleMemory::AddFault(std::uint32_t cell) {
    auto it = std::find_if(faults_.begin(), faults_.end(),
                           [&](const CellFault& fault) { return fault.offset == cell; });
    if (it == faults_.end()) {
        it = faults_.insert(faults_.end(), CellFault{cell});
    }
    return *it;
}

std::uint8_t ModuleMemory::LoadByte(std::uint32_t offset) const {
    return std::atomic_ref<std::uint8_t>(cells_[offset]).load(std::memory_order_relaxed);
}

void ModuleMemory::StoreByte(std::uint32_t offset, std::uint8_t value) {
    std::atomic_ref<std::uint8_t>(cells_[offset]).store(value, std::memory_order_relaxed);
}

const ModuleMemory::CellFault* ModuleMemory::FaultOf(std::uint32_t cell) const {
    auto it = std::lower_bound(
        faults_.begin(), faults_.end(), cell,
        [](const CellFault& fault, std::uint32_t at) { return fault.offset < at; });
    // lower_bound stops at the first entry not below `cell`, which may belong to a later cell,
    // hence the comparison.
    return it != faults_.end() && it->offset == cell ? &*it : nullptr;
}

std::uint8_t ModuleMemory::Stuck(std::uint32_t cell, std::uint8_t value) const {
    const CellFault* fault = FaultOf(cell);
    // Stuck-at-1 is applied last and wins where both masks name a bit. For 0x3C with stuckAt0 0x0C
    // and stuckAt1 0x01 the result is 0x31.
    return fault == nullptr
               ? value
               : static_cast<std::uint8_t>((value & ~fault->stuckAt0) | fault->stuckAt1);
}

std::uint8_t ModuleMemory::Stored(std::uint32_t cell, std::uint8_t old,
                                  std::uint8_t written) const {
    const CellFault* fault = FaultOf(cell);
    if (fault == nullptr) {
        return written;
    }
    // Failing bits keep their old level. Writing 0xF0 over 0x0F with riseFails 0x80 and fallFails
    // 0x01: the rise of bit 7 is dropped, giving 0x70, and bit 0 stays set, giving 0x71.
    const auto rising = static_cast<std::uint8_t>(~old & written);
    const auto falling = static_cast<std::uint8_t>(old & ~written);
    auto value = static_cast<std::uint8_t>(written & ~(rising & fault->riseFails));
    value |= falling & fault->fallFails;
    return static_cast<std::uint8_t>((value & ~fault->stuckAt0) | fault->stuckAt1);
}

// A coupled change is not itself a transition that couples further.
void ModuleMemory::Couple(std::uint32_t aggressor, std::uint8_t old, std::uint8_t now) {
    auto it = std::lower_bound(
        couplings_.begin(), couplings_.end(), aggressor,
        [](const CouplingFault& fault, std::uint32_t at) { return fault.aggressor < at; });
    for (; it != couplings_.end() && it->aggressor == aggressor; ++it) {
        // For old 0x01, now 0x02 and mask 0x03, rose is 0x02 and fell is 0x01; a trigger that is
        // neither Rise nor Fall takes both, 0x03.
        const auto rose = static_cast<std::uint8_t>(~old & now & it->mask);
        const auto fell = static_cast<std::uint8_t>(old & ~now & it->mask);
        const std::uint8_t bits = it->on == CouplingTrigger::Rise   ? rose
                                  : it->on == CouplingTrigger::Fall ? fell
                                                                    : rose | fell;
        if (bits != 0) {
            const std::uint32_t victim = it->victim;
            // The victim is loaded afresh for each coupling, so several effects build on one
            // another. Its stuck bits hold against the coupling, but its failing transitions are
            // not applied.
            StoreByte(victim, Stuck(victim, Coupled(it->kind, LoadByte(victim), bits)));
        }
    }
}

std::uint32_t ModuleMemory::Read(std::uint32_t offset, unsigned width) const {
    if (!Faulty()) {
        std::uint8_t* at = cells_.data() + offset;
        if (offset % width == 0) {
            switch (width) {
            case 1:
                return LoadWord<std::uint8_t>(at);
            case 2:
                return LoadWord<std::uint16_t>(at);
            default:
                return LoadWord<std::uint32_t>(at);
            }
        }
        // Bytes 0x78, 0x56, 0x34, 0x12 give 0x12345678. Each byte is atomic but the whole is not:
        // another process may write between two of them.
        std::uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            value |= std::uint32_t{LoadByte(offset + i)} << (8 * i);
        }
        return value;
    }
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        // Ignored address lines read as 0: with mask 0x100, offsets 0x120 and 0x020 reach the same
        // cell. Clearing bits can only lower the offset, so it stays inside the memory.
        const std::uint32_t cell = (offset + i) & ~aliasMask_;
        // Stuck bits are applied on reading too, because Poke, PowerOn and other processes store
        // cells without them.
        value |= std::uint32_t{Stuck(cell, LoadByte(cell))} << (8 * i);
    }
    return value;
}

void ModuleMemory::Write(std::uint32_t offset, unsigned width, std::uint32_t value) {
    if (!Faulty()) {
        std::uint8_t* at = cells_.data() + offset;
        if (offset % width == 0) {
            switch (width) {
            case 1:
                StoreWord(at, static_cast<std::uint8_t>(value));
                return;
            case 2:
                StoreWord(at, static_cast<std::uint16_t>(value));
                return;
            default:
                StoreWord(at, value);
                return;
            }
        }
        for (unsigned i = 0; i < width; ++i) {
            StoreByte(offset + i, static_cast<std::uint8_t>(value >> (8 * i)));
        }
        return;
    }
    // All cells of the access take their new values before any coupled cell changes, as the
    // bytes of one bus cycle are written together.
    struct Change {
        std::uint32_t cell;
        std::uint8_t old;
        std::uint8_t now;
    };
    // Four entries cover the widest access. If aliasing sends two of its bytes to one cell, the
    // second finds the first one's result as its `old`, and its own value remains.
    std::array<Change, 4> changes{};
    for (unsigned i = 0; i < width; ++i) {
        const std::uint32_t cell = (offset + i) & ~aliasMask_;
        const std::uint8_t old = LoadByte(cell);
        const std::uint8_t now = Stored(cell, old, static_cast<std::uint8_t>(value >> (8 * i)));
        StoreByte(cell, now);
        changes[i] = {cell, old, now};
    }
    if (!couplings_.empty()) {
        for (unsigned i = 0; i < width; ++i) {
            Couple(changes[i].cell, changes[i].old, changes[i].now);
        }
    }
}

// Offsets are used as they are, without the alias mask, and no bounds are checked: the whole range
// must lie inside the memory.
void ModuleMemory::Peek(std::uint32_t offset, std::span<std::uint8_t> bytes) const {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = LoadByte(offset + static_cast<std::uint32_t>(i));
    }
}

// Triggers no couplings and ignores failing transitions. A stuck bit poked to the other level is
// stored so, yet Read still shows the stuck level.
void ModuleMemory::Poke(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        StoreByte(offset + static_cast<std::uint32_t>(i), bytes[i]);
    }
}

void ModuleMemory::PowerOn() {
    if (battery_ == Battery::Good) {
        return;
    }
    // A nonzero seed repeats the same sequence at each power-on; 0 draws a new seed each time.
    std::mt19937_64 random(batterySeed_ != 0 ? batterySeed_ : std::random_device{}());
    if (battery_ == Battery::Dead) {
        for (std::uint32_t i = 0; i < Size(); ++i) {
            StoreByte(i, static_cast<std::uint8_t>(random()));
        }
        return;
    }
    // A weak battery: that many bits, picked at random, each take a random value.
    const std::uint64_t bits = std::uint64_t{Size()} * 8;
    // batteryWeakBits_ is a fraction of all bits: 0.001 of 131072 cells (1048576 bits) gives 1049
    // draws.
    const auto lost = static_cast<std::uint64_t>(std::llround(batteryWeakBits_ * double(bits)));
    for (std::uint64_t n = 0; n < lost; ++n) {
        // A bit may be drawn twice, and a random value may equal the old one, so fewer bits than
        // `lost` may change. An empty memory gives no rounds, which avoids the modulo by 0.
        const std::uint64_t bit = random() % bits;
        const auto cell = static_cast<std::uint32_t>(bit / 8);
        const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
        const std::uint8_t old = LoadByte(cell);
        StoreByte(cell, static_cast<std::uint8_t>((random() & 1) ? old | mask : old & ~mask));
    }
}

} // namespace kestrel::machine
