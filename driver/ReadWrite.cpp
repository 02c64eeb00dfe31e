// Kestrel driver: module-memory reads and writes, and the file-information hooks that
// report the memory size and refuse every other file operation.
#include "Private.h"

#ifdef ALLOC_PRAGMA
#pragma alloc_text(PAGE, SramEvtIoRead)
#pragma alloc_text(PAGE, SramEvtIoWrite)
#pragma alloc_text(PAGE, SramEvtQueryInformation)
#pragma alloc_text(PAGE, SramEvtSetInformation)
#endif

// Accepts a position only inside the memory; a transfer that runs past the end is shortened.
// Returns FALSE for a position that is negative, at or beyond the end, or 2^32 or more.
static BOOLEAN SramClipTransfer(_In_ PDEVICE_CONTEXT Context, _In_ LONGLONG Position,
                                _In_ size_t Length, _Out_ PULONG Count) {
    *Count = 0;
    if (Position < 0 || Position >= (LONGLONG)Context->MemoryLength) {
        return FALSE;
    }
    ULONG available = Context->MemoryLength - (ULONG)Position;
    *Count = (Length < available) ? (ULONG)Length : available;
    return TRUE;
}

// Moves Count bytes from module memory into Buffer: 32-bit accesses at ascending addresses,
// then at most one 16-bit and one 8-bit access.
static VOID SramReadMemory(_In_ PUCHAR Device, _Out_writes_bytes_(Count) PUCHAR Buffer,
                           _In_ ULONG Count) {
    ULONG i = Count & ~3u;
    READ_REGISTER_BUFFER_ULONG((PULONG)Device, (PULONG)Buffer, i / 4);
    if (i + 2 <= Count) {
        USHORT value = READ_REGISTER_USHORT((PUSHORT)(Device + i));
        RtlCopyMemory(Buffer + i, &value, sizeof(value));
        i += 2;
    }
    if (i + 1 <= Count) {
        Buffer[i] = READ_REGISTER_UCHAR(Device + i);
    }
}

// Moves Count bytes from Buffer into module memory with the same access rule.
static VOID SramWriteMemory(_In_ PUCHAR Device, _In_reads_bytes_(Count) PUCHAR Buffer,
                            _In_ ULONG Count) {
    ULONG i = Count & ~3u;
    WRITE_REGISTER_BUFFER_ULONG((PULONG)Device, (PULONG)Buffer, i / 4);
    if (i + 2 <= Count) {
        USHORT value;
        RtlCopyMemory(&value, Buffer + i, sizeof(value));
        WRITE_REGISTER_USHORT((PUSHORT)(Device + i), value);
        i += 2;
    }
    if (i + 1 <= Count) {
        WRITE_REGISTER_UCHAR(Device + i, Buffer[i]);
    }
}

// Traces every byte of a transfer at verbose level.
static VOID SramTraceBytes(_In_ LONGLONG Position, _In_reads_bytes_(Count) const UCHAR* Buffer,
                           _In_ ULONG Count) {
    if (!SRAM_TRACE_ENABLED(TRACE_LEVEL_VERBOSE, TRACE_FLAG_REQUEST)) {
        return;
    }
    for (ULONG i = 0; i < Count; i++) {
        SramTraceMessage("  [0x%llX] 0x%02X", (unsigned long long)(Position + i), Buffer[i]);
    }
}

// One read or write as the callbacks carry it out: where in module memory, how many bytes
// (shortened at the end of the memory) and the caller's buffer.
typedef struct _SRAM_TRANSFER {
    LONGLONG Position;
    PUCHAR Device;
    PUCHAR Buffer;
    ULONG Count;
} SRAM_TRANSFER;

// Checks the request's position against the memory and retrieves its buffer. Returns
// STATUS_INVALID_PARAMETER for a position outside the memory, the retrieval's failure status,
// or the retrieval's success status with Transfer filled in.
static NTSTATUS SramPrepareTransfer(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request,
                                    _In_ size_t Length, _In_ BOOLEAN Write,
                                    _Out_ SRAM_TRANSFER* Transfer) {
    PDEVICE_CONTEXT context = SramGetDeviceContext(WdfIoQueueGetDevice(Queue));
    RtlZeroMemory(Transfer, sizeof(*Transfer));

    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);
    Transfer->Position =
        Write ? parameters.Parameters.Write.DeviceOffset : parameters.Parameters.Read.DeviceOffset;
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_REQUEST, "%s at 0x%llX, %zu bytes",
               Write ? "SramEvtIoWrite" : "SramEvtIoRead", (long long)Transfer->Position, Length);

    if (!SramClipTransfer(context, Transfer->Position, Length, &Transfer->Count)) {
        return STATUS_INVALID_PARAMETER;
    }

    WDFMEMORY memory;
    NTSTATUS status = Write ? WdfRequestRetrieveInputMemory(Request, &memory)
                            : WdfRequestRetrieveOutputMemory(Request, &memory);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Transfer->Buffer = (PUCHAR)WdfMemoryGetBuffer(memory, NULL);
    Transfer->Device = context->MemoryBase + Transfer->Position;
    return status;
}

// SramEvtIoRead: reads module memory at the request's offset into the caller's buffer.
// Completes the request with the count moved, or STATUS_INVALID_PARAMETER for a position
// outside the memory, or the retrieval's failure status. PASSIVE_LEVEL, caller's thread.
VOID SramEvtIoRead(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length) {
    PAGED_CODE();
    SRAM_TRANSFER transfer;
    NTSTATUS status = SramPrepareTransfer(Queue, Request, Length, FALSE, &transfer);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    SramReadMemory(transfer.Device, transfer.Buffer, transfer.Count);
    SramTraceBytes(transfer.Position, transfer.Buffer, transfer.Count);
    WdfRequestCompleteWithInformation(Request, status, transfer.Count);
}

// SramEvtIoWrite: writes the caller's buffer into module memory at the request's offset,
// with the same bounds and statuses as a read. PASSIVE_LEVEL, caller's thread.
VOID SramEvtIoWrite(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length) {
    PAGED_CODE();
    SRAM_TRANSFER transfer;
    NTSTATUS status = SramPrepareTransfer(Queue, Request, Length, TRUE, &transfer);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    SramTraceBytes(transfer.Position, transfer.Buffer, transfer.Count);
    SramWriteMemory(transfer.Device, transfer.Buffer, transfer.Count);
    WdfRequestCompleteWithInformation(Request, status, transfer.Count);
}

// SramEvtQueryInformation: answers FileStandardInformation with the memory size as the end
// of file; every other class is refused. Completes the packet itself and returns its status.
NTSTATUS SramEvtQueryInformation(_In_ WDFDEVICE Device, _Inout_ PIRP Irp) {
    PAGED_CODE();
    PDEVICE_CONTEXT context = SramGetDeviceContext(Device);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "SramEvtQueryInformation class %d",
               (int)stack->Parameters.QueryFile.FileInformationClass);

    NTSTATUS status;
    Irp->IoStatus.Information = 0;
    if (stack->Parameters.QueryFile.FileInformationClass != FileStandardInformation) {
        status = STATUS_INVALID_PARAMETER;
    } else if (stack->Parameters.QueryFile.Length < sizeof(FILE_STANDARD_INFORMATION)) {
        status = STATUS_BUFFER_TOO_SMALL;
    } else {
        PFILE_STANDARD_INFORMATION info =
            (PFILE_STANDARD_INFORMATION)Irp->AssociatedIrp.SystemBuffer;
        info->AllocationSize.QuadPart = 0;
        info->EndOfFile.QuadPart = context->MemoryLength;
        info->NumberOfLinks = 0;
        info->DeletePending = FALSE;
        info->Directory = FALSE;
        Irp->IoStatus.Information = sizeof(FILE_STANDARD_INFORMATION);
        status = STATUS_SUCCESS;
    }

    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

// SramEvtSetInformation: the memory's size and attributes cannot change; every packet is
// refused. (Moving the position of a synchronous handle never arrives here.)
NTSTATUS SramEvtSetInformation(_In_ WDFDEVICE Device, _Inout_ PIRP Irp) {
    UNREFERENCED_PARAMETER(Device);
    PAGED_CODE();
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "SramEvtSetInformation");

    Irp->IoStatus.Information = 0;
    Irp->IoStatus.Status = STATUS_INVALID_PARAMETER;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return STATUS_INVALID_PARAMETER;
}
