// The retention test on the command line: the record of the written pattern in the machine
// folder, the simulated machine's power cycle, and the self-test's retention step.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <RetentionTest.h>

namespace kestrel::tools {

// The record of the last pattern written, with the machine's power-cycle count at that time;
// on this computer's own bus, which counts no power cycles, the boot ID of the running system.
struct RetentionState {
    RETENTION_RECORD record{};
    std::uint64_t powerCycles = 0;
    std::string bootId;
};

// retention.toml in the machine folder: written beside and renamed, private to the user,
// read without following a symbolic link. Load returns nothing when there is no record and
// throws std::runtime_error naming the file for one that cannot be read.
void SaveRetentionState(const RetentionState& state);
std::optional<RetentionState> LoadRetentionState();

// A fresh seed for a pattern.
ULONGLONG NewRetentionSeed();

// The running machine's power cycles so far.
std::uint64_t MachinePowerCycles();

// Whether the running machine is this computer's own PCI bus: its power is the computer's,
// which a program neither cycles nor counts.
bool MachineIsThisComputer();

// Powers the simulated machine off and on again, as a user would with the PC: every device
// goes away (handles opened before it fail from then on) and the machine boots again, its
// memory as the battery kept it.
void PowerCycleMachine();

// One check of the self-test's retention step.
struct SelfTestCheck {
    bool passed = false;
    std::string what;
    std::string detail;
};

// Saves the memory, writes a pattern, power-cycles the machine, verifies the pattern and
// restores the saved contents.
std::vector<SelfTestCheck> RunRetentionSelfTest();

} // namespace kestrel::tools
