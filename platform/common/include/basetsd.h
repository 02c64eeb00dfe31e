// Sized and pointer-sized integer types of the platform.
#pragma once

#include <cstddef>
#include <cstdint>

// Maps the platform's integer names to the C++ fixed-width and pointer-sized types.
typedef std::int8_t INT8;
typedef std::uint8_t UINT8;
typedef std::int16_t INT16;
typedef std::uint16_t UINT16;
typedef std::int32_t INT32;
typedef std::uint32_t UINT32;
typedef std::int64_t INT64;
typedef std::uint64_t UINT64;
// Stays at 32 bits even where long has 64.
typedef std::int32_t LONG32;
typedef std::uint32_t ULONG32;
typedef std::uint32_t DWORD32;
typedef std::int64_t LONG64;
typedef std::uint64_t ULONG64;
typedef std::uint64_t DWORD64;

// From here the width follows the pointer: 4 bytes in a 32-bit build, 8 in a 64-bit one.
typedef std::intptr_t INT_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef std::uintptr_t DWORD_PTR;
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;

typedef INT_PTR* PINT_PTR;
typedef UINT_PTR* PUINT_PTR;
typedef LONG_PTR* PLONG_PTR;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
