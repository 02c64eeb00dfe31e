// The C library's wide-string functions for the platform's 2-byte WCHAR (char16_t): Linux's
// wchar_t is 4 bytes, so these are overloads of the familiar names on char16_t strings.
// Case folding covers what towlower folds in the running locale (ASCII in the C locale).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cwctype>
#include <optional>
#include <string>

#include <winerror.h>

namespace kestrel::win32::detail {
inline char16_t FoldCase(char16_t c) {
    return static_cast<char16_t>(std::towlower(static_cast<wint_t>(c)));
}
} // namespace kestrel::win32::detail

inline std::size_t wcslen(const char16_t* s) {
    std::size_t n = 0;
    while (s[n] != 0) {
        ++n;
    }
    return n;
}

inline std::size_t wcsnlen(const char16_t* s, std::size_t max) {
    std::size_t n = 0;
    while (n < max && s[n] != 0) {
        ++n;
    }
    return n;
}

inline int wcsncmp(const char16_t* a, const char16_t* b, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        if (a[i] != b[i]) {
            return a[i] < b[i] ? -1 : 1;
        }
        if (a[i] == 0) {
            return 0;
        }
    }
    return 0;
}

inline int wcscmp(const char16_t* a, const char16_t* b) {
    return wcsncmp(a, b, static_cast<std::size_t>(-1));
}

inline int _wcsnicmp(const char16_t* a, const char16_t* b, std::size_t count) {
    using kestrel::win32::detail::FoldCase;
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t ca = FoldCase(a[i]);
        const char16_t cb = FoldCase(b[i]);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        if (ca == 0) {
            return 0;
        }
    }
    return 0;
}

inline int _wcsicmp(const char16_t* a, const char16_t* b) {
    return _wcsnicmp(a, b, static_cast<std::size_t>(-1));
}

inline const char16_t* wcschr(const char16_t* s, char16_t c) {
    for (;; ++s) {
        if (*s == c) {
            return s;
        }
        if (*s == 0) {
            return nullptr;
        }
    }
}
inline char16_t* wcschr(char16_t* s, char16_t c) {
    return const_cast<char16_t*>(wcschr(static_cast<const char16_t*>(s), c));
}

inline const char16_t* wcsrchr(const char16_t* s, char16_t c) {
    const char16_t* found = nullptr;
    for (;; ++s) {
        if (*s == c) {
            found = s;
        }
        if (*s == 0) {
            return found;
        }
    }
}
inline char16_t* wcsrchr(char16_t* s, char16_t c) {
    return const_cast<char16_t*>(wcsrchr(static_cast<const char16_t*>(s), c));
}

inline const char16_t* wcsstr(const char16_t* s, const char16_t* find) {
    const std::size_t n = wcslen(find);
    for (; *s != 0; ++s) {
        if (wcsncmp(s, find, n) == 0) {
            return s;
        }
    }
    return n == 0 ? s : nullptr;
}
inline char16_t* wcsstr(char16_t* s, const char16_t* find) {
    return const_cast<char16_t*>(wcsstr(static_cast<const char16_t*>(s), find));
}

// The bounds-checked copies return 0, or EINVAL/ERANGE leaving an empty destination.
inline int wcsncpy_s(char16_t* dest, std::size_t destSize, const char16_t* src, std::size_t count) {
    if (dest == nullptr || destSize == 0) {
        return 22; // EINVAL
    }
    if (src == nullptr) {
        dest[0] = 0;
        return 22;
    }
    const std::size_t n = wcsnlen(src, count);
    if (n >= destSize) {
        dest[0] = 0;
        return 34; // ERANGE
    }
    for (std::size_t i = 0; i < n; ++i) {
        dest[i] = src[i];
    }
    dest[n] = 0;
    return 0;
}

inline int wcscpy_s(char16_t* dest, std::size_t destSize, const char16_t* src) {
    return wcsncpy_s(dest, destSize, src, static_cast<std::size_t>(-1));
}

inline int wcscat_s(char16_t* dest, std::size_t destSize, const char16_t* src) {
    if (dest == nullptr || destSize == 0) {
        return 22;
    }
    const std::size_t used = wcsnlen(dest, destSize);
    if (used == destSize) {
        dest[0] = 0;
        return 22;
    }
    const int result = wcscpy_s(dest + used, destSize - used, src);
    if (result != 0) {
        dest[0] = 0;
    }
    return result;
}

template <std::size_t N> int wcscpy_s(char16_t (&dest)[N], const char16_t* src) {
    return wcscpy_s(dest, N, src);
}
template <std::size_t N> int wcscat_s(char16_t (&dest)[N], const char16_t* src) {
    return wcscat_s(dest, N, src);
}

// Decimal and based conversions of ASCII digits, as the C library does for narrow text.
inline unsigned long wcstoul(const char16_t* s, char16_t** end, int base) {
    char buffer[64];
    std::size_t n = 0;
    while (n + 1 < sizeof buffer && s[n] != 0 && s[n] < 0x80) {
        buffer[n] = static_cast<char>(s[n]);
        ++n;
    }
    buffer[n] = 0;
    char* narrowEnd = nullptr;
    const unsigned long value = std::strtoul(buffer, &narrowEnd, base);
    if (end != nullptr) {
        *end = const_cast<char16_t*>(s) + (narrowEnd - buffer);
    }
    return value;
}

inline long wcstol(const char16_t* s, char16_t** end, int base) {
    char buffer[64];
    std::size_t n = 0;
    while (n + 1 < sizeof buffer && s[n] != 0 && s[n] < 0x80) {
        buffer[n] = static_cast<char>(s[n]);
        ++n;
    }
    buffer[n] = 0;
    char* narrowEnd = nullptr;
    const long value = std::strtol(buffer, &narrowEnd, base);
    if (end != nullptr) {
        *end = const_cast<char16_t*>(s) + (narrowEnd - buffer);
    }
    return value;
}

inline int _wtoi(const char16_t* s) {
    return static_cast<int>(wcstol(s, nullptr, 10));
}
inline long _wtol(const char16_t* s) {
    return wcstol(s, nullptr, 10);
}

// Formatting with the platform's wide printf rules: %s and %c are UTF-16 text and characters,
// %S, %hs and %hc narrow (UTF-8) ones; %d, %u, %x and the l size read 32 bits, ll, I64 and j
// 64 bits, I, z and t pointer-sized values; %p is the full-width upper-case address. nullopt
// for a format the platform refuses (%n, an unknown conversion).
namespace kestrel::win32 {
std::optional<std::u16string> VFormat(const char16_t* format, std::va_list args);
std::optional<std::u16string> Format(const char16_t* format, ...);
} // namespace kestrel::win32

#define _TRUNCATE ((std::size_t)-1)

// The secure forms: -1 and an empty buffer when the text does not fit (or the format is
// refused); _snwprintf_s with _TRUNCATE cuts the text to the buffer and returns -1.
int vswprintf_s(char16_t* buffer, std::size_t count, const char16_t* format, std::va_list args);
int swprintf_s(char16_t* buffer, std::size_t count, const char16_t* format, ...);
int _vsnwprintf_s(char16_t* buffer, std::size_t count, std::size_t maxCount, const char16_t* format,
                  std::va_list args);
int _snwprintf_s(char16_t* buffer, std::size_t count, std::size_t maxCount, const char16_t* format,
                 ...);

template <std::size_t N> int swprintf_s(char16_t (&buffer)[N], const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int result = vswprintf_s(buffer, N, format, args);
    va_end(args);
    return result;
}
template <std::size_t N>
int _snwprintf_s(char16_t (&buffer)[N], std::size_t maxCount, const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int result = _vsnwprintf_s(buffer, N, maxCount, format, args);
    va_end(args);
    return result;
}
