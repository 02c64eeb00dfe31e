// The hex dump of Wren's output pane: lines of sixteen bytes with the offset, the bytes in
// hexadecimal and their printable characters. The main dialog and the command-line tool show
// exactly this text.
#pragma once

#include <string>

#include <windows.h>

// The dump of dwCount bytes read at offset lBase: each line "0x%06X: " with the line's offset,
// "%02X " per byte and a column with the byte itself for 0x21 to 0x7E and "." otherwise; a short
// last line is filled with three blanks per missing byte before its column. Lines are
// separated by "\r\n", and no line break follows the last one. No bytes give an empty text.
std::u16string FormatHexDump(const BYTE* pBytes, DWORD dwCount, LONG lBase);
