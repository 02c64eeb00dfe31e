// The kernel's device events (uevents) as a host-bus machine hears them: which PCI function a
// message says was removed, and the sources the messages come from.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace kestrel::pci {

// Who sent a message, as the socket reports it: the source address's port ID (0 is the kernel)
// and the user ID of its credentials.
struct EventSender {
    std::uint32_t portId = 0;
    std::uint32_t uid = 0;
};

// The sender of a message that carried no credentials: trusted by nothing.
constexpr EventSender kUnknownSender = {0xFFFF'FFFFu, 0xFFFF'FFFFu};

// The address (DDDD:BB:DD.F) of the PCI function a message says was removed: the last component
// of its DEVPATH, else its PCI_SLOT_NAME. Empty for anything else: a message not sent by the
// kernel (port ID and user ID both 0), another action or subsystem, or one that is not the
// kernel's "ACTION@DEVPATH" followed by KEY=VALUE strings, each ending in a zero byte.
std::string RemovedPciFunction(std::span<const char> message, const EventSender& sender);

// Where device event messages come from: the kernel's socket, or what a test feeds in.
class DeviceEventSource {
public:
    enum class Receipt : std::uint8_t {
        Message, // a message was taken
        Empty,   // none is waiting
        Lost,    // messages were dropped (the queue overflowed): look at every device again
    };

    virtual ~DeviceEventSource() = default;

    // Polls readable while a message waits.
    virtual int Descriptor() const = 0;
    // Takes the next waiting message, without blocking, into `message` (a message longer than
    // the kernel ever sends comes out empty). Throws std::system_error when the source fails.
    virtual Receipt Receive(std::vector<char>& message, EventSender& sender) = 0;
};

// The kernel's uevent socket (NETLINK_KOBJECT_UEVENT, the kernel's multicast group), which
// unprivileged processes may listen to. Throws std::system_error when it cannot be opened (no
// netlink in a container).
std::unique_ptr<DeviceEventSource> OpenKernelDeviceEvents();

} // namespace kestrel::pci
