// The flash transfers of the update tool: the steps of each kind, in order, and the message
// of every failure.
#include "Transfer.h"

#include <cstdio>
#include <memory>
#include <new>

#include <kestrel_resources.h>

#include "FirmwareImage.h"
#include "resource.h"

namespace {

// A message of one line of ASCII text with at most one number, formatted into the dialog's
// buffer size and widened to UTF-16.
class CMessage {
public:
    explicit CMessage(const char* pszFormat, int nValue = 0) {
        char szText[TRANSFER_MESSAGE_MAX];
        std::snprintf(szText, sizeof(szText), pszFormat, nValue);
        int i = 0;
        for (; szText[i] != '\0'; ++i)
            m_szText[i] = static_cast<WCHAR>(static_cast<unsigned char>(szText[i]));
        m_szText[i] = u'\0';
    }

    operator LPCWSTR() const { return m_szText; }

private:
    WCHAR m_szText[TRANSFER_MESSAGE_MAX];
};

// "... Error: %d" with the thread's last-error value at this moment.
CMessage LastErrorMessage(const char* pszFormat) {
    return CMessage(pszFormat, static_cast<int>(GetLastError()));
}

// Shows a message of the update tool's string table.
void ShowStringMessage(CTransferHost& host, UINT nId) {
    WCHAR szText[TRANSFER_MESSAGE_MAX] = {};
    LoadStringW(kestrel::win32::FindResourceUnit("Plover"), nId, szText, TRANSFER_MESSAGE_MAX);
    host.ShowError(szText);
}

// Closes a file handle when it goes out of scope.
class CFileHandle {
public:
    explicit CFileHandle(HANDLE hFile) : m_hFile(hFile) {}
    ~CFileHandle() {
        if (m_hFile != INVALID_HANDLE_VALUE)
            CloseHandle(m_hFile);
    }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;

    HANDLE Get() const { return m_hFile; }
    BOOL IsOpen() const { return m_hFile != INVALID_HANDLE_VALUE; }

private:
    const HANDLE m_hFile;
};

// A zeroed buffer of dwSize bytes, or an empty pointer when it cannot be had. Zeroed, so that
// a read that delivers fewer bytes leaves nothing undefined behind it.
std::unique_ptr<BYTE[]> AllocateBuffer(DWORD dwSize) {
    return std::unique_ptr<BYTE[]>(new (std::nothrow) BYTE[dwSize]());
}

} // namespace

CTransfer::CTransfer(CIfDevice& ifDevice, BYTE nMode, LPCWSTR pszPath, DWORD dwLength,
                     DWORD dwOffset)
    : m_ifDevice(ifDevice), m_nMode(nMode), m_strPath(pszPath != nullptr ? pszPath : u""),
      m_dwLength(dwLength), m_dwOffset(dwOffset) {}

BOOL CTransfer::Run(CTransferHost& host) {
    switch (m_nMode) {
    case TRANSFER_FILE_TO_FLASH:
        return FileToFlash(host);
    case TRANSFER_FLASH_TO_FILE:
        return FlashToFile(host);
    default:
        return FALSE;
    }
}

DWORD CTransfer::GetPercentage() const {
    const DWORD dwLength = m_dwLength.load();
    if (dwLength == 0)
        return 0;
    // 64-bit, so that no count of the 24-bit flash address space can overflow.
    const ULONGLONG ullPercent = ULONGLONG{m_ifDevice.m_dwDone.load()} * 100 / dwLength;
    return ullPercent > 100 ? 100 : static_cast<DWORD>(ullPercent);
}

BOOL CTransfer::FileToFlash(CTransferHost& host) {
    const CFileHandle file(CreateFileW(m_strPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsOpen()) {
        host.ShowError(LastErrorMessage("Can not open file. Error: %d"));
        return FALSE;
    }

    // The high part is asked for so that a file of 4 GiB or more is refused rather than taken
    // for the size of its low 32 bits.
    DWORD dwSizeHigh = 0;
    const DWORD dwSize = GetFileSize(file.Get(), &dwSizeHigh);
    if (dwSizeHigh != 0)
        SetLastError(ERROR_FILE_TOO_LARGE);
    if (dwSize == INVALID_FILE_SIZE || dwSize == 0 || dwSizeHigh != 0) {
        host.ShowError(LastErrorMessage("Can not get file size. Error: %d"));
        return FALSE;
    }
    m_dwLength.store(dwSize);

    const std::unique_ptr<BYTE[]> buffer = AllocateBuffer(dwSize);
    if (!buffer) {
        host.ShowError(CMessage("Can not allocate memory buffer."));
        return FALSE;
    }

    DWORD dwRead = 0;
    if (!ReadFile(file.Get(), buffer.get(), dwSize, &dwRead, nullptr)) {
        host.ShowError(LastErrorMessage("Can not red file. Error: %d"));
        return FALSE;
    }

    // Without an identifier the comparison of the image with the card would be skipped and
    // the write would fail for want of a device: refuse the image at once instead.
    WORD wDeviceId = 0;
    if (!m_ifDevice.GetDeviceId(&wDeviceId)) {
        ShowStringMessage(host, IDS_NO_DEVICE);
        return FALSE;
    }
    BYTE bVersion = 0;
    m_ifDevice.QueryFirmwareVersion(&bVersion);

    // The checks see the bytes the read delivered.
    const int nOutcome = CheckFirmwareImage(buffer.get(), dwRead, wDeviceId);
    if (nOutcome != IMAGE_OK) {
        ShowStringMessage(host, ImageOutcomeMessage(nOutcome));
        return FALSE;
    }

    DWORD dwOffset = 0;
    if (!GetFlashOffset(buffer.get(), dwRead, &dwOffset)) {
        host.ShowError(CMessage("Can not read flash offset in XML header."));
        return FALSE;
    }
    m_dwOffset.store(dwOffset);

    // An image whose header is not followed by its zero byte has no payload start.
    DWORD dwPayloadOffset = 0, dwPayloadLength = 0;
    if (!GetImagePayload(buffer.get(), dwRead, &dwPayloadOffset, &dwPayloadLength)) {
        ShowStringMessage(host, IDS_INVALID_FILE);
        return FALSE;
    }
    m_dwLength.store(dwPayloadLength);
    host.SetPhaseText(TRANSFER_PHASE_WRITE);

    const BYTE* const pPayload = buffer.get() + dwPayloadOffset;
    const BOOL bWritten =
        m_bOnlyChanged
            ? m_ifDevice.WriteChangedFlash(pPayload, dwPayloadLength, dwOffset, &m_sectorCounts)
            : m_ifDevice.WriteFlash(pPayload, dwPayloadLength, dwOffset);
    if (!bWritten) {
        host.ShowError(LastErrorMessage("Can not write firmware file to flash. Error: %d"));
        return FALSE;
    }
    m_bFlashWritten.store(TRUE);
    return TRUE;
}

BOOL CTransfer::FlashToFile(CTransferHost& host) {
    const CFileHandle file(CreateFileW(m_strPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                       FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.IsOpen()) {
        host.ShowError(LastErrorMessage("Could not create file. Error: %d\n"));
        return FALSE;
    }

    const DWORD dwLength = m_dwLength.load();
    const std::unique_ptr<BYTE[]> buffer = AllocateBuffer(dwLength);
    if (!buffer) {
        host.ShowError(CMessage("Can not allocate memory buffer."));
        return FALSE;
    }

    host.SetPhaseText(TRANSFER_PHASE_READ);
    if (!m_ifDevice.ReadFlash(buffer.get(), dwLength, m_dwOffset.load())) {
        host.ShowError(CMessage("Can not save firmware."));
        return FALSE;
    }
    DWORD dwWritten = 0;
    if (!WriteFile(file.Get(), buffer.get(), dwLength, &dwWritten, nullptr)) {
        host.ShowError(LastErrorMessage("Could not write file. Error: %d\n"));
        return FALSE;
    }
    return TRUE;
}
