// A test machine in one line: a temporary machine folder with the given machine.toml text,
// opened at once and removed again when the fixture goes away.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <machine/machine.h>

namespace kestrel::testing {

// Card lines that make every flash operation finish at once, for tests that program and erase
// without waiting. Dotted keys, so that a test can add more flash keys the same way:
//   TestMachine m{"[[card]]\n" + std::string(kInstantFlash) + "flash.absent = true\n"};
inline constexpr std::string_view kInstantFlash = "flash.page_program_us = 0\n"
                                                  "flash.erase_4k_us = 0\n"
                                                  "flash.erase_32k_us = 0\n"
                                                  "flash.erase_64k_us = 0\n"
                                                  "flash.chip_erase_us = 0\n"
                                                  "flash.write_status_us = 0\n";

class TestMachine {
public:
    // The text is written as machine.toml; an empty text gives a machine without cards.
    // Throws std::runtime_error for a bad configuration, as Machine::Open does.
    explicit TestMachine(std::string_view machineToml);
    // A machine with the default card (the commented machine.toml of a new folder).
    TestMachine();
    ~TestMachine();

    TestMachine(const TestMachine&) = delete;
    TestMachine& operator=(const TestMachine&) = delete;

    const std::shared_ptr<machine::Machine>& Machine() const { return machine_; }
    const std::filesystem::path& Folder() const { return folder_; }
    machine::Card& Card(std::size_t index = 0) const;

    // Drops this machine and opens the folder again, as the next run of a program would.
    const std::shared_ptr<machine::Machine>& Reopen();
    // Lets go of the machine, so that a program may reset its files; Reopen opens it again.
    void Close() { machine_.reset(); }

    // Makes this folder the default machine (KESTREL_MACHINE) until the fixture goes away,
    // for code that opens Machine::DefaultFolder() itself.
    void SetAsDefault();

private:
    std::filesystem::path folder_;
    std::shared_ptr<machine::Machine> machine_;
    std::optional<std::string> previousDefault_;
    bool isDefault_ = false;
};

// A fresh empty temporary folder, removed by the caller.
std::filesystem::path MakeTemporaryFolder(std::string_view prefix);

} // namespace kestrel::testing
