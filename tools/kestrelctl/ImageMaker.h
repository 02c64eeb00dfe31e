// Firmware image files made from a payload: the header the update tool checks, its zero byte,
// the payload.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace kestrel::tools {

// An image for the module with the given device identifier that writes the payload at the
// flash address: <Firmware Dev Fct="_" Var="0" Use="pci" Ver Len Chk BootOffsHi/>, a zero
// byte, then the payload.
std::vector<std::uint8_t> MakeFirmwareImage(std::span<const std::uint8_t> payload,
                                            std::uint16_t deviceId, std::uint32_t flashOffset,
                                            std::uint32_t version);

} // namespace kestrel::tools
