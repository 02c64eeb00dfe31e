// Kestrel driver: the device control dispatcher for the identification values and the
// programming interface.
#include "Private.h"

// Retrieves a buffered request's input or output memory and checks that it is exactly
// Size bytes. Any failure is reported as STATUS_INVALID_PARAMETER, whatever the framework said.
static NTSTATUS SramRetrieveExact(_In_ WDFREQUEST Request, _In_ BOOLEAN Output, _In_ size_t Size,
                                  _Out_ PVOID* Buffer) {
    WDFMEMORY memory;
    *Buffer = NULL;
    NTSTATUS status = Output ? WdfRequestRetrieveOutputMemory(Request, &memory)
                             : WdfRequestRetrieveInputMemory(Request, &memory);
    if (!NT_SUCCESS(status)) {
        return STATUS_INVALID_PARAMETER;
    }
    size_t size = 0;
    PVOID buffer = WdfMemoryGetBuffer(memory, &size);
    if (size != Size) {
        return STATUS_INVALID_PARAMETER;
    }
    *Buffer = buffer;
    return status;
}

// Copies an identification value of Size bytes into the request's output buffer, which
// must be exactly that long.
static VOID SramCompleteWithValue(_In_ WDFREQUEST Request, _In_ size_t OutputBufferLength,
                                  _In_reads_bytes_(Size) const VOID* Value, _In_ size_t Size) {
    PVOID buffer;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (OutputBufferLength == Size) {
        status = SramRetrieveExact(Request, TRUE, Size, &buffer);
    }
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    RtlCopyMemory(buffer, Value, Size);
    WdfRequestCompleteWithInformation(Request, status, Size);
}

// Sends one byte over the programming interface and returns the byte received.
static VOID SramCompleteTransfer(_In_ PDEVICE_CONTEXT Context, _In_ WDFREQUEST Request,
                                 _In_ size_t OutputBufferLength, _In_ size_t InputBufferLength) {
    if (InputBufferLength != 1 || OutputBufferLength != 1) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    PVOID input;
    PVOID output;
    NTSTATUS status = SramRetrieveExact(Request, FALSE, 1, &input);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    status = SramRetrieveExact(Request, TRUE, 1, &output);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }

    // Input and output share the system buffer: take the byte before anything is stored.
    UCHAR send = *(PUCHAR)input;
    NTSTATUS transfer = SramProgIfTransfer(Context, send, (PUCHAR)output);
    if (!NT_SUCCESS(transfer)) {
        WdfRequestComplete(Request, transfer);
        return;
    }
    WdfRequestCompleteWithInformation(Request, status, 1);
}

// Sets the register offset of the register form. Reports 2 bytes, the input length, but
// never more than a given output buffer can take, since the I/O manager copies that many.
static VOID SramCompleteSetOffset(_In_ PDEVICE_CONTEXT Context, _In_ WDFREQUEST Request,
                                  _In_ size_t OutputBufferLength, _In_ size_t InputBufferLength) {
    PVOID input;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    if (InputBufferLength == sizeof(USHORT)) {
        status = SramRetrieveExact(Request, FALSE, sizeof(USHORT), &input);
    }
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }

    USHORT offset;
    RtlCopyMemory(&offset, input, sizeof(offset));
    WriteUShortNoFence(&Context->ProgIfRegisterOffset, offset);

    size_t information = sizeof(USHORT);
    if (OutputBufferLength != 0 && OutputBufferLength < information) {
        information = OutputBufferLength;
    }
    WdfRequestCompleteWithInformation(Request, status, information);
}

// SramEvtIoDeviceControl: dispatches the six control codes; every request is completed here.
// Unknown codes get STATUS_NOT_IMPLEMENTED, wrong buffer sizes STATUS_INVALID_PARAMETER, the
// programming interface's failures their own status. PASSIVE_LEVEL, caller's thread.
VOID SramEvtIoDeviceControl(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                            _In_ size_t OutputBufferLength, _In_ size_t InputBufferLength,
                            _In_ ULONG IoControlCode) {
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_REQUEST,
               "SramEvtIoDeviceControl queue %p request %p out %zu in %zu code 0x%08X",
               (void*)Queue, (void*)Request, OutputBufferLength, InputBufferLength, IoControlCode);
    PDEVICE_CONTEXT context = SramGetDeviceContext(WdfIoQueueGetDevice(Queue));

    switch (IoControlCode) {
    case IOCTL_SRAM_GET_FIRMWARE_VERSION:
        SramCompleteWithValue(Request, OutputBufferLength, &context->RevisionId,
                              sizeof(context->RevisionId));
        break;
    case IOCTL_SRAM_GET_DEVICE_ID:
        SramCompleteWithValue(Request, OutputBufferLength, &context->DeviceId,
                              sizeof(context->DeviceId));
        break;
    case IOCTL_SRAM_ENABLE_PROG_IF:
        WdfRequestComplete(Request, SramEnableProgIf(context));
        break;
    case IOCTL_SRAM_DISABLE_PROG_IF:
        WdfRequestComplete(Request, SramDisableProgIf(context));
        break;
    case IOCTL_SRAM_PROG_IF_TRANSFER:
        SramCompleteTransfer(context, Request, OutputBufferLength, InputBufferLength);
        break;
    case IOCTL_SRAM_SET_PROG_IF_OFFSET:
        SramCompleteSetOffset(context, Request, OutputBufferLength, InputBufferLength);
        break;
    default:
        WdfRequestComplete(Request, STATUS_NOT_IMPLEMENTED);
        break;
    }
}
