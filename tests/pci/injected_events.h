// Device events a test feeds to a host-bus machine in place of the kernel's socket: raw messages
// with the sender the test chooses, lost events, and the opener that hands them to the machine.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <sys/eventfd.h>
#include <unistd.h>

#include <pci/device_events.h>
#include <pci/host_bus.h>

namespace kestrel::testing {

// The kernel's sender: port ID 0 and root's credentials.
inline constexpr pci::EventSender kKernelSender = {0, 0};

// A uevent as the kernel sends it, "ACTION@DEVPATH" and the variables, each ending in a zero.
inline std::string Uevent(const std::string& action, const std::string& devpath,
                          const std::string& subsystem) {
    const std::string strings[] = {action + "@" + devpath, "ACTION=" + action, "DEVPATH=" + devpath,
                                   "SUBSYSTEM=" + subsystem, "SEQNUM=4711"};
    std::string message;
    for (const std::string& text : strings) {
        message += text;
        message += '\0';
    }
    return message;
}

// The removal of a PCI function below the host bridge, as the kernel tells it.
inline std::string PciRemoval(const std::string& address) {
    return Uevent("remove", "/devices/pci0000:00/" + address, "pci");
}

class EventFeed {
public:
    EventFeed() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE)) {}
    ~EventFeed() { ::close(fd_); }
    EventFeed(const EventFeed&) = delete;
    EventFeed& operator=(const EventFeed&) = delete;

    void Send(const std::string& message, pci::EventSender sender = kKernelSender) {
        Push({pci::DeviceEventSource::Receipt::Message, {message.begin(), message.end()}, sender});
    }
    // The socket's queue overflowed: events were dropped.
    void Lose() { Push({pci::DeviceEventSource::Receipt::Lost, {}, {}}); }

    // The opener for pci::OpenHostMachine; its source shares the feed.
    static pci::DeviceEventsOpener Opener(std::shared_ptr<EventFeed> feed) {
        return [feed] { return std::make_unique<Source>(feed); };
    }

private:
    struct Item {
        pci::DeviceEventSource::Receipt receipt;
        std::vector<char> message;
        pci::EventSender sender;
    };

    class Source final : public pci::DeviceEventSource {
    public:
        explicit Source(std::shared_ptr<EventFeed> feed) : feed_(std::move(feed)) {}
        int Descriptor() const override { return feed_->fd_; }
        Receipt Receive(std::vector<char>& message, pci::EventSender& sender) override {
            std::uint64_t one = 0;
            if (::read(feed_->fd_, &one, sizeof(one)) != sizeof(one)) {
                return Receipt::Empty;
            }
            std::lock_guard lock(feed_->mutex_);
            Item item = std::move(feed_->items_.front());
            feed_->items_.pop_front();
            message = std::move(item.message);
            sender = item.sender;
            return item.receipt;
        }

    private:
        std::shared_ptr<EventFeed> feed_;
    };

    void Push(Item item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(fd_, &one, sizeof(one));
    }

    int fd_;
    std::mutex mutex_;
    std::deque<Item> items_;
};

// Opens a host-bus machine on a copied tree that hears its device events from a feed.
inline std::shared_ptr<machine::Machine>
OpenFedHostMachine(const std::filesystem::path& folder, const std::filesystem::path& root,
                   const std::shared_ptr<EventFeed>& feed) {
    pci::HostBusConfig config;
    config.root = root;
    return pci::OpenHostMachine(folder, config, nullptr, EventFeed::Opener(feed));
}

} // namespace kestrel::testing
