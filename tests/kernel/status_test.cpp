// The NTSTATUS to Win32 error mapping as programs see it.
#include <gtest/gtest.h>

#include <ntstatus.h>

#include <kernel/system.h>

namespace {

struct Mapping {
    NTSTATUS status;
    std::uint32_t error;
};

TEST(StatusMappingTest, MapsStatusesAsThePlatformDoes) {
    const Mapping cases[] = {
        {STATUS_SUCCESS, 0},
        {STATUS_INVALID_PARAMETER, 87},
        {STATUS_NOT_IMPLEMENTED, 1},
        {STATUS_NOT_SUPPORTED, 50},
        {STATUS_ACCESS_DENIED, 5},
        {STATUS_BUFFER_TOO_SMALL, 122},
        {STATUS_IO_TIMEOUT, 121},
        {STATUS_INSUFFICIENT_RESOURCES, 1450},
        {STATUS_UNSUCCESSFUL, 31},
        {STATUS_DEVICE_NOT_READY, 21},
        {STATUS_NO_SUCH_DEVICE, 2},
        {STATUS_OBJECT_NAME_NOT_FOUND, 2},
        {STATUS_INVALID_DEVICE_REQUEST, 1},
        {STATUS_ACCESS_VIOLATION, 998},
        {STATUS_INFO_LENGTH_MISMATCH, 24},
        {STATUS_BUFFER_OVERFLOW, 234},
        {STATUS_PENDING, 997},
        // A Win32 error carried in a status (FACILITY_NTWIN32) comes back unchanged.
        {static_cast<NTSTATUS>(0xC0070057), 0x57},
        // No entry: the platform's "no message" error.
        {static_cast<NTSTATUS>(0xC0DE0001), 317},
    };
    for (const Mapping& mapping : cases) {
        EXPECT_EQ(kestrel::kernel::NtStatusToWin32Error(mapping.status), mapping.error)
            << std::hex << "status 0x" << static_cast<std::uint32_t>(mapping.status);
    }
}

} // namespace
