// SPI NOR flash command decoding and execution.
#include "spi_flash.h"

#include <algorithm>

namespace kestrel::machine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t k4K = 4u << 10;
constexpr std::uint32_t k32K = 32u << 10;
constexpr std::uint32_t k64K = 64u << 10;

// Status bits that Write Status changes; busy, the latch and the lock-down and one-time bits
// (SRP1, LB1-LB3, which would lock a machine's flash for good) are not written.
constexpr std::uint8_t kWritableStatus1 = 0xFC;
constexpr std::uint8_t kWritableStatus2 =
    SpiNorFlash::kStatus2QuadEnable | SpiNorFlash::kStatus2Complement;

} // namespace

// The command set, as in the part's datasheet: opcode, address bytes, dummy bytes.
const SpiNorFlash::Command* SpiNorFlash::Find(std::uint8_t opcode) {
    static constexpr Command kCommands[] = {
        {0x06, Operation::WriteEnable, 0, 0},              // WREN
        {0x04, Operation::WriteDisable, 0, 0},             // WRDI
        {0x05, Operation::ReadStatus, 0, 0},               // RDSR, repeats while selected
        {0x35, Operation::ReadStatus2, 0, 0},              // RDSR2, repeats while selected
        {0x01, Operation::WriteStatus, 0, 0},              // WRSR, 1 or 2 data bytes
        {0x03, Operation::Read, 3, 0},                     // READ
        {0x0B, Operation::FastRead, 3, 1},                 // FAST_READ
        {0x9F, Operation::ReadId, 0, 0},                   // RDID: manufacturer, type, capacity
        {0x90, Operation::ReadManufacturerDeviceId, 3, 0}, // REMS: manufacturer, device ID
        {0xAB, Operation::ReleasePowerDown, 0, 3},         // RES: wake up; device ID
        {0xB9, Operation::PowerDown, 0, 0},                // DP
        {0x02, Operation::PageProgram, 3, 0},              // PP, 1 to 256 data bytes
        {0x20, Operation::Erase4K, 3, 0},                  // SE 4 KiB
        {0x52, Operation::Erase32K, 3, 0},                 // BE 32 KiB
        {0xD8, Operation::Erase64K, 3, 0},                 // BE 64 KiB
        {0xC7, Operation::ChipErase, 0, 0},                // CE
        {0x60, Operation::ChipErase, 0, 0},                // CE, alternative opcode
    };
    for (const Command& command : kCommands) {
        if (command.opcode == opcode) {
            return &command;
        }
    }
    return nullptr;
}

SpiNorFlash::SpiNorFlash(const FlashConfig& config, std::span<std::uint8_t> contents,
                         NonVolatileStatus status)
    : config_(config), contents_(contents), nonVolatileStatus_(status),
      addressMask_(static_cast<std::uint32_t>(contents.size()) - 1) {
    std::sort(config_.programFails.begin(), config_.programFails.end(),
              [](const ByteMask& a, const ByteMask& b) { return a.offset < b.offset; });
}

void SpiNorFlash::StartBusy(std::uint32_t microseconds) {
    busy_ = true;
    busyUntil_ = Clock::now() + std::chrono::microseconds(microseconds);
    busyReadsLeft_ = config_.busyStatusReads;
}

// Busy ends once its time has passed and enough status reads have seen it; the write-enable
// latch clears with it, as the part clears WEL when a program or erase completes.
bool SpiNorFlash::Busy() {
    if (config_.staysBusy) {
        return true;
    }
    if (!busy_) {
        return false;
    }
    if (busyReadsLeft_ > 0 || Clock::now() < busyUntil_) {
        return true;
    }
    busy_ = false;
    writeEnabled_ = false;
    return false;
}

std::uint8_t SpiNorFlash::Status() {
    std::uint8_t status = NonVolatileStatus1();
    if (Busy()) {
        status |= kStatusBusy;
        if (busyReadsLeft_ > 0) {
            --busyReadsLeft_;
        }
    }
    if (writeEnabled_) {
        status |= kStatusWriteEnableLatch;
    }
    return status;
}

// With the write-protect switch the part shows its hardware-protected power-up state instead
// of the stored bits.
std::uint8_t SpiNorFlash::NonVolatileStatus1() const {
    if (config_.writeProtected) {
        return kHardwareProtectedStatus;
    }
    return nonVolatileStatus_[0] & kWritableStatus1;
}

std::uint8_t SpiNorFlash::Status2() const {
    return config_.writeProtected ? 0 : nonVolatileStatus_[1] & kWritableStatus2;
}

// The device ID of 0x90 and 0xAB: one below the JEDEC capacity byte, as Winbond numbers its
// parts (0x13 for the 8 Mbit part with capacity 0x14).
std::uint8_t SpiNorFlash::DeviceId() const {
    return static_cast<std::uint8_t>(config_.jedecId[2] - 1);
}

// The protected part of the array, from the memory protection table: BP2-BP0 = 001 to 100
// protect 1/16 to 1/2 of the 8 Mbit array in 64 KiB blocks (SEC = 0) or 4 to 32 KiB (SEC = 1,
// where 101 is 32 KiB too), at the top (TB = 0) or the bottom (TB = 1); the remaining values
// protect everything. CMP inverts the result. Other sizes scale as the family does: the block
// unit is 1/64 of the array, at least 64 KiB.
SpiNorFlash::Range SpiNorFlash::ProtectedRange() const {
    const std::uint8_t status = NonVolatileStatus1();
    const std::uint32_t blockProtect = (status & kStatusBlockProtect) >> 2;
    const std::uint32_t size = Size();
    Range range;
    if (blockProtect >= 6 || (blockProtect == 5 && (status & kStatusSector) == 0)) {
        range = {0, size};
    } else if (blockProtect > 0) {
        const std::uint32_t length =
            (status & kStatusSector) != 0
                ? std::min(k4K << (blockProtect - 1), k32K)
                : std::min(std::max(k64K, size / 64) << (blockProtect - 1), size);
        range = (status & kStatusTopBottom) != 0 ? Range{0, length} : Range{size - length, size};
    }
    if ((Status2() & kStatus2Complement) != 0) {
        range = range.start == 0 ? Range{range.end, size} : Range{0, range.start};
    }
    return range;
}

bool SpiNorFlash::Writable(std::uint32_t from, std::uint32_t size) const {
    return !ProtectedRange().Overlaps(from, from + size);
}

// In power-down the part answers nothing but the release command, not even status reads.
bool SpiNorFlash::AcceptedWhilePoweredDown(Operation operation) const {
    return !poweredDown_ || operation == Operation::ReleasePowerDown;
}

void SpiNorFlash::Select() {
    phase_ = Phase::Opcode;
    command_ = nullptr;
    address_ = 0;
    bytesLeft_ = 0;
    dataBytes_ = 0;
    loaded_.reset();
}

std::uint8_t SpiNorFlash::BeginByte() {
    output_ = 0xFF; // the output is not driven: the line reads high
    if (config_.absent || phase_ != Phase::Data) {
        return output_;
    }
    switch (command_->operation) {
    case Operation::ReadStatus:
        output_ = Status();
        break;
    case Operation::ReadStatus2:
        output_ = Status2();
        break;
    case Operation::Read:
    case Operation::FastRead:
        output_ = contents_[address_];
        break;
    case Operation::ReadId:
        output_ = config_.jedecId[dataBytes_ % config_.jedecId.size()];
        break;
    case Operation::ReadManufacturerDeviceId:
        // Address bit 0 chooses which of the two comes first; they then alternate.
        output_ = ((dataBytes_ + address_) & 1) == 0 ? config_.jedecId[0] : DeviceId();
        break;
    case Operation::ReleasePowerDown:
        output_ = DeviceId();
        break;
    default:
        break;
    }
    return output_;
}

void SpiNorFlash::EndByte(std::uint8_t in) {
    if (config_.absent) {
        return;
    }
    switch (phase_) {
    case Phase::Idle:
    case Phase::Ignore:
        return;
    case Phase::Opcode:
        command_ = Find(in);
        // While a program, erase or status write runs, the part only answers status reads.
        if (command_ == nullptr || !AcceptedWhilePoweredDown(command_->operation) ||
            (command_->operation != Operation::ReadStatus &&
             command_->operation != Operation::ReadStatus2 && Busy())) {
            phase_ = Phase::Ignore;
            return;
        }
        if (command_->addressBytes > 0) {
            bytesLeft_ = command_->addressBytes;
            phase_ = Phase::Address;
        } else {
            bytesLeft_ = command_->dummyBytes;
            phase_ = bytesLeft_ > 0 ? Phase::Dummy : Phase::Data;
        }
        return;
    case Phase::Address:
        address_ = (address_ << 8) | in;
        if (--bytesLeft_ == 0) {
            address_ &= addressMask_;
            pageAddress_ = address_ & ~(kPageSize - 1);
            column_ = address_ & (kPageSize - 1);
            bytesLeft_ = command_->dummyBytes;
            phase_ = bytesLeft_ > 0 ? Phase::Dummy : Phase::Data;
        }
        return;
    case Phase::Dummy:
        if (--bytesLeft_ == 0) {
            phase_ = Phase::Data;
        }
        return;
    case Phase::Data:
        break;
    }

    switch (command_->operation) {
    case Operation::Read:
    case Operation::FastRead:
        address_ = (address_ + 1) & addressMask_; // reads wrap at the end of the array
        break;
    case Operation::PageProgram:
        // More than a page of data wraps inside the page buffer: the last 256 bytes win.
        page_[column_] = in;
        loaded_.set(column_);
        column_ = (column_ + 1) % kPageSize;
        break;
    case Operation::WriteStatus:
        if (dataBytes_ < statusData_.size()) {
            statusData_[dataBytes_] = in;
        }
        break;
    default:
        break;
    }
    ++dataBytes_;
}

void SpiNorFlash::Deselect(bool wholeBytes) {
    if (phase_ != Phase::Idle && phase_ != Phase::Ignore && wholeBytes && !config_.absent) {
        Execute();
    }
    phase_ = Phase::Idle;
    command_ = nullptr;
}

// Runs a command whose frame just ended. Commands with a wrong byte count are ignored, and
// program, erase and status writes need the write-enable latch.
void SpiNorFlash::Execute() {
    if (command_ == nullptr) {
        return;
    }
    const bool complete = phase_ == Phase::Data;
    switch (command_->operation) {
    case Operation::ReleasePowerDown:
        poweredDown_ = false; // after the opcode alone or after reading the device ID
        return;
    case Operation::PowerDown:
        if (complete && dataBytes_ == 0) {
            poweredDown_ = true;
        }
        return;
    case Operation::WriteStatus:
        if (complete && (dataBytes_ == 1 || dataBytes_ == 2) && writeEnabled_) {
            WriteStatusRegisters();
        }
        return;
    case Operation::WriteEnable:
        if (complete && dataBytes_ == 0) {
            writeEnabled_ = true;
        }
        return;
    case Operation::WriteDisable:
        if (complete && dataBytes_ == 0) {
            writeEnabled_ = false;
        }
        return;
    case Operation::PageProgram:
        if (complete && dataBytes_ > 0 && writeEnabled_) {
            Program();
        }
        return;
    case Operation::Erase4K:
        if (complete && dataBytes_ == 0 && writeEnabled_) {
            Erase(k4K, config_.erase4kUs);
        }
        return;
    case Operation::Erase32K:
        if (complete && dataBytes_ == 0 && writeEnabled_) {
            Erase(k32K, config_.erase32kUs);
        }
        return;
    case Operation::Erase64K:
        if (complete && dataBytes_ == 0 && writeEnabled_) {
            Erase(k64K, config_.erase64kUs);
        }
        return;
    case Operation::ChipErase:
        if (complete && dataBytes_ == 0 && writeEnabled_) {
            Erase(Size(), config_.chipEraseUs);
        }
        return;
    default:
        return;
    }
}

// A command that the protection refuses does nothing but clear the latch.
void SpiNorFlash::Refuse() {
    writeEnabled_ = false;
}

// Status register 1 from the first data byte, register 2 from the second; a frame with one
// byte clears register 2's writable bits, as on the older parts of the family. While SRP0 is
// set and /WP is low (the write-protect switch) the registers are hardware protected.
void SpiNorFlash::WriteStatusRegisters() {
    const bool hardwareProtected =
        (NonVolatileStatus1() & kStatusRegisterProtect) != 0 && config_.writeProtected;
    if (hardwareProtected) {
        Refuse();
        return;
    }
    nonVolatileStatus_[0] = statusData_[0] & kWritableStatus1;
    nonVolatileStatus_[1] = dataBytes_ == 2 ? statusData_[1] & kWritableStatus2 : 0;
    StartBusy(config_.writeStatusUs);
}

// Programming can only clear bits; bits that fail to program stay 1. A page in the protected
// range is not programmed.
void SpiNorFlash::Program() {
    if (!Writable(pageAddress_, kPageSize)) {
        Refuse();
        return;
    }
    for (std::uint32_t column = 0; column < kPageSize; ++column) {
        if (!loaded_.test(column)) {
            continue;
        }
        const std::uint32_t address = pageAddress_ + column;
        std::uint8_t stuck = config_.programFailMask;
        auto it = std::lower_bound(
            config_.programFails.begin(), config_.programFails.end(), address,
            [](const ByteMask& fail, std::uint32_t at) { return fail.offset < at; });
        for (; it != config_.programFails.end() && it->offset == address; ++it) {
            stuck |= it->mask;
        }
        contents_[address] &= static_cast<std::uint8_t>(page_[column] | stuck);
    }
    StartBusy(config_.pageProgramUs);
}

// An erase that would touch any protected byte is not executed at all.
void SpiNorFlash::Erase(std::uint32_t size, std::uint32_t busyUs) {
    const std::uint32_t start = address_ & ~(size - 1);
    if (!Writable(start, size)) {
        Refuse();
        return;
    }
    std::fill_n(contents_.begin() + start, size, std::uint8_t{0xFF});
    StartBusy(busyUs);
}

} // namespace kestrel::machine
