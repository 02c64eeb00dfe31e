// Kestrel driver: the programming interface, a byte channel to the IF module's serial flash,
// on the bit-banged port register (SPI mode 3) or on the self-shifting register.
#include "Private.h"

#ifdef ALLOC_PRAGMA
#pragma alloc_text(PAGE, SramEnableProgIf)
#pragma alloc_text(PAGE, SramDisableProgIf)
#pragma alloc_text(PAGE, SramProgIfTransfer)
#endif

// Port-register values of the frame's edges.
#define PI_IDLE_ENABLED (PI_ENABLE | PI_DATA_OUT | PI_CLOCK | PI_DESELECT) // 0x186
#define PI_SELECTED (PI_ENABLE | PI_DATA_OUT | PI_CLOCK)                   // 0x184
#define PI_IDLE_DISABLED (PI_DATA_OUT | PI_CLOCK | PI_DESELECT)            // 0x086

typedef enum _SRAM_PROG_IF_FORM {
    SramProgIfNone,
    SramProgIfPort,
    SramProgIfRegister
} SRAM_PROG_IF_FORM;

// The form in use and the address of its 16-bit register, chosen anew on every call:
// the port form when the card has a port range, else the register form when it has a
// register window. A register that would lie outside its range is refused.
typedef struct _SRAM_PROG_IF {
    SRAM_PROG_IF_FORM Form;
    PUSHORT Register;
} SRAM_PROG_IF;

static NTSTATUS SramSelectProgIf(_In_ PDEVICE_CONTEXT Context, _Out_ SRAM_PROG_IF* ProgIf) {
    ProgIf->Form = SramProgIfNone;
    ProgIf->Register = NULL;

    if (Context->PortBase != 0) {
        ULONG position = Context->ProgIfPortPosition;
        if (position < 1 || position + 1 > Context->PortLength) {
            SRAM_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUEST,
                       "Port position %u outside a port range of %u", position,
                       Context->PortLength);
            return STATUS_INVALID_DEVICE_STATE;
        }
        ProgIf->Form = SramProgIfPort;
        ProgIf->Register = (PUSHORT)(ULONG_PTR)(Context->PortBase + position - 1);
        return STATUS_SUCCESS;
    }

    if (Context->RegisterBase != NULL) {
        ULONG offset = ReadUShortNoFence(&Context->ProgIfRegisterOffset);
        if (offset + sizeof(USHORT) > Context->RegisterLength) {
            SRAM_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUEST,
                       "Register offset 0x%X outside a window of 0x%X", offset,
                       Context->RegisterLength);
            return STATUS_INVALID_DEVICE_STATE;
        }
        ProgIf->Form = SramProgIfRegister;
        ProgIf->Register = (PUSHORT)(Context->RegisterBase + offset);
        return STATUS_SUCCESS;
    }

    return STATUS_NOT_SUPPORTED;
}

static VOID SramWritePort(_In_ PUSHORT Port, _In_ USHORT Value) {
    SRAM_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_REQUEST, "  port <- 0x%03X", Value);
    WRITE_PORT_USHORT(Port, Value);
}

static USHORT SramReadPort(_In_ PUSHORT Port) {
    USHORT value = READ_PORT_USHORT(Port);
    SRAM_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_REQUEST, "  port -> 0x%03X", value);
    return value;
}

// Reads the register back to back until PIR_READY is set and returns that status, or
// STATUS_IO_TIMEOUT after PIR_MAX_POLLS reads.
static NTSTATUS SramWaitForReady(_In_ PUSHORT Register, _Out_ PUSHORT Status) {
    for (ULONG polls = 0; polls < PIR_MAX_POLLS; polls++) {
        USHORT value = READ_REGISTER_USHORT(Register);
        if (value & PIR_READY) {
            *Status = value;
            return STATUS_SUCCESS;
        }
    }
    SRAM_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUEST, "Programming interface never got ready");
    *Status = 0;
    return STATUS_IO_TIMEOUT;
}

// SramEnableProgIf: takes the interface and selects the flash, opening a command frame.
// Port form: 0x186, 0x184. Register form: acquire, wait for ready, deselect while a frame is
// still open, select. PASSIVE_LEVEL.
NTSTATUS SramEnableProgIf(_In_ PDEVICE_CONTEXT Context) {
    PAGED_CODE();
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_REQUEST, "SramEnableProgIf");

    SRAM_PROG_IF progIf;
    NTSTATUS status = SramSelectProgIf(Context, &progIf);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (progIf.Form == SramProgIfPort) {
        // Select goes active while clock and data are high: the flash sees a frame start.
        SramWritePort(progIf.Register, PI_IDLE_ENABLED);
        SramWritePort(progIf.Register, PI_SELECTED);
        return STATUS_SUCCESS;
    }

    WRITE_REGISTER_USHORT(progIf.Register, PIR_ACQUIRE);
    USHORT value;
    status = SramWaitForReady(progIf.Register, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A frame left open by someone else is closed before ours begins.
    ULONG polls = 0;
    while (READ_REGISTER_USHORT(progIf.Register) & PIR_SELECTED) {
        if (++polls > PIR_MAX_POLLS) {
            SRAM_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUEST, "Flash never deselected");
            return STATUS_IO_TIMEOUT;
        }
        WRITE_REGISTER_USHORT(progIf.Register, PIR_DESELECT);
    }
    WRITE_REGISTER_USHORT(progIf.Register, PIR_SELECT);
    return STATUS_SUCCESS;
}

// SramDisableProgIf: deselects the flash, which then executes the command, and gives the
// interface back. Port form: 0x186, 0x086. Register form: deselect, release. PASSIVE_LEVEL.
NTSTATUS SramDisableProgIf(_In_ PDEVICE_CONTEXT Context) {
    PAGED_CODE();
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_REQUEST, "SramDisableProgIf");

    SRAM_PROG_IF progIf;
    NTSTATUS status = SramSelectProgIf(Context, &progIf);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (progIf.Form == SramProgIfPort) {
        SramWritePort(progIf.Register, PI_IDLE_ENABLED);
        SramWritePort(progIf.Register, PI_IDLE_DISABLED);
        return STATUS_SUCCESS;
    }

    WRITE_REGISTER_USHORT(progIf.Register, PIR_DESELECT);
    WRITE_REGISTER_USHORT(progIf.Register, PIR_RELEASE);
    return STATUS_SUCCESS;
}

// Shifts one byte out and one in on the port, most significant bit first: per bit, data
// with the clock low, then the clock's rising edge, where the flash's bit is taken.
static UCHAR SramPortTransfer(_In_ PUSHORT Port, _In_ UCHAR Send) {
    UCHAR received = 0;
    for (int bit = 0; bit < 8; bit++) {
        USHORT data = Send & PI_DATA_OUT;
        SramWritePort(Port, data | PI_ENABLE);
        SramReadPort(Port);
        SramWritePort(Port, data | PI_ENABLE | PI_CLOCK);
        received = (UCHAR)((received << 1) | (SramReadPort(Port) & PI_DATA_IN));
        Send = (UCHAR)(Send << 1);
    }
    return received;
}

// SramProgIfTransfer: exchanges one byte with the flash inside an open frame and stores the
// byte received. Register form: the transfer command, then a wait for ready; the low byte of
// the ready status is the byte received. PASSIVE_LEVEL.
NTSTATUS SramProgIfTransfer(_In_ PDEVICE_CONTEXT Context, _In_ UCHAR Send, _Out_ PUCHAR Received) {
    PAGED_CODE();
    SRAM_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_REQUEST, "SramProgIfTransfer 0x%02X", Send);

    SRAM_PROG_IF progIf;
    NTSTATUS status = SramSelectProgIf(Context, &progIf);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    if (progIf.Form == SramProgIfPort) {
        *Received = SramPortTransfer(progIf.Register, Send);
        return STATUS_SUCCESS;
    }

    WRITE_REGISTER_USHORT(progIf.Register, (USHORT)(PIR_TRANSFER | Send));
    USHORT value;
    status = SramWaitForReady(progIf.Register, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Received = (UCHAR)(value & PIR_DATA);
    return STATUS_SUCCESS;
}
