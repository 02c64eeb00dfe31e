// Devices through the Win32 names on test machines: SetupAPI enumeration and sizes, the
// device as a file with its own position per handle, control codes, and the power-off request.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <Public.h>
#include <kernel/system.h>
#include <setupapi.h>
#include <testing/test_machine.h>
#include <windows.h>

namespace {

using kestrel::testing::TestMachine;

// Runs the Win32 device calls against a kernel system booted on a test machine that is described
// in TOML. Cards writes one [[card]] table per card; extra goes before them and so sets keys of
// the machine, while text a test appends afterwards belongs to the last card. Boot creates the
// machine and starts the system on it, Interfaces lists the device paths, and OpenDevice opens one
// of them. The system is a global shared by the tests, so a test boots before it opens anything
// and the fixture shuts the system down at the end.
std::string Cards(int count, std::string_view extra = {}) {
    std::string toml(extra);
    for (int i = 0; i < count; ++i) {
        toml += "\n[[card]]\n";
    }
    return toml;
}

class DeviceTest : public ::testing::Test {
protected:
    // The body runs before machine_ is destroyed, so the system is shut down while its machine
    // still exists.
    ~DeviceTest() override { kestrel::kernel::System::Shutdown(); }

    void Boot(const std::string& toml) {
        machine_ = std::make_unique<TestMachine>(toml);
        kestrel::kernel::System::Boot(machine_->Machine());
    }

    std::vector<std::u16string> Interfaces() {
        return kestrel::kernel::System::Get().EnabledInterfaces(GUID_DEVINTERFACE_SRAM);
    }

    // at() throws when there is no interface with this index, which fails the test instead of
    // opening a wrong path. Both share flags are set so that a test can hold several handles to
    // one card.
    HANDLE OpenDevice(std::size_t index, DWORD access = GENERIC_READ | GENERIC_WRITE) {
        return CreateFileW(Interfaces().at(index).c_str(), access,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    std::unique_ptr<TestMachine> machine_;
};

TEST_F(DeviceTest, EnumerationInCreationOrder) {
    Boot(Cards(2));
    const HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_SRAM, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    const auto expected = Interfaces();
    ASSERT_EQ(expected.size(), 2u);

    // The loop goes one past the two cards, because index 2 must report the end of the list.
    for (DWORD index = 0; index < 3; ++index) {
        SCOPED_TRACE(index);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        const BOOL found =
            SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_SRAM, index, &data);
        if (index == 2) {
            EXPECT_FALSE(found);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
            break;
        }
        ASSERT_TRUE(found);
        EXPECT_EQ(data.InterfaceClassGuid, GUID_DEVINTERFACE_SRAM);
        EXPECT_EQ(data.Flags, static_cast<DWORD>(SPINT_ACTIVE));

        DWORD required = 0;
        // Asking with no block fails by design, but it still reports the size to allocate.
        EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
        // The block is a 4-byte cbSize, then the path and its closing zero at 2 bytes a character:
        // a path of 10 characters needs 4 + 11 * 2 = 26 bytes.
        EXPECT_EQ(required, 4 + (expected[index].size() + 1) * 2);

        std::vector<BYTE> block(required);
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.data());
        // cbSize is the size of the fixed structure, not of the allocated block; the block's own
        // size is passed as a separate argument.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        ASSERT_TRUE(
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
        EXPECT_EQ(std::u16string(detail->DevicePath), expected[index]);
    }
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(DeviceTest, DetailBlocksAndInterfaceDataAreChecked) {
    Boot(Cards(1));
    const HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_SRAM, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data - 1;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_SRAM, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    // cbSize is still wrong here, yet the error is a different one: the missing interface class is
    // noticed before the size.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, nullptr, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_SRAM, 0, &data));

    DWORD required = 0;
    SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
    // The 16 spare bytes hold 0xEE, so a write past the size that was passed shows up in
    // block[required].
    std::vector<BYTE> block(required + 16, 0xEE);
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(block.data());
    struct Case {
        const char* what;
        DWORD cbSize;
        DWORD size;
        DWORD error;
    };
    // The first two rows fail on cbSize itself. The last two pass that check with 6 and fail on
    // the size: 5 bytes do not even hold the fixed part, while required - 2 holds it but is one
    // character short for the path.
    const Case cases[] = {
        {"cbSize is the block's size", required, required, ERROR_INVALID_USER_BUFFER},
        {"cbSize of a 64-bit build", 8, required, ERROR_INVALID_USER_BUFFER},
        {"a block smaller than the fixed part", 6, 5, ERROR_INVALID_USER_BUFFER},
        {"a block too small for the path", 6, required - 2, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        detail->cbSize = c.cbSize;
        DWORD reported = 0;
        EXPECT_FALSE(
            SetupDiGetDeviceInterfaceDetailW(set, &data, detail, c.size, &reported, nullptr));
        EXPECT_EQ(GetLastError(), c.error);
        // Nothing is written beyond the size given.
        EXPECT_EQ(block[required], 0xEE);
    }
    // No block with a size is refused; so is interface data of another set.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 10, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_USER_BUFFER));
    const HDEVINFO other = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_SRAM, nullptr, nullptr,
                                                DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    // cbSize is set to the right value so that only the foreign set can be the cause of the
    // refusal.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    EXPECT_FALSE(
        SetupDiGetDeviceInterfaceDetailW(other, &data, detail, required, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    SetupDiDestroyDeviceInfoList(other);
    SetupDiDestroyDeviceInfoList(set);
}

TEST_F(DeviceTest, NoCardNoInterface) {
    Boot(Cards(0));
    // Without a card the set is still a valid handle; it is just empty, so enumeration ends at
    // index 0.
    const HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_SRAM, nullptr, nullptr,
                                              DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_SRAM, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    SetupDiDestroyDeviceInfoList(set);
    // A device path that matches no interface gets the same error as a missing file.
    EXPECT_EQ(
        CreateFileW(u"\\\\?\\no#such#device", GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(DeviceTest, TwoHandlesWithTheirOwnPositions) {
    Boot(Cards(1, "") + "memory_size = 4096\n");
    const HANDLE first = OpenDevice(0);
    const HANDLE second = OpenDevice(0);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetFileSize(first, nullptr), 4096u);

    DWORD done = 0;
    EXPECT_EQ(SetFilePointer(first, 100, nullptr, FILE_BEGIN), 100u);
    ASSERT_TRUE(WriteFile(first, "abcd", 4, &done, nullptr));
    EXPECT_EQ(done, 4u);
    // 100 + 4 bytes written = 104 for the first handle, while the second is still at 0.
    EXPECT_EQ(SetFilePointer(first, 0, nullptr, FILE_CURRENT), 104u);
    EXPECT_EQ(SetFilePointer(second, 0, nullptr, FILE_CURRENT), 0u);

    // The second handle reads what the first one wrote: the memory is shared, the position is not,
    // so the first stays at 104.
    EXPECT_EQ(SetFilePointer(second, 100, nullptr, FILE_BEGIN), 100u);
    char buffer[4] = {};
    ASSERT_TRUE(ReadFile(second, buffer, 4, &done, nullptr));
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(SetFilePointer(first, 0, nullptr, FILE_CURRENT), 104u);
    // Counted from the end, 4096 - 4 = 4092. A target before byte 0 is refused instead of being
    // clamped.
    EXPECT_EQ(SetFilePointer(second, -4, nullptr, FILE_END), 4092u);
    EXPECT_EQ(SetFilePointer(second, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    CloseHandle(first);
    CloseHandle(second);
}

TEST_F(DeviceTest, AnOverlappedOffsetReplacesThePositionWhichThenFollowsTheTransfer) {
    Boot(Cards(1, "") + "memory_size = 4096\n");
    const HANDLE device = OpenDevice(0);
    // A manual-reset event that starts unsignaled, so the wait below can only succeed if the
    // transfer signaled it.
    const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED at{};
    at.Offset = 100;
    at.hEvent = done;
    // The pointer for the byte count may be null here, because the OVERLAPPED receives the count
    // in InternalHigh.
    ASSERT_TRUE(WriteFile(device, "abcd", 4, nullptr, &at));
    EXPECT_EQ(at.InternalHigh, 4u);
    EXPECT_EQ(at.Internal, 0u);
    // A timeout of 0 does not wait: the request must already be complete when WriteFile returns.
    EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
    EXPECT_EQ(SetFilePointer(device, 0, nullptr, FILE_CURRENT), 104u);

    char buffer[4] = {};
    DWORD moved = 0;
    // The offset wins over the position, which is 104 at this point: the read starts at 101 and,
    // after 3 bytes, ends at 104 again.
    at.Offset = 101;
    ASSERT_TRUE(ReadFile(device, buffer, 3, &moved, &at));
    EXPECT_EQ(std::string(buffer, moved), "bcd");
    EXPECT_EQ(SetFilePointer(device, 0, nullptr, FILE_CURRENT), 104u);

    // Offsets past the memory or negative ones fail and leave the position alone.
    for (const DWORD high : {1u, 0x80000000u}) {
        // The two halves form a signed 64-bit offset. A high part of 1 means byte 4294967296, far
        // past the 4096 bytes, and 0x80000000 sets the sign bit.
        at.Offset = 0;
        at.OffsetHigh = high;
        EXPECT_FALSE(ReadFile(device, buffer, 1, &moved, &at));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        EXPECT_EQ(moved, 0u);
        // Internal holds the status of the request, which was 0 after the successful write above
        // and must not be 0 after a failure.
        EXPECT_NE(at.Internal, 0u);
        EXPECT_EQ(SetFilePointer(device, 0, nullptr, FILE_CURRENT), 104u);
    }
    CloseHandle(done);
    CloseHandle(device);
}

TEST_F(DeviceTest, ReadsAtTheEndOfMemory) {
    Boot(Cards(1, "") + "memory_size = 4096\n");
    const HANDLE device = OpenDevice(0);
    char buffer[16];
    DWORD done = 99;
    // A read that runs past the end is shortened.
    SetFilePointer(device, 4090, nullptr, FILE_BEGIN);
    ASSERT_TRUE(ReadFile(device, buffer, sizeof buffer, &done, nullptr));
    // Only 4096 - 4090 = 6 of the 16 bytes asked for exist.
    EXPECT_EQ(done, 6u);
    // At the end it is refused with the invalid parameter.
    done = 99;
    EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The count was preset to 99, so the 0 proves that the failing call wrote it. A disk file
    // behaves differently at its end, where the read succeeds with 0 bytes.
    EXPECT_EQ(done, 0u);
    CloseHandle(device);
}

TEST_F(DeviceTest, ControlCodes) {
    Boot(Cards(1, "") + "device_id = 0x3A6E\nrevision_id = 7\n");
    const HANDLE device = OpenDevice(0);
    BYTE version = 0;
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_SRAM_GET_FIRMWARE_VERSION, nullptr, 0, &version, 1,
                                &returned, nullptr));
    // The firmware version a program reads is the card's revision_id.
    EXPECT_EQ(version, 7);
    EXPECT_EQ(returned, 1u);
    WORD id = 0;
    ASSERT_TRUE(
        DeviceIoControl(device, IOCTL_SRAM_GET_DEVICE_ID, nullptr, 0, &id, 2, &returned, nullptr));
    EXPECT_EQ(id, 0x3A6E);
    EXPECT_EQ(returned, 2u);
    // An output size of 2 with no buffer is reported as a bad address, not as a bad parameter.
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_SRAM_GET_DEVICE_ID, nullptr, 0, nullptr, 2,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // Without an OVERLAPPED the call needs somewhere to put the returned count.
    EXPECT_FALSE(
        DeviceIoControl(device, IOCTL_SRAM_GET_DEVICE_ID, nullptr, 0, &id, 2, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The device does not support flushing, so even a handle with write access gets an error.
    EXPECT_FALSE(FlushFileBuffers(device));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
    CloseHandle(device);

    // A handle opened for reading gets no write-access control code and no writes.
    const HANDLE reader = OpenDevice(0, GENERIC_READ);
    EXPECT_FALSE(DeviceIoControl(reader, IOCTL_SRAM_ENABLE_PROG_IF, nullptr, 0, nullptr, 0,
                                 &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_FALSE(WriteFile(reader, "x", 1, &returned, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // The refusals above concern the access and not the handle: a code that needs no write access
    // still works.
    EXPECT_TRUE(DeviceIoControl(reader, IOCTL_SRAM_GET_FIRMWARE_VERSION, nullptr, 0, &version, 1,
                                &returned, nullptr));
    CloseHandle(reader);
}

TEST_F(DeviceTest, RequestsAfterTheDeviceWentAwayFail) {
    Boot(Cards(1));
    const HANDLE device = OpenDevice(0);
    // The system goes away while the handle is still open, so the handle outlives its device.
    kestrel::kernel::System::Shutdown();
    char buffer[4];
    DWORD done = 0;
    EXPECT_FALSE(ReadFile(device, buffer, sizeof buffer, &done, nullptr));
    // The expected value is computed from the status with the kernel's own conversion, so the test
    // pins the status and not a Win32 number.
    EXPECT_EQ(GetLastError(),
              kestrel::kernel::NtStatusToWin32Error(static_cast<std::int32_t>(0xC000000E)));
    EXPECT_EQ(GetFileSize(device, nullptr), INVALID_FILE_SIZE);
    // A handle of the old system boots no new one.
    EXPECT_FALSE(kestrel::kernel::System::Running());
    EXPECT_TRUE(CloseHandle(device));
}

// Adds control over the shutdown privilege, which Win32 wants enabled before ExitWindowsEx. The
// setting belongs to the process token and would outlast a test, so the destructor switches it off
// again, also after a failed assertion.
class PowerTest : public DeviceTest {
protected:
    // ASSERT_TRUE returns from the function it stands in, so this has to return void, and a
    // failure here ends the helper but not the calling test.
    void SetShutdownPrivilege(bool enabled) {
        HANDLE token = nullptr;
        ASSERT_TRUE(
            OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
        privileges.Privileges[0].Attributes = enabled ? SE_PRIVILEGE_ENABLED : 0;
        EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
        // AdjustTokenPrivileges returns TRUE even if it could not assign the privilege; only the
        // last error tells the two apart.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
        CloseHandle(token);
    }
    ~PowerTest() override { SetShutdownPrivilege(false); }
};

TEST_F(PowerTest, PowerOffTurnsTheMachineOffAndItComesBackPowerCycled) {
    Boot(Cards(1, "") + "memory_size = 4096\n");
    const HANDLE device = OpenDevice(0);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(device, "kept", 4, &done, nullptr));
    CloseHandle(device);
    // The count is taken before the power-off as the base for the comparison after the restart.
    const std::uint64_t cycles = machine_->Machine()->PowerCycles();

    SetShutdownPrivilege(true);
    ASSERT_TRUE(ExitWindowsEx(EWX_POWEROFF, 0));
    EXPECT_FALSE(machine_->Machine()->PoweredOn());

    // The next program start powers it on again with the memory as it was.
    kestrel::kernel::System::Shutdown();
    kestrel::kernel::System::Boot(machine_->Reopen());
    EXPECT_TRUE(machine_->Machine()->PoweredOn());
    // Turning off and coming back on count together as one cycle.
    EXPECT_EQ(machine_->Machine()->PowerCycles(), cycles + 1);
    const HANDLE again = OpenDevice(0);
    char buffer[4] = {};
    ASSERT_TRUE(ReadFile(again, buffer, 4, &done, nullptr));
    EXPECT_EQ(std::string(buffer, 4), "kept");
    CloseHandle(again);
}

TEST_F(PowerTest, ARefusingMachineFailsTheRequest) {
    // The key is passed as extra, so it stands before the [[card]] header and applies to the
    // machine, not to the card.
    Boot(Cards(1, "power_off_refused = true\n"));
    SetShutdownPrivilege(true);
    EXPECT_FALSE(ExitWindowsEx(EWX_POWEROFF, 0));
    // The privilege is enabled here, so this error comes from the machine's refusal, and the
    // machine must stay on.
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    EXPECT_TRUE(machine_->Machine()->PoweredOn());
}

} // namespace
