// The SPI NOR flash on the card: the command set of a Winbond W25Q80-class 8 Mbit part (write
// enable, status registers, read, fast read, the three identification commands, page program,
// 4/32/64 KiB and chip erase, power-down), its block protection, write-enable latch and busy
// timing, and the fault switches of a broken, missing or write-protected chip.
// Not thread-safe: the card serializes the bus that reaches it.
#pragma once

#include <array>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "config.h"

namespace kestrel::machine {

class SpiNorFlash {
public:
    // Status register 1.
    static constexpr std::uint8_t kStatusBusy = 0x01;
    static constexpr std::uint8_t kStatusWriteEnableLatch = 0x02;
    static constexpr std::uint8_t kStatusBlockProtect = 0x1C; // BP0-BP2
    static constexpr std::uint8_t kStatusTopBottom = 0x20;    // TB: protect from the bottom
    static constexpr std::uint8_t kStatusSector = 0x40;       // SEC: 4 KiB instead of 64 KiB units
    static constexpr std::uint8_t kStatusRegisterProtect = 0x80; // SRP0: /WP guards the register
    // Status register 2.
    static constexpr std::uint8_t kStatus2QuadEnable = 0x02; // QE
    static constexpr std::uint8_t kStatus2Complement = 0x40; // CMP: protection inverted

    // What the part shows while its /WP pin is held low by the write-protect fault switch:
    // BP2-BP0 = 111 (the whole array) and SRP0 = 1, so the register cannot be written either.
    static constexpr std::uint8_t kHardwareProtectedStatus =
        kStatusBlockProtect | kStatusRegisterProtect;

    static constexpr std::uint32_t kPageSize = 256;

    // The non-volatile status bits, kept beside the contents so that they survive power cycles:
    // [0] status register 1 (bits 2-7), [1] status register 2.
    using NonVolatileStatus = std::span<std::uint8_t, 2>;

    SpiNorFlash(const FlashConfig& config, std::span<std::uint8_t> contents,
                NonVolatileStatus status);

    // The chip select line: going active starts a command, going inactive ends it and runs a
    // complete program or erase command. `wholeBytes` is false when the frame ended in the
    // middle of a byte, which cancels the command as on the real part.
    void Select();
    void Deselect(bool wholeBytes = true);
    bool Selected() const { return phase_ != Phase::Idle; }

    // One byte time on the serial bus: BeginByte gives the byte the flash shifts out (fixed
    // before the first input bit arrives, as the chip decides it from the bytes before),
    // EndByte takes the byte shifted in.
    std::uint8_t BeginByte();
    void EndByte(std::uint8_t in);
    std::uint8_t Exchange(std::uint8_t in) {
        const std::uint8_t out = BeginByte();
        EndByte(in);
        return out;
    }

    std::uint32_t Size() const { return static_cast<std::uint32_t>(contents_.size()); }
    std::span<std::uint8_t> Contents() const { return contents_; }

private:
    enum class Operation : std::uint8_t {
        WriteEnable,
        WriteDisable,
        ReadStatus,
        ReadStatus2,
        WriteStatus,
        Read,
        FastRead,
        ReadId,
        ReadManufacturerDeviceId,
        ReleasePowerDown, // also reads the device ID after three dummy bytes
        PowerDown,
        PageProgram,
        Erase4K,
        Erase32K,
        Erase64K,
        ChipErase,
    };

    struct Command {
        std::uint8_t opcode;
        Operation operation;
        std::uint8_t addressBytes;
        std::uint8_t dummyBytes;
    };

    enum class Phase : std::uint8_t { Idle, Opcode, Address, Dummy, Data, Ignore };

    static const Command* Find(std::uint8_t opcode);

    struct Range {
        std::uint32_t start = 0;
        std::uint32_t end = 0; // one past the last byte
        bool Overlaps(std::uint32_t from, std::uint32_t to) const {
            return start < to && from < end;
        }
    };

    bool Busy();
    std::uint8_t Status();
    std::uint8_t Status2() const;
    std::uint8_t NonVolatileStatus1() const;
    std::uint8_t DeviceId() const;
    bool AcceptedWhilePoweredDown(Operation operation) const;
    Range ProtectedRange() const;
    bool Writable(std::uint32_t from, std::uint32_t size) const;
    void Execute();
    void WriteStatusRegisters();
    void Program();
    void Erase(std::uint32_t size, std::uint32_t busyUs);
    void Refuse();
    void StartBusy(std::uint32_t microseconds);

    FlashConfig config_;
    std::span<std::uint8_t> contents_;
    NonVolatileStatus nonVolatileStatus_;
    std::uint32_t addressMask_;

    Phase phase_ = Phase::Idle;
    const Command* command_ = nullptr;
    std::uint32_t address_ = 0;
    std::uint32_t bytesLeft_ = 0; // address or dummy bytes still to come
    std::uint32_t dataBytes_ = 0; // bytes after opcode, address and dummy bytes
    std::uint8_t output_ = 0xFF;
    std::array<std::uint8_t, 2> statusData_{}; // the data bytes of a Write Status frame

    // Page program buffer: the columns loaded in this frame and their data.
    std::array<std::uint8_t, kPageSize> page_{};
    std::bitset<kPageSize> loaded_;
    std::uint32_t pageAddress_ = 0;
    std::uint32_t column_ = 0;

    bool writeEnabled_ = false;
    bool poweredDown_ = false;
    bool busy_ = false;
    std::chrono::steady_clock::time_point busyUntil_{};
    std::uint32_t busyReadsLeft_ = 0;
};

} // namespace kestrel::machine
