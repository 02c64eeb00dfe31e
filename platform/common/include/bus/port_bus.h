// The I/O port bus of a machine, as the HAL's port accessors drive it: a driver's port access is
// one call into the machine, with no layer between.
#pragma once

#include <cstdint>

namespace kestrel::bus {

class PortBus {
public:
    // Widths are 1, 2 or 4 bytes.
    virtual std::uint32_t ReadPort(std::uint32_t port, unsigned width) = 0;
    virtual void WritePort(std::uint32_t port, unsigned width, std::uint32_t value) = 0;

protected:
    ~PortBus() = default;
};

} // namespace kestrel::bus
