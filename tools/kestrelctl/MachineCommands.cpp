// `kestrelctl machine init|show|power-off`: the simulated machine's folder, configuration and
// power state, reached directly rather than through the device.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <machine/machine.h>
#include <windows.h>

#include "Commands.h"
#include "Console.h"

namespace kestrel::tools {

namespace {

namespace fs = std::filesystem;
using kestrel::machine::Machine;

// The machine's files: configuration, power state, memory, flash and flash status of each card,
// the lock.
bool IsMachineFile(const fs::path& file) {
    const std::string name = file.filename().string();
    if (name == "machine.toml" || name == "state.toml" || name == "machine.lock")
        return true;
    return name.starts_with("card") &&
           (name.ends_with("-memory.bin") || name.ends_with("-flash.bin") ||
            name.ends_with("-flash-status.bin"));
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
        // Only the machine's own files go (a link, not what it names); anything else in the
        // folder stays. A folder or other object under a machine file's name is left to the
        // user, before anything is removed.
        std::vector<fs::path> files;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
            if (!IsMachineFile(entry.path()))
                continue;
            const fs::file_type type = entry.symlink_status().type();
            if (type != fs::file_type::regular && type != fs::file_type::symlink)
                return Fail(entry.path().string() + ": is not a regular file; remove it first.");
            files.push_back(entry.path());
        }
        for (const fs::path& file : files) {
            if (!fs::remove(file, error) && error)
                return Fail("Can not remove " + file.string() + ": " + error.message());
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
    std::error_code error;
    if (!fs::exists(configFile, error)) {
        return Fail("No machine in " + folder.string() +
                    "; `kestrelctl machine init` creates the default machine.");
    }
    std::ifstream in(configFile, std::ios::binary);
    if (!fs::is_regular_file(configFile, error) || !in)
        return Fail(configFile.string() + ": is not a regular file that can be read.");
    std::stringstream config;
    config << in.rdbuf();
    // Read from the files, so that showing a machine that is off does not power it on as
    // opening it would.
    kestrel::machine::PowerState power;
    try {
        power = Machine::ReadPowerState(folder);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }

    std::printf("Machine:       %s\n", folder.string().c_str());
    std::printf("Power:         %s\n",
                power.poweredOn ? "on" : "off (the next program start powers it on)");
    std::printf("Power cycles:  %llu\n", static_cast<unsigned long long>(power.powerCycles));
    // The driver's start-up, only of a machine that is on: starting it would power it on.
    bool started = true;
    if (power.poweredOn) {
        const std::vector<std::string> problems = DeviceStartProblems();
        started = GetLastError() == ERROR_SUCCESS;
        if (!started)
            std::printf("Driver:        the machine cannot start\n");
        else if (problems.empty())
            std::printf("Driver:        every card started\n");
        for (const std::string& problem : problems)
            std::printf("Driver:        %s\n", problem.c_str());
    }
    std::printf("Configuration: %s\n\n", configFile.string().c_str());
    std::fputs(config.str().c_str(), stdout);
    return started ? EXIT_OK : EXIT_FAILED;
}

int RunMachinePowerOff() {
    const fs::path folder = Machine::DefaultFolder();
    std::error_code error;
    if (!fs::exists(folder / "machine.toml", error))
        return Fail("No machine in " + folder.string() + ".");
    try {
        if (!Machine::ReadPowerState(folder).poweredOn) {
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
