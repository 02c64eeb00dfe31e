// Configuration space contents and the writable Command register.
#include "config_space.h"

#include <algorithm>

namespace kestrel::machine {
namespace {

// Header offsets.
constexpr std::uint32_t kVendorId = 0x00;
constexpr std::uint32_t kDeviceId = 0x02;
constexpr std::uint32_t kCommand = 0x04;
constexpr std::uint32_t kRevisionId = 0x08;
// Spans three bytes, so the constructor writes subclass and base class at offsets +1 and +2.
constexpr std::uint32_t kClassCode = 0x09; // programming interface, subclass, base class
constexpr std::uint32_t kHeaderType = 0x0E;
constexpr std::uint32_t kBar0 = 0x10;
constexpr std::uint32_t kBarCount = 6;
constexpr std::uint32_t kSubsystemVendorId = 0x2C;
constexpr std::uint32_t kSubsystemId = 0x2E;
constexpr std::uint32_t kInterruptLine = 0x3C;
constexpr std::uint32_t kInterruptPin = 0x3D;
constexpr std::uint32_t kProgIfPortPosition = 0x41;

constexpr std::uint8_t kClassMemoryController = 0x05;
constexpr std::uint8_t kSubclassOtherMemory = 0x80;
constexpr std::uint32_t kBarIoSpace = 0x1;

} // namespace

// Builds the whole header once. Bytes not set here keep the zero from the member initializer, and
// no lock is taken because no other thread can reach the object yet.
ConfigSpace::ConfigSpace(const CardConfig& config, std::span<const Resource> resources) {
    // Configuration space is little-endian: 0x7D4B at offset 0x00 is stored as 0x4B, then 0x7D at
    // 0x01.
    auto put16 = [this](std::uint32_t offset, std::uint16_t value) {
        bytes_[offset] = static_cast<std::uint8_t>(value);
        bytes_[offset + 1] = static_cast<std::uint8_t>(value >> 8);
    };
    put16(kVendorId, config.vendorId);
    put16(kDeviceId, config.deviceId);
    put16(kCommand, config.command);
    bytes_[kRevisionId] = config.revisionId;
    bytes_[kClassCode + 1] = kSubclassOtherMemory;
    bytes_[kClassCode + 2] = kClassMemoryController;
    bytes_[kHeaderType] = 0;
    put16(kSubsystemVendorId, config.vendorId);
    put16(kSubsystemId, config.deviceId);
    bytes_[kProgIfPortPosition] = config.portPosition;

    // Base address registers describe the ranges in resource order (32-bit, non-prefetchable).
    std::uint32_t bar = 0;
    // The register index moves on only for memory and port ranges, so an interrupt in between
    // leaves no gap. Memory, memory, port, interrupt fills 0x10, 0x14 and 0x18.
    for (const Resource& resource : resources) {
        if (bar < kBarCount &&
            (resource.type == ResourceType::Memory || resource.type == ResourceType::Port)) {
            auto value = static_cast<std::uint32_t>(resource.start);
            if (resource.type == ResourceType::Port) {
                // Bit 0 tells software that the range is I/O space: a port range at 0xD000 reads
                // back as 0xD001.
                value |= kBarIoSpace;
            }
            for (std::uint32_t i = 0; i < 4; ++i) {
                bytes_[kBar0 + 4 * bar + i] = static_cast<std::uint8_t>(value >> (8 * i));
            }
            ++bar;
        }
        // Kept apart from the register limit, so an interrupt is recorded even after six ranges;
        // with several interrupts the last one wins.
        if (resource.type == ResourceType::Interrupt) {
            bytes_[kInterruptLine] = static_cast<std::uint8_t>(resource.start);
            bytes_[kInterruptPin] = 1; // INTA#
        }
    }
}

// The early return also keeps `kSize - offset` from wrapping. A 4-byte read at 0xFE copies 2 bytes
// and returns 2, leaving the rest of the caller's buffer untouched.
std::uint32_t ConfigSpace::Read(std::uint32_t offset, std::span<std::uint8_t> bytes) const {
    if (offset >= kSize) {
        return 0;
    }
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), kSize - offset));
    std::lock_guard lock(mutex_);
    std::copy_n(bytes_.begin() + offset, count, bytes.begin());
    return count;
}

// Bytes that hit read-only registers are dropped but still counted. Four bytes written at 0x04
// change 0x04 and 0x05, leave 0x06 and 0x07 alone and return 4.
std::uint32_t ConfigSpace::Write(std::uint32_t offset, std::span<const std::uint8_t> bytes) {
    if (offset >= kSize) {
        return 0;
    }
    const auto count =
        static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), kSize - offset));
    std::lock_guard lock(mutex_);
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t at = offset + i;
        if (at == kCommand || at == kCommand + 1) {
            bytes_[at] = bytes[i];
        }
    }
    return count;
}

} // namespace kestrel::machine
