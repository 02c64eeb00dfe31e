// The flash transfers of the update tool without any window: an image file into the flash
// (validated first) and a flash range into a file, with every failure message. The transfer
// dialog and the command-line tool run them and show what they report.
#pragma once

#include <atomic>
#include <string>

#include <windows.h>

#include "IfDevice.h"

// Kinds of transfer.
constexpr BYTE TRANSFER_FILE_TO_FLASH = 0;
constexpr BYTE TRANSFER_FLASH_TO_FILE = 1;

// The phase texts shown just before the flash operation starts.
#define TRANSFER_PHASE_WRITE u"Write data to device..."
#define TRANSFER_PHASE_READ u"Read data from device..."

// Messages are formatted into a buffer of this many characters.
constexpr int TRANSFER_MESSAGE_MAX = 260;

// What a running transfer shows. Every call comes from the thread that runs the transfer and
// returns once it has taken effect.
class CTransferHost {
public:
    // Sets the phase text (TRANSFER_PHASE_WRITE or TRANSFER_PHASE_READ).
    virtual void SetPhaseText(LPCWSTR pszText) = 0;
    // Shows a failure (the dialog: a message box with the error icon and an OK button) and
    // returns when the user has seen it. "\n" in the text is a line break.
    virtual void ShowError(LPCWSTR pszMessage) = 0;

protected:
    ~CTransferHost() = default;
};

// One transfer of either kind on a device object of the caller's. The values that a display
// reads while the transfer runs on another thread (the total and the flash address, and the
// device's m_dwDone) are atomic 32-bit values.
class CTransfer {
public:
    // Mode, path of the image or dump file, length and flash address. An image write takes
    // length and address from the file; pass 0 for both.
    CTransfer(CIfDevice& ifDevice, BYTE nMode, LPCWSTR pszPath, DWORD dwLength, DWORD dwOffset);
    CTransfer(const CTransfer&) = delete;
    CTransfer& operator=(const CTransfer&) = delete;

    // Runs the transfer of the mode to its end. Every failure is shown through the host and
    // ends the transfer; nothing is retried. TRUE when the transfer did all its work.
    BOOL Run(CTransferHost& host);

    // Progress in percent, 0 to 100: the device's byte count against the total. 0 while the
    // total is not known yet or is 0.
    DWORD GetPercentage() const;

    CIfDevice& m_ifDevice;
    const BYTE m_nMode;
    const std::u16string m_strPath;
    // Total bytes of the transfer: the dump length; for an image first the file size, then
    // the payload length.
    std::atomic<DWORD> m_dwLength;
    // Flash byte address: given for a dump, taken from the image's header for a write.
    std::atomic<DWORD> m_dwOffset;
    // TRUE once WriteFlash has succeeded.
    std::atomic<BOOL> m_bFlashWritten{FALSE};
    // Set before Run: an image write goes sector by sector and leaves sectors that already hold
    // their data alone (WriteChangedFlash); m_sectorCounts says what it did, once Run returned.
    BOOL m_bOnlyChanged = FALSE;
    FLASH_SECTOR_COUNTS m_sectorCounts;

private:
    BOOL FileToFlash(CTransferHost& host);
    BOOL FlashToFile(CTransferHost& host);
};

static_assert(std::atomic<DWORD>::is_always_lock_free);
