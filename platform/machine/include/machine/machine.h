// The simulated PC: a folder with machine.toml and the persisted state of its cards, the
// physical memory and I/O port buses that reach them, the access recorder, and power.
// This is the face the kernel layer, the Win32 layer and the tools use.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <bus/port_bus.h>

namespace kestrel::machine {

// Whether a machine folder and files of another user are used all the same: only when the
// environment variable KESTREL_ALLOW_FOREIGN_OWNER is 1 (root working on a user's machine on
// purpose). Otherwise they are refused, root included, as are files others may write.
bool ForeignOwnerAllowed();

// Throws std::runtime_error naming the path when an open file of a machine folder (`fd`) is not
// the user's own as ForeignOwnerAllowed says, or others may write it: for the programs' own
// files in the folder.
void CheckOwnMachineFile(int fd, const std::filesystem::path& path);

// Throws std::runtime_error naming the folder when it cannot be queried, or when it is a folder
// of another user (as ForeignOwnerAllowed says) or one that others may write: they could read
// and change the card's files through it.
void CheckMachineFolder(const std::filesystem::path& folder);

// Creates a machine folder when it is missing: private to the user (0700), since the
// battery-backed memory in it holds user data; its parents are made as usual. Throws
// std::runtime_error naming the folder when it cannot be made.
void CreateMachineFolder(const std::filesystem::path& folder);

// One entry of a card's translated resource list, in the order the machine was configured.
enum class ResourceType : std::uint8_t {
    Memory,
    Port,
    Interrupt,
    Unavailable, // the descriptor cannot be obtained (a fault switch)
};

struct Resource {
    ResourceType type = ResourceType::Memory;
    std::uint64_t start = 0; // physical address or port number
    std::uint32_t length = 0;
};

// The address spaces a card answers in.
enum class Space : std::uint8_t {
    Config,   // PCI configuration space
    Memory,   // module memory (the card's first memory range)
    Register, // register window (the card's second memory range)
    Port,     // I/O port range
    Spare,    // a further memory or port range of the card, which decodes nothing
};

enum class Direction : std::uint8_t { Read, Write };

// One bus cycle as a card saw it. Offsets are relative to the start of the space's range
// (configuration offset, byte offset in the memory range, register window or port range).
struct Access {
    Direction direction = Direction::Read;
    Space space = Space::Memory;
    std::uint8_t width = 1; // bytes: 1, 2 or 4
    std::uint32_t card = 0; // index of the card in the machine
    std::uint32_t offset = 0;
    std::uint32_t value = 0;

    bool operator==(const Access&) const = default;
};

// Records every access of every card, in order, while started. Thread-safe.
class AccessRecorder {
public:
    void Start();
    std::vector<Access> Stop(); // stops and returns what was recorded
    std::vector<Access> Take(); // returns and clears, keeps recording
    bool Active() const { return active_.load(std::memory_order_relaxed); }
    const std::atomic<bool>& ActiveFlag() const { return active_; }
    void Record(const Access& access);

private:
    std::atomic<bool> active_{false};
    std::mutex mutex_;
    std::vector<Access> accesses_;
};

// How a physical range can be mapped into system space.
struct MappingInfo {
    bool mappable = false; // false: the range is unknown, or a fault switch fails the mapping
    bool direct = false;   // plain memory without faults: may be mapped from directFd
    int directFd = -1;     // the shared file that backs the range (when direct)
    std::uint64_t directFileOffset = 0;
};

class Card {
public:
    virtual ~Card() = default;

    virtual std::uint32_t Index() const = 0;
    virtual const std::vector<Resource>& TranslatedResources() const = 0;

    // The PCI bus driver's standard bus interface; fault switches can withhold it.
    virtual bool BusInterfaceAvailableAtAdd() const = 0;
    virtual bool BusInterfaceAvailableAtPrepare() const = 0;

    // Configuration space; the result is the number of bytes moved.
    virtual std::uint32_t ReadConfig(std::uint32_t offset, void* buffer, std::uint32_t length) = 0;
    virtual std::uint32_t WriteConfig(std::uint32_t offset, const void* buffer,
                                      std::uint32_t length) = 0;

    // The contents behind the bus, for tests and tools: no bus cycle, nothing recorded, no
    // fault applied. A range outside the memory or flash throws std::out_of_range.
    virtual std::uint32_t MemorySize() const = 0; // 0 when the card has no module memory
    virtual std::uint32_t FlashSize() const = 0;
    virtual void PeekMemory(std::uint32_t offset, std::span<std::uint8_t> bytes) const = 0;
    virtual void PokeMemory(std::uint32_t offset, std::span<const std::uint8_t> bytes) = 0;
    virtual void PeekFlash(std::uint32_t offset, std::span<std::uint8_t> bytes) const = 0;
    virtual void PokeFlash(std::uint32_t offset, std::span<const std::uint8_t> bytes) = 0;

    // A card on the computer's own PCI bus: its address (DDDD:BB:DD.F), and the last thing the
    // bus refused for it (a missing permission, a device that is gone), with the file. Both
    // empty on the simulated machine.
    virtual std::string Location() const { return {}; }
    virtual std::string BusProblem() const { return {}; }
};

// A function of the computer's PCI bus as a host-bus machine scanned it.
struct ScannedFunction {
    std::string address; // DDDD:BB:DD.F
    std::uint16_t vendorId = 0;
    std::uint16_t deviceId = 0;
    bool card = false;   // taken as a card function
    std::string problem; // why its IDs could not be read; empty when they could
};

struct HostBusScan {
    std::filesystem::path root;
    std::vector<ScannedFunction> functions; // in bus order
    std::string problem; // why the bus or the named function could not be found; else empty
};

// The power state of a machine folder (state.toml).
struct PowerState {
    bool poweredOn = true;
    std::uint64_t powerCycles = 0; // TOML integers: at most 2^63 - 1, where the count stops
};

// How a wait for the machine's lock file, held by another process, goes: after `notice` the
// observer hears which file is waited for; after `limit`, or at `deadline` when that comes
// first, the wait fails with a std::system_error of ETIMEDOUT whose text names the file and the
// time waited. A deadline gives a program that opens the machine more than once one limit for
// all its waits together.
struct LockWaitPolicy {
    std::chrono::milliseconds notice{1000};
    std::chrono::milliseconds limit{30000};
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::function<void(const std::filesystem::path& lockFile)> onWaiting;
};

// The process's policy; set it before the machine is opened.
void SetLockWaitPolicy(LockWaitPolicy policy);
LockWaitPolicy GetLockWaitPolicy();

// Held while a machine's files are reset: no program has the machine open meanwhile, and none
// can open it.
class MachineReset {
public:
    virtual ~MachineReset() = default;
};

class Machine : public bus::PortBus {
public:
    virtual ~Machine() = default;

    // KESTREL_MACHINE, else $XDG_STATE_HOME/kestrel, else ~/.local/state/kestrel.
    static std::filesystem::path DefaultFolder();

    // Opens the machine in a folder, creating it with the default card when the folder has no
    // machine.toml. Powers a machine that was powered off back on (counting the power cycle).
    // Throws std::runtime_error with a readable message for a bad configuration.
    static std::shared_ptr<Machine> Open(const std::filesystem::path& folder);

    // The power state a folder holds, read without opening the machine (which would power a
    // machine that is off back on). A missing state.toml is a machine that is on and never
    // cycled; a bad one throws std::runtime_error naming the file and the key.
    static PowerState ReadPowerState(const std::filesystem::path& folder);
    // Locks a machine folder against every program for a reset of its files. Throws a
    // std::system_error of EBUSY while any program has the machine open (this process
    // included), and of ETIMEDOUT as LockWaitPolicy says.
    static std::unique_ptr<MachineReset> LockForReset(const std::filesystem::path& folder);

    virtual const std::filesystem::path& Folder() const = 0;
    virtual std::span<Card* const> Cards() = 0;

    // The physical memory bus. Widths are 1, 2 or 4 bytes, at any alignment.
    virtual MappingInfo DescribeMapping(std::uint64_t physical, std::uint64_t length) = 0;
    virtual std::uint32_t ReadMemory(std::uint64_t physical, unsigned width) = 0;
    virtual void WriteMemory(std::uint64_t physical, unsigned width, std::uint32_t value) = 0;

    // The I/O port bus.
    std::uint32_t ReadPort(std::uint32_t port, unsigned width) override = 0;
    void WritePort(std::uint32_t port, unsigned width, std::uint32_t value) override = 0;

    virtual AccessRecorder& Recorder() = 0;

    // What a machine on the computer's own PCI bus scanned; null for the simulated machine.
    virtual const HostBusScan* HostScan() const { return nullptr; }
    // Whether a run of accesses to directly mapped memory may move as one block copy (plain
    // memory), or each access must stay a bus cycle of its own width (a real bus).
    virtual bool BlockCopies() const { return true; }

    // Told the index of a card that left the bus while the machine is open (a hot removal on
    // the computer's own bus; the simulated machine's cards never leave). It is called on the
    // machine's own thread, once per card, and at once from here for a card that left before
    // it was set. When a call that sets another handler (or none) returns, the old one is not
    // running and is never called again. The machine holds its own lock while the handler
    // runs: never set the handler from within it, or while holding a lock it takes.
    using CardRemovalHandler = std::function<void(std::uint32_t card)>;
    virtual void SetCardRemovalHandler(CardRemovalHandler) {}

    // Power. PowerOff never touches the host computer; memory and flash keep their contents.
    virtual bool PowerOffRefused() const = 0; // a fault switch refuses the shutdown request
    virtual void PowerOff() = 0;
    virtual bool PoweredOn() const = 0;
    virtual std::uint64_t PowerCycles() const = 0;
};

} // namespace kestrel::machine
