// Module memory accesses. Cells are shared with other processes and with the kernel's direct
// mapping, so every access is atomic: aligned ones as one word (as a single bus cycle), others
// byte by byte (as a bus splits them).
#include "module_memory.h"

#include <algorithm>
#include <atomic>
#include <bit>

namespace kestrel::machine {

static_assert(std::endian::native == std::endian::little, "the card's memory is little-endian");

namespace {

template <class T> T LoadWord(std::uint8_t* at) {
    return std::atomic_ref<T>(*reinterpret_cast<T*>(at)).load(std::memory_order_relaxed);
}

template <class T> void StoreWord(std::uint8_t* at, T value) {
    std::atomic_ref<T>(*reinterpret_cast<T*>(at)).store(value, std::memory_order_relaxed);
}

} // namespace

ModuleMemory::ModuleMemory(std::span<std::uint8_t> cells, const CardConfig& config)
    : cells_(cells), aliasMask_(config.memoryAliasMask) {
    auto add = [this](const ByteMask& mask, bool stuckAt1) {
        auto it = std::find_if(faults_.begin(), faults_.end(),
                               [&](const Fault& fault) { return fault.offset == mask.offset; });
        if (it == faults_.end()) {
            it = faults_.insert(faults_.end(), Fault{mask.offset, 0, 0});
        }
        (stuckAt1 ? it->stuckAt1 : it->stuckAt0) |= mask.mask;
    };
    for (const ByteMask& mask : config.memoryStuckAt0) {
        add(mask, false);
    }
    for (const ByteMask& mask : config.memoryStuckAt1) {
        add(mask, true);
    }
    std::sort(faults_.begin(), faults_.end(),
              [](const Fault& a, const Fault& b) { return a.offset < b.offset; });
}

std::uint8_t ModuleMemory::LoadByte(std::uint32_t offset) const {
    return std::atomic_ref<std::uint8_t>(cells_[offset]).load(std::memory_order_relaxed);
}

void ModuleMemory::StoreByte(std::uint32_t offset, std::uint8_t value) {
    std::atomic_ref<std::uint8_t>(cells_[offset]).store(value, std::memory_order_relaxed);
}

// A stuck bit reads at its stuck level whatever was written.
std::uint8_t ModuleMemory::Faulted(std::uint32_t cell, std::uint8_t value) const {
    auto it =
        std::lower_bound(faults_.begin(), faults_.end(), cell,
                         [](const Fault& fault, std::uint32_t at) { return fault.offset < at; });
    if (it == faults_.end() || it->offset != cell) {
        return value;
    }
    return static_cast<std::uint8_t>((value & ~it->stuckAt0) | it->stuckAt1);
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
        std::uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            value |= std::uint32_t{LoadByte(offset + i)} << (8 * i);
        }
        return value;
    }
    std::uint32_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        const std::uint32_t cell = (offset + i) & ~aliasMask_;
        value |= std::uint32_t{Faulted(cell, LoadByte(cell))} << (8 * i);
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
    for (unsigned i = 0; i < width; ++i) {
        const std::uint32_t cell = (offset + i) & ~aliasMask_;
        StoreByte(cell, Faulted(cell, static_cast<std::uint8_t>(value >> (8 * i))));
    }
}

void ModuleMemory::Peek(std::uint32_t offset, std::span<std::uint8_t> bytes) const {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = LoadByte(offset + static_cast<std::uint32_t>(i));
    }
}

void ModuleMemory::Poke(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        StoreByte(offset + static_cast<std::uint32_t>(i), bytes[i]);
    }
}

} // namespace kestrel::machine
