// A copied sysfs tree of PCI functions in a temporary folder: the same files the kernel shows
// (vendor, device, config, resource, enable, resourceN), with regular files standing in for the
// BARs, so that the host bus can be tested without the hardware.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <testing/test_machine.h>

namespace kestrel::testing {

struct TreeBar {
    enum Kind { Memory, Io, Absent } kind = Absent;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

class SysfsTree {
public:
    SysfsTree() : root_(MakeTemporaryFolder("kestrel-sysfs")) {}
    ~SysfsTree() { std::filesystem::remove_all(root_); }
    SysfsTree(const SysfsTree&) = delete;
    SysfsTree& operator=(const SysfsTree&) = delete;

    const std::filesystem::path& Root() const { return root_; }
    std::filesystem::path Function(const std::string& address) const { return root_ / address; }

    // A function with the IDs, a 256-byte configuration space that holds them (byte 0x41 set to
    // portPosition), enabled, and one file per present BAR.
    void Add(const std::string& address, std::uint16_t vendor, std::uint16_t device,
             const std::vector<TreeBar>& bars, std::uint8_t portPosition = 1) const {
        const std::filesystem::path folder = Function(address);
        std::filesystem::create_directories(folder);
        Write(folder / "vendor", Hex(vendor));
        Write(folder / "device", Hex(device));
        Write(folder / "enable", "1\n");
        std::string config(256, '\0');
        config[0] = static_cast<char>(vendor);
        config[1] = static_cast<char>(vendor >> 8);
        config[2] = static_cast<char>(device);
        config[3] = static_cast<char>(device >> 8);
        config[8] = 3;
        config[0x41] = static_cast<char>(portPosition);
        Write(folder / "config", config);
        std::string resource;
        for (unsigned i = 0; i < 13; ++i) {
            const TreeBar bar = i < bars.size() ? bars[i] : TreeBar{};
            const std::uint64_t flags = bar.kind == TreeBar::Memory ? 0x40200
                                        : bar.kind == TreeBar::Io   ? 0x40101
                                                                    : 0;
            const std::uint64_t end = bar.kind == TreeBar::Absent ? 0 : bar.start + bar.length - 1;
            char line[80];
            std::snprintf(line, sizeof(line), "0x%016llx 0x%016llx 0x%016llx\n",
                          static_cast<unsigned long long>(bar.start),
                          static_cast<unsigned long long>(end),
                          static_cast<unsigned long long>(flags));
            resource += line;
            if (bar.kind != TreeBar::Absent) {
                Write(folder / ("resource" + std::to_string(i)),
                      std::string(static_cast<std::size_t>(bar.length), '\0'));
            }
        }
        Write(folder / "resource", resource);
    }

    static void Write(const std::filesystem::path& file, const std::string& text) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    static std::string Read(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    static std::string Hex(unsigned value) {
        char text[16];
        std::snprintf(text, sizeof(text), "0x%04x\n", value);
        return text;
    }

    std::filesystem::path root_;
};

// The module memory, register window and port range of a card, as the default card has them.
inline const std::vector<TreeBar> kCardBars = {{TreeBar::Memory, 0xfe000000, 512 << 10},
                                               {TreeBar::Memory, 0xfe100000, 64 << 10},
                                               {TreeBar::Io, 0xc000, 16}};

// machine.toml of a host-bus machine on the tree, with more [host] keys.
inline std::string HostMachineToml(const SysfsTree& tree, const std::string& extra = "") {
    return "[host]\nbus = \"pci\"\nsysfs_root = \"" + tree.Root().string() + "\"\n" + extra;
}

} // namespace kestrel::testing
