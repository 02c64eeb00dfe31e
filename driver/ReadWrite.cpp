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

// SramEvtIoRead: reads module memory at the request's offset into the caller's buffer.
// Completes the request with the count moved, or STATUS_INVALID_PARAMETER for a position
// outside the memory, or the retrieval's failure status. PASSIVE_LEVEL, caller's thread.
VOID SramEvtIoRead(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length) {
    PAGED_CODE();
    PDEVICE_CONTEXT context = SramGetDeviceContext(WdfIoQueueGetDevice(Queue));

    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);
    LONGLONG position = parameters.Parameters.Read.DeviceOffset;
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_REQUEST, "SramEvtIoRead at 0x%llX, %zu bytes",
               (long long)position, Length);

    ULONG count;
    if (!SramClipTransfer(context, position, Length, &count)) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }

    WDFMEMORY memory;
    NTSTATUS status = WdfRequestRetrieveOutputMemory(Request, &memory);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    PUCHAR buffer = (PUCHAR)WdfMemoryGetBuffer(memory, NULL);

    SramReadMemory(context->MemoryBase + position, buffer, count);
    SramTraceBytes(position, buffer, count);

    WdfRequestCompleteWithInformation(Request, status, count);
}

// SramEvtIoWrite: writes the caller's buffer into module memory at the request's offset,
// with the same bounds and statuses as a read. PASSIVE_LEVEL, caller's thread.
VOID SramEvtIoWrite(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ size_t Length) {
    PAGED_CODE();
    PDEVICE_CONTEXT context = SramGetDeviceContext(WdfIoQueueGetDevice(Queue));

    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);
    LONGLONG position = parameters.Parameters.Write.DeviceOffset;
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_REQUEST, "SramEvtIoWrite at 0x%llX, %zu bytes",
               (long long)position, Length);

    ULONG count;
    if (!SramClipTransfer(context, position, Length, &count)) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }

    WDFMEMORY memory;
    NTSTATUS status = WdfRequestRetrieveInputMemory(Request, &memory);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    PUCHAR buffer = (PUCHAR)WdfMemoryGetBuffer(memory, NULL);

    SramTraceBytes(position, buffer, count);
    SramWriteMemory(context->MemoryBase + position, buffer, count);

    WdfRequestCompleteWithInformation(Request, status, count);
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
