// The flash as a command finds it: the checks before a flash command sends its first request.
#include "FlashPart.h"

#include <algorithm>
#include <cstdio>

#include <filesystem>

#include <machine/machine.h>

#include "Console.h"
#include "PrivateFile.h"

namespace kestrel::tools {

namespace {

// Probes the flash before a command uses it, and turns its identification and status bytes into a
// capacity, a protected address range and messages. ProbeFlash runs the requests in order and
// stops at the first failure, so a returned FlashPart is complete; RangeProblem and ProtectionText
// then work on those values without touching the device. The last two functions that use the
// machine folder keep the identification between runs, and report file errors instead of passing
// them on.
std::string Hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

constexpr BYTE FLASH_RDSR2 = 0x35; // Read Status Register 2
constexpr std::uint8_t WINBOND = 0xEF;
constexpr std::uint8_t STATUS_TOP_BOTTOM = 0x20;  // TB: protect from the bottom
constexpr std::uint8_t STATUS_SECTOR = 0x40;      // SEC: 4 KiB units
constexpr std::uint8_t STATUS2_COMPLEMENT = 0x40; // CMP: the rest is protected

} // namespace

bool FlashProtection::Covers(std::uint64_t from, std::uint64_t count) const {
    // Both ranges are half-open, so ranges that only touch do not overlap: with 0xF0000-0xFFFFF
    // protected, 0x10000 bytes from 0xE0000 end at 0xF0000 and are free. The sum is widened to 64
    // bits so that it cannot wrap.
    return Any() && count != 0 && from < std::uint64_t{address} + length && address < from + count;
}

FlashProtection DecodeProtection(const std::array<std::uint8_t, 3>& jedecId, std::uint32_t capacity,
                                 std::uint8_t status1, std::uint8_t status2) {
    FlashProtection protection{status1, status2, 0, 0};
    // Moves the three BP bits down to a number from 0 to 7; status 04 gives 1.
    const std::uint32_t blockProtect = (status1 & FLASH_STATUS_BLOCK_PROTECT) >> 2;
    if (jedecId[0] != WINBOND) {
        protection.length = blockProtect != 0 ? capacity : 0;
        return protection;
    }
    const bool sectors = (status1 & STATUS_SECTOR) != 0;
    std::uint32_t length = 0;
    if (blockProtect >= 6 || (blockProtect == 5 && !sectors)) {
        length = capacity;
    } else if (blockProtect > 0) {
        constexpr std::uint32_t k4K = 0x1000, k32K = 0x8000, k64K = 0x10000;
        // Each step doubles the range. In a 1 MiB array, 1 gives 64 KiB and 4 gives 512 KiB. With
        // SEC, 1 to 4 give 4 to 32 KiB, and 5 would give 64 KiB but is capped at 32 KiB.
        length = sectors ? std::min(k4K << (blockProtect - 1), k32K)
                         : std::min(std::max(k64K, capacity / 64) << (blockProtect - 1), capacity);
    }
    // A range that fills the array counts as starting at the bottom, so its complement below comes
    // out empty.
    const bool bottom = (status1 & STATUS_TOP_BOTTOM) != 0 || length == capacity;
    std::uint32_t start = bottom ? 0 : capacity - length;
    // With no BP bits set, CMP turns the empty range into the whole array: start 0, length equal
    // to the capacity.
    if ((status2 & STATUS2_COMPLEMENT) != 0) {
        // The complement of a range at one end is the range from the other end.
        start = bottom ? length : 0;
        length = capacity - length;
    }
    // An empty range gets address 0; otherwise a complemented full range would keep the capacity
    // as its start.
    protection.address = length != 0 ? start : 0;
    protection.length = length;
    return protection;
}

BOOL ReadFlashProtection(CIfDevice& device, const std::array<std::uint8_t, 3>& jedecId,
                         FlashProtection& protection) {
    BYTE bStatus1 = 0, bStatus2 = 0;
    if (!device.FlashReadStatus(&bStatus1))
        return FALSE;
    const BYTE bCommand = FLASH_RDSR2;
    if (jedecId[0] == WINBOND && !device.FlashCommand(&bCommand, 1, &bStatus2, 1))
        return FALSE;
    // The caller's structure is assigned only here, so a failed request leaves it unchanged.
    protection = DecodeProtection(jedecId, FlashCapacity(jedecId.data()), bStatus1, bStatus2);
    return TRUE;
}

std::optional<FlashPart> ProbeFlash(CIfDevice& device, std::string& problem) {
    // Readiness comes first because a flash busy with an erase or program ignores an
    // identification request.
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
    if (!device.FlashReadId(part.jedecId.data())) {
        problem = WithLastError("Can not read the flash's identification.");
        return std::nullopt;
    }
    // Checked before the capacity is derived, since that comes from these same bytes.
    if (IsFlashIdAbsent(part.jedecId.data())) {
        problem = "No flash answers on the card: its identification reads " +
                  JedecText(part.jedecId) + ".";
        return std::nullopt;
    }
    part.capacity = FlashCapacity(part.jedecId.data());
    if (!ReadFlashProtection(device, part.jedecId, part.protection)) {
        problem = WithLastError("Can not read the flash's status.");
        return std::nullopt;
    }
    return part;
}

std::string RangeProblem(const FlashPart& part, std::uint64_t address, std::uint64_t length) {
    // The second test catches a sum that wraps: address 0xFFFFFFFFFFFFFFFF with length 1 adds up
    // to 0. An empty range at exactly the capacity passes.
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

namespace {

std::filesystem::path FlashIdFile() {
    return kestrel::machine::Machine::DefaultFolder() / "last-flash-id";
}

} // namespace

std::optional<std::array<std::uint8_t, 3>> LastFlashId() {
    std::optional<std::string> text;
    try {
        text = ReadStateFile(FlashIdFile(), 64);
    } catch (const std::exception& error) {
        PrintError(std::string("The last flash ID is not known: ") + error.what() + "\n");
        return std::nullopt;
    }
    unsigned bytes[3] = {};
    char end = 0;
    // The fourth conversion demands the line end directly after the third byte, so a file cut
    // short counts as no known ID.
    if (!text ||
        std::sscanf(text->c_str(), "%2X %2X %2X%c", &bytes[0], &bytes[1], &bytes[2], &end) != 4 ||
        end != '\n')
        return std::nullopt;
    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(bytes[0]),
                                       static_cast<std::uint8_t>(bytes[1]),
                                       static_cast<std::uint8_t>(bytes[2])};
}

void RememberFlashId(const std::array<std::uint8_t, 3>& id) {
    // An absent flash must not replace the last identification that was really read.
    if (IsFlashIdAbsent(id.data()))
        return;
    try {
        const std::optional<std::string> known = ReadStateFile(FlashIdFile(), 64);
        const std::string text = JedecText(id) + "\n";
        // A missing file compares as different from any text, so the first ID is written too.
        if (known != text)
            ReplaceMachineFile(FlashIdFile(), text);
    } catch (const std::exception& error) {
        PrintError(std::string("The flash ID is not kept: ") + error.what() + "\n");
    }
}

std::string ProtectionText(const FlashProtection& protection) {
    // Returning here also keeps the inclusive end below from underflowing on a zero length.
    if (!protection.Any())
        return "none";
    char text[96];
    std::snprintf(text, sizeof(text), "0x%06X-0x%06X (status %02X %02X)",
                  static_cast<unsigned>(protection.address),
                  static_cast<unsigned>(protection.address + protection.length - 1),
                  static_cast<unsigned>(protection.status1),
                  static_cast<unsigned>(protection.status2));
    return text;
}

} // namespace kestrel::tools
