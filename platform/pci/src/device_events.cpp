// The kernel's device events: the uevent message format and the netlink socket they come on.
#include <pci/device_events.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <pci/host_bus.h>

namespace kestrel::pci {
namespace {

// The kernel's multicast group of NETLINK_KOBJECT_UEVENT (udev's daemon sends on group 2).
constexpr std::uint32_t kKernelGroup = 1;
// A uevent is at most a page of variables and its header; anything longer is not the kernel's.
constexpr std::size_t kLongestMessage = 8192;
// Room for a burst of events (a bridge removed with all its functions); the kernel caps it.
constexpr int kReceiveBuffer = 1 << 20;

// The values a removal is judged by.
struct EventFields {
    std::string_view action;
    std::string_view devpath;
    std::string_view subsystem;
    std::string_view slotName;
};

// Splits the kernel's "ACTION@DEVPATH\0KEY=VALUE\0...": false for text of another shape, or
// whose ACTION and DEVPATH variables disagree with the header.
bool ParseEvent(std::string_view text, EventFields& fields) {
    const std::size_t headerEnd = text.find('\0');
    const std::string_view header = text.substr(0, headerEnd);
    const std::size_t at = header.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == header.size()) {
        return false;
    }
    std::string_view action, devpath;
    for (std::size_t start = headerEnd; start != std::string_view::npos;) {
        const std::size_t end = text.find('\0', start + 1);
        const std::string_view field = text.substr(start + 1, end - start - 1);
        start = end;
        const std::size_t equals = field.find('=');
        if (equals == std::string_view::npos || equals == 0) {
            return false;
        }
        const std::string_view key = field.substr(0, equals);
        const std::string_view value = field.substr(equals + 1);
        if (key == "ACTION") {
            action = value;
        } else if (key == "DEVPATH") {
            devpath = value;
        } else if (key == "SUBSYSTEM") {
            fields.subsystem = value;
        } else if (key == "PCI_SLOT_NAME") {
            fields.slotName = value;
        }
    }
    if (action != header.substr(0, at) || devpath != header.substr(at + 1)) {
        return false;
    }
    fields.action = action;
    fields.devpath = devpath;
    return true;
}

class KernelDeviceEvents final : public DeviceEventSource {
public:
    KernelDeviceEvents() {
        fd_ =
            ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
        if (fd_ < 0) {
            Fail("cannot open the kernel's device event socket");
        }
        sockaddr_nl address = {};
        address.nl_family = AF_NETLINK;
        address.nl_groups = kKernelGroup;
        const int on = 1;
        if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on)) != 0) {
            const int error = errno;
            ::close(fd_);
            errno = error;
            Fail("cannot listen to the kernel's device events");
        }
        // A wish: the kernel caps it at net.core.rmem_max, and a smaller buffer only makes a
        // lost event (which Receive reports) more likely.
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof(kReceiveBuffer));
    }
    ~KernelDeviceEvents() override { ::close(fd_); }
    KernelDeviceEvents(const KernelDeviceEvents&) = delete;
    KernelDeviceEvents& operator=(const KernelDeviceEvents&) = delete;

    int Descriptor() const override { return fd_; }

    Receipt Receive(std::vector<char>& message, EventSender& sender) override {
        message.resize(kLongestMessage);
        sockaddr_nl from = {};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
        iovec part = {message.data(), message.size()};
        msghdr header = {};
        header.msg_name = &from;
        header.msg_namelen = sizeof(from);
        header.msg_iov = &part;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof(control);
        ssize_t got = -1;
        while ((got = ::recvmsg(fd_, &header, MSG_DONTWAIT)) < 0) {
            switch (errno) {
            case EINTR:
                continue;
            case EAGAIN:
                return Receipt::Empty;
            case ENOBUFS:
                return Receipt::Lost;
            default:
                Fail("cannot receive the kernel's device events");
            }
        }
        message.resize((header.msg_flags & MSG_TRUNC) != 0 ? 0 : static_cast<std::size_t>(got));
        sender = kUnknownSender;
        if (header.msg_namelen >= sizeof(from) && from.nl_family == AF_NETLINK) {
            sender.portId = from.nl_pid;
        }
        for (cmsghdr* part = CMSG_FIRSTHDR(&header); part != nullptr;
             part = CMSG_NXTHDR(&header, part)) {
            if (part->cmsg_level == SOL_SOCKET && part->cmsg_type == SCM_CREDENTIALS &&
                part->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
                ucred credentials;
                std::memcpy(&credentials, CMSG_DATA(part), sizeof(credentials));
                sender.uid = credentials.uid;
            }
        }
        return Receipt::Message;
    }

private:
    [[noreturn]] static void Fail(const char* what) {
        throw std::system_error(errno, std::generic_category(), what);
    }

    int fd_ = -1;
};

} // namespace

std::string RemovedPciFunction(std::span<const char> message, const EventSender& sender) {
    if (sender.portId != 0 || sender.uid != 0 || message.empty() || message.back() != '\0') {
        return {};
    }
    EventFields fields;
    if (!ParseEvent(std::string_view(message.data(), message.size() - 1), fields) ||
        fields.action != "remove" || fields.subsystem != "pci") {
        return {};
    }
    const std::string last(fields.devpath.substr(fields.devpath.rfind('/') + 1));
    if (IsPciAddress(last)) {
        return last;
    }
    const std::string slot(fields.slotName);
    return IsPciAddress(slot) ? slot : std::string();
}

std::unique_ptr<DeviceEventSource> OpenKernelDeviceEvents() {
    return std::make_unique<KernelDeviceEvents>();
}

} // namespace kestrel::pci
