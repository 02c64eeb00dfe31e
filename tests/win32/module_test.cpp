// The program module: its file name and handle, and the string table LoadStringW reads.
#include <gtest/gtest.h>

#include <cstring>

#include <unistd.h>

#include <windows.h>

namespace {

// Checks calls about the running program against facts the process can find by itself: its path
// from /proc/self/exe, strings from a two-entry table registered during static initialization, and
// elapsed time from Sleep. The table and its registration are namespace-scope objects, so they are
// in place before a test body runs, and the array has to stay above the registration that uses it.
// Failing calls are followed directly by GetLastError, because a call in between could replace the
// code.
const kestrel::win32::StringResource kStrings[] = {
    {101, u"&About Win32 Tests..."},
    {57344, u"Win32 Tests"},
};
const kestrel::win32::ResourceRegistration kResources({"Win32Tests", kStrings});

// Takes the length from readlink, which writes no terminator, and yields an empty string when the
// call fails with -1. Bytes are widened one for one without decoding UTF-8, so the expectation is
// meant for ASCII paths.
std::u16string ExecutablePath() {
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return std::u16string(path, path + (n > 0 ? n : 0));
}

TEST(ModuleTest, FileNameOfTheProgram) {
    WCHAR name[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameW(nullptr, name, MAX_PATH);
    EXPECT_EQ(std::u16string(name), ExecutablePath());
    EXPECT_EQ(length, ExecutablePath().size());
    EXPECT_EQ(GetModuleFileNameW(GetModuleHandleW(nullptr), name, MAX_PATH), length);

    // A buffer that is too small gets the cut, terminated name.
    WCHAR small[5];
    // Five units hold four characters and the terminator. The return value is the buffer size 5,
    // not the copied length 4, which is how a caller notices the cut: "/home/x" would arrive as
    // "/hom".
    EXPECT_EQ(GetModuleFileNameW(nullptr, small, 5), 5u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(std::u16string(small), ExecutablePath().substr(0, 4));

    EXPECT_EQ(GetModuleFileNameW(reinterpret_cast<HMODULE>(0x1234), name, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_NE(GetModuleHandleW(nullptr), nullptr);
    EXPECT_EQ(GetModuleHandleW(u"kernel32.dll"), nullptr);
}

TEST(ModuleTest, LoadStringFromTheRegisteredTable) {
    // Registration and lookup by name both give the program's own handle, so the loads below may
    // pass either that handle or null.
    EXPECT_EQ(kResources.Instance(), GetModuleHandleW(nullptr));
    EXPECT_EQ(kestrel::win32::FindResourceUnit("Win32Tests"), GetModuleHandleW(nullptr));

    WCHAR buffer[64];
    // The count leaves out the terminator: 5 + 1 + 5 characters make 11.
    EXPECT_EQ(LoadStringW(GetModuleHandleW(nullptr), 57344, buffer, 64), 11);
    EXPECT_EQ(std::u16string(buffer), u"Win32 Tests");
    EXPECT_EQ(LoadStringW(nullptr, 101, buffer, 64), 21);

    // Cut to the buffer, always terminated.
    EXPECT_EQ(LoadStringW(nullptr, 57344, buffer, 6), 5);
    EXPECT_EQ(std::u16string(buffer), u"Win32");

    // A size of 0 hands out the text itself.
    const WCHAR* text = nullptr;
    // With size 0 the third argument is not a character buffer but the place where a pointer to
    // the text is stored, hence the cast of &text. The length has to come from the return value,
    // as a resource string need not be terminated.
    EXPECT_EQ(LoadStringW(nullptr, 57344, reinterpret_cast<LPWSTR>(&text), 0), 11);
    EXPECT_EQ(std::u16string(text, 11), u"Win32 Tests");

    // Filled with a non-zero character first, so the check below proves that the failed load
    // itself wrote the terminator.
    buffer[0] = u'x';
    EXPECT_EQ(LoadStringW(nullptr, 999, buffer, 64), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    EXPECT_EQ(buffer[0], u'\0');
    // An unknown instance and an unknown string id are told apart by their error codes.
    EXPECT_EQ(LoadStringW(reinterpret_cast<HINSTANCE>(0x1234), 101, buffer, 64), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
    EXPECT_EQ(LoadStringW(nullptr, 101, nullptr, 64), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
}

TEST(ModuleTest, TimeAndCounters) {
    LARGE_INTEGER frequency{}, first{}, second{};
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10'000'000);
    ASSERT_TRUE(QueryPerformanceCounter(&first));
    Sleep(20);
    ASSERT_TRUE(QueryPerformanceCounter(&second));
    // 20 ms at 10,000,000 counts per second is 200,000 counts. Only the lower bound is checked,
    // because Sleep may run longer.
    EXPECT_GE(second.QuadPart - first.QuadPart, 20 * frequency.QuadPart / 1000);
    EXPECT_FALSE(QueryPerformanceCounter(nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    const ULONGLONG before = GetTickCount64();
    Sleep(15);
    EXPECT_GE(GetTickCount64() - before, 15u);
}

TEST(ModuleTest, PrivilegesWithoutAMachine) {
    LUID luid{};
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &luid));
    EXPECT_EQ(luid.LowPart, 19u);
    EXPECT_TRUE(LookupPrivilegeValueW(nullptr, u"seshutdownprivilege", &luid));
    // luid is used again further down, so this failing lookup must leave the value from the
    // successful one in place.
    EXPECT_FALSE(LookupPrivilegeValueW(nullptr, u"SeMadeUpPrivilege", &luid));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_SUCH_PRIVILEGE));

    HANDLE queryOnly = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &queryOnly));
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Luid = luid;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The token was opened with TOKEN_QUERY alone, so changing it is refused whatever privilege is
    // named.
    EXPECT_FALSE(AdjustTokenPrivileges(queryOnly, FALSE, &privileges, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    CloseHandle(queryOnly);
    EXPECT_FALSE(OpenProcessToken(reinterpret_cast<HANDLE>(0x1234), TOKEN_QUERY, &queryOnly));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

    // Without the privilege enabled the request fails before any machine is asked.
    EXPECT_FALSE(ExitWindowsEx(EWX_POWEROFF, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));

    HANDLE token = nullptr;
    ASSERT_TRUE(
        OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token));
    // A privilege a user does not hold is reported, the call itself succeeds.
    LUID debug{};
    ASSERT_TRUE(LookupPrivilegeValueW(nullptr, u"SeDebugPrivilege", &debug));
    privileges.Privileges[0].Luid = debug;
    // TRUE does not mean the privilege was granted: the caller has to read the last error as well.
    EXPECT_TRUE(AdjustTokenPrivileges(token, FALSE, &privileges, 0, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_ALL_ASSIGNED));
    // The previous state of what changed comes back.
    privileges.Privileges[0].Luid = luid;
    TOKEN_PRIVILEGES previous{};
    DWORD length = 0;
    EXPECT_TRUE(
        AdjustTokenPrivileges(token, FALSE, &privileges, sizeof previous, &previous, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(previous.PrivilegeCount, 1u);
    // Attributes of 0 say the privilege was disabled until this call. From here until everything
    // is disabled again the test must not call ExitWindowsEx, since the privilege check would no
    // longer stop the power-off request.
    EXPECT_EQ(previous.Privileges[0].Attributes, 0u);
    // Disabling everything again leaves ExitWindowsEx refused.
    EXPECT_TRUE(AdjustTokenPrivileges(token, TRUE, nullptr, 0, nullptr, nullptr));
    EXPECT_FALSE(ExitWindowsEx(EWX_POWEROFF, 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PRIVILEGE_NOT_HELD));
    CloseHandle(token);
}

} // namespace
