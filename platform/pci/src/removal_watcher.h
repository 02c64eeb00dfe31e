// A thread that listens to device events and tells which PCI functions were removed.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <pci/device_events.h>

namespace kestrel::pci {

class RemovalWatcher {
public:
    struct Listener {
        // A PCI function was removed (its address). Runs on the watcher's thread.
        std::function<void(const std::string& address)> removed;
        // Events were lost: a removal may have gone unheard.
        std::function<void()> lost;
        // The events stopped coming for good (why); the thread then ends.
        std::function<void(const std::string& problem)> failed;
    };

    // Starts the thread. Throws std::system_error when it cannot be set up.
    RemovalWatcher(std::unique_ptr<DeviceEventSource> source, Listener listener);
    // Stops the thread and waits for it: no listener call runs after this.
    ~RemovalWatcher();
    RemovalWatcher(const RemovalWatcher&) = delete;
    RemovalWatcher& operator=(const RemovalWatcher&) = delete;

private:
    void Run();
    void Drain();

    std::unique_ptr<DeviceEventSource> source_;
    Listener listener_;
    int stopFd_ = -1; // an eventfd, readable once a stop is asked for
    std::atomic<bool> stopping_{false};
    std::thread thread_; // last: starts once the rest is built
};

} // namespace kestrel::pci
