// A machine on the computer's own PCI bus: the card functions found through Linux's sysfs, with
// their real configuration space, memory ranges and port ranges.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pci/device_events.h>

namespace kestrel::machine {
class Machine;
}

namespace kestrel::pci {

// The [host] table of machine.toml.
struct HostBusConfig {
    // Where the PCI functions are listed, one folder per function named by its address.
    std::filesystem::path root = "/sys/bus/pci/devices";
    // One PCI address (DDDD:BB:DD.F) used as the card whatever its IDs: a stand-in device.
    std::string address;
    // The BARs that make the card's resource list, in this order; empty: every BAR in order.
    std::vector<unsigned> bars;
    // The command that powers the computer off (argument vector, run without a shell); empty:
    // a power-off request is refused.
    std::vector<std::string> powerOffCommand;
};

// Opens the source of the device events through which a host-bus machine hears of its cards'
// removal (tests feed their own). Throws when it cannot be opened.
using DeviceEventsOpener = std::function<std::unique_ptr<DeviceEventSource>()>;

// Opens the host-bus machine of a machine folder. `inUse` is the folder's in-use lock, held
// while the machine is open. Never throws for what the bus refuses: a function that cannot be
// read or used carries its problem (Card::BusProblem, Machine::HostScan). While it has cards, a
// thread of the machine watches the device events for their removal
// (Machine::SetCardRemovalHandler); when the events cannot be had, the scan's problem says so.
std::shared_ptr<machine::Machine>
OpenHostMachine(const std::filesystem::path& folder, const HostBusConfig& config,
                std::shared_ptr<const void> inUse,
                const DeviceEventsOpener& openEvents = OpenKernelDeviceEvents);

// Whether text is a PCI address as sysfs names functions: DDDD:BB:DD.F in lower-case hex.
bool IsPciAddress(const std::string& text);

} // namespace kestrel::pci
