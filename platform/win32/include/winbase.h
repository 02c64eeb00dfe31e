// kernel32 and advapi32 as the programs use them: last error, handles, files and devices,
// threads, events, mutexes, waits, time, the command line, modules and token privileges.
#pragma once

#include <windef.h>
#include <winerror.h>
#include <winnt.h>

// Work here runs through handles: a create or open call returns one, the file, device, thread,
// event, mutex or token calls take it, and CloseHandle ends its use. Failure shows in the return
// value, in a form that differs by call (FALSE, a null handle or an all-ones constant), and the
// cause is read with GetLastError on the same thread before another call replaces it. Threads
// coordinate through WaitForSingleObject on such handles or through the Interlocked functions,
// which are defined inline on compiler atomics and need no handle. The macros at the end map the
// generic names to the wide-character calls.
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
// A valid size can have this low half: a file of 0x1FFFFFFFF bytes does. A caller of GetFileSize
// therefore needs the last error as well to tell failure from such a size.
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
// Compare with this value before testing attribute bits: with all bits set, every such test would
// succeed on a failed call.
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

// CreateFileW creation dispositions.
#define CREATE_NEW 1
// The dispositions are alternatives, not bits to combine: CREATE_NEW | CREATE_ALWAYS would be 3,
// which is OPEN_EXISTING.
#define CREATE_ALWAYS 2
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define TRUNCATE_EXISTING 5

// CreateFileW flags (FILE_FLAG_OVERLAPPED is refused: every handle is synchronous).
#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

// SetFilePointer move methods.
#define FILE_BEGIN 0
#define FILE_CURRENT 1
#define FILE_END 2

// Waits.
#define INFINITE 0xFFFFFFFFu
// Success is zero, so a wait's result must be compared with WAIT_OBJECT_0, not tested as a BOOL.
#define STATUS_WAIT_0 ((DWORD)0x00000000L)
// An abandoned mutex still passes to the waiter, which must release it and should distrust the
// data it guarded.
#define STATUS_ABANDONED_WAIT_0 ((DWORD)0x00000080L)
#define STATUS_TIMEOUT ((DWORD)0x00000102L)
#define STATUS_PENDING ((DWORD)0x00000103L)
#define WAIT_OBJECT_0 ((STATUS_WAIT_0) + 0)
#define WAIT_ABANDONED ((STATUS_ABANDONED_WAIT_0) + 0)
#define WAIT_ABANDONED_0 ((STATUS_ABANDONED_WAIT_0) + 0)
// The same bits as INFINITE, but this is a result and INFINITE a timeout. DWORD is unsigned, so a
// test for a negative result would not catch it.
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)
// This is 0x103 (259), so a thread function that returns 259 looks as if it were still running.
#define STILL_ACTIVE STATUS_PENDING
#define MAXIMUM_WAIT_OBJECTS 64

// Threads.
#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define THREAD_PRIORITY_LOWEST THREAD_BASE_PRIORITY_MIN
#define THREAD_PRIORITY_BELOW_NORMAL (THREAD_PRIORITY_LOWEST + 1)
#define THREAD_PRIORITY_NORMAL 0
#define THREAD_PRIORITY_HIGHEST THREAD_BASE_PRIORITY_MAX
#define THREAD_PRIORITY_ABOVE_NORMAL (THREAD_PRIORITY_HIGHEST - 1)
// Negative priorities are valid, so the error value lies far outside their range instead of being
// -1.
#define THREAD_PRIORITY_ERROR_RETURN (MAXLONG)
#define THREAD_PRIORITY_TIME_CRITICAL THREAD_BASE_PRIORITY_LOWRT
#define THREAD_PRIORITY_IDLE THREAD_BASE_PRIORITY_IDLE

// Local memory (what CommandLineToArgvW's result is freed with).
#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

// Handles are opened for synchronous I/O: ReadFile and WriteFile take an OVERLAPPED for its
// byte offset, which the call uses instead of the handle's position.
typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    // The two halves form one 64-bit byte offset: for 0x100000200, Offset is 0x200 and OffsetHigh
    // is 1. Pointer shares their storage, so writing it overwrites the offset.
    __extension__ union {
        __extension__ struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID lpThreadParameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

// Last error, per thread.
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD dwErrCode);

// Handles of every kind (files, devices, threads, events, mutexes, tokens).
BOOL WINAPI CloseHandle(HANDLE hObject);

// Files and devices.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);
BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);
// With lpDistanceToMoveHigh the distance is 64 bits wide, so a backward move needs a high half of
// -1; the same variable receives the new position's high half.
DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod);
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                             PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);
DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
BOOL WINAPI SetEndOfFile(HANDLE hFile);
BOOL WINAPI FlushFileBuffers(HANDLE hFile);
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName);
DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName);
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped);

// Threads.
HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES lpThreadAttributes, SIZE_T dwStackSize,
                           LPTHREAD_START_ROUTINE lpStartAddress, LPVOID lpParameter,
                           DWORD dwCreationFlags, LPDWORD lpThreadId);
DWORD WINAPI ResumeThread(HANDLE hThread);
BOOL WINAPI GetExitCodeThread(HANDLE hThread, LPDWORD lpExitCode);
BOOL WINAPI SetThreadPriority(HANDLE hThread, int nPriority);
int WINAPI GetThreadPriority(HANDLE hThread);
HANDLE WINAPI GetCurrentThread();
DWORD WINAPI GetCurrentThreadId();
HANDLE WINAPI GetCurrentProcess();
DWORD WINAPI GetCurrentProcessId();

// Events, mutexes, waits.
HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset,
                           BOOL bInitialState, LPCWSTR lpName);
BOOL WINAPI SetEvent(HANDLE hEvent);
BOOL WINAPI ResetEvent(HANDLE hEvent);
HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES lpMutexAttributes, BOOL bInitialOwner,
                           LPCWSTR lpName);
BOOL WINAPI ReleaseMutex(HANDLE hMutex);
// A successful wait takes ownership of a mutex and resets an auto-reset event. On a thread with a
// servicer from SetWaitServicer, that function can run inside this call, so hold no lock it needs.
DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);

// Time.
void WINAPI Sleep(DWORD dwMilliseconds);
// The 32-bit millisecond count wraps after about 49.7 days. Unsigned subtraction still gives the
// elapsed time: 0x10 - 0xFFFFFFF0 is 0x20, or 32 ms.
DWORD WINAPI GetTickCount();
ULONGLONG WINAPI GetTickCount64();
BOOL WINAPI QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount);
BOOL WINAPI QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency);

// Command line and local memory.
LPWSTR WINAPI GetCommandLineW();
LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR lpCmdLine, int* pNumArgs);
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Success is a null result, the reverse of the BOOL calls.
HLOCAL WINAPI LocalFree(HLOCAL hMem);

// Modules.
DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName);

// Token privileges and the shutdown request (the simulated machine, never the host).
BOOL WINAPI OpenProcessToken(HANDLE ProcessHandle, DWORD DesiredAccess, PHANDLE TokenHandle);
BOOL WINAPI LookupPrivilegeValueW(LPCWSTR lpSystemName, LPCWSTR lpName, PLUID lpLuid);
// TRUE does not prove that the privileges were granted; the last error must also be checked for
// ERROR_NOT_ALL_ASSIGNED.
BOOL WINAPI AdjustTokenPrivileges(HANDLE TokenHandle, BOOL DisableAllPrivileges,
                                  PTOKEN_PRIVILEGES NewState, DWORD BufferLength,
                                  PTOKEN_PRIVILEGES PreviousState, PDWORD ReturnLength);

#define EWX_LOGOFF 0x00000000
#define EWX_SHUTDOWN 0x00000001
#define EWX_REBOOT 0x00000002
#define EWX_FORCE 0x00000004
#define EWX_POWEROFF 0x00000008
#define EWX_FORCEIFHUNG 0x00000010
BOOL WINAPI ExitWindowsEx(UINT uFlags, DWORD dwReason);

// Strings and arithmetic the programs and the dialog framework use.
int WINAPI lstrlenW(LPCWSTR lpString);
int WINAPI lstrcmpW(LPCWSTR lpString1, LPCWSTR lpString2);
int WINAPI lstrcmpiW(LPCWSTR lpString1, LPCWSTR lpString2);
// iMaxLength counts the terminator: 4 copies at most three characters.
LPWSTR WINAPI lstrcpynW(LPWSTR lpString1, LPCWSTR lpString2, int iMaxLength);
int WINAPI MulDiv(int nNumber, int nNumerator, int nDenominator);
void WINAPI OutputDebugStringW(LPCWSTR lpOutputString);

// Interlocked operations on 32-bit values shared between threads.
inline LONG InterlockedIncrement(LONG volatile* addend) {
    return __atomic_add_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
// Returns the new value, so when a shared count drops to zero exactly one thread sees the 0.
inline LONG InterlockedDecrement(LONG volatile* addend) {
    return __atomic_sub_fetch(addend, 1, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedExchange(LONG volatile* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition, unlike InterlockedIncrement: adding 3 to 5 stores 8 and
// returns 5.
inline LONG InterlockedExchangeAdd(LONG volatile* addend, LONG value) {
    return __atomic_fetch_add(addend, value, __ATOMIC_SEQ_CST);
}
inline LONG InterlockedCompareExchange(LONG volatile* destination, LONG exchange, LONG comparand) {
    // On a mismatch the builtin writes the current value into comparand; on a match comparand
    // already equals the old one. With 7 stored and 5 expected, nothing is stored and 7 is
    // returned.
    __atomic_compare_exchange_n(destination, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}

// Generic names of a UNICODE build.
#define CreateFile CreateFileW
// The preprocessor replaces this name everywhere after the include, so a class member called
// DeleteFile is renamed too.
#define DeleteFile DeleteFileW
#define GetFileAttributes GetFileAttributesW
#define CreateEvent CreateEventW
#define CreateMutex CreateMutexW
#define GetCommandLine GetCommandLineW
#define GetModuleFileName GetModuleFileNameW
#define GetModuleHandle GetModuleHandleW
#define LookupPrivilegeValue LookupPrivilegeValueW
#define lstrlen lstrlenW
#define lstrcmp lstrcmpW
#define lstrcmpi lstrcmpiW
#define lstrcpyn lstrcpynW
#define OutputDebugString OutputDebugStringW
