// Firmware image files made from a payload.
#include "ImageMaker.h"

#include <cstdio>
#include <string>

#include <FirmwareImage.h>

namespace kestrel::tools {

std::vector<std::uint8_t> MakeFirmwareImage(std::span<const std::uint8_t> payload,
                                            std::uint16_t deviceId, std::uint32_t flashOffset,
                                            std::uint32_t version) {
    // With each number at its widest the text is 125 characters, so it fits and the returned
    // length is the count of characters really written, which the copy below relies on.
    char header[256];
    const int length = std::snprintf(
        header, sizeof(header),
        "<Firmware Dev=\"0x%04X\" Fct=\"_\" Var=\"0\" Use=\"pci\" Ver=\"%u\" Len=\"%u\" "
        "Chk=\"0x%04X\" BootOffsHi=\"0x%X\"/>",
        static_cast<unsigned>(deviceId), static_cast<unsigned>(version),
        static_cast<unsigned>(payload.size()),
        static_cast<unsigned>(ImageChecksum(payload.data(), static_cast<DWORD>(payload.size()))),
        static_cast<unsigned>(flashOffset));
    std::vector<std::uint8_t> image(header, header + length);
    // The length leaves out snprintf's own terminator, so the zero byte is added here; the payload
    // then starts at offset length + 1.
    image.push_back(0);
    image.insert(image.end(), payload.begin(), payload.end());
    return image;
}

} // namespace kestrel::tools
