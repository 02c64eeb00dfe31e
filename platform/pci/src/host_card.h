// One card function on the computer's PCI bus, reached through its sysfs folder: configuration
// space by pread/pwrite on `config`, memory BARs mapped from `resourceN`, I/O BARs read and
// written at an offset of `resourceN`. Every access is one bus cycle of the width asked for.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <machine/machine.h>
#include <pci/sysfs.h>

namespace kestrel::pci {

class HostCard final : public machine::Card {
public:
    // Opens the function's files and enables the device (its BARs are used only after that).
    // What the bus refuses is kept as the card's problem; the card is then unusable but present.
    // `bars` picks the BARs of the resource list, in order (empty: all, in BAR order).
    HostCard(std::uint32_t index, std::string address, std::filesystem::path folder,
             const std::vector<unsigned>& bars, machine::AccessRecorder& recorder);
    ~HostCard() override;
    HostCard(const HostCard&) = delete;
    HostCard& operator=(const HostCard&) = delete;

    std::uint32_t Index() const override { return index_; }
    const std::vector<machine::Resource>& TranslatedResources() const override {
        return resources_;
    }
    // A function whose resource table cannot be read offers no bus interface: the driver's
    // start fails, with the bus's reason, instead of finding a card without ranges.
    bool BusInterfaceAvailableAtAdd() const override { return resourcesKnown_; }
    bool BusInterfaceAvailableAtPrepare() const override { return resourcesKnown_; }
    std::uint32_t ReadConfig(std::uint32_t offset, void* buffer, std::uint32_t length) override;
    std::uint32_t WriteConfig(std::uint32_t offset, const void* buffer,
                              std::uint32_t length) override;

    // The contents behind a real bus are reached only by bus cycles, never peeked at.
    std::uint32_t MemorySize() const override { return 0; }
    std::uint32_t FlashSize() const override { return 0; }
    void PeekMemory(std::uint32_t offset, std::span<std::uint8_t> bytes) const override;
    void PokeMemory(std::uint32_t offset, std::span<const std::uint8_t> bytes) override;
    void PeekFlash(std::uint32_t offset, std::span<std::uint8_t> bytes) const override;
    void PokeFlash(std::uint32_t offset, std::span<const std::uint8_t> bytes) override;

    std::string Location() const override { return address_; }
    std::string BusProblem() const override;

    // The kernel removed the function: nothing reaches its ranges through the card any more.
    void MarkRemoved();
    // The device events stopped coming (why): a removal would no longer be noticed.
    void RemovalsUnwatched(const std::string& reason);
    // Whether the function still answers its configuration reads (a removed one fails them or
    // reads all ones); true when there is nothing to ask.
    bool Answers() const;

    // The bus side, for the machine. An address outside the card's ranges is not the card's:
    // Holds* say which addresses are.
    bool HoldsMemory(std::uint64_t physical) const;
    bool HoldsPort(std::uint32_t port) const;
    machine::MappingInfo DescribeMapping(std::uint64_t physical, std::uint64_t length);
    std::uint32_t ReadMemory(std::uint64_t physical, unsigned width);
    void WriteMemory(std::uint64_t physical, unsigned width, std::uint32_t value);
    std::uint32_t ReadPort(std::uint32_t port, unsigned width);
    void WritePort(std::uint32_t port, unsigned width, std::uint32_t value);

private:
    struct Range {
        Bar bar;
        machine::Space space = machine::Space::Spare;
        int fd = -1;
        volatile std::uint8_t* view = nullptr; // memory BARs: for the accesses the HAL passes on
        std::size_t viewSize = 0;
    };

    void OpenConfig();
    // The vendor and device IDs as one word of configuration space; nothing when unread.
    std::optional<std::uint32_t> ReadIdWord() const;
    void CheckAnswers();
    void Enable();
    void OpenRanges(const std::vector<Bar>& bars, const std::vector<unsigned>& chosen);
    int OpenBar(const std::filesystem::path& file, const Bar& bar);
    void Report(const std::string& problem) const;
    const Range* Find(BarType type, std::uint64_t address, unsigned width) const;
    void Record(machine::Direction direction, const Range& range, std::uint64_t offset,
                unsigned width, std::uint32_t value) const;
    std::filesystem::path File(const std::string& name) const { return folder_ / name; }

    std::uint32_t index_;
    std::string address_;
    std::filesystem::path folder_;
    machine::AccessRecorder& recorder_;
    int configFd_ = -1;
    int configWriteError_ = 0; // errno of opening `config` for writing; 0: writable
    int enableFd_ = -1; // `enable` when this card wrote 1 to it; 0 is written there at the end
    bool resourcesKnown_ = true; // the `resource` table was read
    std::atomic<bool> usable_{true};
    std::vector<Range> ranges_;
    std::vector<machine::Resource> resources_;
    mutable std::mutex problemMutex_;
    mutable std::string problem_;
};

} // namespace kestrel::pci
