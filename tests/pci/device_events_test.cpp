// The kernel's device events on the host bus: which messages tell a removal, and which of them
// remove a card of the machine, on a copied sysfs tree with the events fed in by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <system_error>

#include <machine/machine.h>
#include <pci/device_events.h>

#include "injected_events.h"
#include "sysfs_tree.h"

namespace kestrel::testing {
namespace {

std::string Zeros(std::string text) {
    for (char& c : text) {
        c = c == '|' ? '\0' : c;
    }
    return text;
}

TEST(DeviceEvents, OnlyTheKernelsRemovalOfAPciFunctionNamesIt) {
    const std::string removal = PciRemoval("0000:00:04.0");
    const pci::EventSender user = {4242, 1000};
    const struct {
        const char* what;
        std::string message;
        pci::EventSender sender;
        std::string removed;
    } cases[] = {
        {"the kernel removes a function", removal, kKernelSender, "0000:00:04.0"},
        {"a function behind a bridge",
         Uevent("remove", "/devices/pci0000:00/0000:00:1c.0/0000:02:00.0", "pci"), kKernelSender,
         "0000:02:00.0"},
        {"only PCI_SLOT_NAME names it",
         Uevent("remove", "/devices/slot", "pci") + Zeros("PCI_SLOT_NAME=0000:00:04.0|"),
         kKernelSender, "0000:00:04.0"},
        {"a user's process sends it", removal, user, ""},
        {"a user's port with root's credentials", removal, {4242, 0}, ""},
        {"port 0 with a user's credentials", removal, {0, 1000}, ""},
        {"no credentials came with it", removal, pci::kUnknownSender, ""},
        {"a function is added", Uevent("add", "/devices/pci0000:00/0000:00:04.0", "pci"),
         kKernelSender, ""},
        {"a function leaves its driver",
         Uevent("unbind", "/devices/pci0000:00/0000:00:04.0", "pci"), kKernelSender, ""},
        {"another subsystem", Uevent("remove", "/devices/pci0000:00/0000:00:04.0", "usb"),
         kKernelSender, ""},
        {"a path that names no function", Uevent("remove", "/devices/pci0000:00", "pci"),
         kKernelSender, ""},
        {"cut before its last zero", removal.substr(0, removal.size() - 1), kKernelSender, ""},
        {"cut inside a variable", removal.substr(0, removal.find("SUBSYSTEM") + 5), kKernelSender,
         ""},
        {"empty", "", kKernelSender, ""},
        {"no ACTION@DEVPATH header",
         Zeros("ACTION=remove|DEVPATH=/devices/pci0000:00/0000:00:04.0|SUBSYSTEM=pci|"),
         kKernelSender, ""},
        {"udev's own message", Zeros("libudev|") + removal, kKernelSender, ""},
        {"header and ACTION disagree",
         Zeros("remove@/devices/pci0000:00/0000:00:04.0|ACTION=add|"
               "DEVPATH=/devices/pci0000:00/0000:00:04.0|SUBSYSTEM=pci|"),
         kKernelSender, ""},
        {"header and DEVPATH disagree",
         Zeros("remove@/devices/pci0000:00/0000:00:04.0|ACTION=remove|"
               "DEVPATH=/devices/pci0000:00/0000:00:05.0|SUBSYSTEM=pci|"),
         kKernelSender, ""},
        {"a string that is no variable", removal + Zeros("garbage|"), kKernelSender, ""},
        {"an empty string among the variables", removal + Zeros("|SEQNUM=1|"), kKernelSender, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pci::RemovedPciFunction(c.message, c.sender), c.removed) << c.what;
    }
}

// Removals the machine's handler was told of, in order; a test waits for a count of them.
class RemovalLog {
public:
    machine::Machine::CardRemovalHandler Handler() {
        return [this](std::uint32_t card) {
            {
                std::lock_guard lock(mutex_);
                cards_.push_back(card);
            }
            count_.fetch_add(1);
            count_.notify_all();
        };
    }
    std::vector<std::uint32_t> WaitFor(int count) {
        for (int seen = count_.load(); seen < count; seen = count_.load()) {
            count_.wait(seen);
        }
        std::lock_guard lock(mutex_);
        return cards_;
    }

private:
    std::mutex mutex_;
    std::vector<std::uint32_t> cards_;
    std::atomic<int> count_{0};
};

// The events come in order on one thread: once the machine has told of a removal, it has
// passed over every message sent before it.
TEST(HostBus, RemovesACardOnlyForTheKernelsRemovalOfItsFunction) {
    SysfsTree tree;
    tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
    tree.Add("0000:00:04.0", 0x7D4B, 0x9C3E,
             {{TreeBar::Memory, 0xfd000000, 4096}, {TreeBar::Memory, 0xfd100000, 4096}});
    tree.Add("0000:00:05.0", 0x8086, 0x1234, kCardBars);
    auto feed = std::make_shared<EventFeed>();
    const auto bus = OpenFedHostMachine(tree.Root(), tree.Root(), feed);
    ASSERT_EQ(bus->Cards().size(), 2u);
    EXPECT_EQ(bus->HostScan()->problem, "");
    RemovalLog log;
    bus->SetCardRemovalHandler(log.Handler());

    feed->Send(PciRemoval("0000:00:04.0"), {4242, 1000});
    feed->Send(Uevent("add", "/devices/pci0000:00/0000:00:04.0", "pci"));
    feed->Send(PciRemoval("0000:00:05.0")); // a function that is no card
    feed->Send(Uevent("remove", "/devices/pci0000:00/0000:00:03.0", "usb"));
    feed->Send(PciRemoval("0000:00:04.0"));
    EXPECT_EQ(log.WaitFor(1), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(bus->Cards()[0]->BusProblem(), "");
    EXPECT_EQ(bus->Cards()[1]->BusProblem(), "0000:00:04.0: removed from the bus while in use");
    // Nothing reaches the removed function's ranges through the machine any more.
    EXPECT_FALSE(bus->DescribeMapping(0xfd000000, 16).mappable);
    EXPECT_EQ(bus->ReadMemory(0xfd100000, 4), 0xFFFF'FFFFu);
    EXPECT_TRUE(bus->DescribeMapping(0xfe000000, 16).mappable);

    // Told once per card; after lost events, a card that no longer answers was removed.
    feed->Send(PciRemoval("0000:00:04.0"));
    SysfsTree::Write(tree.Function("0000:00:03.0") / "config", std::string(256, '\xFF'));
    feed->Lose();
    EXPECT_EQ(log.WaitFor(2), (std::vector<std::uint32_t>{1, 0}));

    // A handler set later hears at once of the cards that are gone; then none is called.
    RemovalLog late;
    bus->SetCardRemovalHandler(late.Handler());
    EXPECT_EQ(late.WaitFor(2), (std::vector<std::uint32_t>{0, 1}));
    bus->SetCardRemovalHandler(nullptr);
}

// The threads of this process, by task ID.
std::set<std::string> Tasks() {
    std::set<std::string> tasks;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        tasks.insert(entry.path().filename());
    }
    return tasks;
}

// The signals a thread blocks, as a mask of bit (signal - 1).
std::uint64_t BlockedSignals(const std::string& task) {
    std::ifstream status("/proc/self/task/" + task + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("SigBlk:")) {
            return std::stoull(line.substr(7), nullptr, 16);
        }
    }
    ADD_FAILURE() << "no SigBlk line for task " << task;
    return 0;
}

// A program that blocks its stop signals to wait for them in a thread of its own would be ended
// by one the kernel delivers to a thread that does not block it.
TEST(HostBus, TheWatchingThreadTakesNoSignalOfTheProgram) {
    SysfsTree tree;
    tree.Add("0000:00:03.0", 0x7D4B, 0x9C3E, kCardBars);
    const std::set<std::string> before = Tasks();
    const auto bus = OpenFedHostMachine(tree.Root(), tree.Root(), std::make_shared<EventFeed>());
    std::vector<std::string> started;
    std::ranges::set_difference(Tasks(), before, std::back_inserter(started));
    ASSERT_EQ(started.size(), 1u);
    const std::uint64_t blocked = BlockedSignals(started.front());
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD, SIGUSR1}) {
        EXPECT_NE(blocked & (std::uint64_t{1} << (signal - 1)), 0u) << strsignal(signal);
    }
}

TEST(HostBus, SaysWhenRemovalsCannotBeHeard) {
    const pci::DeviceEventsOpener noNetlink = []() -> std::unique_ptr<pci::DeviceEventSource> {
        throw std::system_error(EAFNOSUPPORT, std::generic_category(),
                                "cannot open the kernel's device event socket");
    };
    for (const bool withCard : {true, false}) {
        SysfsTree tree;
        tree.Add("0000:00:03.0", withCard ? 0x7D4B : 0x8086, 0x9C3E, kCardBars);
        pci::HostBusConfig config;
        config.root = tree.Root();
        const auto bus = pci::OpenHostMachine(tree.Root(), config, nullptr, noNetlink);
        EXPECT_EQ(bus->HostScan()->problem,
                  withCard ? "a card removed while a program runs is not noticed: cannot open the "
                             "kernel's device event socket: Address family not supported by "
                             "protocol"
                           : "")
            << withCard;
        EXPECT_EQ(bus->Cards().size(), withCard ? 1u : 0u);
    }
}

} // namespace
} // namespace kestrel::testing
