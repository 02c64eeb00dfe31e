// `kestrelctl test retention write|verify`: a pattern over the whole module memory, and its
// check after the machine was powered off and on. The record lives in the machine folder.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <toml++/toml.h>

#include <DeviceClient.h>
#include <kernel/system.h>
#include <machine/machine.h>

#include "CStringText.h"
#include "Commands.h"
#include "Console.h"
#include "PrivateFile.h"
#include "Retention.h"
#include "StopSignals.h"

namespace kestrel::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* RECORD_FILE = "retention.toml";
constexpr const char* BOOT_ID_FILE = "/proc/sys/kernel/random/boot_id";
constexpr std::size_t RECORD_LIMIT = 4096; // a record is a few short lines

fs::path RecordPath() {
    return kestrel::machine::Machine::DefaultFolder() / RECORD_FILE;
}

std::string Hex64(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%016llX", static_cast<unsigned long long>(value));
    return text;
}

std::runtime_error FileError(const fs::path& file, const std::string& problem) {
    return std::runtime_error(file.string() + ": " + problem);
}

// A 64-bit value kept as a hexadecimal string (TOML integers are signed).
std::uint64_t Hex64Value(const toml::table& table, const char* key, const fs::path& file) {
    const std::optional<std::string> text = table[key].value<std::string>();
    std::uint64_t value = 0;
    std::size_t used = 0;
    try {
        if (text && text->starts_with("0x"))
            value = std::stoull(text->substr(2), &used, 16);
    } catch (const std::exception&) {
        used = 0;
    }
    if (!text || used == 0 || used != text->size() - 2)
        throw FileError(file, std::string(key) + ": expected a hexadecimal string");
    return value;
}

// A boot ID as the kernel gives it: a UUID in lower-case hexadecimal.
bool IsBootId(const std::string& text) {
    return text.size() == 36 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
           });
}

// The boot ID of the running system: it changes every time the computer starts.
std::string CurrentBootId() {
    std::ifstream file(BOOT_ID_FILE);
    std::string text;
    std::getline(file, text);
    if (!IsBootId(text))
        throw FileError(BOOT_ID_FILE, "cannot read the boot ID of the running system");
    return text;
}

} // namespace

void SaveRetentionState(const RetentionState& state) {
    const fs::path file = RecordPath();
    std::ostringstream text;
    text << "# The pattern that `kestrelctl test retention write` wrote into the module memory.\n"
         << "seed = \"" << Hex64(state.record.ullSeed) << "\"\n"
         << "size = " << state.record.dwSize << "\n"
         << "checksum = \"" << Hex64(state.record.ullChecksum) << "\"\n"
         << "power_cycles = " << state.powerCycles << "\n";
    if (!state.bootId.empty())
        text << "boot_id = \"" << state.bootId << "\"\n";
    const std::string bytes = text.str();

    try {
        ReplaceMachineFile(file, bytes);
    } catch (const std::system_error& error) {
        throw FileError(file, std::string("cannot write: ") + error.code().message());
    }
}

std::optional<RetentionState> LoadRetentionState() {
    const fs::path file = RecordPath();
    const std::optional<std::string> text = ReadStateFile(file, RECORD_LIMIT);
    if (!text)
        return std::nullopt;

    toml::table table;
    try {
        table = toml::parse(*text, file.string());
    } catch (const toml::parse_error& e) {
        throw FileError(file, std::string(e.description()));
    }
    RetentionState state;
    state.record.ullSeed = Hex64Value(table, "seed", file);
    state.record.ullChecksum = Hex64Value(table, "checksum", file);
    const std::optional<std::int64_t> size = table["size"].value<std::int64_t>();
    const std::optional<std::int64_t> cycles = table["power_cycles"].value<std::int64_t>();
    if (!size || *size < 0 || *size > 0xFFFFFFFF)
        throw FileError(file, "size: expected a byte count");
    if (!cycles || *cycles < 0)
        throw FileError(file, "power_cycles: expected a count");
    state.record.dwSize = static_cast<DWORD>(*size);
    state.powerCycles = static_cast<std::uint64_t>(*cycles);
    if (const toml::node* bootId = table.get("boot_id")) {
        const std::optional<std::string> text = bootId->value<std::string>();
        if (!text || !IsBootId(*text))
            throw FileError(file, "boot_id: expected the boot ID of a running system");
        state.bootId = *text;
    }
    return state;
}

ULONGLONG NewRetentionSeed() {
    std::random_device source;
    return (ULONGLONG{source()} << 32) | source();
}

std::uint64_t MachinePowerCycles() {
    return kestrel::kernel::System::Get().Machine().PowerCycles();
}

bool MachineIsThisComputer() {
    return kestrel::kernel::System::Get().Machine().HostScan() != nullptr;
}

void PowerCycleMachine() {
    kestrel::kernel::System::Get().PowerOff();
    kestrel::kernel::System::Boot(
        kestrel::machine::Machine::Open(kestrel::machine::Machine::DefaultFolder()));
}

namespace {

// How the memory's power went since the pattern was written: on the simulated machine its
// power cycles; on this computer whether it started again since (counted as one: only the
// user knows whether it was powered off or only restarted).
struct PowerSinceWritten {
    std::uint64_t cycles = 0;
    std::string description; // follows "Pattern of seed ... over N bytes, "
    std::string notTested;   // why the battery was not tested, when cycles is 0
};

PowerSinceWritten PowerSince(const RetentionState& state) {
    PowerSinceWritten power;
    if (MachineIsThisComputer()) {
        if (state.bootId.empty()) {
            throw FileError(RecordPath(),
                            "boot_id: the record is of a simulated machine, not of this "
                            "computer; `kestrelctl test retention write` writes a new one.");
        }
        power.cycles = state.bootId != CurrentBootId() ? 1 : 0;
        power.description = power.cycles != 0 ? "written before the computer last started."
                                              : "written since the computer last started.";
        power.notTested = "The battery was not tested: the computer was not started again since "
                          "the pattern was written. Power it off and on again, then verify again.";
        return power;
    }
    // A record from before the machine was made again counts cycles this machine never had.
    const std::uint64_t machineCycles = MachinePowerCycles();
    if (state.powerCycles > machineCycles) {
        throw FileError(RecordPath(),
                        "power_cycles: the pattern was written at power cycle " +
                            std::to_string(state.powerCycles) + ", but the machine has had " +
                            std::to_string(machineCycles) +
                            "; the record is not of this machine. `kestrelctl test retention "
                            "write` writes a new one.");
    }
    power.cycles = machineCycles - state.powerCycles;
    power.description = std::to_string(power.cycles) +
                        (power.cycles == 1 ? " power cycle" : " power cycles") +
                        " since it was written.";
    power.notTested = "The battery was not tested: the machine was not powered off since the "
                      "pattern was written. Power it off (`kestrelctl machine power-off`), then "
                      "verify again.";
    return power;
}

} // namespace

int RunRetentionWrite() {
    const CDeviceHandle device;
    if (!device.IsOpen())
        return Fail(NO_SRAM_DEVICE);
    // The old record goes first: a write that is stopped or fails must not leave the record of
    // a pattern that the memory no longer holds, which a verify would blame on the battery.
    const fs::path record = RecordPath();
    if (::unlink(record.c_str()) != 0 && errno != ENOENT)
        return Fail("Can not remove " + record.string() + ": " + std::strerror(errno));
    RetentionState state;
    CString strError;
    if (!WriteRetentionPattern(device, NewRetentionSeed(), state.record, strError))
        return Fail(TextOf(strError));
    state.powerCycles = MachinePowerCycles();
    try {
        if (MachineIsThisComputer())
            state.bootId = CurrentBootId();
        HoldStopSignals("The pattern's record is being written; the command ends by itself.\n");
        SaveRetentionState(state);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    std::printf("Wrote the pattern of seed %s over %lu bytes; its record is in %s.\n"
                "%s, then run `kestrelctl test retention verify`.\n",
                Hex64(state.record.ullSeed).c_str(),
                static_cast<unsigned long>(state.record.dwSize), RecordPath().string().c_str(),
                MachineIsThisComputer() ? "Power the computer off and on again"
                                        : "Power the machine off (`kestrelctl machine power-off`)");
    return EXIT_OK;
}

int RunRetentionVerify() {
    std::optional<RetentionState> state;
    try {
        state = LoadRetentionState();
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    if (!state) {
        return Fail("No retention pattern in " + RecordPath().parent_path().string() +
                    "; `kestrelctl test retention write` writes one.");
    }
    const CDeviceHandle device;
    if (!device.IsOpen())
        return Fail(NO_SRAM_DEVICE);
    PowerSinceWritten power;
    try {
        power = PowerSince(*state);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    std::printf("Pattern of seed %s over %lu bytes, %s\n", Hex64(state->record.ullSeed).c_str(),
                static_cast<unsigned long>(state->record.dwSize), power.description.c_str());
    RETENTION_RESULT result;
    CString strError;
    if (!VerifyRetentionPattern(device, state->record, result, strError))
        return Fail(TextOf(strError));
    PrintOut(TextOf(result.bytes.Format(1)));
    const CString strSummary = RetentionSummary(state->record, result);
    if (result.ullBitsLost != 0)
        return Fail(TextOf(strSummary));
    PrintOut(TextOf(strSummary));
    PrintOut(u"\n");
    // Without a power cycle the memory kept its pattern whatever the battery is worth.
    if (power.cycles == 0)
        return Fail(power.notTested);
    return EXIT_OK;
}

} // namespace kestrel::tools
