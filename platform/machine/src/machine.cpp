// The machine: opening a machine folder, the physical memory and I/O port buses that reach the
// cards, and power.
#include <machine/machine.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "card_model.h"
#include "config.h"
#include "mapped_file.h"
#include "power_state.h"

namespace kestrel::machine {
namespace {

constexpr const char* kConfigFile = "machine.toml";
constexpr const char* kLockFile = "machine.lock";

// A bus with nothing behind an address reads all ones (a master abort on PCI).
constexpr std::uint8_t kFloatingBus = 0xFF;

// Runs before any decoding, so the shifts by `8 * width` and `8 * i` below stay within 32 bits.
void CheckWidth(unsigned width) {
    if (width != 1 && width != 2 && width != 4) {
        throw std::invalid_argument("bus access width must be 1, 2 or 4 bytes, not " +
                                    std::to_string(width));
    }
}

// Width 4 is a case of its own because shifting a 32-bit value by 32 is undefined. Width 2 gives
// (1 << 16) - 1 = 0xFFFF.
std::uint32_t WidthMask(unsigned width) {
    return width == 4 ? 0xFFFF'FFFFu : (1u << (8 * width)) - 1;
}

// One window of a card, as the bus decodes it.
struct BusWindow {
    std::uint64_t start;
    std::uint64_t length;
    CardModel* card;
    // Points at the card's own window entry, so the card must keep its window list in place for as
    // long as the bus tables exist.
    const Window* window;
};

// The simulated machine. The constructor builds the cards and flattens their windows into one
// table for memory and one for ports; each bus access then looks up its address in a table and
// goes to the owning card as an offset within the window.
class MachineImpl final : public Machine {
public:
    // `poweringOn`: the PC was off and this opening switches it on.
    MachineImpl(std::filesystem::path folder, const MachineConfig& config, PowerState state,
                std::unique_ptr<UseLock> inUse, bool poweringOn)
        : inUse_(std::move(inUse)), folder_(std::move(folder)),
          powerOffRefused_(config.powerOffRefused), poweredOn_(state.poweredOn),
          powerCycles_(state.powerCycles) {
        // One allocator serves all the cards in configuration order. It ends with the constructor,
        // so a card must not hold on to it.
        AddressAllocator addresses;
        for (std::size_t i = 0; i < config.cards.size(); ++i) {
            cards_.push_back(std::make_unique<CardModel>(
                static_cast<std::uint32_t>(i), config.cards[i], folder_, recorder_, addresses));
            cardPointers_.push_back(cards_.back().get());
            // Only a real off-to-on change powers the cards on; opening a machine that is already
            // on skips this step.
            if (poweringOn) {
                cards_.back()->PowerOn();
            }
        }
        // The tables are filled once every card exists. The raw card pointers stay valid because
        // each card is a separate heap object that does not move when `cards_` grows.
        for (const auto& card : cards_) {
            for (const Window& window : card->MemoryWindows()) {
                memory_.push_back({window.start, window.length, card.get(), &window});
            }
            for (const Window& window : card->PortWindows()) {
                ports_.push_back({window.start, window.length, card.get(), &window});
            }
        }
    }

    const std::filesystem::path& Folder() const override { return folder_; }
    std::span<Card* const> Cards() override { return cardPointers_; }

    // The range must fit in a single window. Comparing with the space left avoids overflow in
    // `physical + length`: at offset 0xFF00 of a 0x10000-byte window 0x100 bytes are left, so a
    // length of 0x101 gets an empty result.
    MappingInfo DescribeMapping(std::uint64_t physical, std::uint64_t length) override {
        const BusWindow* window = Find(memory_, physical);
        if (window == nullptr || length == 0 ||
            length > window->length - (physical - window->start)) {
            return {};
        }
        return window->card->Describe(*window->window,
                                      static_cast<std::uint32_t>(physical - window->start));
    }

    std::uint32_t ReadMemory(std::uint64_t physical, unsigned width) override {
        return Read(memory_, physical, width);
    }
    void WriteMemory(std::uint64_t physical, unsigned width, std::uint32_t value) override {
        Write(memory_, physical, width, value);
    }
    std::uint32_t ReadPort(std::uint32_t port, unsigned width) override {
        return Read(ports_, port, width);
    }
    void WritePort(std::uint32_t port, unsigned width, std::uint32_t value) override {
        Write(ports_, port, width, value);
    }

    AccessRecorder& Recorder() override { return recorder_; }

    bool PowerOffRefused() const override { return powerOffRefused_; }

    // Reloads the state under the folder lock instead of writing this object's values, so the
    // stored cycle count is kept. The flag in memory changes last: if saving throws, the machine
    // still reports itself as on. The cycle is counted by the next Open.
    void PowerOff() override {
        FileLock lock(folder_ / kLockFile);
        PowerState state = LoadPowerState(folder_ / kStateFile);
        state.poweredOn = false;
        SavePowerState(folder_ / kStateFile, state);
        poweredOn_.store(false, std::memory_order_relaxed);
    }

    bool PoweredOn() const override { return poweredOn_.load(std::memory_order_relaxed); }
    std::uint64_t PowerCycles() const override {
        return powerCycles_.load(std::memory_order_relaxed);
    }

private:
    static const BusWindow* Find(const std::vector<BusWindow>& windows, std::uint64_t address) {
        for (const BusWindow& window : windows) {
            // One unsigned comparison checks both ends, as an address below the start wraps to a
            // huge value. With start 0x1000 and length 0x100, 0x0FFF wraps and misses, 0x10FF
            // gives 0xFF and hits, 0x1100 gives 0x100 and misses. The first matching window wins.
            if (address - window.start < window.length) {
                return &window;
            }
        }
        return nullptr;
    }

    // An access that runs past the end of a window is split into byte cycles, each decoded
    // on its own.
    static std::uint32_t Read(const std::vector<BusWindow>& windows, std::uint64_t address,
                              unsigned width) {
        CheckWidth(width);
        const BusWindow* window = Find(windows, address);
        const std::uint64_t offset = window != nullptr ? address - window->start : 0;
        // An access that fits reaches the card as one cycle of full width, so the card sees the
        // width the caller used.
        if (window != nullptr && offset + width <= window->length) {
            return window->card->Read(*window->window, static_cast<std::uint32_t>(offset), width);
        }
        // Also taken when the first address hits nothing, since later bytes may still fall in a
        // window. A 4-byte read over the last two bytes of a window, with nothing behind it,
        // returns those two in the low half and 0xFFFF in the high half.
        std::uint32_t value = 0;
        for (unsigned i = 0; i < width; ++i) {
            std::uint32_t byte = kFloatingBus;
            if (const BusWindow* at = Find(windows, address + i)) {
                byte = at->card->Read(*at->window,
                                      static_cast<std::uint32_t>(address + i - at->start), 1);
            }
            value |= byte << (8 * i);
        }
        return value;
    }

    static void Write(const std::vector<BusWindow>& windows, std::uint64_t address, unsigned width,
                      std::uint32_t value) {
        CheckWidth(width);
        // Clears bits above the access width, so a card is never handed more than the cycle
        // carries.
        value &= WidthMask(width);
        const BusWindow* window = Find(windows, address);
        const std::uint64_t offset = window != nullptr ? address - window->start : 0;
        if (window != nullptr && offset + width <= window->length) {
            window->card->Write(*window->window, static_cast<std::uint32_t>(offset), width, value);
            return;
        }
        // Sends the low byte to the lowest address, matching Read. Bytes that hit no window are
        // lost without an error.
        for (unsigned i = 0; i < width; ++i) {
            if (const BusWindow* at = Find(windows, address + i)) {
                at->card->Write(*at->window, static_cast<std::uint32_t>(address + i - at->start), 1,
                                (value >> (8 * i)) & 0xFF);
            }
        }
    }

    // Declared first and so destroyed last: the cards are gone before the folder stops counting as
    // in use.
    std::unique_ptr<UseLock> inUse_; // shared while the machine is open here
    std::filesystem::path folder_;
    bool powerOffRefused_;
    std::atomic<bool> poweredOn_;
    std::atomic<std::uint64_t> powerCycles_;
    AccessRecorder recorder_; // before the cards, which record into it
    std::vector<std::unique_ptr<CardModel>> cards_;
    // The same cards in the same order as `cards_`, held as base pointers because Cards() hands
    // out a span of them.
    std::vector<Card*> cardPointers_;
    std::vector<BusWindow> memory_;
    std::vector<BusWindow> ports_;
};

} // namespace

// Tries KESTREL_MACHINE, then XDG_STATE_HOME, then the home folder. A variable that is set but
// empty counts as unset.
std::filesystem::path Machine::DefaultFolder() {
    if (const char* folder = std::getenv("KESTREL_MACHINE"); folder != nullptr && *folder != 0) {
        return folder;
    }
    // A relative value is ignored, as it would make the folder depend on the current directory.
    if (const char* state = std::getenv("XDG_STATE_HOME"); state != nullptr && *state == '/') {
        return std::filesystem::path(state) / "kestrel";
    }
    std::filesystem::path home;
    if (const char* variable = std::getenv("HOME"); variable != nullptr && *variable != 0) {
        home = variable;
    } else if (const passwd* user = ::getpwuid(::getuid()); user != nullptr) {
        home = user->pw_dir;
    } else {
        throw std::runtime_error("no home folder for the machine: set KESTREL_MACHINE");
    }
    return home / ".local" / "state" / "kestrel";
}

// Missing parents get default permissions; only the machine folder itself is created with 0700. An
// existing entry is accepted unseen, which is why Open calls CheckMachineFolder next.
void CreateMachineFolder(const std::filesystem::path& folder) {
    std::error_code error;
    // A bare relative name such as "kestrel" has an empty parent path, so there is nothing to
    // create above it.
    if (!folder.parent_path().empty()) {
        std::filesystem::create_directories(folder.parent_path(), error);
    }
    if (!error && ::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error.assign(errno, std::generic_category());
    }
    if (error) {
        throw std::runtime_error(folder.string() +
                                 ": cannot create the machine folder: " + error.message());
    }
}

// `stat` follows symbolic links, so a linked folder is judged by its target.
void CheckMachineFolder(const std::filesystem::path& folder) {
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) {
        throw std::runtime_error(folder.string() +
                                 ": cannot query the machine folder: " + std::strerror(errno));
    }
    CheckOwnMachineFile(status, folder);
}

// Queries the open descriptor, so the check applies to the very file that was opened even if the
// path has since come to name another.
void CheckOwnMachineFile(int fd, const std::filesystem::path& path) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        throw std::runtime_error(path.string() + ": cannot query: " + std::strerror(errno));
    }
    CheckOwnMachineFile(status, path);
}

// The order matters: the folder must exist before its lock file, and the lock is held while the
// configuration and power state are read, the cards are built and the new state is saved.
std::shared_ptr<Machine> Machine::Open(const std::filesystem::path& folder) {
    CreateMachineFolder(folder);
    CheckMachineFolder(folder);
    // One process at a time creates files or changes the power state.
    FileLock lock(folder / kLockFile);
    // Unlike the file lock, which ends with this function, this mark passes to the returned
    // machine and lasts as long as it does, so it lives on the heap.
    auto inUse = std::make_unique<UseLock>();
    if (!inUse->TryLock(folder / kLockFile, false)) {
        throw std::system_error(errno, std::generic_category(),
                                (folder / kLockFile).string() + ": cannot mark the machine open");
    }

    const std::filesystem::path configFile = folder / kConfigFile;
    std::error_code error;
    // `symlink_status` does not follow links, so a dangling link counts as present and is not
    // replaced by the default file.
    if (!std::filesystem::exists(std::filesystem::symlink_status(configFile, error))) {
        ReplaceFile(configFile, DefaultConfigText());
    }
    const MachineConfig config = ParseConfig(ReadRegularFile(configFile, true), configFile);
    if (config.bus == BusKind::Pci) {
        // The computer's own bus: no simulated state, and no power cycle of the folder's.
        return pci::OpenHostMachine(folder, config.host,
                                    std::shared_ptr<const void>(std::move(inUse)));
    }

    const std::filesystem::path stateFile = folder / kStateFile;
    PowerState state = LoadPowerState(stateFile);
    // A stored "off" means this opening switches the PC on. If it is already on, the count stays
    // and the cards are not powered on again.
    const bool powerCycle = !state.poweredOn;
    if (powerCycle) {
        state.poweredOn = true;
        if (state.powerCycles < std::numeric_limits<std::int64_t>::max()) {
            ++state.powerCycles; // the count stops where state.toml could no longer hold it
        }
    }
    std::shared_ptr<Machine> machine;
    try {
        // Still under the lock: no other process sees the memory before the battery's losses.
        machine =
            std::make_shared<MachineImpl>(folder, config, state, std::move(inUse), powerCycle);
    } catch (const LayoutError& layout) {
        throw std::runtime_error(configFile.string() + ": " + layout.Key() + ": " + layout.what());
    }
    // A machine that cannot be built stays as it was: no power cycle is counted.
    if (powerCycle || !std::filesystem::exists(std::filesystem::symlink_status(stateFile, error))) {
        SavePowerState(stateFile, state);
    }
    return machine;
}

// Returns an object that keeps the machine closed for as long as it lives. Unlike Open, it does
// not create a missing folder but throws.
std::unique_ptr<MachineReset> Machine::LockForReset(const std::filesystem::path& folder) {
    class Reset final : public MachineReset {
    public:
        explicit Reset(const std::filesystem::path& lockFile) : lock_(lockFile) {
            // Asks for the exclusive form of the mark that an open machine holds shared, so it
            // fails while any machine is open on the folder.
            if (!inUse_.TryLock(lockFile, true)) {
                // A lock conflict may be reported as either EAGAIN or EACCES; both become EBUSY,
                // so callers have one code to test.
                const int error = errno == EAGAIN || errno == EACCES ? EBUSY : errno;
                throw std::system_error(error, std::generic_category(),
                                        lockFile.string() + ": the machine is open");
            }
        }

    private:
        // Declared before the use mark, so the folder lock is already held when the constructor
        // body tries for exclusive use, and no Open can be halfway through.
        FileLock lock_;
        UseLock inUse_;
    };
    CheckMachineFolder(folder);
    return std::make_unique<Reset>(folder / kLockFile);
}

namespace {

// Guards the process-wide policy below, which may be set and read from different threads.
std::mutex lockWaitMutex;
LockWaitPolicy lockWaitPolicy;

} // namespace

void SetLockWaitPolicy(LockWaitPolicy policy) {
    std::lock_guard lock(lockWaitMutex);
    lockWaitPolicy = std::move(policy);
}

// Returns a copy, so the caller can use the policy after the mutex is released, and a later change
// does not affect it.
LockWaitPolicy GetLockWaitPolicy() {
    std::lock_guard lock(lockWaitMutex);
    return lockWaitPolicy;
}

} // namespace kestrel::machine
