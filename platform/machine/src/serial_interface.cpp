// Decoding of the port lines and of the register commands into flash bus cycles.
#include "serial_interface.h"

namespace kestrel::machine {

// Mode 3: the flash drives bit n of its byte after falling edge n and samples the data line at
// the rising edge that follows. So a read after the clock-high write sees the flash's bit n.
void PortDecoder::Write(std::uint16_t value) {
    latch_ = value;
    const bool enabled = (value & kEnable) != 0;
    const bool select = enabled && (value & kDeselect) == 0;
    const bool clock = !enabled || (value & kClock) != 0; // undriven clock is pulled high

    if (select && !selected_) {
        selected_ = true;
        bits_ = 0;
        byteStarted_ = false;
        flash_.Select();
        if (!clock) {
            StartByte(); // a frame opened with the clock low drives its first bit at once
        }
    } else if (!select && selected_) {
        selected_ = false;
        flash_.Deselect(bits_ == 0);
        dataIn_ = true;
    } else if (selected_ && clock != clock_) {
        if (!clock) { // falling edge: the flash puts out its next bit
            if (bits_ == 0 && !byteStarted_) {
                StartByte();
            } else {
                dataIn_ = ((shiftOut_ << bits_) & 0x80) != 0;
            }
        } else { // rising edge: the flash samples the data line
            if (!byteStarted_) {
                StartByte();
            }
            shiftIn_ = static_cast<std::uint8_t>((shiftIn_ << 1) | ((value & kDataOut) ? 1 : 0));
            if (++bits_ == 8) {
                flash_.EndByte(shiftIn_);
                bits_ = 0;
                byteStarted_ = false;
            }
        }
    }
    clock_ = clock;
}

void PortDecoder::StartByte() {
    shiftOut_ = flash_.BeginByte();
    shiftIn_ = 0;
    byteStarted_ = true;
    dataIn_ = (shiftOut_ & 0x80) != 0;
}

void ProgIfRegister::StartCommand() {
    pending_ = true;
    readsLeft_ = readyAfterReads_;
}

// Acquire, select and deselect only act on an interface in the right state; a transfer outside
// a selected frame shifts nothing into the flash and receives an undriven line (0xFF).
void ProgIfRegister::Write(std::uint16_t value) {
    latch_ = value;
    if ((value & 0xFF00) == kTransfer) {
        received_ = 0xFF;
        if (acquired_ && selected_) {
            received_ = flash_.Exchange(static_cast<std::uint8_t>(value));
        }
        StartCommand();
        return;
    }
    switch (value) {
    case kAcquire:
        acquired_ = true;
        received_ = 0;
        StartCommand();
        return;
    case kSelect:
        if (acquired_ && !selected_) {
            selected_ = true;
            flash_.Select();
        }
        return;
    case kDeselect:
        if (selected_) {
            selected_ = false;
            flash_.Deselect();
        }
        return;
    case kRelease:
        if (selected_) {
            selected_ = false;
            flash_.Deselect();
        }
        acquired_ = false;
        pending_ = false;
        return;
    default:
        return; // not a command of this register
    }
}

std::uint16_t ProgIfRegister::Read() {
    std::uint16_t status = selected_ ? kSelected : 0;
    if (!acquired_ || neverReady_) {
        return status;
    }
    if (pending_) {
        if (readsLeft_ > 0) {
            --readsLeft_;
            return status;
        }
        pending_ = false;
    }
    return static_cast<std::uint16_t>(status | kReady | received_);
}

} // namespace kestrel::machine
