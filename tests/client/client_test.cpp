// The device client on test machines: discovery with no card and with two, memory access at
// an offset with its short and refused reads, separate handles, and the identification queries.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <kernel/system.h>
#include <testing/test_machine.h>

#include <Public.h>
#include <setupapi.h>

#include "DeviceClient.h"

// OpenDevice's two calls that carry its values are wrapped at link time: the tests see what it
// passes, and can make the open fail with a chosen error.
namespace {

// The last arguments that the two wrappers below were given. The class query fills only
// dwClassFlags and the create call fills the rest, so one OpenDevice leaves one combined record.
// The security and template pointers are reduced to whether they were non-null.
struct OpenCall {
    DWORD dwClassFlags = 0;
    std::u16string path;
    DWORD dwAccess = 0;
    DWORD dwShareMode = 0;
    bool bSecurityAttributes = false;
    DWORD dwDisposition = 0;
    DWORD dwFlags = 0;
    bool bTemplate = false;
};

// Keeps its values from one open to the next, so a test that reads it has to clear it first;
// otherwise an earlier open could satisfy its checks.
OpenCall g_lastOpen;
// ERROR_SUCCESS lets the create call through, and any other value makes it fail with that error.
// The setting stays until it is put back.
DWORD g_dwFailOpenWith = ERROR_SUCCESS;

} // namespace

extern "C" {
// The linker's wrap option sends calls of a symbol S to __wrap_S and binds __real_S to the
// original. S is here the mangled C++ name, in which 20 is the length of SetupDiGetClassDevsW and
// the letters after it are the parameter types. A changed parameter type therefore needs a new
// name here and in the linker options. The C linkage stops the compiler from mangling the name a
// second time.
HDEVINFO __real__Z20SetupDiGetClassDevsWPK5_GUIDPKDsP6HWND__j(const GUID*, PCWSTR, HWND, DWORD);
HDEVINFO __wrap__Z20SetupDiGetClassDevsWPK5_GUIDPKDsP6HWND__j(const GUID* pClassGuid,
                                                              PCWSTR pszEnumerator, HWND hwndParent,
                                                              DWORD dwFlags) {
    g_lastOpen.dwClassFlags = dwFlags;
    return __real__Z20SetupDiGetClassDevsWPK5_GUIDPKDsP6HWND__j(pClassGuid, pszEnumerator,
                                                                hwndParent, dwFlags);
}

HANDLE __real__Z11CreateFileWPKDsjjP20_SECURITY_ATTRIBUTESjjPv(LPCWSTR, DWORD, DWORD,
                                                               LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                                               HANDLE);
// The arguments are recorded before the forced failure is considered, so a failed open leaves its
// record too.
HANDLE __wrap__Z11CreateFileWPKDsjjP20_SECURITY_ATTRIBUTESjjPv(LPCWSTR pszName, DWORD dwAccess,
                                                               DWORD dwShareMode,
                                                               LPSECURITY_ATTRIBUTES pSecurity,
                                                               DWORD dwDisposition, DWORD dwFlags,
                                                               HANDLE hTemplate) {
    // Copies the text, so the record does not depend on the caller's buffer once the call has
    // returned. The name must not be null.
    g_lastOpen.path = pszName;
    g_lastOpen.dwAccess = dwAccess;
    g_lastOpen.dwShareMode = dwShareMode;
    g_lastOpen.bSecurityAttributes = pSecurity != nullptr;
    g_lastOpen.dwDisposition = dwDisposition;
    g_lastOpen.dwFlags = dwFlags;
    g_lastOpen.bTemplate = hTemplate != nullptr;
    // Fails the way CreateFileW does, with the last error set and INVALID_HANDLE_VALUE rather than
    // null. The real function is not called, so no handle is left over to close.
    if (g_dwFailOpenWith != ERROR_SUCCESS) {
        SetLastError(g_dwFailOpenWith);
        return INVALID_HANDLE_VALUE;
    }
    return __real__Z11CreateFileWPKDsjjP20_SECURITY_ATTRIBUTESjjPv(
        pszName, dwAccess, dwShareMode, pSecurity, dwDisposition, dwFlags, hTemplate);
}
}

namespace {

using kestrel::testing::TestMachine;

// Checked while compiling: if the class became copyable, the build would stop. A copy would put
// the same handle into two objects.
static_assert(!std::is_copy_constructible_v<CDeviceHandle>);
static_assert(!std::is_copy_assignable_v<CDeviceHandle>);

// A value no call of the client under test would leave: shows that no system call was made.
constexpr DWORD kUntouched = 0x5EA15EA1;

// Keeps the simulated system up for the length of a test. Tests declare it before their device
// handles: locals are destroyed in reverse order, so the handle objects go while the system still
// runs.
class BootedMachine {
public:
    explicit BootedMachine(const std::string& config) : m_machine(config) {
        kestrel::kernel::System::Boot(m_machine.Machine());
    }
    // The destructor body runs before the members are destroyed, so the system shuts down while
    // m_machine still exists.
    ~BootedMachine() { kestrel::kernel::System::Shutdown(); }

    TestMachine& Test() { return m_machine; }

private:
    TestMachine m_machine;
};

// Gives one card's section of the configuration. The keys land under the same [[card]] header, and
// the closing newline lets two results be joined into a machine with two cards.
std::string Card(const std::string& keys) {
    return "[[card]]\nmemory_size = 4096\n" + keys + "\n";
}

TEST(DeviceClient, WithoutACardNothingOpensAndNoQueryIsSent) {
    BootedMachine booted("");
    SetLastError(kUntouched);
    CDeviceHandle device;
    EXPECT_EQ(device.Get(), INVALID_HANDLE_VALUE);
    EXPECT_FALSE(device.IsOpen());

    // Constructing the device may have changed the last error, so the marker is set again. If it
    // is intact after the two queries and CloseDevice, none of them set an error.
    SetLastError(kUntouched);
    BYTE bVersion = 0x77;
    EXPECT_FALSE(QueryFirmwareVersion(device, &bVersion));
    WORD wId = 0x7777;
    EXPECT_FALSE(QueryDeviceId(device, &wId));
    CloseDevice(INVALID_HANDLE_VALUE);
    // Read before GetMemorySize, which is not held to leaving the last error alone.
    EXPECT_EQ(GetLastError(), kUntouched);
    EXPECT_EQ(bVersion, 0x77);
    EXPECT_EQ(wId, 0x7777);

    // Failure is reported as INVALID_FILE_SIZE, not 0, so it cannot be taken for an empty memory.
    EXPECT_EQ(GetMemorySize(device), INVALID_FILE_SIZE);
}

TEST(DeviceClient, OpensThePresentInterfaceForReadingAndWritingSharedBothWays) {
    BootedMachine booted(Card(""));
    g_lastOpen = {};
    CDeviceHandle device;
    ASSERT_TRUE(device.IsOpen()) << GetLastError();
    EXPECT_EQ(g_lastOpen.dwClassFlags, static_cast<DWORD>(DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
    EXPECT_EQ(g_lastOpen.path,
              kestrel::kernel::System::Get().EnabledInterfaces(GUID_DEVINTERFACE_SRAM).at(0));
    EXPECT_EQ(g_lastOpen.dwAccess, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(g_lastOpen.dwShareMode, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_FALSE(g_lastOpen.bSecurityAttributes);
    EXPECT_EQ(g_lastOpen.dwDisposition, static_cast<DWORD>(OPEN_EXISTING));
    EXPECT_EQ(g_lastOpen.dwFlags, static_cast<DWORD>(FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(g_lastOpen.bTemplate);
}

// The card is present, so the class query succeeds and only the create call fails. The error must
// outlast whatever OpenDevice still does before it returns.
TEST(DeviceClient, AFailedOpenKeepsItsErrorAcrossTheCleanUp) {
    BootedMachine booted(Card(""));
    g_dwFailOpenWith = ERROR_SHARING_VIOLATION;
    const HANDLE hDevice = OpenDevice();
    // Put back before any check, so that later opens in the same process are not refused. A plain
    // assignment does not disturb the last error checked below.
    g_dwFailOpenWith = ERROR_SUCCESS;
    EXPECT_EQ(hDevice, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
}

TEST(DeviceClient, IdentifiesTheCardAndItsMemory) {
    BootedMachine booted(Card("device_id = 0x2F6B\nrevision_id = 17"));
    CDeviceHandle device;
    ASSERT_TRUE(device.IsOpen()) << GetLastError();
    BYTE bVersion = 0;
    ASSERT_TRUE(QueryFirmwareVersion(device, &bVersion));
    // The firmware version is the card's revision_id, written in decimal in the configuration.
    EXPECT_EQ(bVersion, 17);
    WORD wId = 0;
    ASSERT_TRUE(QueryDeviceId(device, &wId));
    EXPECT_EQ(wId, 0x2F6B);
    EXPECT_EQ(GetMemorySize(device), 4096u);
}

TEST(DeviceClient, OpensTheFirstOfTwoCards) {
    BootedMachine booted(Card("device_id = 0x1111") + Card("device_id = 0x2222"));
    CDeviceHandle first;
    CDeviceHandle second;
    // Both handles are open at the same time, and each must answer with the first section's id.
    for (HANDLE h : {first.Get(), second.Get()}) {
        WORD wId = 0;
        ASSERT_TRUE(QueryDeviceId(h, &wId));
        EXPECT_EQ(wId, 0x1111);
    }

    // A write through the handle lands in the first card's memory only.
    const BYTE abData[4] = {1, 2, 3, 4};
    DWORD dwWritten = 0;
    ASSERT_TRUE(WriteMemory(first, 8, abData, 4, &dwWritten));
    kestrel::machine::Card& card0 = booted.Test().Card(0);
    kestrel::machine::Card& card1 = booted.Test().Card(1);
    // Takes the card's first translated resource as its memory range. The checks below read the
    // machine's memory at that address, so they do not go through the client being tested.
    const auto memoryStart = [](kestrel::machine::Card& card) {
        return card.TranslatedResources().at(0).start;
    };
    auto& machine = *booted.Test().Machine();
    // Bytes 1, 2, 3, 4 at offset 8 read back as one little-endian 32-bit value, with the first
    // byte lowest: 0x04030201.
    EXPECT_EQ(machine.ReadMemory(memoryStart(card0) + 8, 4), 0x04030201u);
    EXPECT_EQ(machine.ReadMemory(memoryStart(card1) + 8, 4), 0u);
}

TEST(DeviceClient, ReadsAndWritesAtAnOffsetUpToTheEnd) {
    BootedMachine booted(Card(""));
    CDeviceHandle device;
    ASSERT_TRUE(device.IsOpen());

    std::vector<BYTE> data(16);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(0xA0 + i);
    DWORD dwDone = 0;
    // 4080 + 16 = 4096, so the write ends exactly at the last byte of the memory. It leaves 0xA0
    // to 0xAF there.
    ASSERT_TRUE(WriteMemory(device, 4080, data.data(), 16, &dwDone));
    EXPECT_EQ(dwDone, 16u);

    // A read past the end is shortened to what the memory holds.
    std::vector<BYTE> buffer(16, 0xEE);
    // From 4090 only 4096 - 4090 = 6 bytes are left. They are data[10] to data[15], because the
    // write began at 4080.
    ASSERT_TRUE(ReadMemory(device, 4090, buffer.data(), 16, &dwDone));
    ASSERT_EQ(dwDone, 6u);
    EXPECT_EQ(std::vector<BYTE>(buffer.begin(), buffer.begin() + 6),
              std::vector<BYTE>(data.begin() + 10, data.end()));
    // The first byte after the six read keeps its filler, so the shortened read did not write
    // further.
    EXPECT_EQ(buffer[6], 0xEE);

    // At the end itself the read is refused.
    dwDone = 99;
    // The 99 set before the call shows that a refused read sets the count to 0 and does not leave
    // the old one.
    EXPECT_FALSE(ReadMemory(device, 4096, buffer.data(), 1, &dwDone));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(dwDone, 0u);
    EXPECT_FALSE(WriteMemory(device, 4096, data.data(), 1, &dwDone));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));

    // A negative offset fails with the seek's error instead of moving bytes at the old
    // position.
    ASSERT_TRUE(ReadMemory(device, 4080, buffer.data(), 1, &dwDone));
    dwDone = 99;
    EXPECT_FALSE(ReadMemory(device, -1, buffer.data(), 1, &dwDone));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(dwDone, 0u);
    dwDone = 99;
    // The read at 4080 left the position at 4081. Had the failed seek been ignored, this write
    // could put data[0], 0xA0, over the 0xA1 there; the last read of the test would show it.
    EXPECT_FALSE(WriteMemory(device, -16, data.data(), 1, &dwDone));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
    EXPECT_EQ(dwDone, 0u);
    ASSERT_TRUE(ReadMemory(device, 4081, buffer.data(), 1, &dwDone));
    EXPECT_EQ(buffer[0], data[1]);
}

TEST(DeviceClient, TwoHandlesKeepTheirOwnPositions) {
    BootedMachine booted(Card(""));
    CDeviceHandle a;
    CDeviceHandle b;
    ASSERT_TRUE(a.IsOpen());
    ASSERT_TRUE(b.IsOpen());
    ASSERT_NE(a.Get(), b.Get());

    // Each byte holds its own offset, so a value read later tells where it was read from.
    std::vector<BYTE> data(256);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<BYTE>(i);
    DWORD dwDone = 0;
    ASSERT_TRUE(WriteMemory(a, 0, data.data(), 256, &dwDone));

    BYTE bytes[4] = {};
    ASSERT_TRUE(ReadMemory(a, 100, bytes, 4, &dwDone));
    ASSERT_TRUE(ReadMemory(b, 200, bytes, 4, &dwDone));
    // Each handle goes on from where its own last read ended.
    ASSERT_TRUE(ReadFile(a, bytes, 1, &dwDone, nullptr));
    // a stopped at 100 + 4 = 104 and b at 200 + 4 = 204. With one shared position, a would go on
    // from 204, where b's later read ended.
    EXPECT_EQ(bytes[0], 104);
    ASSERT_TRUE(ReadFile(b, bytes, 1, &dwDone, nullptr));
    EXPECT_EQ(bytes[0], 204);
}

TEST(DeviceClient, CloseDeviceClosesAnOpenHandle) {
    BootedMachine booted(Card(""));
    HANDLE hDevice = OpenDevice();
    ASSERT_NE(hDevice, INVALID_HANDLE_VALUE);
    CloseDevice(hDevice);
    WORD wId = 0;
    // The variable still holds the old handle value after the close, so the query reaches the
    // system with it and is refused there.
    EXPECT_FALSE(QueryDeviceId(hDevice, &wId));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

} // namespace
