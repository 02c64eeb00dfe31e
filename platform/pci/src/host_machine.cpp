// The machine of a folder whose machine.toml names the host bus: the card functions of the
// computer's own PCI bus, in bus order, their removal as the kernel's device events tell it,
// and power through a configured command only.
#include <pci/host_bus.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <spawn.h>
#include <sys/wait.h>

#include "host_card.h"
#include "removal_watcher.h"

// Finds the card functions in the bus folder, presents them as one machine::Machine and sends each
// memory or port access to the card that holds the address. Construction runs in a fixed order:
// open the event source, scan, size the removal flags, start the watcher. From then on the list of
// cards does not change, so the watcher's thread and the callers walk it without a lock. Removals
// arrive on the watcher's thread and meet SetCardRemovalHandler at removalMutex_, which guards the
// flags and the handler. Failures to list the bus or to listen do not throw; they end up as text
// in the scan result.
extern char** environ;

namespace kestrel::pci {
namespace {

// The hardware IDs the driver binds to: the vendor and each device ID of the card family.
constexpr std::uint16_t kCardVendorId = 0x7D4B;
constexpr std::uint16_t kCardDeviceIds[] = {0x3A6E, 0x9C3E, 0x2F6B, 0x2F6C};

// Decides only when the configuration names no address; a named function is taken without asking
// here.
bool IsCard(const FunctionIds& ids) {
    return ids.vendorId == kCardVendorId &&
           std::find(std::begin(kCardDeviceIds), std::end(kCardDeviceIds), ids.deviceId) !=
               std::end(kCardDeviceIds);
}

class HostMachine final : public machine::Machine {
public:
    HostMachine(std::filesystem::path folder, const HostBusConfig& config,
                std::shared_ptr<const void> inUse, const DeviceEventsOpener& openEvents)
        : inUse_(std::move(inUse)), folder_(std::move(folder)),
          powerOffCommand_(config.powerOffCommand) {
        // Set before Scan, which returns early when the folder cannot be listed; the report then
        // still names the folder.
        scan_.root = config.root;
        // Listening before the scan: a function removed while it runs is still heard of.
        std::unique_ptr<DeviceEventSource> events;
        // A failed open does not stop the construction. The text waits until after the scan,
        // because it matters only when there is a card whose removal could be missed.
        std::string eventsProblem;
        try {
            events = openEvents();
        } catch (const std::exception& error) {
            eventsProblem = error.what();
        }
        Scan(config);
        // Must stand between the scan and the watcher: CardRemoved indexes this vector from the
        // watcher's thread, which may call as soon as it starts.
        removed_.assign(cards_.size(), false);
        if (!cards_.empty()) {
            WatchRemovals(std::move(events), eventsProblem);
        }
    }

    const std::filesystem::path& Folder() const override { return folder_; }
    // The span looks into cardPointers_, which is filled during construction only, so it holds for
    // the machine's lifetime.
    std::span<machine::Card* const> Cards() override { return cardPointers_; }
    const machine::HostBusScan* HostScan() const override { return &scan_; }
    bool BlockCopies() const override { return false; }

    machine::MappingInfo DescribeMapping(std::uint64_t physical, std::uint64_t length) override {
        HostCard* card = MemoryCard(physical);
        return card != nullptr ? card->DescribeMapping(physical, length) : machine::MappingInfo{};
    }
    std::uint32_t ReadMemory(std::uint64_t physical, unsigned width) override {
        HostCard* card = MemoryCard(physical);
        // With no card at the address the read gives all ones in the width asked for, as a PCI
        // read that nobody answers does. The width is in bytes, 1 to 4: 1 shifts by 24 and leaves
        // 0xFF, 2 shifts by 16 and leaves 0xFFFF, 4 leaves all 32 bits.
        return card != nullptr ? card->ReadMemory(physical, width)
                               : 0xFFFF'FFFFu >> (32 - 8 * width);
    }
    void WriteMemory(std::uint64_t physical, unsigned width, std::uint32_t value) override {
        // A write to an address no card holds is dropped without an error.
        if (HostCard* card = MemoryCard(physical)) {
            card->WriteMemory(physical, width, value);
        }
    }
    std::uint32_t ReadPort(std::uint32_t port, unsigned width) override {
        HostCard* card = PortCard(port);
        return card != nullptr ? card->ReadPort(port, width) : 0xFFFF'FFFFu >> (32 - 8 * width);
    }
    void WritePort(std::uint32_t port, unsigned width, std::uint32_t value) override {
        if (HostCard* card = PortCard(port)) {
            card->WritePort(port, width, value);
        }
    }

    machine::AccessRecorder& Recorder() override { return recorder_; }

    void SetCardRemovalHandler(CardRemovalHandler handler) override;

    // The computer is powered off only by the command the machine folder names.
    bool PowerOffRefused() const override { return powerOffCommand_.empty(); }
    void PowerOff() override;
    // PowerOff only runs a command and changes no state in this object, so these two answers are
    // constant.
    bool PoweredOn() const override { return true; }
    std::uint64_t PowerCycles() const override { return 0; }

private:
    void Scan(const HostBusConfig& config);
    void WatchRemovals(std::unique_ptr<DeviceEventSource> events, std::string problem);
    void FunctionRemoved(const std::string& address);
    void EventsLost();
    void CardRemoved(std::uint32_t card);
    // Asks the cards in scan order and returns the first that claims the address. The pointer is
    // borrowed from cards_; null means no card holds it.
    HostCard* MemoryCard(std::uint64_t physical) const {
        for (const auto& card : cards_) {
            if (card->HoldsMemory(physical)) {
                return card.get();
            }
        }
        return nullptr;
    }
    HostCard* PortCard(std::uint32_t port) const {
        for (const auto& card : cards_) {
            if (card->HoldsPort(port)) {
                return card.get();
            }
        }
        return nullptr;
    }

    // Never read here, only kept alive. Being the first member it is destroyed last, after the
    // watcher and the cards.
    std::shared_ptr<const void> inUse_;
    std::filesystem::path folder_;
    std::vector<std::string> powerOffCommand_;
    // Handed to each card on construction, so it is declared before cards_ and outlives them.
    machine::AccessRecorder recorder_;
    machine::HostBusScan scan_;
    // A card's position equals the index it was built with; CardRemoved and removed_ rely on that.
    // cardPointers_ holds the same cards in the same order without owning them.
    std::vector<std::unique_ptr<HostCard>> cards_;
    std::vector<machine::Card*> cardPointers_;
    // Held while the removal handler runs, so that setting another one waits for it.
    std::mutex removalMutex_;
    CardRemovalHandler removalHandler_;
    std::vector<bool> removed_;               // per card, under removalMutex_
    std::unique_ptr<RemovalWatcher> watcher_; // last: stopped before the rest goes
};

void HostMachine::WatchRemovals(std::unique_ptr<DeviceEventSource> events, std::string problem) {
    if (events != nullptr) {
        try {
            // The thread can call these functions before watcher_ is assigned, so none of them may
            // use watcher_. They capture this, which holds because destroying the watcher joins
            // its thread while the other members still exist.
            watcher_ = std::make_unique<RemovalWatcher>(
                std::move(events), RemovalWatcher::Listener{[this](const std::string& address) {
                                                                FunctionRemoved(address);
                                                            },
                                                            [this] { EventsLost(); },
                                                            [this](const std::string& reason) {
                                                                for (const auto& card : cards_) {
                                                                    card->RemovalsUnwatched(reason);
                                                                }
                                                            }});
            return;
        } catch (const std::exception& error) {
            problem = error.what();
        }
    }
    if (!scan_.problem.empty()) {
        scan_.problem += "; ";
    }
    // Reached with no event source or with a watcher that could not start. The cards stay usable,
    // and the reason is added to whatever the scan has already reported.
    scan_.problem += "a card removed while a program runs is not noticed: " + problem;
}

// Runs on the watcher's thread for removed PCI functions of any kind; an address that belongs to
// no card falls through. The comparison is of text, so the event must spell the address as the bus
// folder does.
void HostMachine::FunctionRemoved(const std::string& address) {
    for (const auto& card : cards_) {
        if (card->Location() == address) {
            CardRemoved(card->Index());
        }
    }
}

// Events were dropped: a card that no longer answers was removed meanwhile.
void HostMachine::EventsLost() {
    // Cards already known as removed may be found again here; CardRemoved ignores the repeat.
    for (const auto& card : cards_) {
        if (!card->Answers()) {
            CardRemoved(card->Index());
        }
    }
}

// Both removal paths end here, and the flag makes the second report of a card do nothing. The flag
// is not cleared later, so a function that returns at the same address stays removed for this
// machine. An exception from the handler travels up into the watcher's Run, which then stops
// watching.
void HostMachine::CardRemoved(std::uint32_t card) {
    std::lock_guard lock(removalMutex_);
    if (removed_[card]) {
        return;
    }
    removed_[card] = true;
    // Marked before the handler is called, so the handler already finds the card in its removed
    // state.
    cards_[card]->MarkRemoved();
    if (removalHandler_) {
        removalHandler_(card);
    }
}

// Tells a new handler of earlier removals too, on the calling thread: if cards 0 and 2 are gone,
// it is called with 0 and then 2 before this returns. An empty handler ends the notifications and
// skips the loop. The mutex is not recursive, so a handler must not call this method itself.
void HostMachine::SetCardRemovalHandler(CardRemovalHandler handler) {
    std::lock_guard lock(removalMutex_);
    removalHandler_ = std::move(handler);
    for (std::uint32_t card = 0; removalHandler_ && card < removed_.size(); ++card) {
        if (removed_[card]) {
            removalHandler_(card);
        }
    }
}

void HostMachine::Scan(const HostBusConfig& config) {
    std::vector<std::string> addresses;
    try {
        addresses = ListFunctions(config.root);
    } catch (const std::exception& error) {
        scan_.problem = error.what();
        return;
    }
    // Starts true when no address is configured, so the message at the end appears only for a
    // named function that was not listed.
    bool named = config.address.empty();
    for (const std::string& address : addresses) {
        machine::ScannedFunction function{address};
        const std::filesystem::path folder = config.root / address;
        named = named || address == config.address;
        // sysfs links each address to the device's own folder of that name; a link to another
        // folder would make one device two cards, or make a card of something else.
        std::error_code error;
        // If the path cannot be resolved, the entry goes on to ReadIds, whose failure is then
        // reported for it.
        const std::filesystem::path real = std::filesystem::canonical(folder, error);
        if (!error && real.filename() != address) {
            function.problem = folder.string() + ": leads to " + real.string() +
                               ", not to a function folder of this address";
            // Still listed with its problem, but it can never become a card, even when it is the
            // named one.
            scan_.functions.push_back(std::move(function));
            continue;
        }
        try {
            const FunctionIds ids = ReadIds(folder);
            function.vendorId = ids.vendorId;
            function.deviceId = ids.deviceId;
            // A named function is the card whatever its IDs; then no other function is.
            function.card = config.address.empty() ? IsCard(ids) : address == config.address;
        } catch (const std::exception& error) {
            // Unreadable IDs do not rule out a named function; without a name, the function is no
            // card.
            function.problem = error.what();
            function.card = address == config.address;
        }
        if (function.card) {
            // The size before the insertion is the new card's index: the third card gets 2.
            cards_.push_back(std::make_unique<HostCard>(static_cast<std::uint32_t>(cards_.size()),
                                                        address, folder, config.bars, recorder_));
            cardPointers_.push_back(cards_.back().get());
        }
        scan_.functions.push_back(std::move(function));
    }
    if (!named) {
        scan_.problem = "the PCI function " + config.address + " named in machine.toml is not in " +
                        config.root.string();
    }
}

void HostMachine::PowerOff() {
    if (powerOffCommand_.empty()) {
        return;
    }
    // Borrows the buffers of the stored words, which must stay unchanged until the spawn. No shell
    // is involved, so each word reaches the command as it is, without quoting or expansion; the
    // null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& word : powerOffCommand_) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // The command starts as from a shell: no signal blocked or ignored, whatever this program
    // holds back or ignores itself.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags the spawn ignores the mask and the default set stored above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t child = 0;
    // Returns the error number itself instead of setting errno, and looks the command up in PATH
    // when its name has no slash.
    int error = ::posix_spawnp(&child, argv[0], nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    int status = 0;
    // Blocks until the command ends and reaps it. An interrupted wait is repeated; another failure
    // is stored in error, which also ends the loop.
    while (error == 0 && ::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            error = errno;
        }
    }
    if (error != 0) {
        throw std::runtime_error("the power-off command " + powerOffCommand_[0] +
                                 " cannot run: " + std::strerror(error));
    }
    // Only a normal exit with status 0 counts as success. Status 1 gives "failed with exit status
    // 1", an end by signal 15 gives "was ended by signal 15".
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(
            "the power-off command " + powerOffCommand_[0] +
            (WIFEXITED(status) ? " failed with exit status " + std::to_string(WEXITSTATUS(status))
                               : " was ended by signal " + std::to_string(WTERMSIG(status))));
    }
}

} // namespace

std::shared_ptr<machine::Machine> OpenHostMachine(const std::filesystem::path& folder,
                                                  const HostBusConfig& config,
                                                  std::shared_ptr<const void> inUse,
                                                  const DeviceEventsOpener& openEvents) {
    // A bus folder that cannot be listed still gives a machine, one with no cards and the reason
    // in HostScan.
    return std::make_shared<HostMachine>(folder, config, std::move(inUse), openEvents);
}

} // namespace kestrel::pci
