// The flash as a command finds it before it uses it: present, ready, its capacity by its
// identification, and its write protection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <IfDevice.h>

namespace kestrel::tools {

struct FlashPart {
    std::array<std::uint8_t, 3> jedecId{};
    std::uint32_t capacity = 0; // bytes the commands may reach
    std::uint8_t status = 0;    // status register 1

    bool WriteProtected() const { return (status & FLASH_STATUS_BLOCK_PROTECT) != 0; }
};

// Waits for the flash to be ready (bounded as the update's own waits), then reads its
// identification and status. Nothing, with the reason in `problem`, when no flash answers, it
// stays busy or a request fails. The caller holds the updater's mutex.
std::optional<FlashPart> ProbeFlash(CIfDevice& device, std::string& problem);

// Why a range does not lie inside the part, or an empty text when it does.
std::string RangeProblem(const FlashPart& part, std::uint64_t address, std::uint64_t length);

// "EF 40 14"
std::string JedecText(const std::array<std::uint8_t, 3>& id);

// The block-protect bits of a status: "none" or "BP2-BP0 = 111 (write-protected)".
std::string ProtectionText(std::uint8_t status);

} // namespace kestrel::tools
