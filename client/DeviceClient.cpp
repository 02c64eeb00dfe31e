// The device client: discovery through SetupAPI, opening, memory access at an offset and the
// identification queries of the module-memory device.
#include "DeviceClient.h"

#include <cstdlib>

#include <Public.h>
#include <setupapi.h>
#include <winioctl.h>

HANDLE OpenDevice() {
    HDEVINFO hDevInfo = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_SRAM, nullptr, nullptr,
                                             DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (hDevInfo == INVALID_HANDLE_VALUE)
        return INVALID_HANDLE_VALUE;

    HANDLE hDevice = INVALID_HANDLE_VALUE;
    PSP_DEVICE_INTERFACE_DETAIL_DATA_W pDetail = nullptr;

    // Only the first present interface is used.
    SP_DEVICE_INTERFACE_DATA interfaceData = {};
    interfaceData.cbSize = sizeof(interfaceData);
    if (SetupDiEnumDeviceInterfaces(hDevInfo, nullptr, &GUID_DEVINTERFACE_SRAM, 0,
                                    &interfaceData)) {
        // The size query fails with ERROR_INSUFFICIENT_BUFFER by design.
        DWORD dwRequired = 0;
        SetupDiGetDeviceInterfaceDetailW(hDevInfo, &interfaceData, nullptr, 0, &dwRequired,
                                         nullptr);

        // A size below the fixed part could not even hold cbSize.
        if (dwRequired >= sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            pDetail = static_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(std::malloc(dwRequired));
        if (pDetail != nullptr) {
            // cbSize is the size of the fixed part, not of the block.
            pDetail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
            if (SetupDiGetDeviceInterfaceDetailW(hDevInfo, &interfaceData, pDetail, dwRequired,
                                                 nullptr, nullptr)) {
                hDevice = CreateFileW(pDetail->DevicePath, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
            }
        }
    }

    // Keep the last error of the failing call across the clean-up.
    const DWORD dwError = GetLastError();
    std::free(pDetail);
    SetupDiDestroyDeviceInfoList(hDevInfo);
    SetLastError(dwError);
    return hDevice;
}

void CloseDevice(HANDLE hDevice) {
    if (hDevice != INVALID_HANDLE_VALUE)
        CloseHandle(hDevice);
}

// Moves the handle's position to the offset. A position that cannot be set (a negative offset)
// fails the transfer: it would otherwise take place at the old position and report success.
static BOOL SetMemoryPosition(HANDLE hDevice, LONG lOffset, LPDWORD pdwDone) {
    if (SetFilePointer(hDevice, lOffset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER)
        return TRUE;
    if (pdwDone != nullptr)
        *pdwDone = 0;
    return FALSE;
}

BOOL ReadMemory(HANDLE hDevice, LONG lOffset, LPVOID pBuffer, DWORD dwCount, LPDWORD pdwRead) {
    if (!SetMemoryPosition(hDevice, lOffset, pdwRead))
        return FALSE;
    return ReadFile(hDevice, pBuffer, dwCount, pdwRead, nullptr);
}

BOOL WriteMemory(HANDLE hDevice, LONG lOffset, LPCVOID pBuffer, DWORD dwCount, LPDWORD pdwWritten) {
    if (!SetMemoryPosition(hDevice, lOffset, pdwWritten))
        return FALSE;
    return WriteFile(hDevice, pBuffer, dwCount, pdwWritten, nullptr);
}

DWORD GetMemorySize(HANDLE hDevice) {
    return GetFileSize(hDevice, nullptr);
}

BOOL QueryFirmwareVersion(HANDLE hDevice, BYTE* pbVersion) {
    if (hDevice == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD dwReturned = 0;
    return DeviceIoControl(hDevice, IOCTL_SRAM_GET_FIRMWARE_VERSION, nullptr, 0, pbVersion,
                           sizeof(*pbVersion), &dwReturned, nullptr);
}

BOOL QueryDeviceId(HANDLE hDevice, WORD* pwDeviceId) {
    if (hDevice == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD dwReturned = 0;
    return DeviceIoControl(hDevice, IOCTL_SRAM_GET_DEVICE_ID, nullptr, 0, pwDeviceId,
                           sizeof(*pwDeviceId), &dwReturned, nullptr);
}
