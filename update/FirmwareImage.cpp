// Firmware image files: header attributes, validation, checksum, flash address and payload.
// Every read stays inside the buffer it is given, whatever the file holds.
#include "FirmwareImage.h"

#include <climits>

#include "resource.h"

namespace {

// The header begins the file with this word and ends at the first "/>".
constexpr char IMAGE_HEADER_START[] = "<Firmware";
constexpr char IMAGE_HEADER_END[] = "/>";
constexpr DWORD IMAGE_HEADER_START_LENGTH = sizeof(IMAGE_HEADER_START) - 1;

BYTE UpperCase(BYTE c) {
    return (c >= 'a' && c <= 'z') ? static_cast<BYTE>(c - 'a' + 'A') : c;
}

int HexDigit(BYTE c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

int DecimalDigit(BYTE c) {
    return (c >= '0' && c <= '9') ? c - '0' : -1;
}

DWORD TextLength(LPCSTR psz) {
    DWORD n = 0;
    while (psz[n] != '\0')
        ++n;
    return n;
}

bool TextEquals(const CHAR* pszA, const char* pszB) {
    for (; *pszA != '\0' && *pszA == *pszB; ++pszA, ++pszB) {
    }
    return *pszA == *pszB;
}

// Checks that P, the offset just past an attribute name, is followed by =" inside the range;
// returns the offset of the value's first character.
bool ValueStart(const BYTE* pHeader, DWORD dwLength, LONG nNameEnd, DWORD* pdwStart) {
    if (nNameEnd < 0)
        return false;
    const DWORD p = static_cast<DWORD>(nNameEnd);
    if (p >= dwLength || dwLength - p < 2)
        return false;
    if (pHeader[p] != '=' || pHeader[p + 1] != '"')
        return false;
    *pdwStart = p + 2;
    return true;
}

// The header as the checks see it: the bytes after "<Firmware" up to and including the first
// "/>". H is the offset just past the "/>".
struct ImageHeader {
    const BYTE* pBytes = nullptr;
    DWORD dwLength = 0;
    DWORD dwEnd = 0; // H
};

bool FindHeader(const BYTE* pFile, DWORD dwSize, ImageHeader* pHeader) {
    if (pFile == nullptr)
        return false;
    if (FindToken(pFile, dwSize, IMAGE_HEADER_START) !=
        static_cast<LONG>(IMAGE_HEADER_START_LENGTH))
        return false;
    const LONG nEnd = FindToken(pFile, dwSize, IMAGE_HEADER_END);
    if (nEnd < 0)
        return false;
    pHeader->pBytes = pFile + IMAGE_HEADER_START_LENGTH;
    pHeader->dwLength = static_cast<DWORD>(nEnd) - IMAGE_HEADER_START_LENGTH;
    pHeader->dwEnd = static_cast<DWORD>(nEnd);
    return true;
}

} // namespace

LONG FindToken(const BYTE* pBytes, DWORD dwLength, LPCSTR pszWord) {
    if (pBytes == nullptr || pszWord == nullptr)
        return -1;
    const DWORD dwWord = TextLength(pszWord);
    if (dwWord > dwLength)
        return -1;
    // Offsets past LONG_MAX cannot be reported; such a match counts as none.
    DWORD dwLastStart = dwLength - dwWord;
    if (dwLastStart > static_cast<DWORD>(LONG_MAX) - dwWord)
        dwLastStart = static_cast<DWORD>(LONG_MAX) - dwWord;
    for (DWORD start = 0; start <= dwLastStart && start < dwLength; ++start) {
        DWORD i = 0;
        while (i < dwWord &&
               UpperCase(pBytes[start + i]) == UpperCase(static_cast<BYTE>(pszWord[i])))
            ++i;
        if (i == dwWord)
            return static_cast<LONG>(start + dwWord);
    }
    return -1;
}

LONG GetNumberAttribute(const BYTE* pHeader, DWORD dwLength, LPCSTR pszName, DWORD* pdwValue) {
    const LONG nName = FindToken(pHeader, dwLength, pszName);
    DWORD pos = 0;
    if (!ValueStart(pHeader, dwLength, nName, &pos))
        return -1;

    const bool bHex = dwLength - pos >= 2 && pHeader[pos] == '0' && pHeader[pos + 1] == 'x';
    const DWORD dwBase = bHex ? 16 : 10;
    if (bHex)
        pos += 2;

    // Unsigned arithmetic: further digits shift the older ones out of the 32 bits.
    DWORD dwValue = 0;
    for (; pos < dwLength; ++pos) {
        const int digit = bHex ? HexDigit(pHeader[pos]) : DecimalDigit(pHeader[pos]);
        if (digit < 0)
            break;
        dwValue = dwValue * dwBase + static_cast<DWORD>(digit);
    }
    if (pos >= dwLength || pHeader[pos] != '"')
        return -1;

    if (pdwValue != nullptr)
        *pdwValue = dwValue;
    return nName;
}

LONG GetTextAttribute(const BYTE* pHeader, DWORD dwLength, LPCSTR pszName,
                      CHAR (&szValue)[IMAGE_TEXT_MAX + 1]) {
    const LONG nName = FindToken(pHeader, dwLength, pszName);
    DWORD pos = 0;
    if (!ValueStart(pHeader, dwLength, nName, &pos))
        return -1;

    // A zero byte cannot be held by the zero-terminated result: such a text is malformed.
    CHAR szText[IMAGE_TEXT_MAX + 1] = {};
    DWORD n = 0;
    for (; pos < dwLength && n < IMAGE_TEXT_MAX && pHeader[pos] != '"'; ++pos, ++n) {
        if (pHeader[pos] == '\0')
            return -1;
        szText[n] = static_cast<CHAR>(pHeader[pos]);
    }
    if (n == 0 || pos >= dwLength || pHeader[pos] != '"')
        return -1;

    for (DWORD i = 0; i <= n; ++i)
        szValue[i] = szText[i];
    return nName;
}

int CheckFirmwareImage(const BYTE* pFile, DWORD dwSize, WORD wDeviceId) {
    ImageHeader header;
    if (!FindHeader(pFile, dwSize, &header))
        return IMAGE_INVALID;
    const BYTE* const pHeader = header.pBytes;
    const DWORD dwHeader = header.dwLength;

    DWORD dwDev = 0;
    if (GetNumberAttribute(pHeader, dwHeader, "Dev", &dwDev) < 0)
        return IMAGE_INVALID;
    if (wDeviceId != 0 && dwDev != wDeviceId)
        return IMAGE_WRONG_DEVICE;

    CHAR szFct[IMAGE_TEXT_MAX + 1] = {};
    if (GetTextAttribute(pHeader, dwHeader, "Fct", szFct) < 0 || TextLength(szFct) > 1)
        return IMAGE_INVALID;
    if (!TextEquals(szFct, "_"))
        return IMAGE_WRONG_DEVICE;

    DWORD dwVar = 0;
    if (GetNumberAttribute(pHeader, dwHeader, "Var", &dwVar) < 0 || dwVar > 0xFFFF)
        return IMAGE_INVALID;
    if (dwVar != 0)
        return IMAGE_WRONG_DEVICE;

    CHAR szUse[IMAGE_TEXT_MAX + 1] = {};
    if (GetTextAttribute(pHeader, dwHeader, "Use", szUse) < 0)
        return IMAGE_INVALID;
    if (!TextEquals(szUse, "pci"))
        return IMAGE_WRONG_DEVICE;

    // The version must be well-formed; nothing is compared with it.
    DWORD dwVer = 0;
    if (GetNumberAttribute(pHeader, dwHeader, "Ver", &dwVer) < 0)
        return IMAGE_INVALID;

    DWORD dwLen = 0;
    if (GetNumberAttribute(pHeader, dwHeader, "Len", &dwLen) < 0)
        return IMAGE_INVALID;
    const ULONGLONG ullPayloadEnd = ULONGLONG{header.dwEnd} + 1 + dwLen;
    if (ullPayloadEnd > dwSize)
        return IMAGE_INVALID;

    // The payload starts right after the header's terminating zero; a file whose header is not
    // followed by it would put header or foreign bytes into the flash.
    if (pFile[header.dwEnd] != 0)
        return IMAGE_INVALID;

    DWORD dwChk = 0;
    if (GetNumberAttribute(pHeader, dwHeader, "Chk", &dwChk) < 0 || dwChk > 0xFFFF)
        return IMAGE_INVALID;
    if (ImageChecksum(pFile + header.dwEnd + 1, dwLen) != dwChk)
        return IMAGE_BAD_CHECKSUM;

    // A flash address off a sector boundary would erase foreign data, and a payload running
    // past the 24-bit address space would wrap: refuse both before anything is erased. A
    // missing address is GetFlashOffset's to report.
    DWORD dwOffset = 0;
    if (GetNumberAttribute(pHeader, dwHeader, "BootOffsHi", &dwOffset) >= 0) {
        const DWORD dwPayload = dwSize - header.dwEnd - 1;
        if (dwOffset % IMAGE_FLASH_SECTOR_SIZE != 0 || dwOffset >= IMAGE_FLASH_ADDRESS_LIMIT ||
            ULONGLONG{dwOffset} + dwPayload > IMAGE_FLASH_ADDRESS_LIMIT)
            return IMAGE_INVALID;
    }
    return IMAGE_OK;
}

BOOL GetFlashOffset(const BYTE* pFile, DWORD dwSize, DWORD* pdwOffset) {
    ImageHeader header;
    if (!FindHeader(pFile, dwSize, &header))
        return FALSE;
    return GetNumberAttribute(header.pBytes, header.dwLength, "BootOffsHi", pdwOffset) >= 0;
}

BOOL GetCheckedLength(const BYTE* pFile, DWORD dwSize, DWORD* pdwLength) {
    ImageHeader header;
    if (!FindHeader(pFile, dwSize, &header))
        return FALSE;
    return GetNumberAttribute(header.pBytes, header.dwLength, "Len", pdwLength) >= 0;
}

BOOL GetImagePayload(const BYTE* pFile, DWORD dwSize, DWORD* pdwOffset, DWORD* pdwLength) {
    ImageHeader header;
    if (!FindHeader(pFile, dwSize, &header))
        return FALSE;
    if (header.dwEnd >= dwSize || pFile[header.dwEnd] != 0)
        return FALSE;
    *pdwOffset = header.dwEnd + 1;
    *pdwLength = dwSize - header.dwEnd - 1;
    return TRUE;
}

WORD ImageChecksum(const BYTE* pBytes, DWORD dwLength) {
    WORD wSum = 0;
    for (DWORD i = 0; i < dwLength; ++i)
        wSum = static_cast<WORD>(wSum + pBytes[i]);
    return static_cast<WORD>(0x10000 - wSum);
}

UINT ImageOutcomeMessage(int nOutcome) {
    switch (nOutcome) {
    case IMAGE_BAD_SIZE:
        return IDS_INVALID_SIZE;
    case IMAGE_VERSION_TOO_LOW:
        return IDS_VERSION_TOO_LOW;
    case IMAGE_VERSION_TOO_HIGH:
        return IDS_VERSION_TOO_HIGH;
    case IMAGE_INVALID:
        return IDS_INVALID_FILE;
    case IMAGE_WRONG_DEVICE:
        return IDS_WRONG_DEVICE;
    case IMAGE_BAD_CHECKSUM:
        return IDS_BAD_CHECKSUM;
    default:
        return 0;
    }
}

BOOL FormatImageFileName(WORD wDeviceId, LPWSTR pszName, DWORD cchName) {
    if (pszName == nullptr || cchName == 0)
        return FALSE;
    if (cchName < IMAGE_FILE_NAME_LENGTH + 1) {
        pszName[0] = u'\0';
        return FALSE;
    }
    // "%05u": the identifier has at most five decimal digits.
    DWORD dwValue = wDeviceId;
    for (int i = 4; i >= 0; --i) {
        pszName[i] = static_cast<WCHAR>(u'0' + dwValue % 10);
        dwValue /= 10;
    }
    pszName[5] = u'_';
    pszName[6] = u'0';
    pszName[7] = u'\0';
    return TRUE;
}

BOOL FormatImageFileFilter(LPCWSTR pszName, LPWSTR pszFilter, DWORD cchFilter) {
    if (pszFilter == nullptr || cchFilter == 0)
        return FALSE;
    pszFilter[0] = u'\0';
    if (pszName == nullptr)
        return FALSE;

    const WCHAR* const pszFormat = IMAGE_FILE_FILTER_FORMAT;
    DWORD n = 0;
    auto put = [&](WCHAR c) {
        if (n + 1 >= cchFilter)
            return false;
        pszFilter[n++] = c;
        return true;
    };
    for (const WCHAR* p = pszFormat; *p != u'\0'; ++p) {
        if (p[0] == u'%' && p[1] == u's') {
            for (const WCHAR* q = pszName; *q != u'\0'; ++q) {
                if (!put(*q)) {
                    pszFilter[0] = u'\0';
                    return FALSE;
                }
            }
            ++p;
        } else if (!put(*p)) {
            pszFilter[0] = u'\0';
            return FALSE;
        }
    }
    pszFilter[n] = u'\0';
    return TRUE;
}
