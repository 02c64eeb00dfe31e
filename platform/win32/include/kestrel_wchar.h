// The C library's wide-string functions for the platform's 2-byte WCHAR (char16_t): Linux's
// wchar_t is 4 bytes, so these are overloads of the familiar names on char16_t strings.
// Case folding covers what towlower folds in the running locale (ASCII in the C locale).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cwctype>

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
