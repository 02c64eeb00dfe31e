// `kestrelctl machine init|show|power-off`: the simulated machine's folder, configuration and
// power state, reached directly rather than through the device.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <toml++/toml.h>

#include <machine/machine.h>

#include "Commands.h"
#include "Console.h"
#include "JsonOutput.h"

namespace kestrel::tools {

namespace {

namespace fs = std::filesystem;
using kestrel::machine::Machine;

// The power state as the folder holds it, read without opening the machine (opening powers a
// machine that is off back on). A missing file is a machine that is on and never cycled.
struct PowerState {
    bool poweredOn = true;
    std::int64_t powerCycles = 0;
};

PowerState ReadPowerState(const fs::path& folder) {
    PowerState state;
    std::ifstream in(folder / "state.toml", std::ios::binary);
    if (!in)
        return state;
    std::stringstream text;
    text << in.rdbuf();
    const toml::parse_result table = toml::parse(text.str());
    state.poweredOn = table["powered_on"].value_or(true);
    state.powerCycles = table["power_cycles"].value_or(std::int64_t{0});
    return state;
}

// The machine's files: configuration, power state, memory and flash of each card, the lock.
bool IsMachineFile(const fs::path& file) {
    const std::string name = file.filename().string();
    if (name == "machine.toml" || name == "state.toml" || name == "machine.lock")
        return true;
    return name.starts_with("card") &&
           (name.ends_with("-memory.bin") || name.ends_with("-flash.bin"));
}

// The configuration as JSON, through toml++'s own JSON form; a file that does not parse
// shows as null, with the parser's message beside it.
void AddConfigurationJson(const std::string& text, const fs::path& file, Json& document) {
    try {
        std::ostringstream json;
        json << toml::json_formatter{toml::parse(text, file.string())};
        document["configuration"] = Json::parse(json.str());
    } catch (const std::exception& error) {
        document["configuration"] = nullptr;
        document["configuration_error"] = error.what();
    }
}

} // namespace

int RunMachineInit(bool force) {
    const fs::path folder = Machine::DefaultFolder();
    std::error_code error;
    if (fs::exists(folder / "machine.toml", error)) {
        if (!force) {
            return Fail("A machine exists in " + folder.string() +
                        "; `kestrelctl machine init --force` resets it to the default machine.");
        }
        // Only the machine's own files go; anything else in the folder stays.
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
            if (entry.is_regular_file() && IsMachineFile(entry.path()))
                fs::remove(entry.path(), error);
            if (error)
                return Fail("Can not remove " + entry.path().string() + ": " + error.message());
        }
    }
    try {
        Machine::Open(folder);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    std::printf("Created the default machine in %s\n", folder.string().c_str());
    return EXIT_OK;
}

int RunMachineShow() {
    const fs::path folder = Machine::DefaultFolder();
    const fs::path configFile = folder / "machine.toml";
    std::ifstream in(configFile, std::ios::binary);
    if (!in) {
        return Fail("No machine in " + folder.string() +
                    "; `kestrelctl machine init` creates the default machine.");
    }
    std::stringstream config;
    config << in.rdbuf();
    // Read from the files, so that showing a machine that is off does not power it on as
    // opening it would.
    PowerState power;
    try {
        power = ReadPowerState(folder);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }

    if (JsonMode()) {
        Json& document = JsonDocument();
        document["machine"] = folder.string();
        document["power"] = power.poweredOn ? "on" : "off";
        document["power_cycles"] = power.powerCycles;
        document["configuration_file"] = configFile.string();
        AddConfigurationJson(config.str(), configFile, document);
        return EXIT_OK;
    }
    std::printf("Machine:       %s\n", folder.string().c_str());
    std::printf("Power:         %s\n",
                power.poweredOn ? "on" : "off (the next program start powers it on)");
    std::printf("Power cycles:  %lld\n", static_cast<long long>(power.powerCycles));
    std::printf("Configuration: %s\n\n", configFile.string().c_str());
    std::fputs(config.str().c_str(), stdout);
    return EXIT_OK;
}

int RunMachinePowerOff() {
    const fs::path folder = Machine::DefaultFolder();
    std::error_code error;
    if (!fs::exists(folder / "machine.toml", error))
        return Fail("No machine in " + folder.string() + ".");
    try {
        if (!ReadPowerState(folder).poweredOn) {
            std::printf("The machine is already powered off.\n");
            return EXIT_OK;
        }
        Machine::Open(folder)->PowerOff();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    std::printf("The machine is powered off.\n");
    return EXIT_OK;
}

} // namespace kestrel::tools
