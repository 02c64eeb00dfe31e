// Bounded string formatting for kernel-mode code: the result always fits the destination
// and is always terminated.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <ntstatus.h>
#include <nttypes.h>

#define NTSTRSAFE_MAX_CCH 2147483647

// Formats into Destination of Size bytes. STATUS_BUFFER_OVERFLOW when the text was cut.
inline NTSTATUS RtlStringCbVPrintfA(char* Destination, size_t Size, const char* Format,
                                    va_list Arguments) {
    if (Destination == nullptr || Size == 0 || Size > NTSTRSAFE_MAX_CCH) {
        return STATUS_INVALID_PARAMETER;
    }
    int written = std::vsnprintf(Destination, Size, Format, Arguments);
    if (written < 0) {
        Destination[0] = '\0';
        return STATUS_INVALID_PARAMETER;
    }
    return static_cast<size_t>(written) < Size ? STATUS_SUCCESS : STATUS_BUFFER_OVERFLOW;
}

inline NTSTATUS RtlStringCbPrintfA(char* Destination, size_t Size, const char* Format, ...) {
    va_list arguments;
    va_start(arguments, Format);
    NTSTATUS status = RtlStringCbVPrintfA(Destination, Size, Format, arguments);
    va_end(arguments);
    return status;
}

// The length in bytes of a terminated string that lies within Size bytes.
inline NTSTATUS RtlStringCbLengthA(const char* String, size_t Size, size_t* Length) {
    const void* end = String != nullptr ? std::memchr(String, '\0', Size) : nullptr;
    if (end == nullptr) {
        if (Length != nullptr) {
            *Length = 0;
        }
        return STATUS_INVALID_PARAMETER;
    }
    if (Length != nullptr) {
        *Length = static_cast<size_t>(static_cast<const char*>(end) - String);
    }
    return STATUS_SUCCESS;
}
