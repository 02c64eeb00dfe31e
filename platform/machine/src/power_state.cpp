// Reading and writing state.toml.
#include "power_state.h"

#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include <toml++/toml.h>

namespace kestrel::machine {

PowerState LoadPowerState(const std::filesystem::path& file) {
    PowerState state;
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return state;
    }
    std::stringstream text;
    text << in.rdbuf();
    toml::table table;
    try {
        table = toml::parse(text.str(), file.string());
    } catch (const toml::parse_error& error) {
        throw std::runtime_error(file.string() + ": " + std::string(error.description()));
    }
    for (auto&& [key, node] : table) {
        if (key == "powered_on" && node.is_boolean()) {
            state.poweredOn = node.as_boolean()->get();
        } else if (key == "power_cycles" && node.is_integer() && node.as_integer()->get() >= 0 &&
                   node.as_integer()->get() <= std::numeric_limits<std::uint32_t>::max()) {
            state.powerCycles = static_cast<std::uint32_t>(node.as_integer()->get());
        } else {
            throw std::runtime_error(file.string() + ": " + std::string(key.str()) +
                                     ": unknown key or bad value");
        }
    }
    return state;
}

void SavePowerState(const std::filesystem::path& file, const PowerState& state) {
    std::filesystem::path temporary = file;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << "# Power state of this machine, kept by the machine itself.\n"
            << "powered_on = " << (state.poweredOn ? "true" : "false") << "\n"
            << "power_cycles = " << state.powerCycles << "\n";
        out.flush();
        if (!out) {
            throw std::runtime_error(temporary.string() + ": cannot write");
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, file, error);
    if (error) {
        throw std::runtime_error(file.string() + ": cannot replace: " + error.message());
    }
}

} // namespace kestrel::machine
