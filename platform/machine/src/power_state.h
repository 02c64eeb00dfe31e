// The machine's power state file (state.toml): whether the PC is on and how many times it
// was powered off and on again.
#pragma once

#include <cstdint>
#include <filesystem>

namespace kestrel::machine {

struct PowerState {
    bool poweredOn = true;
    std::uint32_t powerCycles = 0;
};

// A missing file reads as a PC that is on and never cycled. A malformed one throws
// std::runtime_error naming the file.
PowerState LoadPowerState(const std::filesystem::path& file);

// Replaces the file atomically (written beside it, then renamed).
void SavePowerState(const std::filesystem::path& file, const PowerState& state);

} // namespace kestrel::machine
