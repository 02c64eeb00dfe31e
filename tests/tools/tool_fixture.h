// A test machine for kestrelctl: the machine in a temporary folder, the tool run against it,
// and files beside it.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <testing/test_machine.h>

#include "tool_runner.h"

namespace kestrel::testing {

// Card lines for a small card whose flash programs and erases at once; `extra` adds keys.
inline std::string SmallCard(const std::string& extra = "") {
    return "[[card]]\nmemory_size = 4096\n" + std::string(kInstantFlash) + extra;
}

class ToolMachine {
public:
    explicit ToolMachine(const std::string& config)
        : machine_(config), files_(MakeTemporaryFolder("kestrelctl-files")) {}
    ~ToolMachine() { std::filesystem::remove_all(files_); }

    // kestrelctl with --machine of this machine after the arguments.
    ToolResult Run(std::vector<std::string> args) const {
        args.push_back("--machine");
        args.push_back(machine_.Folder().string());
        return RunTool(args, files_);
    }

    TestMachine& Machine() { return machine_; }
    machine::Card& Card() const { return machine_.Card(0); }
    std::string File(const std::string& name) const { return (files_ / name).string(); }

    void WriteFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
        std::ofstream(files_ / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    std::vector<std::uint8_t> ReadFile(const std::string& name) const {
        std::ifstream in(files_ / name, std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

    std::vector<std::uint8_t> Memory(std::uint32_t offset, std::size_t n) const {
        std::vector<std::uint8_t> bytes(n);
        Card().PeekMemory(offset, bytes);
        return bytes;
    }

    // The flash's non-volatile status registers 1 and 2, as a status write leaves them.
    void SetFlashStatus(std::uint8_t status1, std::uint8_t status2) const {
        std::fstream file(machine_.Folder() / "card0-flash-status.bin",
                          std::ios::binary | std::ios::in | std::ios::out);
        const char bytes[2] = {static_cast<char>(status1), static_cast<char>(status2)};
        file.write(bytes, 2);
    }

    std::vector<std::uint8_t> Flash(std::uint32_t offset, std::size_t n) const {
        std::vector<std::uint8_t> bytes(n);
        Card().PeekFlash(offset, bytes);
        return bytes;
    }

private:
    TestMachine machine_;
    std::filesystem::path files_;
};

inline std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed = 1) {
    std::vector<std::uint8_t> data(n);
    unsigned x = seed;
    for (std::uint8_t& b : data) {
        x = x * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return data;
}

} // namespace kestrel::testing
