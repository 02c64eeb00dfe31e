// The two forms of the card's programming interface to the SPI NOR flash: the port register,
// whose lines the driver moves bit by bit (SPI mode 3), and the register-window register,
// which shifts a whole byte by itself. Not thread-safe: the card holds its lock around them.
#pragma once

#include <cstdint>

#include "spi_flash.h"

namespace kestrel::machine {

// The programming-interface port: bit 8 enables the interface, bit 7 is the data line to the
// flash, bit 2 the clock (idle high), bit 1 the chip select (inactive when set). A read shows
// the flash's data line in bit 0.
class PortDecoder {
public:
    static constexpr std::uint16_t kEnable = 0x100;
    static constexpr std::uint16_t kDataOut = 0x080;
    static constexpr std::uint16_t kClock = 0x004;
    static constexpr std::uint16_t kDeselect = 0x002;
    static constexpr std::uint16_t kDataIn = 0x001;

    explicit PortDecoder(SpiNorFlash& flash) : flash_(flash) {}

    std::uint16_t Latch() const { return latch_; }
    void Write(std::uint16_t value);
    std::uint16_t Read() const { return dataIn_ ? kDataIn : 0; }

private:
    void StartByte();

    SpiNorFlash& flash_;
    std::uint16_t latch_ = kClock | kDeselect; // lines as pulled up while nobody drives them
    bool selected_ = false;
    bool clock_ = true;
    bool dataIn_ = true;
    bool byteStarted_ = false;
    unsigned bits_ = 0;
    std::uint8_t shiftIn_ = 0;
    std::uint8_t shiftOut_ = 0xFF;
};

// The programming-interface register: commands on write, status on read.
class ProgIfRegister {
public:
    static constexpr std::uint16_t kTransfer = 0x0100;
    static constexpr std::uint16_t kDeselect = 0x0200;
    static constexpr std::uint16_t kSelect = 0x0400;
    static constexpr std::uint16_t kAcquire = 0x0800;
    static constexpr std::uint16_t kRelease = 0x1000;

    static constexpr std::uint16_t kReady = 0x0100;
    static constexpr std::uint16_t kSelected = 0x0400;

    ProgIfRegister(SpiNorFlash& flash, std::uint32_t readyAfterReads, bool neverReady)
        : flash_(flash), readyAfterReads_(readyAfterReads), neverReady_(neverReady) {}

    std::uint16_t Latch() const { return latch_; }
    void Write(std::uint16_t value);
    std::uint16_t Read();

private:
    void StartCommand();

    SpiNorFlash& flash_;
    std::uint32_t readyAfterReads_;
    bool neverReady_;
    std::uint16_t latch_ = 0;
    bool acquired_ = false;
    bool selected_ = false;
    bool pending_ = false;        // a command is still running: READY reads clear
    std::uint32_t readsLeft_ = 0; // busy status reads before it is done
    std::uint8_t received_ = 0;
};

} // namespace kestrel::machine
