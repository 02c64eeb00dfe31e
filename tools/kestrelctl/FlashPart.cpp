// The flash as a command finds it: the checks before a flash command sends its first request.
#include "FlashPart.h"

#include <cstdio>

#include "Console.h"

namespace kestrel::tools {

namespace {

std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

} // namespace

std::optional<FlashPart> ProbeFlash(CIfDevice& device, std::string& problem) {
    if (!device.WaitFlashReady()) {
        switch (GetLastError()) {
        case FLASH_ERROR_ABSENT:
            problem = "No flash answers on the card: its status reads FF.";
            break;
        case FLASH_ERROR_TIMEOUT:
            problem = "The flash stays busy: it was not ready within " +
                      std::to_string(device.m_dwReadyTimeout / 1000) + " s.";
            break;
        default:
            problem = WithLastError("Can not read the flash's status.");
        }
        return std::nullopt;
    }
    FlashPart part;
    if (!device.FlashReadId(part.jedecId.data()) || !device.FlashReadStatus(&part.status)) {
        problem = WithLastError("Can not read the flash's identification.");
        return std::nullopt;
    }
    if (IsFlashIdAbsent(part.jedecId.data())) {
        problem = "No flash answers on the card: its identification reads " +
                  JedecText(part.jedecId) + ".";
        return std::nullopt;
    }
    part.capacity = FlashCapacity(part.jedecId.data());
    return part;
}

std::string RangeProblem(const FlashPart& part, std::uint64_t address, std::uint64_t length) {
    if (address + length <= part.capacity && address <= part.capacity)
        return {};
    return "The range " + Hex(address) + "-" + Hex(address + length - 1) +
           " runs past the end of the flash (" + Hex(part.capacity) +
           " bytes by its identification " + JedecText(part.jedecId) + ").";
}

std::string JedecText(const std::array<std::uint8_t, 3>& id) {
    char text[16];
    std::snprintf(text, sizeof(text), "%02X %02X %02X", id[0], id[1], id[2]);
    return text;
}

std::string ProtectionText(std::uint8_t status) {
    const unsigned bits = (status & FLASH_STATUS_BLOCK_PROTECT) >> 2;
    if (bits == 0)
        return "none";
    char text[48];
    std::snprintf(text, sizeof(text), "BP2-BP0 = %u%u%u (write-protected)", (bits >> 2) & 1,
                  (bits >> 1) & 1, bits & 1);
    return text;
}

} // namespace kestrel::tools
