// `kestrelctl dump` and `kestrelctl write`: module memory through the device client, the dump
// in Wren's format.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include <DeviceClient.h>
#include <HexDump.h>

#include "CommandFiles.h"
#include "Commands.h"
#include "Console.h"
#include "StopSignals.h"

namespace kestrel::tools {

namespace {

int WriteBytes(const CDeviceHandle& device, std::uint32_t offset, const BYTE* pBytes,
               DWORD dwCount) {
    DWORD dwWritten = 0;
    if (!WriteMemory(device, static_cast<LONG>(offset), pBytes, dwCount, &dwWritten))
        return Fail(WithLastError("Can not write to SRAM."));
    if (dwWritten != dwCount) {
        return Fail("Wrote " + std::to_string(dwWritten) + " of " + std::to_string(dwCount) +
                    " bytes: the module memory ends there.");
    }
    return EXIT_OK;
}

// Writes the raw bytes into the output file, which replaces its target only when complete.
int SaveDump(const std::string& outputFile, const BYTE* pBytes, DWORD dwCount) {
    COutputFile out;
    if (const int status = out.Open(outputFile, "Can not create " + outputFile + "."))
        return status;
    // A stop leaves no temporary file behind; the target stays as it was.
    return out.WriteWholeUnlessStopped(pBytes, dwCount)
               ? EXIT_OK
               : Fail(WithLastError("Can not write " + outputFile + "."));
}

} // namespace

int RunDump(std::uint32_t offset, std::uint32_t count, const std::string& outputFile) {
    const CDeviceHandle device;
    if (!device.IsOpen())
        return Fail(NO_SRAM_DEVICE);

    // Never more than the memory holds, so that a large count asks for no large buffer.
    DWORD dwAsked = count;
    const DWORD dwSize = GetMemorySize(device);
    if (dwSize != INVALID_FILE_SIZE)
        dwAsked = offset >= dwSize ? std::min<DWORD>(count, 1) : std::min(count, dwSize - offset);
    const std::unique_ptr<BYTE[]> buffer(new (std::nothrow) BYTE[dwAsked]());
    if (!buffer)
        return Fail("Can not allocate memory buffer.");

    DWORD dwRead = 0;
    if (count != 0 &&
        !ReadMemory(device, static_cast<LONG>(offset), buffer.get(), dwAsked, &dwRead))
        return Fail(WithLastError("Can not read SRAM."));

    if (outputFile.empty()) {
        std::u16string text = FormatHexDump(buffer.get(), dwRead, static_cast<LONG>(offset));
        if (!text.empty())
            text += u"\n";
        PrintOut(text);
    } else if (dwRead == count) {
        return SaveDump(outputFile, buffer.get(), dwRead);
    }
    if (dwRead != count) {
        return Fail("Read " + std::to_string(dwRead) + " of " + std::to_string(count) +
                    " bytes: the module memory ends there.");
    }
    return EXIT_OK;
}

int RunWrite(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    const CDeviceHandle device;
    if (!device.IsOpen())
        return Fail(NO_SRAM_DEVICE);
    const DWORD dwSize = GetMemorySize(device);
    if (dwSize == INVALID_FILE_SIZE)
        return Fail(WithLastError("Error reading SRAM size."));
    // All of the bytes or none, as for a file.
    const std::uint64_t room = offset < dwSize ? dwSize - offset : 0;
    if (bytes.size() > room) {
        const std::string what =
            bytes.size() == 1 ? "byte does" : std::to_string(bytes.size()) + " bytes do";
        return Fail("The " + what + " not fit into the module memory: " + std::to_string(room) +
                    (room == 1 ? " byte" : " bytes") + " from offset " + std::to_string(offset) +
                    ". Nothing is written.");
    }
    return WriteBytes(device, offset, bytes.data(), static_cast<DWORD>(bytes.size()));
}

int RunWriteFile(std::uint32_t offset, const std::string& inputFile) {
    const CDeviceHandle device;
    if (!device.IsOpen())
        return Fail(NO_SRAM_DEVICE);
    const DWORD dwSize = GetMemorySize(device);
    if (dwSize == INVALID_FILE_SIZE)
        return Fail(WithLastError("Error reading SRAM size."));
    // All of the file or nothing: a file that does not fit is refused before a byte is written.
    const std::uint64_t room = offset < dwSize ? dwSize - offset : 0;
    CInputFile in;
    if (const int status =
            in.Open(inputFile, room, "Can not open " + inputFile + ".",
                    inputFile + " does not fit into the module memory: " + std::to_string(room) +
                        " bytes from offset " + std::to_string(offset) + "."))
        return status;
    std::vector<std::uint8_t> bytes;
    if (const int status = in.ReadAll(bytes, "Can not read " + inputFile + "."))
        return status;
    // Nothing to write is not a write that succeeded.
    if (bytes.empty())
        return Fail(inputFile + " is empty: nothing is written.");
    return WriteBytes(device, offset, bytes.data(), static_cast<DWORD>(bytes.size()));
}

} // namespace kestrel::tools
