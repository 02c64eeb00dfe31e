// The platform's wide printf rules for UTF-16 text: in a wide format %s and %c are wide and
// %S, %hs, %hc narrow; %d, %u, %x and the l size are 32 bits, ll, I64 and j 64 bits, I, z and
// t pointer-sized; %p is the full-width upper-case address. Numbers are formatted by the C
// library from a rebuilt narrow conversion.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include <strsafe.h>

#include "internal.h"

namespace kestrel::win32 {

namespace {

// Builds the whole formatted text in memory first and only then fits it into a caller's buffer.
// VFormat walks the format once and parses flags, width, precision and size before the conversion
// letter decides which argument type is read; the order matters, as a star takes its int ahead of
// the value. Numbers go through snprintf, while text, characters and addresses are padded by Pad.
// A refused format comes back as nullopt, which the buffer functions turn into an empty string and
// a failure code. Size records the argument width a prefix selects, whatever the host's own long
// is.
enum class Size { Default, Char, Short, Long, LongLong, Pointer, LongDouble };

// The fill goes on the left only; left-justified text is followed by spaces. Width 5 with "ab"
// adds three units, and a width no greater than the length adds none, so text is not cut here.
void Pad(std::u16string& out, std::size_t length, int width, bool left, char16_t fill,
         const std::u16string& text) {
    // The sign is tested before the cast, which would turn a negative width into a huge count.
    const std::size_t padding = width > 0 && static_cast<std::size_t>(width) > length
                                    ? static_cast<std::size_t>(width) - length
                                    : 0;
    if (!left) {
        out.append(padding, fill);
    }
    out += text;
    if (left) {
        out.append(padding, u' ');
    }
}

} // namespace

// Arguments are read in format order, so their promoted types must match the conversions. A null
// format, an unknown conversion or a format ending inside a conversion gives nullopt and drops the
// text built so far. The caller still has to end args and cannot read on from it.
std::optional<std::u16string> VFormat(const char16_t* format, std::va_list args) {
    if (format == nullptr) {
        return std::nullopt;
    }
    std::u16string out;
    for (const char16_t* p = format; *p != 0; ++p) {
        if (*p != u'%') {
            out += *p;
            continue;
        }
        // After a lone % at the end, p stands on the terminator: no parsing step matches it, and
        // the default case returns before the loop could step past it.
        ++p;
        if (*p == u'%') {
            out += u'%';
            continue;
        }
        std::string flags;
        while (*p == u'-' || *p == u'+' || *p == u' ' || *p == u'#' || *p == u'0') {
            flags += static_cast<char>(*p++);
        }
        int width = -1;
        if (*p == u'*') {
            width = va_arg(args, int);
            // A negative star width means left-justify: -6 with 42 becomes "%-6lld" and gives 42
            // followed by four spaces.
            if (width < 0) {
                flags += '-';
                width = -width;
            }
            ++p;
        } else {
            for (width = 0; *p >= u'0' && *p <= u'9'; ++p) {
                width = width * 10 + (*p - u'0');
            }
        }
        int precision = -1;
        if (*p == u'.') {
            ++p;
            if (*p == u'*') {
                // A negative star precision stays negative, which the later tests for >= 0 treat
                // as no precision given.
                precision = va_arg(args, int);
                ++p;
            } else {
                // A dot without digits is precision 0, so "%.s" yields no text.
                for (precision = 0; *p >= u'0' && *p <= u'9'; ++p) {
                    precision = precision * 10 + (*p - u'0');
                }
            }
        }
        Size size = Size::Default;
        bool narrow = false;
        bool wide = false;
        // Longer prefixes are tested before their first letter alone; otherwise the second l of
        // "ll" would be taken as the conversion. Each look ahead happens only after the unit
        // before it matched, so it does not pass the terminator.
        if (p[0] == u'h' && p[1] == u'h') {
            size = Size::Char;
            p += 2;
        } else if (*p == u'h') {
            size = Size::Short;
            narrow = true;
            ++p;
        } else if (p[0] == u'l' && p[1] == u'l') {
            size = Size::LongLong;
            p += 2;
        } else if (*p == u'l' || *p == u'w') {
            size = Size::Long; // 32 bits on the platform
            // Only %S and %C consult this mark; %s and %c are wide by default and consult narrow
            // instead.
            wide = true;
            ++p;
        } else if (*p == u'L') {
            size = Size::LongDouble;
            ++p;
        } else if (p[0] == u'I' && p[1] == u'6' && p[2] == u'4') {
            size = Size::LongLong;
            p += 3;
        } else if (p[0] == u'I' && p[1] == u'3' && p[2] == u'2') {
            size = Size::Long;
            p += 3;
        } else if (*p == u'I' || *p == u'z' || *p == u't') {
            size = Size::Pointer;
            ++p;
        } else if (*p == u'j') {
            size = Size::LongLong;
            ++p;
        }

        const bool left = flags.find('-') != std::string::npos;
        const char16_t conversion = *p;
        // The conversion rebuilt for the C library, with the size it reads.
        auto formatNumber = [&](const char* length, char type, auto value) {
            // "%05d" with 42 becomes "%05lld" and gives 00042. The size prefix is replaced by the
            // caller's length, which must match the type of value.
            std::string cFormat = "%" + flags;
            if (width > 0) {
                cFormat += std::to_string(width);
            }
            if (precision >= 0) {
                cFormat += "." + std::to_string(precision);
            }
            cFormat += length;
            cFormat += type;
            // The first call only measures. The second writes the digits, and its terminator lands
            // on the string's own; a failed measurement leaves the text empty.
            const int needed = std::snprintf(nullptr, 0, cFormat.c_str(), value);
            std::string text(needed > 0 ? static_cast<std::size_t>(needed) : 0, '\0');
            std::snprintf(text.data(), text.size() + 1, cFormat.c_str(), value);
            for (const char c : text) {
                out += static_cast<char16_t>(static_cast<unsigned char>(c));
            }
        };
        switch (conversion) {
        case u'd':
        case u'i': {
            long long value = 0;
            switch (size) {
            case Size::LongLong:
                value = va_arg(args, long long);
                break;
            case Size::Pointer:
                value = va_arg(args, std::intptr_t);
                break;
            case Size::Short:
                // Cut to the prefix's size before widening, as the argument arrives as an int: %hd
                // with 65535 prints -1, and %hhd with 300 prints 44.
                value = static_cast<short>(va_arg(args, int));
                break;
            case Size::Char:
                value = static_cast<signed char>(va_arg(args, int));
                break;
            default:
                value = va_arg(args, int);
                break;
            }
            formatNumber("ll", 'd', value);
            break;
        }
        case u'u':
        case u'o':
        case u'x':
        case u'X': {
            unsigned long long value = 0;
            switch (size) {
            case Size::LongLong:
                value = va_arg(args, unsigned long long);
                break;
            case Size::Pointer:
                value = va_arg(args, std::uintptr_t);
                break;
            case Size::Short:
                value = static_cast<unsigned short>(va_arg(args, unsigned));
                break;
            case Size::Char:
                value = static_cast<unsigned char>(va_arg(args, unsigned));
                break;
            default:
                // Read as unsigned, so that widening adds zeros: %x with -1 prints ffffffff, not
                // sixteen digits.
                value = va_arg(args, unsigned);
                break;
            }
            formatNumber("ll", static_cast<char>(conversion), value);
            break;
        }
        case u'e':
        case u'E':
        case u'f':
        case u'F':
        case u'g':
        case u'G':
        case u'a':
        case u'A': {
            if (size == Size::LongDouble) {
                formatNumber("L", static_cast<char>(conversion), va_arg(args, long double));
            } else {
                formatNumber("", static_cast<char>(conversion), va_arg(args, double));
            }
            break;
        }
        case u'p': {
            const void* pointer = va_arg(args, void*);
            char digits[32];
            // Two digits for each byte: with 8-byte pointers 0x1234 becomes 0000000000001234.
            // Precision and flags other than '-' have no effect here.
            std::snprintf(
                digits, sizeof digits, "%0*llX", static_cast<int>(2 * sizeof pointer),
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
            std::u16string text;
            for (const char* c = digits; *c != 0; ++c) {
                text += static_cast<char16_t>(*c);
            }
            Pad(out, text.size(), width, left, u' ', text);
            break;
        }
        case u'c':
        case u'C': {
            const bool isNarrow = conversion == u'C' ? !wide : narrow;
            const int value = va_arg(args, int);
            // A narrow character becomes the unit with its byte's value; without the unsigned
            // cast, bytes from 0x80 up could be sign-extended.
            const std::u16string text(
                1, isNarrow ? static_cast<char16_t>(static_cast<unsigned char>(value))
                            : static_cast<char16_t>(value));
            Pad(out, 1, width, left, u' ', text);
            break;
        }
        case u's':
        case u'S': {
            // %s is narrow only with h, %S unless l or w is given. The choice must precede va_arg,
            // as it decides the pointer type read.
            const bool isNarrow = conversion == u'S' ? !wide : narrow;
            std::u16string text;
            if (isNarrow) {
                const char* value = va_arg(args, const char*);
                text = ToUtf16(value != nullptr ? value : "(null)");
            } else {
                const char16_t* value = va_arg(args, const char16_t*);
                text = value != nullptr ? value : u"(null)";
            }
            // Precision counts UTF-16 units after conversion, not bytes of a narrow argument.
            if (precision >= 0 && text.size() > static_cast<std::size_t>(precision)) {
                text.resize(static_cast<std::size_t>(precision));
            }
            Pad(out, text.size(), width, left, u' ', text);
            break;
        }
        default:
            // %n and unknown conversions: the platform's secure functions refuse the format.
            return std::nullopt;
        }
    }
    return out;
}

std::optional<std::u16string> Format(const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    auto text = VFormat(format, args);
    va_end(args);
    return text;
}

} // namespace kestrel::win32

using namespace kestrel::win32;

// All or nothing: "hello" needs a count of at least 6 and returns 5; with a count of 5 the buffer
// is left empty and the result is -1.
int vswprintf_s(char16_t* buffer, std::size_t count, const char16_t* format, std::va_list args) {
    if (buffer == nullptr || count == 0) {
        return -1;
    }
    const auto text = VFormat(format, args);
    if (!text || text->size() >= count) {
        buffer[0] = 0;
        return -1;
    }
    std::memcpy(buffer, text->c_str(), (text->size() + 1) * sizeof(char16_t));
    return static_cast<int>(text->size());
}

int swprintf_s(char16_t* buffer, std::size_t count, const char16_t* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int result = vswprintf_s(buffer, count, format, args);
    va_end(args);
    return result;
}

// With a count of 8, "hello" and a maxCount of 3 leave "hel" and return -1. A maxCount of 20 with
// ten units of text empties the buffer, while _TRUNCATE keeps the first seven; both return -1.
int _vsnwprintf_s(char16_t* buffer, std::size_t count, std::size_t maxCount, const char16_t* format,
                  std::va_list args) {
    if (buffer == nullptr || count == 0) {
        return -1;
    }
    const auto text = VFormat(format, args);
    if (!text) {
        buffer[0] = 0;
        return -1;
    }
    // _TRUNCATE (all bits set) cuts the text to the buffer and reports -1.
    const std::size_t limit = std::min(maxCount, count - 1);
    if (text->size() > limit) {
        if (maxCount != static_cast<std::size_t>(-1) && maxCount >= count) {
            buffer[0] = 0;
            return -1;
        }
        std::memcpy(buffer, text->data(), limit * sizeof(char16_t));
        buffer[limit] = 0;
        return -1;
    }
    std::memcpy(buffer, text->c_str(), (text->size() + 1) * sizeof(char16_t));
    return static_cast<int>(text->size());
}

int _snwprintf_s(char16_t* buffer, std::size_t count, std::size_t maxCount, const char16_t* format,
                 ...) {
    std::va_list args;
    va_start(args, format);
    const int result = _vsnwprintf_s(buffer, count, maxCount, format, args);
    va_end(args);
    return result;
}

// A bad destination or size is refused before anything is written. A refused format leaves an
// empty string, and the check that the text fits is left to StringCchCopyW.
HRESULT StringCchPrintfW(WCHAR* pszDest, size_t cchDest, const WCHAR* pszFormat, ...) {
    if (pszDest == nullptr || cchDest == 0 || cchDest > STRSAFE_MAX_CCH) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    std::va_list args;
    va_start(args, pszFormat);
    const auto text = VFormat(pszFormat, args);
    va_end(args);
    if (!text) {
        pszDest[0] = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return StringCchCopyW(pszDest, cchDest, text->c_str());
}
