// The machine's configuration as read from machine.toml: the cards, their resources, the SPI
// NOR flash on each, and the fault switches. Defaults describe a healthy default card.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <pci/host_bus.h>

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

// Bits of one module-memory byte that cannot make one transition: a write leaves them as they
// were when it would change them 0 to 1 (Rise) or 1 to 0 (Fall).
enum class Transition : std::uint8_t { Rise, Fall };

struct TransitionFault {
    std::uint32_t offset = 0;
    std::uint8_t mask = 0;
    Transition direction = Transition::Rise;
};

// A coupling fault between two module-memory bytes: when bits of the aggressor in `mask` make
// the triggering transition, the same bits of the victim are inverted, set or cleared.
enum class CouplingKind : std::uint8_t { Invert, Set, Clear };
enum class CouplingTrigger : std::uint8_t { Rise, Fall, Any };

struct CouplingFault {
    std::uint32_t aggressor = 0;
    std::uint32_t victim = 0;
    std::uint8_t mask = 0;
    CouplingKind kind = CouplingKind::Invert;
    CouplingTrigger on = CouplingTrigger::Any;
};

// What the module's battery keeps over a power-off: everything, nothing (random contents at the
// next power-on), or all but a fraction of the bits (each lost bit takes a random value).
enum class Battery : std::uint8_t { Good, Dead, Weak };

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
    std::vector<TransitionFault> memoryTransitionFails;
    std::vector<CouplingFault> memoryCoupling;

    Battery battery = Battery::Good;
    double batteryWeakBits = 1e-4; // fraction of the memory's bits a weak battery loses
    std::uint64_t batterySeed = 0; // 0: a fresh random decay at every power-on

    FlashConfig flash;
};

// What a machine folder stands for: the simulated PC, or the computer's own PCI bus.
enum class BusKind : std::uint8_t { Simulated, Pci };

struct MachineConfig {
    BusKind bus = BusKind::Simulated;
    pci::HostBusConfig host; // the [host] table
    bool powerOffRefused = false;
    std::vector<CardConfig> cards;
};

// Parses machine.toml text; `file` names the source in error messages. Throws
// std::runtime_error naming the file, the key and the problem.
MachineConfig ParseConfig(std::string_view text, const std::filesystem::path& file);

// The commented machine.toml written into a new machine folder: one default card.
std::string DefaultConfigText();

} // namespace kestrel::machine
