// `kestrelctl machine init|show|power-off`: the simulated machine's folder, configuration and
// power state, reached directly rather than through the device.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <toml++/toml.h>

#include <machine/machine.h>
#include <windows.h>

#include "Commands.h"
#include "Console.h"
#include "JsonOutput.h"
#include "PrivateFile.h"
#include "SelfTestJournal.h"

namespace kestrel::tools {

namespace {

namespace fs = std::filesystem;
using kestrel::machine::Machine;

// More than any configuration of eight cards with all their fault switches.
constexpr std::size_t CONFIGURATION_LIMIT = 1 << 20;

// The machine's files that a reset replaces: configuration, power state, memory, flash and
// flash status of each card, and the record of a retention pattern in the memory. The lock
// file stays: programs that wait for it must find the same file.
bool IsMachineFile(const fs::path& file) {
    const std::string name = file.filename().string();
    if (name == "machine.toml" || name == "state.toml" || name == "retention.toml" ||
        name == "last-selftest.toml" || name == "last-flash-id")
        return true;
    return name.starts_with("card") &&
           (name.ends_with("-memory.bin") || name.ends_with("-flash.bin") ||
            name.ends_with("-flash-status.bin"));
}

// Whether a self-test runs or left something to put back: "none", "running" or "pending" and
// its text, or no state and the reason the journal is refused.
struct JournalView {
    std::optional<std::string> state;
    std::string text;
};

JournalView ViewJournal() {
    try {
        switch (InspectJournal()) {
        case JournalState::None:
            return {"none", "nothing to put back"};
        case JournalState::Running:
            return {"running",
                    "running (journal in " + CSelfTestJournal::FolderPath().string() + ")"};
        case JournalState::Pending:
            return {"pending", "restore pending: an interrupted self-test left its journal in " +
                                   CSelfTestJournal::FolderPath().string() +
                                   "; the next command that opens the machine puts it back"};
        }
    } catch (const JournalError& error) {
        return {std::nullopt, error.what()};
    }
    return {};
}

// The driver's start-up of a machine that is on: whether the machine could start, and why the
// driver left cards unstarted.
struct DriverView {
    bool started = false;
    std::vector<std::string> problems;
};

DriverView ViewDriver() {
    DriverView view;
    view.problems = DeviceStartProblems();
    view.started = GetLastError() == ERROR_SUCCESS;
    return view;
}

// Removes the machine's own files, while no program has the machine open; anything else in
// the folder stays.
int ResetMachineFiles(const fs::path& folder) {
    std::unique_ptr<kestrel::machine::MachineReset> reset;
    try {
        reset = Machine::LockForReset(folder);
    } catch (const std::system_error& e) {
        if (e.code() == std::errc::device_or_resource_busy) {
            return Fail("The machine in " + folder.string() +
                        " is open in another program; it is reset only when no program uses it.");
        }
        return Fail(e.what());
    }
    // A reset machine gets nothing back from a self-test of the machine it was.
    try {
        std::string unreadable;
        if (DiscardLeftJournal(unreadable) && unreadable.empty())
            std::printf("Discarded the restore an interrupted self-test left pending.\n");
        else if (!unreadable.empty())
            std::printf("Discarded a self-test journal that could not be read: %s\n",
                        unreadable.c_str());
    } catch (const JournalError& e) {
        return Fail(e.what());
    }
    // Only the machine's own names go (a link, not what it names; a FIFO or a device node, not
    // what it leads to); anything else in the folder stays. A folder under a machine file's
    // name is left to the user, before anything is removed.
    std::error_code error;
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (!IsMachineFile(entry.path()))
            continue;
        if (entry.symlink_status().type() == fs::file_type::directory)
            return Fail(entry.path().string() + ": is not a regular file; remove it first.");
        files.push_back(entry.path());
    }
    for (const fs::path& file : files) {
        if (!fs::remove(file, error) && error)
            return Fail("Can not remove " + file.string() + ": " + error.message());
    }
    return EXIT_OK;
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
        if (const int status = ResetMachineFiles(folder))
            return status;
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
    // A shared configuration may be a link; a FIFO or a device is refused rather than waited on.
    std::optional<std::string> config;
    try {
        config = ReadStateFile(configFile, CONFIGURATION_LIMIT, true);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    if (!config) {
        return Fail("No machine in " + folder.string() +
                    "; `kestrelctl machine init` creates the default machine.");
    }
    // Read from the files, so that showing a machine that is off does not power it on as
    // opening it would.
    kestrel::machine::PowerState power;
    try {
        power = Machine::ReadPowerState(folder);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    const JournalView journal = ViewJournal();
    // The driver's start-up, only of a machine that is on: starting it would power it on.
    std::optional<DriverView> driver;
    if (power.poweredOn)
        driver = ViewDriver();
    const int status = !driver || driver->started ? EXIT_OK : EXIT_FAILED;
    if (status != EXIT_OK)
        NoteFailure("The machine in " + folder.string() + " cannot start.", std::nullopt);

    if (JsonMode()) {
        Json& document = JsonDocument();
        document["machine"] = folder.string();
        document["power"] = power.poweredOn ? "on" : "off";
        document["power_cycles"] = power.powerCycles;
        document["selftest_journal"] = journal.state ? Json(*journal.state) : Json(nullptr);
        if (!journal.state)
            document["selftest_journal_error"] = journal.text;
        document["driver"] =
            driver ? Json{{"started", driver->started}, {"card_problems", driver->problems}}
                   : Json(nullptr);
        document["configuration_file"] = configFile.string();
        AddConfigurationJson(*config, configFile, document);
        return status;
    }
    std::printf("Machine:       %s\n", folder.string().c_str());
    std::printf("Power:         %s\n",
                power.poweredOn ? "on" : "off (the next program start powers it on)");
    std::printf("Power cycles:  %llu\n", static_cast<unsigned long long>(power.powerCycles));
    std::printf("Self-test:     %s\n", journal.text.c_str());
    if (driver && !driver->started)
        std::printf("Driver:        the machine cannot start\n");
    else if (driver && driver->problems.empty())
        std::printf("Driver:        every card started\n");
    for (const std::string& problem : driver ? driver->problems : std::vector<std::string>())
        std::printf("Driver:        %s\n", problem.c_str());
    if (const kestrel::machine::HostBusScan* scan = driver ? HostBusScanned() : nullptr) {
        const auto cards = std::count_if(scan->functions.begin(), scan->functions.end(),
                                         [](const auto& function) { return function.card; });
        std::printf("Host bus:      %zu PCI functions in %s, %zu used as cards\n",
                    scan->functions.size(), scan->root.string().c_str(),
                    static_cast<std::size_t>(cards));
        if (!scan->problem.empty())
            std::printf("Host bus:      %s\n", scan->problem.c_str());
    }
    std::printf("Configuration: %s\n\n", configFile.string().c_str());
    std::fputs(config->c_str(), stdout);
    return status;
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
        const std::shared_ptr<Machine> machine = Machine::Open(folder);
        // The switch of the simulated PC; the computer itself is never powered off from here.
        if (machine->HostScan() != nullptr)
            return Fail("The machine in " + folder.string() +
                        " is this computer's PCI bus, which this command does not power off.");
        // The fault switch refuses this request as it refuses the updater's (a missing
        // privilege).
        if (machine->PowerOffRefused()) {
            SetLastError(ERROR_PRIVILEGE_NOT_HELD);
            return Fail(WithLastError("The machine refuses to power off (power_off_refused in " +
                                      (folder / "machine.toml").string() + ")."));
        }
        machine->PowerOff();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    std::printf("The machine is powered off.\n");
    return EXIT_OK;
}

} // namespace kestrel::tools
