// The platform's base scalar, character and pointer types, shared by the kernel-mode
// (<ntddk.h>) and user-mode (<windows.h>) headers. Sizes are the platform's, not LP64's.
#pragma once

#include <cstddef>
#include <cstdint>

#include <basetsd.h>
#include <sal.h>

#ifndef VOID
#define VOID void
#endif
#ifndef CONST
#define CONST const
#endif
#ifndef IN
#define IN
#define OUT
#define OPTIONAL
#endif

typedef char CHAR;
typedef signed char SCHAR;
typedef unsigned char UCHAR;
typedef unsigned char BYTE;
typedef short SHORT;
typedef unsigned short USHORT;
typedef unsigned short WORD;
typedef int INT;
typedef unsigned int UINT;
// Fixed at 32 bits, because a plain long has 64 bits under LP64 and would change the layout of
// every structure built from these types.
typedef std::int32_t LONG;
typedef std::uint32_t ULONG;
typedef std::uint32_t DWORD;
typedef std::int64_t LONGLONG;
typedef std::uint64_t ULONGLONG;
typedef float FLOAT;
// Two bytes, unlike the four-byte wchar_t usual on Linux, so string constants for it are written
// u"..." and not L"...".
typedef char16_t WCHAR;
// Four bytes, while BOOLEAN is one: swapping them in a structure or behind a pointer changes how
// many bytes are read or written.
typedef int BOOL;
typedef UCHAR BOOLEAN;
// Signed, so that a status with its top bit set is negative, which is what NT_SUCCESS tests.
typedef LONG NTSTATUS;
typedef ULONG ACCESS_MASK;

static_assert(sizeof(LONG) == 4 && sizeof(ULONG) == 4 && sizeof(DWORD) == 4);
static_assert(sizeof(WCHAR) == 2);

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif

typedef void* PVOID;
typedef const void* PCVOID;
typedef const void* LPCVOID;
typedef void* LPVOID;
typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;
typedef UCHAR* PUCHAR;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef SHORT* PSHORT;
typedef USHORT* PUSHORT;
typedef WORD* PWORD;
typedef WORD* LPWORD;
typedef INT* PINT;
typedef UINT* PUINT;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWCH;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef BOOLEAN* PBOOLEAN;

// A bare void pointer: the compiler accepts any object pointer where a handle is expected and
// cannot tell kinds of handle apart.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;

// The halves overlay QuadPart with the low one first, which matches a little-endian processor:
// QuadPart 0x100000002 reads as LowPart 2 and HighPart 1. HighPart is signed and carries the sign.
// The halves are reached through u.
typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    } u;
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;

// Informational statuses pass as well as successes, but warnings do not: STATUS_BUFFER_OVERFLOW
// (0x80000005) is negative and so counts as a failure.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)

#define UNREFERENCED_PARAMETER(P) ((void)(P))

// Only for true arrays: given a pointer, it divides the pointer's size by the element's and still
// compiles.
#define RTL_NUMBER_OF(A) (sizeof(A) / sizeof((A)[0]))
#define ARRAYSIZE(A) RTL_NUMBER_OF(A)
#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))

#define LOBYTE(w) ((BYTE)(((DWORD_PTR)(w)) & 0xff))
#define HIBYTE(w) ((BYTE)((((DWORD_PTR)(w)) >> 8) & 0xff))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
// The low part comes first: MAKEWORD(0x34, 0x12) is 0x1234, which LOBYTE and HIBYTE split into
// 0x34 and 0x12 again.
#define MAKEWORD(a, b)                                                                             \
    ((WORD)(((BYTE)(((DWORD_PTR)(a)) & 0xff)) | ((WORD)((BYTE)(((DWORD_PTR)(b)) & 0xff))) << 8))
// The high half is widened to an unsigned DWORD before the shift, so its top bit never moves
// through a signed int. The result is signed: MAKELONG(0, 0x8000) is negative.
#define MAKELONG(a, b)                                                                             \
    ((LONG)(((WORD)(((DWORD_PTR)(a)) & 0xffff)) | ((DWORD)((WORD)(((DWORD_PTR)(b)) & 0xffff)))     \
                                                      << 16))

#ifdef __cplusplus
#define EXTERN_C extern "C"
#define EXTERN_C_START extern "C" {
#define EXTERN_C_END }
#else
#define EXTERN_C extern
#define EXTERN_C_START
#define EXTERN_C_END
#endif

// Plain loads and stores of shared values that other threads read or write at the same time:
// untorn, with no ordering beyond that (relaxed atomics).
#define KESTREL_DEFINE_NO_FENCE(Type, Read, Write)                                                 \
    inline Type Read(Type const volatile* Source) {                                                \
        return __atomic_load_n(Source, __ATOMIC_RELAXED);                                          \
    }                                                                                              \
    inline void Write(Type volatile* Destination, Type Value) {                                    \
        __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);                                    \
    }
// A reader that sees a flag set through these may still see old values of data written before the
// flag, so they cannot publish other data by themselves.
KESTREL_DEFINE_NO_FENCE(LONG, ReadNoFence, WriteNoFence)
KESTREL_DEFINE_NO_FENCE(LONG64, ReadNoFence64, WriteNoFence64)
KESTREL_DEFINE_NO_FENCE(UCHAR, ReadUCharNoFence, WriteUCharNoFence)
KESTREL_DEFINE_NO_FENCE(USHORT, ReadUShortNoFence, WriteUShortNoFence)
KESTREL_DEFINE_NO_FENCE(ULONG, ReadULongNoFence, WriteULongNoFence)
#undef KESTREL_DEFINE_NO_FENCE
