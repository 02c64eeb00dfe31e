// What the driver and its programs share: the device interface class and the control codes.
#pragma once

#include <devioctl.h>
#include <guiddef.h>

// Device interface class of the module-memory device; the device has no name of its own.
// {2951EEB6-B43B-4112-B2B3-2746E9F051CC}
DEFINE_GUID(GUID_DEVINTERFACE_SRAM, 0x2951eeb6, 0xb43b, 0x4112, 0xb2, 0xb3, 0x27, 0x46, 0xe9, 0xf0,
            0x51, 0xcc);

// Vendor range of device types.
#define FILE_DEVICE_SRAM 0x8000

// Output: 1 byte, the PCI Revision ID (the module's firmware version).
#define IOCTL_SRAM_GET_FIRMWARE_VERSION                                                            \
    CTL_CODE(FILE_DEVICE_SRAM, 0x800, METHOD_BUFFERED, FILE_READ_ACCESS)
// Output: 2 bytes, the PCI Device ID, low byte first.
#define IOCTL_SRAM_GET_DEVICE_ID                                                                   \
    CTL_CODE(FILE_DEVICE_SRAM, 0x803, METHOD_BUFFERED, FILE_READ_ACCESS)
// No buffers: open a programming-interface frame (select the flash).
#define IOCTL_SRAM_ENABLE_PROG_IF                                                                  \
    CTL_CODE(FILE_DEVICE_SRAM, 0x804, METHOD_BUFFERED, FILE_WRITE_ACCESS)
// No buffers: close the frame (deselect the flash, release the interface).
#define IOCTL_SRAM_DISABLE_PROG_IF                                                                 \
    CTL_CODE(FILE_DEVICE_SRAM, 0x805, METHOD_BUFFERED, FILE_WRITE_ACCESS)
// Input: 1 byte to send; output: 1 byte received at the same time.
#define IOCTL_SRAM_PROG_IF_TRANSFER                                                                \
    CTL_CODE(FILE_DEVICE_SRAM, 0x806, METHOD_BUFFERED, FILE_WRITE_ACCESS)
// Input: 2 bytes, low byte first: offset of the programming-interface register in the
// register window.
#define IOCTL_SRAM_SET_PROG_IF_OFFSET                                                              \
    CTL_CODE(FILE_DEVICE_SRAM, 0x807, METHOD_BUFFERED, FILE_WRITE_ACCESS)

static_assert(IOCTL_SRAM_GET_FIRMWARE_VERSION == 0x80006000);
static_assert(IOCTL_SRAM_GET_DEVICE_ID == 0x8000600C);
static_assert(IOCTL_SRAM_ENABLE_PROG_IF == 0x8000A010);
static_assert(IOCTL_SRAM_DISABLE_PROG_IF == 0x8000A014);
static_assert(IOCTL_SRAM_PROG_IF_TRANSFER == 0x8000A018);
static_assert(IOCTL_SRAM_SET_PROG_IF_OFFSET == 0x8000A01C);
