// The card's PCI configuration space: a type-0 header with the IDs, Command register,
// revision, base address registers, and the device-specific byte 0x41.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <span>

#include <machine/machine.h>

#include "config.h"

namespace kestrel::machine {

class ConfigSpace {
public:
    static constexpr std::uint32_t kSize = 256;

    ConfigSpace(const CardConfig& config, std::span<const Resource> resources);

    // Moves bytes from or to `offset`; returns how many lie inside the space. Only the Command
    // register (0x04-0x05) takes writes; the rest is read-only as the card implements it.
    std::uint32_t Read(std::uint32_t offset, std::span<std::uint8_t> bytes) const;
    std::uint32_t Write(std::uint32_t offset, std::span<const std::uint8_t> bytes);

private:
    mutable std::mutex mutex_;
    std::array<std::uint8_t, kSize> bytes_{};
};

} // namespace kestrel::machine
