// The module memory (battery-backed SRAM): 8/16/32-bit little-endian accesses at any
// alignment on the shared cells, with stuck bits and ignored address lines as fault switches.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "config.h"

namespace kestrel::machine {

class ModuleMemory {
public:
    ModuleMemory(std::span<std::uint8_t> cells, const CardConfig& config);

    std::uint32_t Size() const { return static_cast<std::uint32_t>(cells_.size()); }
    // A faulty memory cannot be handed out as plain shared memory.
    bool Faulty() const { return !faults_.empty() || aliasMask_ != 0; }

    // `offset + width` must lie inside the memory; width is 1, 2 or 4.
    std::uint32_t Read(std::uint32_t offset, unsigned width) const;
    void Write(std::uint32_t offset, unsigned width, std::uint32_t value);

    // The cells as stored, without faults.
    void Peek(std::uint32_t offset, std::span<std::uint8_t> bytes) const;
    void Poke(std::uint32_t offset, std::span<const std::uint8_t> bytes);

private:
    struct Fault {
        std::uint32_t offset;
        std::uint8_t stuckAt0;
        std::uint8_t stuckAt1;
    };

    std::uint8_t LoadByte(std::uint32_t offset) const;
    void StoreByte(std::uint32_t offset, std::uint8_t value);
    std::uint8_t Faulted(std::uint32_t cell, std::uint8_t value) const;

    std::span<std::uint8_t> cells_;
    std::vector<Fault> faults_; // sorted by offset, one entry per faulty byte
    std::uint32_t aliasMask_ = 0;
};

} // namespace kestrel::machine
