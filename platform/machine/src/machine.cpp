// The machine: opening a machine folder, the physical memory and I/O port buses that reach the
// cards, and power.
#include <machine/machine.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <pwd.h>
#include <unistd.h>

#include "card_model.h"
#include "config.h"
#include "mapped_file.h"
#include "power_state.h"

namespace kestrel::machine {
namespace {

constexpr const char* kConfigFile = "machine.toml";
constexpr const char* kStateFile = "state.toml";
constexpr const char* kLockFile = "machine.lock";

// A bus with nothing behind an address reads all ones (a master abort on PCI).
constexpr std::uint8_t kFloatingBus = 0xFF;

void CheckWidth(unsigned width) {
    if (width != 1 && width != 2 && width != 4) {
        throw std::invalid_argument("bus access width must be 1, 2 or 4 bytes, not " +
                                    std::to_string(width));
    }
}

std::uint32_t WidthMask(unsigned width) {
    return width == 4 ? 0xFFFF'FFFFu : (1u << (8 * width)) - 1;
}

std::string ReadText(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error(file.string() + ": cannot read");
    }
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void WriteNewFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::path temporary = file;
    temporary += ".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        if (!out) {
            throw std::runtime_error(temporary.string() + ": cannot write");
        }
    }
    std::filesystem::rename(temporary, file);
}

// One window of a card, as the bus decodes it.
struct BusWindow {
    std::uint64_t start;
    std::uint64_t length;
    CardModel* card;
    const Window* window;
};

class MachineImpl final : public Machine {
public:
    // `poweringOn`: the PC was off and this opening switches it on.
    MachineImpl(std::filesystem::path folder, const MachineConfig& config, PowerState state,
                bool poweringOn)
        : folder_(std::move(folder)), powerOffRefused_(config.powerOffRefused),
          poweredOn_(state.poweredOn), powerCycles_(state.powerCycles) {
        AddressAllocator addresses;
        for (std::size_t i = 0; i < config.cards.size(); ++i) {
            cards_.push_back(std::make_unique<CardModel>(
                static_cast<std::uint32_t>(i), config.cards[i], folder_, recorder_, addresses));
            cardPointers_.push_back(cards_.back().get());
            if (poweringOn) {
                cards_.back()->PowerOn();
            }
        }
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

    void PowerOff() override {
        FileLock lock(folder_ / kLockFile);
        PowerState state = LoadPowerState(folder_ / kStateFile);
        state.poweredOn = false;
        SavePowerState(folder_ / kStateFile, state);
        poweredOn_.store(false, std::memory_order_relaxed);
    }

    bool PoweredOn() const override { return poweredOn_.load(std::memory_order_relaxed); }
    std::uint32_t PowerCycles() const override {
        return powerCycles_.load(std::memory_order_relaxed);
    }

private:
    static const BusWindow* Find(const std::vector<BusWindow>& windows, std::uint64_t address) {
        for (const BusWindow& window : windows) {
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
        if (window != nullptr && offset + width <= window->length) {
            return window->card->Read(*window->window, static_cast<std::uint32_t>(offset), width);
        }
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
        value &= WidthMask(width);
        const BusWindow* window = Find(windows, address);
        const std::uint64_t offset = window != nullptr ? address - window->start : 0;
        if (window != nullptr && offset + width <= window->length) {
            window->card->Write(*window->window, static_cast<std::uint32_t>(offset), width, value);
            return;
        }
        for (unsigned i = 0; i < width; ++i) {
            if (const BusWindow* at = Find(windows, address + i)) {
                at->card->Write(*at->window, static_cast<std::uint32_t>(address + i - at->start), 1,
                                (value >> (8 * i)) & 0xFF);
            }
        }
    }

    std::filesystem::path folder_;
    bool powerOffRefused_;
    std::atomic<bool> poweredOn_;
    std::atomic<std::uint32_t> powerCycles_;
    AccessRecorder recorder_; // before the cards, which record into it
    std::vector<std::unique_ptr<CardModel>> cards_;
    std::vector<Card*> cardPointers_;
    std::vector<BusWindow> memory_;
    std::vector<BusWindow> ports_;
};

} // namespace

std::filesystem::path Machine::DefaultFolder() {
    if (const char* folder = std::getenv("KESTREL_MACHINE"); folder != nullptr && *folder != 0) {
        return folder;
    }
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

std::shared_ptr<Machine> Machine::Open(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        throw std::runtime_error(folder.string() +
                                 ": cannot create the machine folder: " + error.message());
    }
    // One process at a time creates files or changes the power state.
    FileLock lock(folder / kLockFile);

    const std::filesystem::path configFile = folder / kConfigFile;
    if (!std::filesystem::exists(configFile)) {
        WriteNewFile(configFile, DefaultConfigText());
    }
    const MachineConfig config = ParseConfig(ReadText(configFile), configFile);

    const std::filesystem::path stateFile = folder / kStateFile;
    PowerState state = LoadPowerState(stateFile);
    const bool poweringOn = !state.poweredOn;
    if (poweringOn) {
        state.poweredOn = true;
        ++state.powerCycles;
        SavePowerState(stateFile, state);
    } else if (!std::filesystem::exists(stateFile)) {
        SavePowerState(stateFile, state);
    }
    // Still under the lock: no other process sees the memory before the battery's losses.
    return std::make_shared<MachineImpl>(folder, config, state, poweringOn);
}

} // namespace kestrel::machine
