// The device client both programs compile in: finding and opening the module-memory device
// through its interface class, the owning handle holder, memory access at an offset and the
// two identification queries.
#pragma once

#include <windows.h>

// Opens the first present device of the module-memory interface class for shared reading
// and writing. Returns INVALID_HANDLE_VALUE on any failure, with the last error as the
// failing call left it.
HANDLE OpenDevice();

// Closes a handle from OpenDevice; INVALID_HANDLE_VALUE makes no call.
void CloseDevice(HANDLE hDevice);

// Owns a device handle for the holder's whole life: opened at construction (it may stay
// INVALID_HANDLE_VALUE), closed at destruction, never copied or reopened.
class CDeviceHandle {
public:
    CDeviceHandle() : m_hDevice(OpenDevice()) {}
    ~CDeviceHandle() { CloseDevice(m_hDevice); }
    CDeviceHandle(const CDeviceHandle&) = delete;
    CDeviceHandle& operator=(const CDeviceHandle&) = delete;

    HANDLE Get() const { return m_hDevice; }
    operator HANDLE() const { return m_hDevice; }
    BOOL IsOpen() const { return m_hDevice != INVALID_HANDLE_VALUE; }

private:
    const HANDLE m_hDevice;
};

// Reads dwCount bytes of module memory at lOffset. *pdwRead is what the driver moved, which
// is less than dwCount when the read runs past the end. FALSE leaves the error in
// GetLastError.
BOOL ReadMemory(HANDLE hDevice, LONG lOffset, LPVOID pBuffer, DWORD dwCount, LPDWORD pdwRead);

// Writes dwCount bytes of module memory at lOffset; as ReadMemory.
BOOL WriteMemory(HANDLE hDevice, LONG lOffset, LPCVOID pBuffer, DWORD dwCount, LPDWORD pdwWritten);

// The module memory's size in bytes, or INVALID_FILE_SIZE.
DWORD GetMemorySize(HANDLE hDevice);

// The module's firmware version (the PCI Revision ID). FALSE without a request for
// INVALID_HANDLE_VALUE.
BOOL QueryFirmwareVersion(HANDLE hDevice, BYTE* pbVersion);

// The module's device identifier (the PCI Device ID). FALSE without a request for
// INVALID_HANDLE_VALUE.
BOOL QueryDeviceId(HANDLE hDevice, WORD* pwDeviceId);
