// One handle table for every kind: invalid, closed and wrong-kind handles fail with
// ERROR_INVALID_HANDLE and never reach another object.
#include <gtest/gtest.h>

#include <setupapi.h>
#include <windows.h>

#include "test_files.h"

namespace {

using kestrel::win32::testing::TemporaryFolder;

// Passes bad handles to file, device, event, wait and device-set calls and expects one error from
// all of them. The bad handles are values that were closed or not valid to begin with, and live
// handles of a kind the call does not take. The files come from this helper, which creates a
// missing file and shares it with no one, so a path can be opened again only after its earlier
// handle is closed. The last test covers the errors of device sets themselves.
HANDLE OpenFile(const std::u16string& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST(HandlesTest, InvalidAndClosedHandles) {
    TemporaryFolder folder;
    const HANDLE file = OpenFile(folder / "a.txt");
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(file));

    // The third entry was a real file handle until the close above; the others did not come from
    // any open call here.
    const HANDLE bad[] = {INVALID_HANDLE_VALUE, nullptr, file, reinterpret_cast<HANDLE>(3),
                          reinterpret_cast<HANDLE>(0x7fff0000)};
    for (const HANDLE handle : bad) {
        SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(handle));
        char buffer[4];
        DWORD done = 0;
        EXPECT_FALSE(CloseHandle(handle));
        // The last error is read straight after each call, before another call can replace it.
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(ReadFile(handle, buffer, sizeof buffer, &done, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(WriteFile(handle, buffer, sizeof buffer, &done, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // INVALID_SET_FILE_POINTER can also be the low half of a real position, so it takes the
        // last error to tell a failure.
        EXPECT_EQ(SetFilePointer(handle, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(DeviceIoControl(handle, 0x80006000, nullptr, 0, buffer, 1, &done, nullptr));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(WaitForSingleObject(handle, 0), WAIT_FAILED);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetEvent(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_FALSE(SetupDiDestroyDeviceInfoList(handle));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
}

TEST(HandlesTest, AClosedValueIsNotHandedOutAgainAtOnce) {
    TemporaryFolder folder;
    const HANDLE first = OpenFile(folder / "a.txt");
    ASSERT_TRUE(CloseHandle(first));
    // The same path opens again because the first handle, which shared nothing, is already closed.
    // The new handle must still have a different value, or a stale copy of first would reach this
    // file.
    const HANDLE second = OpenFile(folder / "a.txt");
    EXPECT_NE(second, first);
    EXPECT_NE(second, INVALID_HANDLE_VALUE);
    EXPECT_NE(second, nullptr);
    CloseHandle(second);
}

TEST(HandlesTest, WrongKindsAreInvalidHandles) {
    TemporaryFolder folder;
    const HANDLE file = OpenFile(folder / "a.txt");
    const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    const HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
    // Without a class GUID the call needs DIGCF_ALLCLASSES; the last test shows it failing when
    // that flag is missing.
    const HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));

    char buffer[4];
    DWORD done = 0;
    EXPECT_FALSE(ReadFile(event, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // An event and a mutex can both be waited on, yet neither is accepted in place of the other,
    // here or in ReleaseMutex below.
    EXPECT_FALSE(SetEvent(mutex));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(ReleaseMutex(event));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(GetFileSize(mutex, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(file));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    DWORD code = 0;
    EXPECT_FALSE(GetExitCodeThread(event, &code));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The token handle is open and valid, but a token is not something to wait on, so the wait
    // fails as it would for a bad handle.
    EXPECT_EQ(WaitForSingleObject(token, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // A device information list is destroyed by its own call, not closed.
    EXPECT_FALSE(CloseHandle(set));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Success here shows that the refused CloseHandle left the set intact. The second destroy
    // fails because the first one ended the handle.
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));

    // A file handle is always signalled.
    EXPECT_EQ(WaitForSingleObject(file, 0), WAIT_OBJECT_0);
    // All four still close, so none of the refused calls above, such as destroying file as a
    // device set, has closed or damaged its handle.
    for (const HANDLE handle : {file, event, mutex, token}) {
        EXPECT_TRUE(CloseHandle(handle));
    }
}

TEST(HandlesTest, ASetWithoutInterfacesHasNoMembers) {
    const HDEVINFO set = SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    SP_DEVICE_INTERFACE_DATA data{};
    // The caller must fill in the structure's size before the call, which uses it to check the
    // layout.
    data.cbSize = sizeof data;
    const GUID anyClass{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    // Index 0 is already past the end of an empty set, so the enumeration reports its normal end
    // and not a bad handle.
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &anyClass, 0, &data));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    EXPECT_EQ(SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_PRESENT), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // A class is given this time, so the missing class cannot be the cause and the unknown flag
    // bit alone makes the call fail, with an error of its own.
    EXPECT_EQ(SetupDiGetClassDevsW(&anyClass, nullptr, nullptr, 0x100), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FLAGS));
}

} // namespace
