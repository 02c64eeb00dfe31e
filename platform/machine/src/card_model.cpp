// The card's resources, their placement on the buses, and the decoding of each window.
#include "card_model.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <string>

namespace kestrel::machine {
namespace {

// Builds a card from its configuration and answers the bus cycles that land on its windows.
// Placement runs first, through an allocator shared by the cards, because the configuration space
// is built from the resources it yields. After that Read() and Write() choose the unit by the
// window's role: the module memory, or the 16-bit port and register forms that both drive one
// flash under lock_. The Peek and Poke methods reach memory and flash contents without a bus
// cycle, so they leave nothing in the recorder.
constexpr std::uint32_t kSpareMemorySize = 4096;
constexpr std::uint32_t kSparePortCount = 8;
constexpr std::uint64_t kMemoryLimit = 0x1'0000'0000; // 32-bit physical addresses
constexpr std::uint32_t kPortLimit = 0x10000;
constexpr std::size_t kFlashStatusBytes = 2; // the flash's non-volatile status registers

// The mask needs a power-of-two alignment, which callers get from std::bit_ceil. With 0x1000,
// 0x1001 becomes 0x2000 and 0x2000 stays as it is.
template <class T> T AlignUp(T value, T alignment) {
    return (value + alignment - 1) & ~(alignment - 1);
}

// Reads `width` bytes at `offset` of a window whose only register is 16 bits wide at `at`;
// everything else reads 0. One bus cycle reads the register once.
template <class Register>
std::uint32_t ReadThrough(Register& reg, std::uint32_t at, std::uint32_t offset, unsigned width) {
    if (offset == at && width == 2) {
        return reg.Read();
    }
    // A cycle that misses both register bytes returns before reg.Read(), because a read can change
    // the unit's state: the register form stays busy for a number of status reads.
    if (offset + width <= at || offset >= at + 2) {
        return 0;
    }
    // Fetched once, before the loop, so a wide cycle does not count as two reads. With the
    // register at 0x4000 holding 0x1234, a 4-byte read at 0x3FFE gets 0x34 << 16 from i = 2 and
    // 0x12 << 24 from i = 3, so the result is 0x12340000.
    const std::uint32_t value = reg.Read();
    std::uint32_t result = 0;
    for (unsigned i = 0; i < width; ++i) {
        if (offset + i == at) {
            result |= (value & 0xFF) << (8 * i);
        } else if (offset + i == at + 1) {
            result |= (value >> 8) << (8 * i);
        }
    }
    return result;
}

// A write that covers only one byte of the register keeps the other byte as last written.
template <class Register>
void WriteThrough(Register& reg, std::uint32_t at, std::uint32_t offset, unsigned width,
                  std::uint32_t value) {
    if (offset == at && width == 2) {
        reg.Write(static_cast<std::uint16_t>(value));
        return;
    }
    if (offset + width <= at || offset >= at + 2) {
        return;
    }
    // The bytes not covered come from Latch() rather than Read(), so a write does not also act as
    // a read. With 0xABCD latched, a one-byte write of 0x12 at offset at + 1 sends 0x12CD to the
    // register.
    std::uint16_t merged = reg.Latch();
    for (unsigned i = 0; i < width; ++i) {
        const auto byte = static_cast<std::uint16_t>((value >> (8 * i)) & 0xFF);
        if (offset + i == at) {
            merged = static_cast<std::uint16_t>((merged & 0xFF00) | byte);
        } else if (offset + i == at + 1) {
            merged = static_cast<std::uint16_t>((merged & 0x00FF) | (byte << 8));
        }
    }
    reg.Write(merged);
}

// Comparing length with size - offset, once offset is known to be at most size, avoids the
// wraparound that offset + length could have. An empty range at offset == size passes.
void CheckRange(std::uint32_t offset, std::size_t length, std::uint32_t size, const char* what) {
    if (offset > size || length > size - offset) {
        throw std::out_of_range(std::string(what) + " range outside the " + std::to_string(size) +
                                " bytes of the card");
    }
}

} // namespace

// Ranges are placed in resource order, each aligned to its own power-of-two size as a PCI BAR.
CardModel::Layout CardModel::Place(std::uint32_t index, const CardConfig& config,
                                   AddressAllocator& addresses) {
    const std::string card = "card[" + std::to_string(index) + "].";
    Layout layout;
    // The last port range carries the programming port, so the number of port ranges must be known
    // before the loop can tell which one is last.
    const auto ports =
        std::count(config.resources.begin(), config.resources.end(), ResourceKind::Port);
    int memorySeen = 0;
    int portsSeen = 0;
    for (ResourceKind kind : config.resources) {
        switch (kind) {
        case ResourceKind::Memory: {
            Window window;
            window.role = memorySeen == 0   ? Role::ModuleMemory
                          : memorySeen == 1 ? Role::Registers
                                            : Role::SpareMemory;
            window.length = memorySeen == 0   ? config.memorySize
                            : memorySeen == 1 ? config.registerSize
                                              : kSpareMemorySize;
            ++memorySeen;
            // The span reserved on the bus is a power of two of at least 4096 bytes, while
            // window.length keeps the configured size. A memory_size of 5000 occupies 8192 bytes
            // of address space but decodes 5000.
            const std::uint64_t span = std::bit_ceil(std::max<std::uint64_t>(window.length, 4096));
            // Alignment can leave gaps: two cards with 256 MiB of memory and a register range each
            // do not fit, because the first card's registers start at 0xF0000000 and push the
            // second card's memory up to 4 GiB.
            window.start = AlignUp(addresses.nextMemory, span);
            addresses.nextMemory = window.start + span;
            if (addresses.nextMemory > kMemoryLimit) {
                const char* key = window.role == Role::ModuleMemory ? "memory_size"
                                  : window.role == Role::Registers  ? "register_size"
                                                                    : "resources";
                throw LayoutError(card + key,
                                  "the cards' memory ranges do not fit between 0xE0000000 and "
                                  "4 GiB (512 MiB in all, each range aligned to its size)");
            }
            layout.memoryWindows.push_back(window);
            layout.resources.push_back({ResourceType::Memory, window.start, window.length});
            break;
        }
        case ResourceKind::Port: {
            Window window;
            ++portsSeen;
            window.role = portsSeen == ports ? Role::ProgIfPorts : Role::SparePorts;
            window.length = window.role == Role::ProgIfPorts ? config.portCount : kSparePortCount;
            const std::uint32_t span = std::bit_ceil(std::max<std::uint32_t>(window.length, 4));
            window.start = AlignUp(addresses.nextPort, span);
            addresses.nextPort = static_cast<std::uint32_t>(window.start) + span;
            if (addresses.nextPort > kPortLimit) {
                throw LayoutError(
                    card + (window.role == Role::ProgIfPorts ? "port_count" : "resources"),
                    "the cards' port ranges do not fit between port 0xC000 and "
                    "0x10000");
            }
            layout.portWindows.push_back(window);
            layout.resources.push_back({ResourceType::Port, window.start, window.length});
            break;
        }
        case ResourceKind::Interrupt:
            layout.resources.push_back({ResourceType::Interrupt, addresses.nextInterrupt++, 0});
            break;
        case ResourceKind::Unavailable:
            layout.resources.push_back({ResourceType::Unavailable, 0, 0});
            break;
        }
    }
    return layout;
}

// Place() runs before the members are initialised, so a LayoutError is thrown before the card's
// files are opened.
CardModel::CardModel(std::uint32_t index, const CardConfig& config,
                     const std::filesystem::path& folder, AccessRecorder& recorder,
                     AddressAllocator& addresses)
    : CardModel(index, config, folder, recorder, Place(index, config, addresses)) {}

// Members are initialised in the order the class declares them, and that order matters:
// configSpace_ is built from resources_, flash_ from the bytes of two mapped files, and port_ and
// register_ from flash_. The file names carry the card's index, so cards in one folder keep
// separate contents.
CardModel::CardModel(std::uint32_t index, const CardConfig& config,
                     const std::filesystem::path& folder, AccessRecorder& recorder, Layout layout)
    : index_(index), config_(config), recorder_(recorder), resources_(std::move(layout.resources)),
      memoryWindows_(std::move(layout.memoryWindows)), portWindows_(std::move(layout.portWindows)),
      configSpace_(config, resources_),
      flashFile_(folder / ("card" + std::to_string(index) + "-flash.bin"), config.flash.size, 0xFF),
      flashStatusFile_(folder / ("card" + std::to_string(index) + "-flash-status.bin"),
                       kFlashStatusBytes, 0),
      flash_(config.flash, flashFile_.Bytes(),
             SpiNorFlash::NonVolatileStatus(flashStatusFile_.Data(), kFlashStatusBytes)),
      port_(flash_), register_(flash_, config.readyAfterReads, config.registerNeverReady) {
    // The first memory range has the ModuleMemory role, so a window of that role implies that
    // memory_ is set. Describe(), Read() and Write() rely on this when they dereference it.
    if (!memoryWindows_.empty()) {
        memoryFile_ = MappedFile(folder / ("card" + std::to_string(index) + "-memory.bin"),
                                 config.memorySize, 0);
        memory_.emplace(memoryFile_.Bytes(), config);
    }
    // The port register sits at position - 1 and must lie whole inside the range; otherwise the
    // card decodes no programming-interface port at all.
    if (config.portPosition >= 1 && config.portPosition + 1u <= config.portCount) {
        // With a port_count of 16, position 1 gives offset 0 and position 15 gives offset 14,
        // whose two bytes end the range; position 16 would need a 17th port and leaves
        // portRegister_ empty.
        portRegister_ = config.portPosition - 1u;
    }
}

void CardModel::PowerOn() {
    if (memory_) {
        memory_->PowerOn();
    }
}

void CardModel::RecordConfig(Direction direction, std::uint32_t offset, const std::uint8_t* bytes,
                             std::uint32_t count) {
    if (!recorder_.Active()) {
        return;
    }
    // These counts become one entry, assembled little-endian: bytes 0x4B, 0x7D give 0x7D4B. Other
    // counts, such as 3 at offset 0x10, become one entry per byte, at 0x10, 0x11 and 0x12; a count
    // of 0 records nothing.
    if (count == 1 || count == 2 || count == 4) {
        std::uint32_t value = 0;
        for (std::uint32_t i = 0; i < count; ++i) {
            value |= std::uint32_t{bytes[i]} << (8 * i);
        }
        Record(direction, Space::Config, count, offset, value);
        return;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
        Record(direction, Space::Config, 1, offset + i, bytes[i]);
    }
}

std::uint32_t CardModel::ReadConfig(std::uint32_t offset, void* buffer, std::uint32_t length) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    const std::uint32_t count = configSpace_.Read(offset, {bytes, length});
    RecordConfig(Direction::Read, offset, bytes, count);
    return count;
}

std::uint32_t CardModel::WriteConfig(std::uint32_t offset, const void* buffer,
                                     std::uint32_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(buffer);
    const std::uint32_t count = configSpace_.Write(offset, {bytes, length});
    RecordConfig(Direction::Write, offset, bytes, count);
    return count;
}

void CardModel::PeekMemory(std::uint32_t offset, std::span<std::uint8_t> bytes) const {
    CheckRange(offset, bytes.size(), MemorySize(), "module memory");
    if (memory_) {
        memory_->Peek(offset, bytes);
    }
}

void CardModel::PokeMemory(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    CheckRange(offset, bytes.size(), MemorySize(), "module memory");
    if (memory_) {
        memory_->Poke(offset, bytes);
    }
}

void CardModel::PeekFlash(std::uint32_t offset, std::span<std::uint8_t> bytes) const {
    CheckRange(offset, bytes.size(), FlashSize(), "flash");
    std::lock_guard lock(lock_);
    std::memcpy(bytes.data(), flash_.Contents().data() + offset, bytes.size());
}

void CardModel::PokeFlash(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    CheckRange(offset, bytes.size(), FlashSize(), "flash");
    std::lock_guard lock(lock_);
    std::memcpy(flash_.Contents().data() + offset, bytes.data(), bytes.size());
}

MappingInfo CardModel::Describe(const Window& window, std::uint32_t offset) const {
    MappingInfo info;
    switch (window.role) {
    case Role::ModuleMemory:
        info.mappable = !config_.memoryMappingFails;
        // A direct mapping hands out the file itself, and accesses through it bypass memory_, so
        // it is withheld when memory_ reports itself faulty. The window starts at byte 0 of the
        // file, so the window offset is also the file offset.
        if (info.mappable && !memory_->Faulty()) {
            info.direct = true;
            info.directFd = memoryFile_.Fd();
            info.directFileOffset = offset;
        }
        break;
    case Role::Registers:
        info.mappable = !config_.registerMappingFails;
        break;
    default:
        info.mappable = window.role == Role::SpareMemory;
        break;
    }
    return info;
}

std::uint32_t CardModel::Read(const Window& window, std::uint32_t offset, unsigned width) {
    std::uint32_t value = 0;
    switch (window.role) {
    case Role::ModuleMemory:
        value = memory_->Read(offset, width);
        Record(Direction::Read, Space::Memory, width, offset, value);
        return value;
    case Role::Registers: {
        // The recording happens while the lock is held, so the order of entries matches the order
        // in which register and port cycles reached the flash.
        std::lock_guard lock(lock_);
        value = ReadThrough(register_, config_.registerOffset, offset, width);
        Record(Direction::Read, Space::Register, width, offset, value);
        return value;
    }
    case Role::ProgIfPorts: {
        std::lock_guard lock(lock_);
        if (portRegister_) {
            value = ReadThrough(port_, *portRegister_, offset, width);
        }
        Record(Direction::Read, Space::Port, width, offset, value);
        return value;
    }
    // Spare ranges have no unit behind them: reads give 0 and writes are dropped, yet both appear
    // in the recording.
    case Role::SpareMemory:
    case Role::SparePorts:
        Record(Direction::Read, Space::Spare, width, offset, value);
        return value;
    }
    return value;
}

void CardModel::Write(const Window& window, std::uint32_t offset, unsigned width,
                      std::uint32_t value) {
    switch (window.role) {
    case Role::ModuleMemory:
        memory_->Write(offset, width, value);
        Record(Direction::Write, Space::Memory, width, offset, value);
        return;
    case Role::Registers: {
        std::lock_guard lock(lock_);
        WriteThrough(register_, config_.registerOffset, offset, width, value);
        Record(Direction::Write, Space::Register, width, offset, value);
        return;
    }
    case Role::ProgIfPorts: {
        std::lock_guard lock(lock_);
        if (portRegister_) {
            WriteThrough(port_, *portRegister_, offset, width, value);
        }
        Record(Direction::Write, Space::Port, width, offset, value);
        return;
    }
    case Role::SpareMemory:
    case Role::SparePorts:
        Record(Direction::Write, Space::Spare, width, offset, value);
        return;
    }
}

} // namespace kestrel::machine
