// The machine's power state file (state.toml): whether the PC is on and how many times it
// was powered off and on again.
#pragma once

#include <filesystem>

#include <machine/machine.h>

namespace kestrel::machine {

inline constexpr const char* kStateFile = "state.toml";

// A missing file reads as a PC that is on and never cycled. A malformed one, an unknown key or
// a value of the wrong type or range throws std::runtime_error naming the file and the key.
PowerState LoadPowerState(const std::filesystem::path& file);

// Replaces the file atomically (written beside it, then renamed).
void SavePowerState(const std::filesystem::path& file, const PowerState& state);

} // namespace kestrel::machine
