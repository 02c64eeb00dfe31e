// `kestrelctl test retention write|verify`: a pattern over the whole module memory, and its
// check after the machine was powered off and on. The record lives in the machine folder.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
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

namespace kestrel::tools {

namespace {

namespace fs = std::filesystem;

constexpr const char* RECORD_FILE = "retention.toml";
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

} // namespace

void SaveRetentionState(const RetentionState& state) {
    const fs::path file = RecordPath();
    std::ostringstream text;
    text << "# The pattern that `kestrelctl test retention write` wrote into the module memory.\n"
         << "seed = \"" << Hex64(state.record.ullSeed) << "\"\n"
         << "size = " << state.record.dwSize << "\n"
         << "checksum = \"" << Hex64(state.record.ullChecksum) << "\"\n"
         << "power_cycles = " << state.powerCycles << "\n";
    const std::string bytes = text.str();

    try {
        ReplaceFile(file, bytes, 0600);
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
    return state;
}

ULONGLONG NewRetentionSeed() {
    std::random_device source;
    return (ULONGLONG{source()} << 32) | source();
}

std::uint64_t MachinePowerCycles() {
    return kestrel::kernel::System::Get().Machine().PowerCycles();
}

void PowerCycleMachine() {
    kestrel::kernel::System::Get().PowerOff();
    kestrel::kernel::System::Boot(
        kestrel::machine::Machine::Open(kestrel::machine::Machine::DefaultFolder()));
}

int RunRetentionWrite() {
    const CDeviceHandle device;
    if (!device.IsOpen())
        return Fail(NO_SRAM_DEVICE);
    RetentionState state;
    CString strError;
    if (!WriteRetentionPattern(device, NewRetentionSeed(), state.record, strError))
        return Fail(TextOf(strError));
    state.powerCycles = MachinePowerCycles();
    try {
        SaveRetentionState(state);
    } catch (const std::exception& e) {
        return Fail(e.what());
    }
    std::printf("Wrote the pattern of seed %s over %lu bytes; its record is in %s.\n"
                "Power the machine off (`kestrelctl machine power-off`), then run "
                "`kestrelctl test retention verify`.\n",
                Hex64(state.record.ullSeed).c_str(),
                static_cast<unsigned long>(state.record.dwSize), RecordPath().string().c_str());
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
    // A record from before the machine was made again counts cycles this machine never had.
    const std::uint64_t machineCycles = MachinePowerCycles();
    if (state->powerCycles > machineCycles) {
        return Fail(RecordPath().string() + ": power_cycles: the pattern was written at power " +
                    "cycle " + std::to_string(state->powerCycles) + ", but the machine has had " +
                    std::to_string(machineCycles) + "; the record is not of this machine. " +
                    "`kestrelctl test retention write` writes a new one.");
    }
    const std::uint64_t cycles = machineCycles - state->powerCycles;
    std::printf("Pattern of seed %s over %lu bytes, %llu power %s since it was written.\n",
                Hex64(state->record.ullSeed).c_str(),
                static_cast<unsigned long>(state->record.dwSize),
                static_cast<unsigned long long>(cycles), cycles == 1 ? "cycle" : "cycles");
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
    if (cycles == 0) {
        return Fail(std::string_view(
            "The battery was not tested: the machine was not powered off since the pattern was "
            "written. Power it off (`kestrelctl machine power-off`), then verify again."));
    }
    return EXIT_OK;
}

} // namespace kestrel::tools
