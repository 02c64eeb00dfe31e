// The update tool's device object: the interface module's identification and the
// serial-flash commands it builds from the driver's programming-interface requests, with the
// two flash operations of the tool: writing an image payload and reading a flash range.
#pragma once

#include <atomic>

#include <windows.h>

// Serial-flash commands (first byte of a frame).
constexpr BYTE FLASH_WREN = 0x06;      // Write Enable
constexpr BYTE FLASH_WRDI = 0x04;      // Write Disable (clears the write-enable latch)
constexpr BYTE FLASH_RDSR = 0x05;      // Read Status Register
constexpr BYTE FLASH_SE = 0xD8;        // Sector Erase (64 KiB)
constexpr BYTE FLASH_PP = 0x02;        // Page Program (1 to 256 bytes)
constexpr BYTE FLASH_FAST_READ = 0x0B; // Fast Read (one dummy byte after the address)
constexpr BYTE FLASH_RDID = 0x9F;      // Read Identification (JEDEC: maker, type, capacity)

constexpr BYTE FLASH_STATUS_BUSY = 0x01;          // an erase or program runs
constexpr BYTE FLASH_STATUS_BLOCK_PROTECT = 0x1C; // BP2-BP0: blocks the part refuses to change
constexpr BYTE FLASH_STATUS_ABSENT = 0xFF;        // what the status reads when no flash answers

constexpr DWORD FLASH_SECTOR_SIZE = 0x10000;
constexpr DWORD FLASH_PAGE_SIZE = 0x100;
constexpr DWORD FLASH_ADDRESS_LIMIT = 0x1000000; // 24-bit addresses

// The capacity codes (third JEDEC byte, log2 of the size in bytes) of parts with 24-bit
// addresses, from 64 KiB to 16 MiB.
constexpr BYTE FLASH_CAPACITY_CODE_MIN = 0x10;
constexpr BYTE FLASH_CAPACITY_CODE_MAX = 0x18;

// Bytes of the part that answered RDID with abId: 2^capacity code where the code is one of a
// part with 24-bit addresses, else the whole address space (nothing better is known).
DWORD FlashCapacity(const BYTE abId[3]);

// TRUE for an identification that no part gives: all ones (nothing drives the data line) or
// all zeros.
BOOL IsFlashIdAbsent(const BYTE abId[3]);

// How long a status wait polls before it gives up: well above the worst case of a 64 KiB
// sector erase of common parts (about 2 to 3 s), so that only a flash that is stuck runs out.
constexpr DWORD FLASH_READY_TIMEOUT_MS = 10000;

// Error numbers the flash operations leave when no request failed: the flash stayed busy,
// reads as absent, or did not take the data written.
constexpr DWORD FLASH_ERROR_TIMEOUT = ERROR_TIMEOUT;
constexpr DWORD FLASH_ERROR_ABSENT = ERROR_NOT_READY;
constexpr DWORD FLASH_ERROR_VERIFY = ERROR_WRITE_FAULT;

// The device identifiers the tool supports.
constexpr WORD SUPPORTED_DEVICE_IDS[] = {0x3A6E, 0x9C3E, 0x2F6B, 0x2F6C};

// What a sector-wise update did with the sectors it touched.
struct FLASH_SECTOR_COUNTS {
    DWORD dwErased = 0;     // erased, then programmed where the data is not all 0xFF
    DWORD dwProgrammed = 0; // programmed, with or without an erase before
    DWORD dwSkipped = 0;    // already held the data
};

// Owns its own device handle (opened at construction, closed at destruction). One thread at a
// time runs its operations; m_dwDone may be read from any thread meanwhile.
class CIfDevice {
public:
    CIfDevice();
    virtual ~CIfDevice();
    CIfDevice(const CIfDevice&) = delete;
    CIfDevice& operator=(const CIfDevice&) = delete;

    // FALSE when no identifier could be read at construction.
    BOOL GetDeviceId(WORD* pwDeviceId) const;
    // The message that refuses this module before any update: IDS_NO_DEVICE when no
    // identifier could be read, IDS_NOT_SUPPORTED for a module the tool does not support, 0
    // for a supported one.
    UINT GetRefusalMessage() const;
    // The module's firmware version; FALSE without a request when there is no handle.
    BOOL QueryFirmwareVersion(BYTE* pbVersion) const;

    // Frames: every flash command is an enable request, one transfer request per byte and a
    // disable request.
    BOOL EnableProgIf();
    BOOL DisableProgIf();
    // Exchanges inside an open frame. FlashSendBytes stops at the first failed exchange (a
    // count of 0 succeeds at once); FlashReceiveByte sends 0xFF and keeps the answer.
    BOOL FlashSendBytes(const BYTE* pBytes, DWORD dwCount);
    BOOL FlashReceiveByte(BYTE* pbByte);

    // One whole frame: sends dwSend bytes, then receives dwReceive answer bytes (0xFF sent for
    // each). A frame whose exchange fails is closed before FALSE is returned.
    BOOL FlashCommand(const BYTE* pSend, DWORD dwSend, BYTE* pReceive, DWORD dwReceive);

    // Single-frame commands.
    BOOL FlashWriteEnable();
    BOOL FlashEraseSector(DWORD dwAddress);
    BOOL FlashReadStatus(BYTE* pbStatus);
    BOOL FlashReadId(BYTE abId[3]);

    // Polls the status until the flash is not busy, for at most m_dwReadyTimeout ms.
    BOOL WaitFlashReady();

    // Erases the sectors from dwAddress on and programs dwLength bytes of pData there, page by
    // page, reading each sector back. dwAddress must lie on a sector boundary and the data
    // inside the 24-bit address space, otherwise nothing is sent; and inside the capacity the
    // flash's identification gives, otherwise nothing but the RDID frame is sent (both fail
    // with ERROR_INVALID_PARAMETER). m_dwDone counts the programmed bytes. The caller keeps
    // the data.
    BOOL WriteFlash(const BYTE* pData, DWORD dwLength, DWORD dwAddress);

    // As WriteFlash, sector by sector, for an update that may find its data in place: reads
    // each sector first, skips it when it holds the data already, programs it without an erase
    // when the data only clears bits, and erases and programs it otherwise; pages that need no
    // change are left alone. Written sectors are read back. m_dwDone counts the bytes handled.
    BOOL WriteChangedFlash(const BYTE* pData, DWORD dwLength, DWORD dwAddress,
                           FLASH_SECTOR_COUNTS* pCounts);

    // Reads dwLength bytes from dwAddress into pBuffer with one Fast Read; m_dwDone counts the
    // bytes read. The buffer stays the caller's whatever the outcome.
    BOOL ReadFlash(BYTE* pBuffer, DWORD dwLength, DWORD dwAddress);

    std::atomic<DWORD> m_dwDone{0};
    WORD m_wDeviceId = 0;
    BOOL m_bSupported = FALSE;
    HANDLE m_hDevice = INVALID_HANDLE_VALUE;
    // Bound of WaitFlashReady in milliseconds.
    DWORD m_dwReadyTimeout = FLASH_READY_TIMEOUT_MS;

protected:
    // Every programming-interface request goes through here: one synchronous DeviceIoControl
    // on m_hDevice. Tests watch or fail single requests by overriding it.
    virtual BOOL IoControl(DWORD dwCode, LPVOID pInput, DWORD dwInput, LPVOID pOutput,
                           DWORD dwOutput);

private:
    BOOL Exchange(BYTE bOut, BYTE* pbIn);
    BOOL AbandonFrame();
    BOOL SendCommand(BYTE bCommand, DWORD dwAddress);
    BOOL CheckWriteRange(DWORD dwLength, DWORD dwAddress);
    BOOL FastRead(BYTE* pBuffer, DWORD dwLength, DWORD dwAddress);
    BOOL WriteChangedSector(const BYTE* pData, DWORD dwLength, DWORD dwAddress,
                            FLASH_SECTOR_COUNTS* pCounts);
    BOOL VerifyFlash(const BYTE* pData, DWORD dwLength, DWORD dwAddress);
    BOOL ProgramPage(const BYTE* pData, DWORD dwLength, DWORD dwAddress);
};

static_assert(std::atomic<DWORD>::is_always_lock_free);
