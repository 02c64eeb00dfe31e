// SPI helpers over the card's two programming-interface forms.
#include "spi_bus.h"

#include <stdexcept>

namespace kestrel::testing {

using machine::ResourceType;

// Finds a card's address ranges and speaks SPI NOR flash commands to it over one of two forms: a
// port driven bit by bit, or a 16-bit register that takes one command per byte. A flash command
// builds its bytes and hands them to Frame, which runs the form's Select, Transfer and Deselect in
// that order. The answer holds one byte for each byte sent, so readers cut off what came in during
// opcode and address. The bus constructors pick a range by its position, so the order of the
// card's resources must be kept here.
std::vector<machine::Resource> ResourcesOf(const machine::Card& card, ResourceType type) {
    std::vector<machine::Resource> found;
    for (const machine::Resource& resource : card.TranslatedResources()) {
        if (resource.type == type) {
            found.push_back(resource);
        }
    }
    return found;
}

std::vector<std::uint8_t> SpiBus::Frame(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> received;
    Select();
    for (std::uint8_t byte : bytes) {
        received.push_back(Transfer(byte));
    }
    Deselect();
    return received;
}

std::uint8_t SpiBus::ReadStatus() {
    // The 0xFF is filler that clocks the status out; index 0 came in while the opcode went out.
    return Frame({0x05, 0xFF})[1];
}
std::uint8_t SpiBus::ReadStatus2() {
    return Frame({0x35, 0xFF})[1];
}
void SpiBus::WriteStatus(const std::vector<std::uint8_t>& registers) {
    std::vector<std::uint8_t> bytes{0x01};
    bytes.insert(bytes.end(), registers.begin(), registers.end());
    Frame(bytes);
}
void SpiBus::WriteEnable() {
    Frame({0x06});
}
void SpiBus::WriteDisable() {
    Frame({0x04});
}

std::vector<std::uint8_t> SpiBus::ReadId() {
    const auto answer = Frame({0x9F, 0xFF, 0xFF, 0xFF});
    return {answer.begin() + 1, answer.end()};
}

namespace {

std::vector<std::uint8_t> Command(std::uint8_t opcode, std::uint32_t address) {
    // The address goes out as 24 bits, high byte first: 0x012345 becomes 01 23 45. Bits above 23
    // are dropped.
    return {opcode, static_cast<std::uint8_t>(address >> 16),
            static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(address)};
}

} // namespace

std::vector<std::uint8_t> SpiBus::Read(std::uint32_t address, std::size_t count) {
    auto bytes = Command(0x03, address);
    bytes.resize(bytes.size() + count, 0xFF);
    const auto answer = Frame(bytes);
    return {answer.begin() + 4, answer.end()};
}

std::vector<std::uint8_t> SpiBus::FastRead(std::uint32_t address, std::size_t count) {
    auto bytes = Command(0x0B, address);
    // Fast Read takes one dummy byte after the address, so the data starts at index 5 instead of
    // 4.
    bytes.push_back(0x00);
    bytes.resize(bytes.size() + count, 0xFF);
    const auto answer = Frame(bytes);
    return {answer.begin() + 5, answer.end()};
}

// Sends neither Write Enable nor a wait for the busy bit, and does not split data at page borders;
// all that is left to the caller.
void SpiBus::PageProgram(std::uint32_t address, const std::vector<std::uint8_t>& data) {
    auto bytes = Command(0x02, address);
    bytes.insert(bytes.end(), data.begin(), data.end());
    Frame(bytes);
}

void SpiBus::Erase(std::uint8_t opcode, std::uint32_t address) {
    // The two chip erase opcodes take no address, so the argument is ignored for them.
    if (opcode == 0xC7 || opcode == 0x60) {
        Frame({opcode});
    } else {
        Frame(Command(opcode, address));
    }
}

bool SpiBus::WaitReady(int limit) {
    for (int i = 0; i < limit; ++i) {
        if ((ReadStatus() & 0x01) == 0) {
            return true;
        }
    }
    return false;
}

PortBus::PortBus(machine::Machine& machine, machine::Card& card, std::uint32_t position)
    : machine_(machine) {
    const auto ports = ResourcesOf(card, ResourceType::Port);
    if (ports.empty()) {
        throw std::logic_error("the card has no port range");
    }
    // Positions count from 1, so position 1 is the first port of the range.
    port_ = static_cast<std::uint32_t>(ports.back().start) + position - 1;
}

void PortBus::Select() {
    // The two values differ only in bit 0x002, which falls while 0x004 is high. Transfer then
    // keeps it low for the whole frame.
    machine_.WritePort(port_, 2, 0x186);
    machine_.WritePort(port_, 2, 0x184);
}

std::uint8_t PortBus::Transfer(std::uint8_t byte) {
    std::uint8_t received = 0;
    // Bits travel highest first: the data bit is set with 0x004 low, then 0x004 rises and bit 0 is
    // read. For byte 0x9F the first two writes are 0x180 and 0x184.
    for (int bit = 0; bit < 8; ++bit) {
        const std::uint32_t data = byte & 0x80;
        machine_.WritePort(port_, 2, data | 0x100);
        machine_.ReadPort(port_, 2);
        machine_.WritePort(port_, 2, data | 0x104);
        received = static_cast<std::uint8_t>((received << 1) | (machine_.ReadPort(port_, 2) & 1));
        byte = static_cast<std::uint8_t>(byte << 1);
    }
    return received;
}

void PortBus::Deselect() {
    machine_.WritePort(port_, 2, 0x186);
    machine_.WritePort(port_, 2, 0x086);
}

RegisterBus::RegisterBus(machine::Machine& machine, machine::Card& card, std::uint32_t offset)
    : machine_(machine) {
    const auto ranges = ResourcesOf(card, ResourceType::Memory);
    if (ranges.size() < 2) {
        throw std::logic_error("the card has no register window");
    }
    address_ = ranges[1].start + offset;
}

bool RegisterBus::PollReady(std::uint16_t& status, int limit) {
    for (int i = 0; i < limit; ++i) {
        // The caller's status keeps the last value read even when the limit runs out.
        status = static_cast<std::uint16_t>(machine_.ReadMemory(address_, 2));
        if (status & 0x0100) {
            return true;
        }
    }
    return false;
}

void RegisterBus::Select() {
    std::uint16_t status = 0;
    machine_.WriteMemory(address_, 2, 0x0800);
    if (!PollReady(status)) {
        throw std::runtime_error("the register form did not get ready after acquire");
    }
    // Bit 0x0400 still set means a selection is in force, so it is ended before the new one
    // starts.
    while (status & 0x0400) {
        machine_.WriteMemory(address_, 2, 0x0200);
        status = static_cast<std::uint16_t>(machine_.ReadMemory(address_, 2));
    }
    machine_.WriteMemory(address_, 2, 0x0400);
}

std::uint8_t RegisterBus::Transfer(std::uint8_t byte) {
    std::uint16_t status = 0;
    machine_.WriteMemory(address_, 2, 0x0100u | byte);
    if (!PollReady(status)) {
        throw std::runtime_error("the register form did not get ready after a transfer");
    }
    // The received byte is the low half of the ready status; the cast drops the flags above it.
    return static_cast<std::uint8_t>(status);
}

void RegisterBus::Deselect() {
    // The frame is ended before the interface acquired in Select is released.
    machine_.WriteMemory(address_, 2, 0x0200);
    machine_.WriteMemory(address_, 2, 0x1000);
}

std::string FormName(BusForm form) {
    return form == BusForm::Port ? "Port" : "Register";
}

// The bus uses the default position or offset and keeps a reference to the machine, which must
// outlive it.
std::unique_ptr<SpiBus> MakeBus(BusForm form, machine::Machine& machine, machine::Card& card) {
    if (form == BusForm::Port) {
        return std::make_unique<PortBus>(machine, card);
    }
    return std::make_unique<RegisterBus>(machine, card);
}

} // namespace kestrel::testing
