// The module memory (battery-backed SRAM): 8/16/32-bit little-endian accesses at any
// alignment on the shared cells, with the fault switches of the SRAM fault models (stuck bits,
// failing transitions, coupled cells, ignored address lines) and the battery that keeps the
// contents while the PC is off.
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
    // A faulty memory cannot be handed out as plain shared memory: its accesses take the bus.
    bool Faulty() const { return !faults_.empty() || !couplings_.empty() || aliasMask_ != 0; }

    // `offset + width` must lie inside the memory; width is 1, 2 or 4.
    std::uint32_t Read(std::uint32_t offset, unsigned width) const;
    void Write(std::uint32_t offset, unsigned width, std::uint32_t value);

    // The cells as stored, without faults.
    void Peek(std::uint32_t offset, std::span<std::uint8_t> bytes) const;
    void Poke(std::uint32_t offset, std::span<const std::uint8_t> bytes);

    // The power came back after the PC was off: what the battery did not keep is lost.
    void PowerOn();

private:
    // The faults of one cell.
    struct CellFault {
        std::uint32_t offset;
        std::uint8_t stuckAt0 = 0;
        std::uint8_t stuckAt1 = 0;
        std::uint8_t riseFails = 0;
        std::uint8_t fallFails = 0;
    };

    std::uint8_t LoadByte(std::uint32_t offset) const;
    void StoreByte(std::uint32_t offset, std::uint8_t value);
    const CellFault* FaultOf(std::uint32_t cell) const;
    CellFault& AddFault(std::uint32_t cell);
    // What a cell holds after `written` is written over `old`.
    std::uint8_t Stored(std::uint32_t cell, std::uint8_t old, std::uint8_t written) const;
    // A stuck bit reads at its stuck level whatever the cell holds.
    std::uint8_t Stuck(std::uint32_t cell, std::uint8_t value) const;
    // The victims of an aggressor cell that went from `old` to `now`.
    void Couple(std::uint32_t aggressor, std::uint8_t old, std::uint8_t now);

    std::span<std::uint8_t> cells_;
    std::vector<CellFault> faults_;        // sorted by offset, one entry per faulty cell
    std::vector<CouplingFault> couplings_; // sorted by aggressor
    std::uint32_t aliasMask_ = 0;
    Battery battery_;
    double batteryWeakBits_;
    std::uint64_t batterySeed_;
};

} // namespace kestrel::machine
