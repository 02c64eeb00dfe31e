// `kestrelctl image check` and `kestrelctl image make`: the update tool's image checks on a
// file, and images made from a payload.
#include <vector>

#include <DeviceClient.h>
#include <FirmwareImage.h>
#include <IfDevice.h>

#include "CommandFiles.h"
#include "Commands.h"
#include "Console.h"
#include "ImageMaker.h"
#include "JsonOutput.h"

namespace kestrel::tools {

namespace {

// Reads a file argument whole; EXIT_OK or the exit status after the message.
int ReadWholeFile(const std::string& path, std::vector<std::uint8_t>& bytes) {
    CInputFile file;
    if (const int status = OpenImageFile(path, "Can not open file " + path + ".", file))
        return status;
    return file.ReadAll(bytes) ? EXIT_OK : Fail(WithLastError("Can not read " + path + "."));
}

// "OK" or Plover's message for the outcome; with --json the document, where an invalid image
// is also the command's error.
void ReportImageOutcome(const std::string& file, int nOutcome) {
    const std::string message =
        nOutcome == IMAGE_OK ? "OK" : ToUtf8(PloverString(ImageOutcomeMessage(nOutcome)));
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

} // namespace

int RunImageCheck(const std::string& file, std::optional<std::uint16_t> deviceId) {
    std::vector<std::uint8_t> image;
    if (const int status = ReadWholeFile(file, image))
        return status;
    if (image.empty())
        return Fail("The image file " + file + " is empty.");

    WORD wDeviceId = 0;
    if (deviceId) {
        wDeviceId = *deviceId;
    } else {
        // The card's identifier, as the update does; 0 (any) without a card.
        const CIfDevice device;
        device.GetDeviceId(&wDeviceId);
    }
    const int nOutcome =
        CheckFirmwareImage(image.data(), static_cast<DWORD>(image.size()), wDeviceId);
    ReportImageOutcome(file, nOutcome);
    return nOutcome;
}

int RunImageMake(const ImageOptions& options) {
    std::vector<std::uint8_t> payload;
    if (const int status = ReadWholeFile(options.payloadFile, payload))
        return status;
    if (options.flashOffset % FLASH_SECTOR_SIZE != 0 ||
        payload.size() > FLASH_ADDRESS_SPACE - options.flashOffset) {
        return Fail("The payload of " + std::to_string(payload.size()) +
                    " bytes does not fit into the flash from a sector boundary at " +
                    std::to_string(options.flashOffset) + ".");
    }
    const std::vector<std::uint8_t> image =
        MakeFirmwareImage(payload, options.deviceId, options.flashOffset, options.version);
    COutputFile out;
    if (const int status =
            out.Open(options.outputFile, "Can not create " + options.outputFile + "."))
        return status;
    if (!out.Write(image.data(), image.size()) || !out.Commit())
        return Fail(WithLastError("Can not write " + options.outputFile + "."));
    return EXIT_OK;
}

} // namespace kestrel::tools
