// The card's serial flash reached directly on the machine's buses, past driver and client:
// command frames over the port register or the register form, as the hardware manual gives
// them. Tests read the flash with it independently of CIfDevice; the benchmark uses it as the
// physical limit. Also decodes recorded bus accesses back into frames.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include <machine/machine.h>

namespace kestrel::testing {

enum class ProgIfForm { Port, Register };

inline void PrintTo(ProgIfForm form, std::ostream* os) {
    *os << (form == ProgIfForm::Port ? "port form" : "register form");
}

// One command frame: the bytes sent to the flash while it was selected.
using Frame = std::vector<std::uint8_t>;

// A readable summary of frames: "WREN", "RDSR", "SE 080000", "PP 080000 +256",
// "READ 080000 +300", "RDID"; consecutive status reads count once.
std::vector<std::string> DescribeFrames(const std::vector<Frame>& frames);

// The frames a card saw, decoded from recorded accesses of one form.
std::vector<Frame> DecodeFrames(std::span<const machine::Access> accesses, ProgIfForm form,
                                std::uint32_t registerOffset);

// Whether the recorded accesses leave the flash selected (a frame open).
bool FrameLeftOpen(std::span<const machine::Access> accesses, ProgIfForm form,
                   std::uint32_t registerOffset);

class FlashBus {
public:
    // The first card of the machine, in the form its resources give (port when it has one).
    explicit FlashBus(machine::Machine& machine, std::uint32_t registerOffset = 0x4000);

    ProgIfForm Form() const { return form_; }

    void Select();
    void Deselect();
    std::uint8_t Transfer(std::uint8_t out);

    // Whole commands.
    std::vector<std::uint8_t> Read(std::uint32_t address, std::uint32_t length);
    std::uint8_t ReadStatus();
    void WaitReady();
    // Erase, program and read back, as the update tool does, without driver and client.
    bool WriteAndVerify(std::span<const std::uint8_t> data, std::uint32_t address);

private:
    std::uint16_t Get();
    void Put(std::uint16_t value);
    void Command(std::uint8_t command, std::uint32_t address);

    machine::Machine& machine_;
    ProgIfForm form_ = ProgIfForm::Port;
    std::uint64_t address_ = 0; // port number or physical register address
};

} // namespace kestrel::testing
