// One Kestrel card: its resources and where they lie on the buses, and the units behind them
// (configuration space, module memory, programming interface, SPI NOR flash).
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <machine/machine.h>

#include "config.h"
#include "config_space.h"
#include "mapped_file.h"
#include "module_memory.h"
#include "serial_interface.h"
#include "spi_flash.h"
#include "spin_lock.h"

namespace kestrel::machine {

// What a range of the card decodes.
enum class Role : std::uint8_t { ModuleMemory, Registers, SpareMemory, ProgIfPorts, SparePorts };

struct Window {
    std::uint64_t start = 0;
    std::uint32_t length = 0;
    Role role = Role::SpareMemory;
};

// A card's ranges do not fit on the bus; `key` names the configuration key that sized them
// (card[N].memory_size, card[N].register_size, card[N].resources).
class LayoutError : public std::runtime_error {
public:
    LayoutError(std::string key, const std::string& problem)
        : std::runtime_error(problem), key_(std::move(key)) {}
    const std::string& Key() const { return key_; }

private:
    std::string key_;
};

// Hands out distinct, naturally aligned bus addresses to the cards' ranges.
struct AddressAllocator {
    std::uint64_t nextMemory = 0xE000'0000;
    std::uint32_t nextPort = 0xC000;
    std::uint32_t nextInterrupt = 16;
};

class CardModel final : public Card {
public:
    CardModel(std::uint32_t index, const CardConfig& config, const std::filesystem::path& folder,
              AccessRecorder& recorder, AddressAllocator& addresses);

    // The PC was just powered on after being off: the memory keeps what its battery kept.
    void PowerOn();

    std::uint32_t Index() const override { return index_; }
    const std::vector<Resource>& TranslatedResources() const override { return resources_; }
    bool BusInterfaceAvailableAtAdd() const override { return config_.busInterfaceAtAdd; }
    bool BusInterfaceAvailableAtPrepare() const override { return config_.busInterfaceAtPrepare; }
    std::uint32_t ReadConfig(std::uint32_t offset, void* buffer, std::uint32_t length) override;
    std::uint32_t WriteConfig(std::uint32_t offset, const void* buffer,
                              std::uint32_t length) override;

    std::uint32_t MemorySize() const override { return memory_ ? memory_->Size() : 0; }
    std::uint32_t FlashSize() const override { return flash_.Size(); }
    void PeekMemory(std::uint32_t offset, std::span<std::uint8_t> bytes) const override;
    void PokeMemory(std::uint32_t offset, std::span<const std::uint8_t> bytes) override;
    void PeekFlash(std::uint32_t offset, std::span<std::uint8_t> bytes) const override;
    void PokeFlash(std::uint32_t offset, std::span<const std::uint8_t> bytes) override;

    const std::vector<Window>& MemoryWindows() const { return memoryWindows_; }
    const std::vector<Window>& PortWindows() const { return portWindows_; }

    // Bus cycles on one of this card's windows; the access lies inside the window.
    MappingInfo Describe(const Window& window, std::uint32_t offset) const;
    std::uint32_t Read(const Window& window, std::uint32_t offset, unsigned width);
    void Write(const Window& window, std::uint32_t offset, unsigned width, std::uint32_t value);

private:
    struct Layout {
        std::vector<Resource> resources;
        std::vector<Window> memoryWindows;
        std::vector<Window> portWindows;
    };
    static Layout Place(std::uint32_t index, const CardConfig& config, AddressAllocator& addresses);
    CardModel(std::uint32_t index, const CardConfig& config, const std::filesystem::path& folder,
              AccessRecorder& recorder, Layout layout);

    void Record(Direction direction, Space space, unsigned width, std::uint32_t offset,
                std::uint32_t value) {
        if (recorder_.Active()) {
            recorder_.Record(
                {direction, space, static_cast<std::uint8_t>(width), index_, offset, value});
        }
    }
    void RecordConfig(Direction direction, std::uint32_t offset, const std::uint8_t* bytes,
                      std::uint32_t count);

    std::uint32_t index_;
    CardConfig config_;
    AccessRecorder& recorder_;

    std::vector<Resource> resources_;
    std::vector<Window> memoryWindows_;
    std::vector<Window> portWindows_;
    std::optional<std::uint32_t> portRegister_; // offset in the programming-interface port range

    ConfigSpace configSpace_;
    MappedFile memoryFile_;
    MappedFile flashFile_;
    MappedFile flashStatusFile_;
    std::optional<ModuleMemory> memory_;

    // The serial interface and the flash are one bus: both forms share the lock.
    mutable SpinLock lock_;
    SpiNorFlash flash_;
    PortDecoder port_;
    ProgIfRegister register_;
};

} // namespace kestrel::machine
