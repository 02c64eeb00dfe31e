// The flash as a command finds it before it uses it: present, ready, its capacity by its
// identification, and its write protection.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include <IfDevice.h>

namespace kestrel::tools {

// The array range that the status registers protect from program and erase.
struct FlashProtection {
    std::uint8_t status1 = 0; // status register 1: BP2-BP0, TB, SEC
    std::uint8_t status2 = 0; // status register 2: CMP
    std::uint32_t address = 0;
    std::uint32_t length = 0; // 0: nothing is protected

    bool Any() const { return length != 0; }
    // Whether the range overlaps the protected one.
    bool Covers(std::uint64_t from, std::uint64_t count) const;
};

// Decodes the protection as the part's datasheet does. Winbond's parts (manufacturer EF, the
// W25Q family): BP2-BP0 protect 1/16 to 1/2 of an 8 Mbit array in 64 KiB blocks (the block
// is 1/64 of larger arrays), or with SEC 4 to 32 KiB, at the top or with TB the bottom; 101
// without SEC and 11x protect everything; CMP protects exactly the rest. Another maker's
// layout is not known: any BP bit set counts as the whole array.
FlashProtection DecodeProtection(const std::array<std::uint8_t, 3>& jedecId, std::uint32_t capacity,
                                 std::uint8_t status1, std::uint8_t status2);

// Reads both status registers (the second only from a Winbond part; 0 otherwise) and decodes
// them. FALSE, with the last error, when a request fails.
BOOL ReadFlashProtection(CIfDevice& device, const std::array<std::uint8_t, 3>& jedecId,
                         FlashProtection& protection);

struct FlashPart {
    std::array<std::uint8_t, 3> jedecId{};
    std::uint32_t capacity = 0; // bytes the commands may reach
    FlashProtection protection;

    bool WriteProtected() const { return protection.Any(); }
};

// Waits for the flash to be ready (bounded as the update's own waits), then reads its
// identification and status. Nothing, with the reason in `problem`, when no flash answers, it
// stays busy or a request fails. The caller holds the updater's mutex.
std::optional<FlashPart> ProbeFlash(CIfDevice& device, std::string& problem);

// Why a range does not lie inside the part, or an empty text when it does.
std::string RangeProblem(const FlashPart& part, std::uint64_t address, std::uint64_t length);

// "EF 40 14"
std::string JedecText(const std::array<std::uint8_t, 3>& id);

// The last JEDEC ID read from the machine's flash, kept in the machine folder, so that `info`
// and the metrics show it while another program holds the flash. Remember writes the file
// only when the ID differs; a file that cannot be read or written is reported on standard
// error and otherwise ignored.
std::optional<std::array<std::uint8_t, 3>> LastFlashId();
void RememberFlashId(const std::array<std::uint8_t, 3>& id);

// "none", or the protected range and the status registers: "0x0F0000-0x0FFFFF (status 04 00)",
// "0x000000-0x0FFFFF (status 00 40)".
std::string ProtectionText(const FlashProtection& protection);

} // namespace kestrel::tools
