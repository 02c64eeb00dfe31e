// ReadVersionInfo: the product version from the fixed file information, and the legal notice
// and description found by searching the block for their keys.
#include "version_info.h"

#include <cstring>
#include <new>
#include <vector>

#include <winver.h>

namespace {

// The zero-terminated UTF-16 text at offset, cut at the end of the block.
std::u16string TextAt(const std::vector<BYTE>& block, std::size_t offset) {
    std::u16string text;
    // An odd last byte is never read, and an offset at or past the end gives an empty text.
    while (offset + sizeof(WCHAR) <= block.size()) {
        WCHAR c = 0;
        // FindTexts tries odd positions as well, so the offset may not be aligned for a WCHAR;
        // copying the bytes avoids a misaligned read.
        std::memcpy(&c, block.data() + offset, sizeof c);
        if (c == 0) {
            break;
        }
        text += c;
        offset += sizeof c;
    }
    return text;
}

std::u16string FormatVersion(const VS_FIXEDFILEINFO& info) {
    const unsigned parts[4] = {HIWORD(info.dwProductVersionMS), LOWORD(info.dwProductVersionMS),
                               HIWORD(info.dwProductVersionLS), LOWORD(info.dwProductVersionLS)};
    const int shown = parts[2] == 0 && parts[3] == 0 ? 2 : 4;
    std::u16string text;
    for (int i = 0; i < shown; ++i) {
        if (i > 0) {
            text += u'.';
        }
        for (const char c : std::to_string(parts[i])) {
            text += static_cast<char16_t>(c);
        }
    }
    return text;
}

// Searches every byte position for the keys, a later match replacing an earlier one.
void FindTexts(const std::vector<BYTE>& block, std::u16string& legalCopyright,
               std::u16string& description) {
    static constexpr char16_t kLegalCopyright[] = u"LegalCopyright";
    static constexpr char16_t kFileDescription[] = u"FileDescription";
    // The sizes include the terminating zero: 15 and 16 characters of two bytes. Matching it too
    // keeps a longer name that merely begins with a key from being taken for it.
    static_assert(sizeof kLegalCopyright == 30 && sizeof kFileDescription == 32);

    auto matches = [&block](std::size_t at, const char16_t* key, std::size_t keyBytes) {
        return at + keyBytes <= block.size() && std::memcmp(block.data() + at, key, keyBytes) == 0;
    };
    // The loop bound fits the shorter key only. In the last positions the 32-byte key would
    // overrun the block, which the size test in `matches` prevents.
    for (std::size_t at = 0; at + sizeof kLegalCopyright <= block.size(); ++at) {
        std::u16string* target = nullptr;
        std::size_t valueAt = 0;
        if (matches(at, kLegalCopyright, sizeof kLegalCopyright)) {
            target = &legalCopyright;
            valueAt = at + sizeof kLegalCopyright;
        } else if (matches(at, kFileDescription, sizeof kFileDescription)) {
            target = &description;
            valueAt = at + sizeof kFileDescription;
        } else {
            continue;
        }
        // A zero low byte is the alignment fill before the value.
        if (valueAt < block.size() && block[valueAt] == 0) {
            // Values start on a four-byte boundary. After a 6-byte header, FileDescription ends at
            // 38 and needs two bytes of fill to reach 40, whereas LegalCopyright ends at 36 and
            // needs none.
            valueAt += 2;
            at += 2;
        }
        *target = TextAt(block, valueAt);
    }
}

} // namespace

BOOL ReadVersionInfoFromFile(LPCWSTR fileName, std::u16string& version,
                             std::u16string& legalCopyright, std::u16string& description) {
    DWORD handle = 0;
    // Zero means that no version information could be found or read; the outputs then keep
    // whatever the caller passed in.
    const DWORD size = GetFileVersionInfoSizeW(fileName, &handle);
    if (size == 0) {
        return FALSE;
    }
    std::vector<BYTE> block;
    try {
        // The size comes from the file, so a failed allocation is turned into FALSE instead of
        // letting the exception reach the caller.
        block.resize(size);
    } catch (const std::bad_alloc&) {
        return FALSE;
    }
    if (!GetFileVersionInfoW(fileName, handle, size, block.data())) {
        return FALSE;
    }

    LPVOID fixed = nullptr;
    UINT fixedLength = 0;
    // The root query returns a pointer into `block`, not a separate allocation, so there is
    // nothing to free. If it fails, `version` is left alone and the texts are still searched, with
    // TRUE as the result.
    if (VerQueryValueW(block.data(), u"\\", &fixed, &fixedLength) && fixed != nullptr &&
        fixedLength >= sizeof(VS_FIXEDFILEINFO)) {
        VS_FIXEDFILEINFO info{};
        std::memcpy(&info, fixed, sizeof info);
        version = FormatVersion(info);
    }
    FindTexts(block, legalCopyright, description);
    return TRUE;
}

BOOL ReadVersionInfo(std::u16string& version, std::u16string& legalCopyright,
                     std::u16string& description) {
    WCHAR fileName[MAX_PATH] = {};
    // A null module name selects the executable that started the process, even if this code were
    // linked into a DLL.
    if (GetModuleFileNameW(GetModuleHandleW(nullptr), fileName, MAX_PATH) == 0) {
        return FALSE;
    }
    return ReadVersionInfoFromFile(fileName, version, legalCopyright, description);
}
