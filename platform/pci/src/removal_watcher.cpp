// The removal watcher's thread: poll on the event source and a stop descriptor, never a timer.
#include "removal_watcher.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <system_error>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kestrel::pci {

RemovalWatcher::RemovalWatcher(std::unique_ptr<DeviceEventSource> source, Listener listener)
    : source_(std::move(source)), listener_(std::move(listener)),
      stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (stopFd_ < 0) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make the device event watcher's stop signal");
    }
    // The thread takes none of the program's signals: a program that blocks its stop signals
    // to wait for them in a thread of its own must not be ended by one delivered here.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    try {
        thread_ = std::thread([this] { Run(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        ::close(stopFd_);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

RemovalWatcher::~RemovalWatcher() {
    stopping_.store(true);
    const std::uint64_t one = 1;
    // An eventfd write fails only when its count would overflow, which one write cannot do.
    [[maybe_unused]] const ssize_t written = ::write(stopFd_, &one, sizeof(one));
    thread_.join();
    ::close(stopFd_);
}

void RemovalWatcher::Run() {
    try {
        for (;;) {
            pollfd waits[2] = {{stopFd_, POLLIN, 0}, {source_->Descriptor(), POLLIN, 0}};
            if (::poll(waits, 2, -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                throw std::system_error(errno, std::generic_category(),
                                        "cannot wait for device events");
            }
            if (waits[0].revents != 0 || stopping_.load()) {
                return;
            }
            if (waits[1].revents != 0) {
                Drain(); // an error condition shows in the receive, too
            }
        }
    } catch (const std::exception& error) {
        if (!stopping_.load()) {
            listener_.failed(error.what());
        }
    }
}

// Takes every waiting message, looking at the stop flag between them, so that a flood of
// messages does not hold up a stop.
void RemovalWatcher::Drain() {
    std::vector<char> message;
    EventSender sender;
    while (!stopping_.load()) {
        switch (source_->Receive(message, sender)) {
        case DeviceEventSource::Receipt::Empty:
            return;
        case DeviceEventSource::Receipt::Lost:
            listener_.lost();
            break;
        case DeviceEventSource::Receipt::Message:
            if (const std::string address = RemovedPciFunction(message, sender); !address.empty()) {
                listener_.removed(address);
            }
            break;
        }
    }
}

} // namespace kestrel::pci
