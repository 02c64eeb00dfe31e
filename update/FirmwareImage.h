// Firmware image files: the attributes of the text header, the checks an image must pass
// before anything is written to the flash, the payload checksum, the flash address, the
// payload, and the file name the open dialog proposes.
#pragma once

#include <windows.h>

// Outcomes of CheckFirmwareImage. The caller shows the string ImageOutcomeMessage gives.
constexpr int IMAGE_OK = 0;
constexpr int IMAGE_INVALID = 5;
constexpr int IMAGE_WRONG_DEVICE = 6;
constexpr int IMAGE_BAD_CHECKSUM = 7;

// Codes the message mapping reserves for the size and version messages of the string table;
// the checks never return them.
constexpr int IMAGE_BAD_SIZE = 1;
constexpr int IMAGE_VERSION_TOO_LOW = 3;
constexpr int IMAGE_VERSION_TOO_HIGH = 4;

// A text attribute holds one to ten characters.
constexpr DWORD IMAGE_TEXT_MAX = 10;

// The 24-bit address space of the serial flash, and its erase unit: a payload must start on a
// sector boundary and end inside the address space.
constexpr DWORD IMAGE_FLASH_SECTOR_SIZE = 0x10000;
constexpr DWORD IMAGE_FLASH_ADDRESS_LIMIT = 0x1000000;

// The open dialog's proposal: the device identifier with "%05u_0", the extension and the
// filter with that name in both "%s".
#define IMAGE_FILE_NAME_FORMAT u"%05u_0"
#define IMAGE_FILE_EXTENSION u"pci"
#define IMAGE_FILE_FILTER_FORMAT u"SRAM Firmware Files (%s.pci)|%s.pci|All Files (*.*)|*.*||"

// Characters of a proposed name ("00000_0") and of its filter, without the terminating zero.
constexpr DWORD IMAGE_FILE_NAME_LENGTH = 7;
constexpr DWORD IMAGE_FILE_FILTER_LENGTH =
    sizeof(IMAGE_FILE_FILTER_FORMAT) / sizeof(WCHAR) - 1 - 4 + 2 * IMAGE_FILE_NAME_LENGTH;

// Offset just past the first occurrence of pszWord in the bytes (letters in any case), or -1.
LONG FindToken(const BYTE* pBytes, DWORD dwLength, LPCSTR pszWord);

// Reads the number after pszName="..." (decimal, or hexadecimal after "0x") from a header
// range. Returns the offset just past the name and stores the value, or returns -1 when the
// attribute is missing or malformed and leaves *pdwValue alone.
LONG GetNumberAttribute(const BYTE* pHeader, DWORD dwLength, LPCSTR pszName, DWORD* pdwValue);

// Reads the text after pszName="..." into szValue (one to IMAGE_TEXT_MAX characters and a
// terminating zero). Returns the offset just past the name, or -1 when the attribute is
// missing or malformed; szValue is written only on success.
LONG GetTextAttribute(const BYTE* pHeader, DWORD dwLength, LPCSTR pszName,
                      CHAR (&szValue)[IMAGE_TEXT_MAX + 1]);

// Validates a whole image file in memory for the module with the given device identifier
// (0 accepts any). Returns one of the IMAGE_ outcomes; IMAGE_OK means the payload may be
// written at the flash address that GetFlashOffset reads.
int CheckFirmwareImage(const BYTE* pFile, DWORD dwSize, WORD wDeviceId);

// Reads the flash address (BootOffsHi) from the image's header. FALSE when the header or the
// attribute is missing or malformed.
BOOL GetFlashOffset(const BYTE* pFile, DWORD dwSize, DWORD* pdwOffset);

// Reads the payload length that the checksum covers (Len) from the image's header. FALSE when
// the header or the attribute is missing or malformed. The payload written is all that
// follows the header, which may be more.
BOOL GetCheckedLength(const BYTE* pFile, DWORD dwSize, DWORD* pdwLength);

// Locates the payload: from the byte after the header's terminating zero to the end of the
// file. FALSE when the file has no header or the byte after it is not that zero.
BOOL GetImagePayload(const BYTE* pFile, DWORD dwSize, DWORD* pdwOffset, DWORD* pdwLength);

// Two's complement of the sum of the bytes modulo 65536: bytes and checksum sum to 0.
WORD ImageChecksum(const BYTE* pBytes, DWORD dwLength);

// The string-table id of the message for an outcome, or 0 for IMAGE_OK and unknown codes.
UINT ImageOutcomeMessage(int nOutcome);

// The proposed image file name for a device identifier ("%05u_0") and the open dialog's
// filter for a name. FALSE, with an empty text, when the buffer is too small.
BOOL FormatImageFileName(WORD wDeviceId, LPWSTR pszName, DWORD cchName);
BOOL FormatImageFileFilter(LPCWSTR pszName, LPWSTR pszFilter, DWORD cchFilter);
