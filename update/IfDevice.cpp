// The update tool's device object: identification, flash command frames, erase and program
// with status polling and read-back, and the flash read.
#include "IfDevice.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include <Public.h>
#include <winioctl.h>

#include "DeviceClient.h"
#include "resource.h"

namespace {

// The three address bytes of a command: bits 23-16, 15-8, 7-0.
void AddressBytes(DWORD dwAddress, BYTE abAddress[3]) {
    abAddress[0] = static_cast<BYTE>(dwAddress >> 16);
    abAddress[1] = static_cast<BYTE>(dwAddress >> 8);
    abAddress[2] = static_cast<BYTE>(dwAddress);
}

BOOL IsSupportedDeviceId(WORD wDeviceId) {
    for (WORD wSupported : SUPPORTED_DEVICE_IDS) {
        if (wDeviceId == wSupported)
            return TRUE;
    }
    return FALSE;
}

// A deadline on the performance counter. The status wait polls back to back, so the number
// of polls follows from the time they take rather than from a fixed count.
class CDeadline {
public:
    explicit CDeadline(DWORD dwMilliseconds) {
        LARGE_INTEGER frequency = {}, now = {};
        QueryPerformanceFrequency(&frequency);
        QueryPerformanceCounter(&now);
        m_llEnd = now.QuadPart + frequency.QuadPart * dwMilliseconds / 1000;
    }

    bool Passed() const {
        LARGE_INTEGER now = {};
        QueryPerformanceCounter(&now);
        return now.QuadPart >= m_llEnd;
    }

private:
    LONGLONG m_llEnd = 0;
};

} // namespace

DWORD FlashCapacity(const BYTE abId[3]) {
    const BYTE bCode = abId[2];
    if (IsFlashIdAbsent(abId) || bCode < FLASH_CAPACITY_CODE_MIN || bCode > FLASH_CAPACITY_CODE_MAX)
        return FLASH_ADDRESS_LIMIT;
    return DWORD{1} << bCode;
}

BOOL IsFlashIdAbsent(const BYTE abId[3]) {
    const bool bOnes = abId[0] == 0xFF && abId[1] == 0xFF && abId[2] == 0xFF;
    const bool bZeros = abId[0] == 0x00 && abId[1] == 0x00 && abId[2] == 0x00;
    return bOnes || bZeros;
}

CIfDevice::CIfDevice() : m_hDevice(OpenDevice()) {
    if (m_hDevice == INVALID_HANDLE_VALUE)
        return;
    WORD wDeviceId = 0;
    if (QueryDeviceId(m_hDevice, &wDeviceId)) {
        m_wDeviceId = wDeviceId;
        m_bSupported = IsSupportedDeviceId(wDeviceId);
    }
}

CIfDevice::~CIfDevice() {
    CloseDevice(m_hDevice);
}

UINT CIfDevice::GetRefusalMessage() const {
    if (m_wDeviceId == 0)
        return IDS_NO_DEVICE;
    return m_bSupported ? 0 : IDS_NOT_SUPPORTED;
}

BOOL CIfDevice::GetDeviceId(WORD* pwDeviceId) const {
    if (m_wDeviceId == 0)
        return FALSE;
    *pwDeviceId = m_wDeviceId;
    return TRUE;
}

BOOL CIfDevice::QueryFirmwareVersion(BYTE* pbVersion) const {
    return ::QueryFirmwareVersion(m_hDevice, pbVersion);
}

// The bytes-returned count is not examined: each code has a fixed output size.
BOOL CIfDevice::IoControl(DWORD dwCode, LPVOID pInput, DWORD dwInput, LPVOID pOutput,
                          DWORD dwOutput) {
    DWORD dwReturned = 0;
    return DeviceIoControl(m_hDevice, dwCode, pInput, dwInput, pOutput, dwOutput, &dwReturned,
                           nullptr);
}

BOOL CIfDevice::EnableProgIf() {
    return IoControl(IOCTL_SRAM_ENABLE_PROG_IF, nullptr, 0, nullptr, 0);
}

BOOL CIfDevice::DisableProgIf() {
    return IoControl(IOCTL_SRAM_DISABLE_PROG_IF, nullptr, 0, nullptr, 0);
}

// One full-duplex byte: bOut goes to the flash, *pbIn is what it shifted back meanwhile.
BOOL CIfDevice::Exchange(BYTE bOut, BYTE* pbIn) {
    return IoControl(IOCTL_SRAM_PROG_IF_TRANSFER, &bOut, sizeof(bOut), pbIn, sizeof(*pbIn));
}

BOOL CIfDevice::FlashSendBytes(const BYTE* pBytes, DWORD dwCount) {
    for (DWORD i = 0; i < dwCount; ++i) {
        BYTE bDropped = 0;
        if (!Exchange(pBytes[i], &bDropped))
            return FALSE;
    }
    return TRUE;
}

BOOL CIfDevice::FlashReceiveByte(BYTE* pbByte) {
    BYTE bIn = 0;
    if (!Exchange(0xFF, &bIn))
        return FALSE;
    *pbByte = bIn;
    return TRUE;
}

// Closes the frame after a failed exchange, keeping the exchange's error number unless the
// close fails too. Returns FALSE for the caller to pass on.
BOOL CIfDevice::AbandonFrame() {
    const DWORD dwError = GetLastError();
    if (DisableProgIf())
        SetLastError(dwError);
    return FALSE;
}

// Sends a command byte and the three address bytes inside an open frame.
BOOL CIfDevice::SendCommand(BYTE bCommand, DWORD dwAddress) {
    BYTE abCommand[4] = {bCommand};
    AddressBytes(dwAddress, abCommand + 1);
    return FlashSendBytes(abCommand, sizeof(abCommand));
}

BOOL CIfDevice::FlashCommand(const BYTE* pSend, DWORD dwSend, BYTE* pReceive, DWORD dwReceive) {
    if (!EnableProgIf())
        return FALSE;
    if (!FlashSendBytes(pSend, dwSend))
        return AbandonFrame();
    for (DWORD i = 0; i < dwReceive; ++i) {
        if (!FlashReceiveByte(&pReceive[i]))
            return AbandonFrame();
    }
    return DisableProgIf();
}

BOOL CIfDevice::FlashWriteEnable() {
    const BYTE bCommand = FLASH_WREN;
    return FlashCommand(&bCommand, 1, nullptr, 0);
}

BOOL CIfDevice::FlashEraseSector(DWORD dwAddress) {
    BYTE abCommand[4] = {FLASH_SE};
    AddressBytes(dwAddress, abCommand + 1);
    return FlashCommand(abCommand, sizeof(abCommand), nullptr, 0);
}

BOOL CIfDevice::FlashReadStatus(BYTE* pbStatus) {
    const BYTE bCommand = FLASH_RDSR;
    BYTE bStatus = 0;
    if (!FlashCommand(&bCommand, 1, &bStatus, 1))
        return FALSE;
    *pbStatus = bStatus;
    return TRUE;
}

BOOL CIfDevice::FlashReadId(BYTE abId[3]) {
    const BYTE bCommand = FLASH_RDID;
    return FlashCommand(&bCommand, 1, abId, 3);
}

BOOL CIfDevice::WaitFlashReady() {
    const CDeadline deadline(m_dwReadyTimeout);
    for (;;) {
        BYTE bStatus = 0;
        if (!FlashReadStatus(&bStatus))
            return FALSE;
        if (bStatus == FLASH_STATUS_ABSENT) {
            SetLastError(FLASH_ERROR_ABSENT);
            return FALSE;
        }
        if ((bStatus & FLASH_STATUS_BUSY) == 0)
            return TRUE;
        if (deadline.Passed()) {
            SetLastError(FLASH_ERROR_TIMEOUT);
            return FALSE;
        }
    }
}

// Write Enable, one Page Program frame and the wait for its end. The bytes must stay inside
// one page.
BOOL CIfDevice::ProgramPage(const BYTE* pData, DWORD dwLength, DWORD dwAddress) {
    if (!FlashWriteEnable())
        return FALSE;
    if (!EnableProgIf())
        return FALSE;
    if (!SendCommand(FLASH_PP, dwAddress) || !FlashSendBytes(pData, dwLength))
        return AbandonFrame();
    m_dwDone.fetch_add(dwLength, std::memory_order_relaxed);
    if (!DisableProgIf())
        return FALSE;
    return WaitFlashReady();
}

// Reads a range back with one Fast Read and compares it with the data that was written.
BOOL CIfDevice::VerifyFlash(const BYTE* pData, DWORD dwLength, DWORD dwAddress) {
    if (!EnableProgIf())
        return FALSE;
    const BYTE bDummy = 0x00;
    if (!SendCommand(FLASH_FAST_READ, dwAddress) || !FlashSendBytes(&bDummy, 1))
        return AbandonFrame();
    for (DWORD i = 0; i < dwLength; ++i) {
        BYTE bRead = 0;
        if (!FlashReceiveByte(&bRead))
            return AbandonFrame();
        if (bRead != pData[i]) {
            SetLastError(FLASH_ERROR_VERIFY);
            return AbandonFrame();
        }
    }
    return DisableProgIf();
}

// Whether a write of dwLength bytes at dwAddress may start: a device, an address on a sector
// boundary (anything else would erase foreign data) and a range inside the 24-bit address
// space and inside the part its identification names (past either the address would wrap to
// the start).
BOOL CIfDevice::CheckWriteRange(DWORD dwLength, DWORD dwAddress) {
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (dwAddress % FLASH_SECTOR_SIZE != 0 || dwAddress >= FLASH_ADDRESS_LIMIT ||
        dwLength > FLASH_ADDRESS_LIMIT - dwAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (dwLength == 0)
        return TRUE;
    // The part ignores the address bits above its size: a range past its end would erase and
    // program its start.
    BYTE abId[3] = {};
    if (!FlashReadId(abId))
        return FALSE;
    const DWORD dwCapacity = FlashCapacity(abId);
    if (dwAddress >= dwCapacity || dwLength > dwCapacity - dwAddress) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL CIfDevice::WriteFlash(const BYTE* pData, DWORD dwLength, DWORD dwAddress) {
    if (!CheckWriteRange(dwLength, dwAddress))
        return FALSE;

    m_dwDone.store(0, std::memory_order_relaxed);
    for (DWORD dwDone = 0; dwDone < dwLength; dwDone += FLASH_SECTOR_SIZE) {
        const DWORD dwBlock = dwAddress + dwDone;
        const DWORD dwChunk = std::min(dwLength - dwDone, FLASH_SECTOR_SIZE);
        const BYTE* const pBlock = pData + dwDone;

        if (!FlashWriteEnable() || !FlashEraseSector(dwBlock) || !WaitFlashReady())
            return FALSE;
        for (DWORD dwPage = 0; dwPage < dwChunk; dwPage += FLASH_PAGE_SIZE) {
            const DWORD dwBytes = std::min(dwChunk - dwPage, FLASH_PAGE_SIZE);
            if (!ProgramPage(pBlock + dwPage, dwBytes, dwBlock + dwPage))
                return FALSE;
        }
        // A flash that ignored the erase or the program (protected, worn) shows here.
        if (!VerifyFlash(pBlock, dwChunk, dwBlock))
            return FALSE;
    }
    return TRUE;
}

// One Fast Read frame into pBuffer.
BOOL CIfDevice::FastRead(BYTE* pBuffer, DWORD dwLength, DWORD dwAddress) {
    BYTE abCommand[5] = {FLASH_FAST_READ};
    AddressBytes(dwAddress, abCommand + 1);
    abCommand[4] = 0x00; // dummy byte
    return FlashCommand(abCommand, sizeof(abCommand), pBuffer, dwLength);
}

// One sector of WriteChangedFlash: pData holds dwLength bytes for the sector at dwAddress.
BOOL CIfDevice::WriteChangedSector(const BYTE* pData, DWORD dwLength, DWORD dwAddress,
                                   FLASH_SECTOR_COUNTS* pCounts) {
    const std::unique_ptr<BYTE[]> current(new (std::nothrow) BYTE[dwLength]);
    if (!current) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    if (!FastRead(current.get(), dwLength, dwAddress))
        return FALSE;
    if (std::memcmp(current.get(), pData, dwLength) == 0) {
        ++pCounts->dwSkipped;
        m_dwDone.fetch_add(dwLength, std::memory_order_relaxed);
        return TRUE;
    }

    // Programming only clears bits: a bit the data has set and the flash has not needs an
    // erase first.
    const bool bNeedsErase =
        !std::equal(pData, pData + dwLength, current.get(),
                    [](BYTE bNew, BYTE bOld) { return (bOld & bNew) == bNew; });
    if (bNeedsErase) {
        if (!FlashWriteEnable() || !FlashEraseSector(dwAddress) || !WaitFlashReady())
            return FALSE;
        std::memset(current.get(), 0xFF, dwLength);
        ++pCounts->dwErased;
    }
    bool bProgrammed = false;
    for (DWORD dwPage = 0; dwPage < dwLength; dwPage += FLASH_PAGE_SIZE) {
        const DWORD dwBytes = std::min(dwLength - dwPage, FLASH_PAGE_SIZE);
        if (std::memcmp(current.get() + dwPage, pData + dwPage, dwBytes) == 0) {
            m_dwDone.fetch_add(dwBytes, std::memory_order_relaxed);
            continue;
        }
        if (!ProgramPage(pData + dwPage, dwBytes, dwAddress + dwPage))
            return FALSE;
        bProgrammed = true;
    }
    if (bProgrammed)
        ++pCounts->dwProgrammed;
    return VerifyFlash(pData, dwLength, dwAddress);
}

BOOL CIfDevice::WriteChangedFlash(const BYTE* pData, DWORD dwLength, DWORD dwAddress,
                                  FLASH_SECTOR_COUNTS* pCounts) {
    *pCounts = FLASH_SECTOR_COUNTS{};
    if (!CheckWriteRange(dwLength, dwAddress))
        return FALSE;
    m_dwDone.store(0, std::memory_order_relaxed);
    for (DWORD dwDone = 0; dwDone < dwLength; dwDone += FLASH_SECTOR_SIZE) {
        const DWORD dwChunk = std::min(dwLength - dwDone, FLASH_SECTOR_SIZE);
        if (!WriteChangedSector(pData + dwDone, dwChunk, dwAddress + dwDone, pCounts))
            return FALSE;
    }
    return TRUE;
}

BOOL CIfDevice::ReadFlash(BYTE* pBuffer, DWORD dwLength, DWORD dwAddress) {
    if (m_hDevice == INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!EnableProgIf()) {
        std::printf("Could not enable programming interface. Error: %d\n",
                    static_cast<int>(GetLastError()));
        return FALSE;
    }
    const BYTE bDummy = 0x00;
    if (!SendCommand(FLASH_FAST_READ, dwAddress) || !FlashSendBytes(&bDummy, 1))
        return AbandonFrame();

    // The flash advances the address by itself: the whole range is one command.
    m_dwDone.store(0, std::memory_order_relaxed);
    for (DWORD i = 0; i < dwLength; ++i) {
        if (!FlashReceiveByte(&pBuffer[i]))
            return AbandonFrame();
        m_dwDone.fetch_add(1, std::memory_order_relaxed);
    }
    if (!DisableProgIf()) {
        std::printf("Could not disable programming interface. Error: %d\n",
                    static_cast<int>(GetLastError()));
        return FALSE;
    }
    return TRUE;
}
