// `kestrelctl dump` and `kestrelctl write`: module memory through the device client, the dump
// in Wren's format.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>

#include <DeviceClient.h>
#include <HexDump.h>

#include "Commands.h"
#include "Console.h"

namespace kestrel::tools {

namespace {

int WriteBytes(std::uint32_t offset, const BYTE* pBytes, DWORD dwCount) {
    const CDeviceHandle device;
    if (!device.IsOpen())
        return Fail(NO_SRAM_DEVICE);
    DWORD dwWritten = 0;
    if (!WriteMemory(device, static_cast<LONG>(offset), pBytes, dwCount, &dwWritten))
        return Fail(WithLastError("Can not write to SRAM."));
    if (dwWritten != dwCount) {
        return Fail("Wrote " + std::to_string(dwWritten) + " of " + std::to_string(dwCount) +
                    " bytes: the module memory ends there.");
    }
    return EXIT_OK;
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
    } else {
        std::ofstream out(outputFile, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(buffer.get()), dwRead);
        out.close();
        if (!out)
            return Fail("Can not write " + outputFile + ".");
    }
    if (dwRead != count) {
        return Fail("Read " + std::to_string(dwRead) + " of " + std::to_string(count) +
                    " bytes: the module memory ends there.");
    }
    return EXIT_OK;
}

int RunWrite(std::uint32_t offset, const std::vector<std::uint8_t>& bytes) {
    return WriteBytes(offset, bytes.data(), static_cast<DWORD>(bytes.size()));
}

int RunWriteFile(std::uint32_t offset, const std::string& inputFile) {
    std::ifstream in(inputFile, std::ios::binary);
    if (!in)
        return Fail("Can not open " + inputFile + ".");
    const std::vector<BYTE> bytes{std::istreambuf_iterator<char>(in), {}};
    if (in.bad())
        return Fail("Can not read " + inputFile + ".");
    if (bytes.size() > MAX_MEMORY_OFFSET)
        return Fail(inputFile + " is larger than any module memory.");
    return WriteBytes(offset, bytes.data(), static_cast<DWORD>(bytes.size()));
}

} // namespace kestrel::tools
