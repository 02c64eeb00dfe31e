// Test helpers that drive the card's programming interface exactly as the driver does (port
// form bit-banged, register form by commands) and build SPI NOR flash frames on top.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <machine/machine.h>

namespace kestrel::testing {

class SpiBus {
public:
    virtual ~SpiBus() = default;
    virtual void Select() = 0;
    virtual std::uint8_t Transfer(std::uint8_t byte) = 0;
    virtual void Deselect() = 0;

    // One frame: select, every byte exchanged, deselect. Returns the bytes received.
    std::vector<std::uint8_t> Frame(const std::vector<std::uint8_t>& bytes);

    // Flash commands.
    std::uint8_t ReadStatus();
    std::uint8_t ReadStatus2();
    // Write Status with one byte (status register 1) or two (and status register 2).
    void WriteStatus(const std::vector<std::uint8_t>& registers);
    void WriteEnable();
    void WriteDisable();
    std::vector<std::uint8_t> ReadId();
    std::vector<std::uint8_t> Read(std::uint32_t address, std::size_t count);
    std::vector<std::uint8_t> FastRead(std::uint32_t address, std::size_t count);
    void PageProgram(std::uint32_t address, const std::vector<std::uint8_t>& data);
    void Erase(std::uint8_t opcode, std::uint32_t address);
    // Polls the status until the busy bit clears; false after `limit` busy reads.
    bool WaitReady(int limit = 100000);
};

// The port form at the card's programming-interface port (the last port range, position 1
// unless given).
class PortBus final : public SpiBus {
public:
    PortBus(machine::Machine& machine, machine::Card& card, std::uint32_t position = 1);
    void Select() override;
    std::uint8_t Transfer(std::uint8_t byte) override;
    void Deselect() override;

    std::uint32_t Port() const { return port_; }

private:
    machine::Machine& machine_;
    std::uint32_t port_;
};

// The register form at the card's register window (second memory range) + offset.
class RegisterBus final : public SpiBus {
public:
    RegisterBus(machine::Machine& machine, machine::Card& card, std::uint32_t offset = 0x4000);
    void Select() override;
    std::uint8_t Transfer(std::uint8_t byte) override;
    void Deselect() override;

    // Reads the status until READY; the read value, or nothing after `limit` reads.
    bool PollReady(std::uint16_t& status, int limit = 1000);
    std::uint64_t Address() const { return address_; }

private:
    machine::Machine& machine_;
    std::uint64_t address_;
};

// Where the card's ranges lie, from its translated resources.
std::vector<machine::Resource> ResourcesOf(const machine::Card& card, machine::ResourceType type);

enum class BusForm { Port, Register };
std::string FormName(BusForm form);
std::unique_ptr<SpiBus> MakeBus(BusForm form, machine::Machine& machine, machine::Card& card);

} // namespace kestrel::testing
