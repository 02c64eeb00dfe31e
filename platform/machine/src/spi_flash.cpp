// SPI NOR flash command decoding and execution.
#include "spi_flash.h"

#include <algorithm>

namespace kestrel::machine {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t k4K = 4u << 10;
constexpr std::uint32_t k32K = 32u << 10;
constexpr std::uint32_t k64K = 64u << 10;

} // namespace

// The command set, as in the part's datasheet: opcode, address bytes, dummy bytes.
const SpiNorFlash::Command* SpiNorFlash::Find(std::uint8_t opcode) {
    static constexpr Command kCommands[] = {
        {0x06, Operation::WriteEnable, 0, 0},  // WREN
        {0x04, Operation::WriteDisable, 0, 0}, // WRDI
        {0x05, Operation::ReadStatus, 0, 0},   // RDSR, repeats while selected
        {0x03, Operation::Read, 3, 0},         // READ
        {0x0B, Operation::FastRead, 3, 1},     // FAST_READ
        {0x9F, Operation::ReadId, 0, 0},       // RDID: manufacturer, type, capacity
        {0x02, Operation::PageProgram, 3, 0},  // PP, 1 to 256 data bytes
        {0x20, Operation::Erase4K, 3, 0},      // SE 4 KiB
        {0x52, Operation::Erase32K, 3, 0},     // BE 32 KiB
        {0xD8, Operation::Erase64K, 3, 0},     // BE 64 KiB
        {0xC7, Operation::ChipErase, 0, 0},    // CE
        {0x60, Operation::ChipErase, 0, 0},    // CE, alternative opcode
    };
    for (const Command& command : kCommands) {
        if (command.opcode == opcode) {
            return &command;
        }
    }
    return nullptr;
}

SpiNorFlash::SpiNorFlash(const FlashConfig& config, std::span<std::uint8_t> contents)
    : config_(config), contents_(contents),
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
    std::uint8_t status = 0;
    if (Busy()) {
        status |= kStatusBusy;
        if (busyReadsLeft_ > 0) {
            --busyReadsLeft_;
        }
    }
    if (writeEnabled_) {
        status |= kStatusWriteEnableLatch;
    }
    if (config_.writeProtected) {
        status |= kStatusBlockProtect;
    }
    return status;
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
    case Operation::Read:
    case Operation::FastRead:
        output_ = contents_[address_];
        break;
    case Operation::ReadId:
        output_ = config_.jedecId[dataBytes_ % config_.jedecId.size()];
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
        // While a program or erase runs, the part only answers status reads.
        if (command_ == nullptr || (command_->operation != Operation::ReadStatus && Busy())) {
            phase_ = Phase::Ignore;
            return;
        }
        bytesLeft_ = command_->addressBytes;
        phase_ = bytesLeft_ > 0 ? Phase::Address : Phase::Data;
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
// program and erase need the write-enable latch.
void SpiNorFlash::Execute() {
    if (command_ == nullptr) {
        return;
    }
    const bool complete = phase_ == Phase::Data;
    switch (command_->operation) {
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

// Programming can only clear bits; bits that fail to program stay 1.
void SpiNorFlash::Program() {
    if (config_.writeProtected) {
        writeEnabled_ = false;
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

void SpiNorFlash::Erase(std::uint32_t size, std::uint32_t busyUs) {
    if (config_.writeProtected) {
        writeEnabled_ = false;
        return;
    }
    const std::uint32_t start = address_ & ~(size - 1);
    std::fill_n(contents_.begin() + start, size, std::uint8_t{0xFF});
    StartBusy(busyUs);
}

} // namespace kestrel::machine
