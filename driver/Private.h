// Kestrel driver: the device context, the card's register layout and the prototypes shared
// by the driver's units. User mode sees only include/Public.h.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include <Public.h>

#include "Trace.h"

// Device context: everything the driver knows about one card function.
typedef struct _DEVICE_CONTEXT {
    PUCHAR MemoryBase;           // mapping of the first memory range (module memory)
    ULONG MemoryLength;          // its length: the memory size
    PUCHAR RegisterBase;         // mapping of the second memory range (register window)
    ULONG RegisterLength;        // its length
    USHORT ProgIfRegisterOffset; // programming-interface register in the register window
    ULONG PortBase;              // first port of the I/O port range; 0 = none
    ULONG PortLength;            // length of the I/O port range
    UCHAR ProgIfPortPosition;    // configuration byte 0x41: port register position, from 1
    UCHAR RevisionId;            // configuration byte 0x08: the module's firmware version
    USHORT DeviceId;             // configuration word 0x02
} DEVICE_CONTEXT, *PDEVICE_CONTEXT;

WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(DEVICE_CONTEXT, SramGetDeviceContext)

// PCI configuration space bytes the driver reads or writes.
#define PCI_CONFIG_DEVICE_ID 0x02
#define PCI_CONFIG_COMMAND 0x04
#define PCI_CONFIG_REVISION_ID 0x08
#define PCI_CONFIG_PROG_IF_PORT_POSITION 0x41

// Low byte of the PCI Command register.
#define PCI_COMMAND_IO_SPACE 0x01
#define PCI_COMMAND_MEMORY_SPACE 0x02

#define SRAM_DEFAULT_PROG_IF_REGISTER_OFFSET 0x4000

// Programming-interface port register (port form): bits written...
#define PI_ENABLE 0x100
#define PI_DATA_OUT 0x080
#define PI_CLOCK 0x004
#define PI_DESELECT 0x002
// ...and the bit read.
#define PI_DATA_IN 0x001

// Programming-interface register (register form): commands written...
#define PIR_ACQUIRE 0x0800
#define PIR_SELECT 0x0400
#define PIR_DESELECT 0x0200
#define PIR_RELEASE 0x1000
#define PIR_TRANSFER 0x0100
// ...and status read.
#define PIR_READY 0x0100
#define PIR_SELECTED 0x0400
#define PIR_DATA 0x00FF

// The register form's waits poll back to back; the driver has no clock, so a wait is bounded
// by a count of reads, far above what a byte shift or an acquire takes on the card.
#define PIR_MAX_POLLS 100000

EXTERN_C_START

DRIVER_INITIALIZE DriverEntry;
EVT_WDF_DRIVER_DEVICE_ADD SramEvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP SramEvtDriverContextCleanup;
EVT_WDF_DEVICE_PREPARE_HARDWARE SramEvtDevicePrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE SramEvtDeviceReleaseHardware;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS SramEvtQueryInformation;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS SramEvtSetInformation;
EVT_WDF_IO_QUEUE_IO_READ SramEvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE SramEvtIoWrite;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL SramEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP SramEvtIoStop;

NTSTATUS SramQueueInitialize(_In_ WDFDEVICE Device);

// Programming interface. Each returns STATUS_SUCCESS, STATUS_NOT_SUPPORTED when the card has
// neither form, STATUS_INVALID_DEVICE_STATE when the interface register would lie outside
// its range, or STATUS_IO_TIMEOUT when the register form never got ready.
NTSTATUS SramEnableProgIf(_In_ PDEVICE_CONTEXT Context);
NTSTATUS SramDisableProgIf(_In_ PDEVICE_CONTEXT Context);
NTSTATUS SramProgIfTransfer(_In_ PDEVICE_CONTEXT Context, _In_ UCHAR Send, _Out_ PUCHAR Received);

EXTERN_C_END
