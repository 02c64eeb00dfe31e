// The card's serial flash reached directly on the machine's buses, and frame decoding.
#include "flash_bus.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace kestrel::testing {

namespace {

// Port form bits.
constexpr std::uint16_t PI_ENABLE = 0x100;
constexpr std::uint16_t PI_DATA_OUT = 0x080;
constexpr std::uint16_t PI_CLOCK = 0x004;
// High level means not selected: the flash is selected by a value with PI_ENABLE set and this bit
// clear.
constexpr std::uint16_t PI_DESELECT = 0x002;
constexpr std::uint16_t PI_DATA_IN = 0x001;

// Register form commands and status.
constexpr std::uint16_t PIR_ACQUIRE = 0x0800;
constexpr std::uint16_t PIR_SELECT = 0x0400;
constexpr std::uint16_t PIR_DESELECT = 0x0200;
constexpr std::uint16_t PIR_RELEASE = 0x1000;
constexpr std::uint16_t PIR_TRANSFER = 0x0100;
// Shares its bit with PIR_TRANSFER, as PIR_SELECTED does with PIR_SELECT: the same bit is a
// command when written and a state when read back.
constexpr std::uint16_t PIR_READY = 0x0100;
constexpr std::uint16_t PIR_SELECTED = 0x0400;

// The address follows the command byte, highest byte first: 02 08 01 00 gives "080100".
std::string Address(const Frame& frame) {
    if (frame.size() < 4)
        return "?";
    // Six hex digits and the terminator need seven bytes.
    char text[8];
    std::snprintf(text, sizeof(text), "%02X%02X%02X", frame[1], frame[2], frame[3]);
    return text;
}

// Reads are left out because Transfer also reads the port between clock edges; those reads change
// no line.
bool IsPortRegisterWrite(const machine::Access& a) {
    return a.direction == machine::Direction::Write && a.space == machine::Space::Port &&
           a.width == 2;
}

bool IsRegisterWrite(const machine::Access& a, std::uint32_t offset) {
    return a.direction == machine::Direction::Write && a.space == machine::Space::Register &&
           a.width == 2 && a.offset == offset;
}

// Walks the frames of recorded accesses; returns whether the last one stays open.
bool Decode(std::span<const machine::Access> accesses, ProgIfForm form,
            std::uint32_t registerOffset, std::vector<Frame>* frames) {
    bool open = false;
    Frame frame;
    // Closes a frame only if one is open, so repeated deselects add no empty frames. A null list
    // still gets the state change, which is what FrameLeftOpen relies on.
    auto end = [&] {
        if (open && frames != nullptr)
            frames->push_back(frame);
        open = false;
    };
    if (form == ProgIfForm::Port) {
        // The idle level has the clock high, so a first write with the clock high is not taken for
        // a rising edge.
        std::uint32_t previous = PI_DESELECT | PI_CLOCK;
        std::uint8_t byte = 0;
        int bits = 0;
        for (const machine::Access& a : accesses) {
            if (!IsPortRegisterWrite(a))
                continue;
            const bool selected = (a.value & PI_ENABLE) != 0 && (a.value & PI_DESELECT) == 0;
            if (selected && !open) {
                open = true;
                frame.clear();
                // Drops the bits of a byte that the previous frame left unfinished. The byte
                // itself needs no reset, since eight shifts push its old bits out.
                bits = 0;
            } else if (!selected) {
                end();
            }
            // Mode 3: the flash takes the data line at the rising clock edge.
            if (open && (previous & PI_CLOCK) == 0 && (a.value & PI_CLOCK) != 0) {
                // The highest bit comes first: the bits 0, 0, 0, 0, 0, 1, 0, 1 build the command
                // 0x05.
                byte = static_cast<std::uint8_t>(byte << 1 | ((a.value & PI_DATA_OUT) ? 1 : 0));
                if (++bits == 8) {
                    frame.push_back(byte);
                    bits = 0;
                }
            }
            // Kept for unselected writes too, so that the next edge is judged against the last
            // level written.
            previous = a.value;
        }
    } else {
        for (const machine::Access& a : accesses) {
            if (!IsRegisterWrite(a, registerOffset))
                continue;
            if (a.value == PIR_SELECT) {
                open = true;
                frame.clear();
            } else if (a.value == PIR_DESELECT || a.value == PIR_RELEASE) {
                end();
            } else if ((a.value & 0xFF00) == PIR_TRANSFER && open) {
                // The low byte is the data: 0x01D8 sends D8. Transfers outside a frame did not
                // pass the condition above.
                frame.push_back(static_cast<std::uint8_t>(a.value));
            }
        }
    }
    // A frame still open here has not been added to the list; just this result tells of it.
    return open;
}

} // namespace

// Names a frame by its command byte and its exact or least length. A frame cut short therefore
// falls to the last branch and shows its raw command.
std::vector<std::string> DescribeFrames(const std::vector<Frame>& frames) {
    std::vector<std::string> lines;
    for (const Frame& frame : frames) {
        std::string line;
        if (frame.empty()) {
            line = "EMPTY";
        } else if (frame[0] == 0x06 && frame.size() == 1) {
            line = "WREN";
        } else if (frame[0] == 0x05 && frame.size() == 2) {
            line = "RDSR";
            // The number of polls depends on timing, so a run of status reads is folded into one
            // line to keep expected lists stable.
            if (!lines.empty() && lines.back() == line)
                continue;
        } else if (frame[0] == 0xD8 && frame.size() == 4) {
            line = "SE " + Address(frame);
        } else if (frame[0] == 0x02 && frame.size() > 4) {
            line = "PP " + Address(frame) + " +" + std::to_string(frame.size() - 4);
        } else if (frame[0] == 0x0B && frame.size() >= 5) {
            // Five bytes come before the data: the command, three address bytes and a dummy byte.
            // A frame of 305 bytes reads 300.
            line = "READ " + Address(frame) + " +" + std::to_string(frame.size() - 5);
        } else if (frame[0] == 0x9F && frame.size() == 4) {
            line = "RDID";
        } else {
            // Room for the question mark, two hex digits and the terminator.
            char command[4];
            std::snprintf(command, sizeof(command), "?%02X", frame[0]);
            // Counts the bytes after the command: a frame D8 08 becomes "?D8 +1".
            line = command + std::string(" +") + std::to_string(frame.size() - 1);
        }
        lines.push_back(line);
    }
    return lines;
}

std::vector<Frame> DecodeFrames(std::span<const machine::Access> accesses, ProgIfForm form,
                                std::uint32_t registerOffset) {
    std::vector<Frame> frames;
    Decode(accesses, form, registerOffset, &frames);
    return frames;
}

bool FrameLeftOpen(std::span<const machine::Access> accesses, ProgIfForm form,
                   std::uint32_t registerOffset) {
    return Decode(accesses, form, registerOffset, nullptr);
}

FlashBus::FlashBus(machine::Machine& machine, std::uint32_t registerOffset) : machine_(machine) {
    if (machine.Cards().empty())
        throw std::runtime_error("FlashBus: the machine has no card");
    machine::Card& card = *machine.Cards()[0];
    std::uint8_t position = 0;
    // For the port form, configuration byte 0x41 tells where in the port range the register lies,
    // counted from one: a range at 0x1000 with position 5 gives port 0x1004.
    card.ReadConfig(0x41, &position, 1);

    const machine::Resource* port = nullptr;
    std::vector<const machine::Resource*> memories;
    for (const machine::Resource& r : card.TranslatedResources()) {
        if (r.type == machine::ResourceType::Port && port == nullptr)
            port = &r;
        if (r.type == machine::ResourceType::Memory)
            memories.push_back(&r);
    }
    // A port resource wins even when the card also has two memory ranges. Otherwise the register
    // lies in the second memory range, in the order the card lists them.
    if (port != nullptr) {
        form_ = ProgIfForm::Port;
        address_ = port->start + position - 1;
    } else if (memories.size() >= 2) {
        form_ = ProgIfForm::Register;
        address_ = memories[1]->start + registerOffset;
    } else {
        throw std::runtime_error("FlashBus: the card has no programming interface");
    }
}

std::uint16_t FlashBus::Get() {
    if (form_ == ProgIfForm::Port)
        return static_cast<std::uint16_t>(
            machine_.ReadPort(static_cast<std::uint32_t>(address_), 2));
    return static_cast<std::uint16_t>(machine_.ReadMemory(address_, 2));
}

void FlashBus::Put(std::uint16_t value) {
    if (form_ == ProgIfForm::Port)
        machine_.WritePort(static_cast<std::uint32_t>(address_), 2, value);
    else
        machine_.WriteMemory(address_, 2, value);
}

void FlashBus::Select() {
    if (form_ == ProgIfForm::Port) {
        // Takes the lines over while the flash is still deselected, then drops the deselect line
        // alone. The clock stays high, so selecting makes no clock edge.
        Put(PI_ENABLE | PI_DATA_OUT | PI_CLOCK | PI_DESELECT);
        Put(PI_ENABLE | PI_DATA_OUT | PI_CLOCK);
        return;
    }
    Put(PIR_ACQUIRE);
    std::uint16_t status = Get();
    while ((status & PIR_READY) == 0)
        status = Get();
    // A selection left from before must end first; otherwise the new command bytes would continue
    // the old frame.
    while ((status & PIR_SELECTED) != 0) {
        Put(PIR_DESELECT);
        status = Get();
    }
    Put(PIR_SELECT);
}

void FlashBus::Deselect() {
    // Deselects while the lines are still driven and gives up PI_ENABLE afterwards; the register
    // form likewise deselects before it releases.
    if (form_ == ProgIfForm::Port) {
        Put(PI_ENABLE | PI_DATA_OUT | PI_CLOCK | PI_DESELECT);
        Put(PI_DATA_OUT | PI_CLOCK | PI_DESELECT);
        return;
    }
    Put(PIR_DESELECT);
    Put(PIR_RELEASE);
}

// Exchanges one byte in both directions; the flash must be selected. The port form shifts bit by
// bit, while the register form hands over the whole byte and polls for the answer.
std::uint8_t FlashBus::Transfer(std::uint8_t out) {
    if (form_ == ProgIfForm::Port) {
        std::uint8_t in = 0;
        for (int bit = 0; bit < 8; ++bit) {
            const std::uint16_t data = (out & 0x80) ? PI_DATA_OUT : 0;
            // The data bit is put out with the clock low, so that it is stable when the next write
            // raises the clock.
            Put(PI_ENABLE | data);
            Get();
            Put(PI_ENABLE | data | PI_CLOCK);
            in = static_cast<std::uint8_t>(in << 1 | (Get() & PI_DATA_IN));
            out = static_cast<std::uint8_t>(out << 1);
        }
        return in;
    }
    Put(PIR_TRANSFER | out);
    std::uint16_t status = Get();
    while ((status & PIR_READY) == 0)
        status = Get();
    // The cast strips the status bits: 0x0114 returns 0x14.
    return static_cast<std::uint8_t>(status);
}

// Sends the command and a 24-bit address, highest byte first; higher address bits are dropped. The
// flash stays selected so the caller can go on with data, and the caller must deselect it.
void FlashBus::Command(std::uint8_t command, std::uint32_t address) {
    Transfer(command);
    Transfer(static_cast<std::uint8_t>(address >> 16));
    Transfer(static_cast<std::uint8_t>(address >> 8));
    Transfer(static_cast<std::uint8_t>(address));
}

std::vector<std::uint8_t> FlashBus::Read(std::uint32_t address, std::uint32_t length) {
    std::vector<std::uint8_t> data(length);
    Select();
    Command(0x03, address);
    // The flash sends data only while it is clocked, so each byte read costs one filler byte sent.
    for (std::uint8_t& b : data)
        b = Transfer(0xFF);
    Deselect();
    return data;
}

std::uint8_t FlashBus::ReadStatus() {
    Select();
    Transfer(0x05);
    const std::uint8_t status = Transfer(0xFF);
    Deselect();
    return status;
}

void FlashBus::WaitReady() {
    // Bit 0 of the status is set while an erase or program runs.
    while (ReadStatus() & 0x01) {
    }
}

// Works sector by sector, and a partial last chunk still erases its whole 64 KiB sector. The
// address should start a sector, because the pages are counted from it. Empty data returns true
// without a frame.
bool FlashBus::WriteAndVerify(std::span<const std::uint8_t> data, std::uint32_t address) {
    const auto length = static_cast<std::uint32_t>(data.size());
    for (std::uint32_t done = 0; done < length; done += 0x10000) {
        const std::uint32_t chunk = std::min<std::uint32_t>(length - done, 0x10000);
        // The flash drops its write enable after each erase or program, so both need a WREN frame
        // of their own just before them.
        Select();
        Transfer(0x06);
        Deselect();
        Select();
        Command(0xD8, address + done);
        Deselect();
        WaitReady();
        for (std::uint32_t page = 0; page < chunk; page += 0x100) {
            // A page program wraps around inside its 256-byte page, so a longer one would
            // overwrite its own start.
            const std::uint32_t bytes = std::min<std::uint32_t>(chunk - page, 0x100);
            Select();
            Transfer(0x06);
            Deselect();
            Select();
            Command(0x02, address + done + page);
            for (std::uint32_t i = 0; i < bytes; ++i)
                Transfer(data[done + page + i]);
            Deselect();
            WaitReady();
        }
        Select();
        Command(0x0B, address + done);
        // The dummy byte that command 0x0B takes before its first data byte.
        Transfer(0x00);
        // The comparison below calls Transfer before it looks at the flag, so the whole chunk is
        // read even after a difference.
        bool same = true;
        for (std::uint32_t i = 0; i < chunk; ++i)
            same = (Transfer(0xFF) == data[done + i]) && same;
        Deselect();
        if (!same)
            return false;
    }
    return true;
}

} // namespace kestrel::testing
