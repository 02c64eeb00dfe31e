// The machine's configuration as read from machine.toml: the cards, their resources, the SPI
// NOR flash on each, and the fault switches. Defaults describe a healthy default card.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::machine {

// One entry of a card's resource list, in the order the card reports them. The role of a range
// follows from its order: the first memory range is the module memory, the second the register
// window, later ones are spare; the last port range holds the programming-interface port.
enum class ResourceKind : std::uint8_t { Memory, Port, Interrupt, Unavailable };

// Bits of one byte address: stuck in the module memory, or refusing to program in the flash.
struct ByteMask {
    std::uint32_t offset = 0;
    std::uint8_t mask = 0;
};

struct FlashConfig {
    std::uint32_t size = 1u << 20;
    std::array<std::uint8_t, 3> jedecId{0xEF, 0x40, 0x14};

    // Busy times in microseconds, typical values of a common 8 Mbit part.
    std::uint32_t pageProgramUs = 700;
    std::uint32_t erase4kUs = 45'000;
    std::uint32_t erase32kUs = 120'000;
    std::uint32_t erase64kUs = 150'000;
    std::uint32_t chipEraseUs = 3'000'000;
    std::uint32_t writeStatusUs = 10'000; // tW of a status register write
    // The busy bit also stays set for at least this many status reads (deterministic tests).
    std::uint32_t busyStatusReads = 0;

    bool absent = false;
    bool staysBusy = false;
    bool writeProtected = false;
    std::uint8_t programFailMask = 0; // bits that never program anywhere (stay 1)
    std::vector<ByteMask> programFails;
};

struct CardConfig {
    std::uint16_t vendorId = 0x7D4B;
    std::uint16_t deviceId = 0x9C3E;
    std::uint8_t revisionId = 3;
    std::uint16_t command = 0;
    std::uint8_t portPosition = 1; // configuration byte 0x41

    std::vector<ResourceKind> resources{ResourceKind::Memory, ResourceKind::Memory,
                                        ResourceKind::Port, ResourceKind::Interrupt};
    std::uint32_t memorySize = 512u << 10;
    std::uint32_t registerSize = 64u << 10;
    std::uint32_t registerOffset = 0x4000;
    std::uint32_t portCount = 16;

    bool busInterfaceAtAdd = true;
    bool busInterfaceAtPrepare = true;
    bool memoryMappingFails = false;
    bool registerMappingFails = false;

    std::uint32_t readyAfterReads = 1;
    bool registerNeverReady = false;

    std::vector<ByteMask> memoryStuckAt0;
    std::vector<ByteMask> memoryStuckAt1;
    std::uint32_t memoryAliasMask = 0;

    FlashConfig flash;
};

struct MachineConfig {
    bool powerOffRefused = false;
    std::vector<CardConfig> cards;
};

// Parses machine.toml text; `file` names the source in error messages. Throws
// std::runtime_error naming the file, the key and the problem.
MachineConfig ParseConfig(std::string_view text, const std::filesystem::path& file);

// The commented machine.toml written into a new machine folder: one default card.
std::string DefaultConfigText();

} // namespace kestrel::machine
