// libFuzzer target for the firmware image checks: any file content, no read outside the buffer,
// and an accepted image always has a payload inside the file and inside the flash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "FirmwareImage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 0xFFFFFFFFu)
        return 0;
    const BYTE* const pFile = data;
    const DWORD dwSize = static_cast<DWORD>(size);

    // The first two bytes choose the device identifier, so that both the comparison and the
    // "any device" path are reached.
    const WORD wDeviceId = size >= 2 ? static_cast<WORD>(data[0] | data[1] << 8) : 0;
    const int nOutcome = CheckFirmwareImage(pFile, dwSize, wDeviceId);
    const int nAnyDevice = CheckFirmwareImage(pFile, dwSize, 0);
    if (nOutcome == IMAGE_OK && nAnyDevice != IMAGE_OK)
        std::abort();

    DWORD dwOffset = 0;
    const BOOL bOffset = GetFlashOffset(pFile, dwSize, &dwOffset);
    DWORD dwPayload = 0, dwLength = 0;
    const BOOL bPayload = GetImagePayload(pFile, dwSize, &dwPayload, &dwLength);
    if (nOutcome == IMAGE_OK) {
        if (!bPayload || dwPayload == 0 || dwPayload > dwSize || dwLength != dwSize - dwPayload)
            std::abort();
        if (bOffset && (dwOffset % IMAGE_FLASH_SECTOR_SIZE != 0 ||
                        std::uint64_t{dwOffset} + dwLength > IMAGE_FLASH_ADDRESS_LIMIT))
            std::abort();
    }

    // The attribute readers on the raw bytes, names at every edge included.
    DWORD dwValue = 0;
    CHAR szText[IMAGE_TEXT_MAX + 1] = {};
    for (const char* pszName : {"Dev", "Fct", "Len", "x", ""}) {
        GetNumberAttribute(pFile, dwSize, pszName, &dwValue);
        GetTextAttribute(pFile, dwSize, pszName, szText);
    }
    ImageChecksum(pFile, dwSize);
    return 0;
}
