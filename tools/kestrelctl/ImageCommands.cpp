// `kestrelctl image check` and `kestrelctl image make`: the update tool's image checks on a
// file, and images made from a payload.
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include <DeviceClient.h>
#include <FirmwareImage.h>
#include <IfDevice.h>

#include "../../update/resource.h"
#include "CommandFiles.h"
#include "Commands.h"
#include "Console.h"
#include "FlashPart.h"
#include "ImageMaker.h"
#include "JsonOutput.h"

namespace kestrel::tools {

namespace {

// Reads a file argument whole; EXIT_OK or the exit status after the message.
int ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    CInputFile file;
    if (const int status = OpenImageFile(path, "Can not open file " + path + ".", file))
        return status;
    return file.ReadAll(bytes, "Can not read " + path + ".");
}

// "OK" or the message for the outcome; with --json the document, where an invalid image is
// also the command's error.
void ReportImageOutcome(const std::string& file, int nOutcome, const std::string& message) {
    if (!JsonMode()) {
        PrintOut(ToUtf16(message + "\n"));
        return;
    }
    Json& document = JsonDocument();
    document["file"] = file;
    document["valid"] = nOutcome == IMAGE_OK;
    document["outcome"] = nOutcome;
    document["message"] = message;
    if (nOutcome != IMAGE_OK)
        NoteFailure(message, std::nullopt);
}

// Why the update would refuse on this card an image that passes the image checks, as `flash
// write` does: a card that Plover does not update, or a payload past the flash's end by its
// identification. Empty when nothing refuses it.
std::string CardRefusal(CIfDevice& device, const std::vector<std::uint8_t>& image) {
    if (const UINT nRefusal = device.GetRefusalMessage())
        return ToUtf8(PloverString(nRefusal));
    DWORD dwPayloadOffset = 0, dwPayloadLength = 0, dwFlashOffset = 0;
    if (!GetImagePayload(image.data(), static_cast<DWORD>(image.size()), &dwPayloadOffset,
                         &dwPayloadLength) ||
        !GetFlashOffset(image.data(), static_cast<DWORD>(image.size()), &dwFlashOffset))
        return {};
    // The flash is asked only while no other program uses it; otherwise the image's own check
    // of the address space is all there is.
    CUpdaterLock updater;
    std::string problem;
    std::optional<FlashPart> part;
    if (updater.TryAcquire())
        part = ProbeFlash(device, problem);
    if (!part) {
        PrintError("The flash's size is not known (" +
                   (problem.empty() ? ToUtf8(PloverString(IDS_ALREADY_RUNNING)) : problem) +
                   "); the payload is checked against the 16 MiB address space only.\n");
        return {};
    }
    return RangeProblem(*part, dwFlashOffset, dwPayloadLength);
}

} // namespace

int RunImageCheck(const std::string& file, std::optional<std::uint16_t> deviceId) {
    std::vector<std::uint8_t> image;
    if (const int status = ReadWholeFile(file, image))
        return status;
    if (image.empty())
        return Fail("The image file " + file + " is empty.");

    // Against the card's identifier, as the update does (0, any, without a card); a given
    // identifier checks the image for another card.
    std::unique_ptr<CIfDevice> device;
    WORD wDeviceId = 0;
    if (deviceId) {
        wDeviceId = *deviceId;
    } else {
        device = std::make_unique<CIfDevice>();
        device->GetDeviceId(&wDeviceId);
    }
    int nOutcome = CheckFirmwareImage(image.data(), static_cast<DWORD>(image.size()), wDeviceId);
    std::string message =
        nOutcome == IMAGE_OK ? "OK" : ToUtf8(PloverString(ImageOutcomeMessage(nOutcome)));
    if (nOutcome == IMAGE_OK && device && device->m_hDevice != INVALID_HANDLE_VALUE) {
        if (std::string refusal = CardRefusal(*device, image); !refusal.empty()) {
            nOutcome = EXIT_FAILED;
            message = std::move(refusal);
        }
    }
    ReportImageOutcome(file, nOutcome, message);
    return nOutcome;
}

int RunImageMake(const ImageOptions& options) {
    std::vector<std::uint8_t> payload;
    if (const int status = ReadWholeFile(options.payloadFile, payload))
        return status;
    const bool aligned = options.flashOffset % FLASH_SECTOR_SIZE == 0;
    if (!aligned || payload.size() > FLASH_ADDRESS_SPACE - options.flashOffset) {
        char szOffset[16];
        std::snprintf(szOffset, sizeof(szOffset), "0x%X",
                      static_cast<unsigned>(options.flashOffset));
        return Fail("The payload of " + std::to_string(payload.size()) +
                    " bytes does not fit into the flash at " + szOffset +
                    (aligned ? ": it runs past the 16 MiB address space."
                             : ": the address is not on a 64 KiB sector boundary."));
    }
    const std::vector<std::uint8_t> image =
        MakeFirmwareImage(payload, options.deviceId, options.flashOffset, options.version);
    COutputFile out;
    if (const int status =
            out.Open(options.outputFile, "Can not create " + options.outputFile + "."))
        return status;
    if (!out.WriteWholeUnlessStopped(image.data(), image.size()))
        return Fail(WithLastError("Can not write " + options.outputFile + "."));
    return EXIT_OK;
}

} // namespace kestrel::tools
