// The hex dump of Wren's output pane.
#include "HexDump.h"

#include <cstdio>

namespace {

// Builds each line of the dump in two strings at once: the offset and the hexadecimal fields go
// straight into the text, while the character column collects aside until the line's bytes are
// done.
constexpr DWORD BYTES_PER_LINE = 16;

void AppendAscii(std::u16string& text, const char* pszAscii) {
    for (; *pszAscii != '\0'; ++pszAscii)
        text.push_back(static_cast<char16_t>(*pszAscii));
}

} // namespace

std::u16string FormatHexDump(const BYTE* pBytes, DWORD dwCount, LONG lBase) {
    std::u16string text;
    std::u16string column;
    char szField[16];
    for (DWORD i = 0; i < dwCount; ++i) {
        if (i % BYTES_PER_LINE == 0) {
            if (i != 0) {
                text += column;
                text += u"\r\n";
                column.clear();
            }
            // The offset field widens past six digits for offsets from 0x1000000 on.
            std::snprintf(szField, sizeof(szField),
                          "0x%06X: ", static_cast<unsigned>(static_cast<DWORD>(lBase) + i));
            AppendAscii(text, szField);
        }
        std::snprintf(szField, sizeof(szField), "%02X ", static_cast<unsigned>(pBytes[i]));
        AppendAscii(text, szField);
        const BYTE b = pBytes[i];
        column.push_back(b >= 0x21 && b <= 0x7E ? static_cast<char16_t>(b) : u'.');
    }
    // Counts on from dwCount to the next multiple of sixteen: 20 bytes give n = 20 to 31, twelve
    // blank fields. A full last line or an empty dump adds none.
    for (DWORD n = dwCount; n % BYTES_PER_LINE != 0; ++n)
        text += u"   ";
    text += column;
    return text;
}
