// Reading and writing state.toml.
#include "power_state.h"

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <toml++/toml.h>

#include "mapped_file.h"

namespace kestrel::machine {
namespace {

[[noreturn]] void Fail(const std::filesystem::path& file, std::string_view key,
                       std::string_view problem) {
    throw std::runtime_error(file.string() + ": " + std::string(key) + ": " + std::string(problem));
}

} // namespace

PowerState LoadPowerState(const std::filesystem::path& file) {
    PowerState state;
    std::error_code error;
    // symlink_status does not follow links, so a dangling link counts as present and is refused by
    // ReadRegularFile instead of passing for a missing file, which yields the default state.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, error))) {
        return state;
    }
    toml::table table;
    try {
        // Only syntax errors are caught and reworded as path:line:column; failures of
        // ReadRegularFile already name the path and pass through.
        table = toml::parse(ReadRegularFile(file, false), file.string());
    } catch (const toml::parse_error& parseError) {
        std::ostringstream message;
        message << file.string() << ":" << parseError.source().begin.line << ":"
                << parseError.source().begin.column << ": " << parseError.description();
        throw std::runtime_error(message.str());
    }
    // A key that is absent keeps PowerState's default.
    for (auto&& [key, node] : table) {
        if (key == "powered_on") {
            if (!node.is_boolean()) {
                Fail(file, key.str(), "expected true or false");
            }
            state.poweredOn = node.as_boolean()->get();
        } else if (key == "power_cycles") {
            // The sign is tested before the cast, which would turn -1 into 18446744073709551615.
            if (!node.is_integer() || node.as_integer()->get() < 0) {
                Fail(file, key.str(), "expected a count from 0");
            }
            state.powerCycles = static_cast<std::uint64_t>(node.as_integer()->get());
        } else {
            // Unknown keys are errors, so a key added to SavePowerState must be handled here too,
            // or the next load fails.
            Fail(file, key.str(), "unknown key");
        }
    }
    return state;
}

void SavePowerState(const std::filesystem::path& file, const PowerState& state) {
    std::ostringstream text;
    text << "# Power state of this machine, kept by the machine itself.\n"
         << "powered_on = " << (state.poweredOn ? "true" : "false") << "\n"
         << "power_cycles = " << state.powerCycles << "\n";
    // Goes through ReplaceFile, so a failure while writing leaves the previous state file whole.
    ReplaceFile(file, text.str());
}

PowerState Machine::ReadPowerState(const std::filesystem::path& folder) {
    return LoadPowerState(folder / kStateFile);
}

} // namespace kestrel::machine
