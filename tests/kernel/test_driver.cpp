// A small KMDF driver for the kernel layer's tests: it logs its Plug and Play callbacks, moves
// bytes with 8-bit register accesses and answers requests as its control block says.
#include <ntddk.h>
#include <wdf.h>

#include <string>
#include <thread>

#include "test_driver.h"

using kestrel::testing::ReadMode;
using kestrel::testing::TestDriverControl;

namespace {

// The single block shared by the driver and the tests. Settings such as readMode and controlStatus
// flow in, and observations such as lastOffset, descriptors and the event log flow out;
// KestrelTestDriverControl hands out its address.
TestDriverControl control;
// Filled in by DriverEntry and given back in TestEvtDriverCleanup, so it is valid for as long as
// the driver object lives.
REGHANDLE traceRegistration = 0;
const GUID traceControl = {
    0x1580d6ca, 0x11dd, 0x469c, {0xa3, 0xb7, 0x89, 0xf6, 0x91, 0x95, 0x4c, 0x82}};

// Records the trace session's state for the tests. Any control code other than enable clears the
// logger handle but leaves the last level and flags in place, so a logger of 0 is what marks
// tracing as off.
VOID TestTraceCallback(LPCGUID, UCHAR ControlCode, PVOID EnableContext, PVOID) {
    if (ControlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER) {
        const auto* context = static_cast<PTRACE_ENABLE_CONTEXT>(EnableContext);
        // The same eight bytes are read in two ways: whole, as the logger handle, and through
        // TRACE_ENABLE_CONTEXT, as the level and flags packed inside that handle.
        control.logger.store(*static_cast<const TRACEHANDLE*>(EnableContext));
        control.traceLevel.store(context->Level);
        control.traceFlags.store(context->EnableFlags);
    } else {
        control.logger.store(0);
    }
}

// Exists to check that the framework zero-fills object contexts: device add looks at the first and
// last elements right after creation.
struct TEST_CONTEXT {
    ULONG Zero[4];
};
WDF_DECLARE_CONTEXT_TYPE_WITH_NAME(TEST_CONTEXT, TestGetContext)

EVT_WDF_DRIVER_DEVICE_ADD TestEvtDeviceAdd;
EVT_WDF_OBJECT_CONTEXT_CLEANUP TestEvtDriverCleanup;
EVT_WDF_OBJECT_CONTEXT_CLEANUP TestEvtDeviceCleanup;
EVT_WDF_OBJECT_CONTEXT_CLEANUP TestEvtQueueCleanup;
EVT_WDF_DEVICE_PREPARE_HARDWARE TestEvtPrepareHardware;
EVT_WDF_DEVICE_RELEASE_HARDWARE TestEvtReleaseHardware;
EVT_WDF_DEVICE_D0_ENTRY TestEvtD0Entry;
EVT_WDF_DEVICE_D0_EXIT TestEvtD0Exit;
EVT_WDF_IO_QUEUE_IO_READ TestEvtIoRead;
EVT_WDF_IO_QUEUE_IO_WRITE TestEvtIoWrite;
EVT_WDF_IO_QUEUE_IO_DEVICE_CONTROL TestEvtIoDeviceControl;
EVT_WDF_IO_QUEUE_IO_STOP TestEvtIoStop;
EVT_WDFDEVICE_WDM_IRP_PREPROCESS TestEvtQueryInformation;

VOID TestEvtDriverCleanup(WDFOBJECT) {
    control.Log("driver cleanup");
    EtwUnregister(traceRegistration);
}
VOID TestEvtDeviceCleanup(WDFOBJECT) {
    control.Log("device cleanup");
}
VOID TestEvtQueueCleanup(WDFOBJECT) {
    control.Log("queue cleanup");
}

// Sets up one device. Everything that goes through DeviceInit has to come before WdfDeviceCreate,
// which consumes it. Each failure returns its status at once, with no undo here, because the
// framework deletes a device whose add callback fails.
NTSTATUS TestEvtDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT DeviceInit) {
    control.Log("add");
    WDF_PNPPOWER_EVENT_CALLBACKS callbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&callbacks);
    callbacks.EvtDevicePrepareHardware = TestEvtPrepareHardware;
    callbacks.EvtDeviceReleaseHardware = TestEvtReleaseHardware;
    callbacks.EvtDeviceD0Entry = TestEvtD0Entry;
    callbacks.EvtDeviceD0Exit = TestEvtD0Exit;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &callbacks);
    // Routes query-information IRPs to the driver ahead of the framework's own handling. The NULL
    // table and count of 0 mean that all minor codes are included.
    NTSTATUS status = WdfDeviceInitAssignWdmIrpPreprocessCallback(
        DeviceInit, TestEvtQueryInformation, IRP_MJ_QUERY_INFORMATION, NULL, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Applies to reads and writes only; a device control request takes its buffering method from
    // its control code.
    WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoDirect);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, TEST_CONTEXT);
    attributes.EvtCleanupCallback = TestEvtDeviceCleanup;
    WDFDEVICE device;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const TEST_CONTEXT* context = TestGetContext(device);
    // Logs only on a mismatch, so a context that is not zeroed shows up as an extra entry in the
    // event lists that the tests compare.
    if (context->Zero[0] != 0 || context->Zero[3] != 0) {
        control.Log("context not zero-filled");
    }

    BUS_INTERFACE_STANDARD bus;
    // Asks for the interface only to see whether the bus provides it; on failure the device add
    // fails with the same status.
    status = WdfFdoQueryForInterface(device, &GUID_BUS_INTERFACE_STANDARD, (PINTERFACE)&bus,
                                     sizeof(bus), 1, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A successful query returns the interface with a reference held. Dropping it here brings the
    // count back to zero, which the boot test checks.
    bus.InterfaceDereference(bus.Context);

    static const GUID testClass = {0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5}};
    status = WdfDeviceCreateDeviceInterface(device, &testClass, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    WDF_IO_QUEUE_CONFIG config;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&config, WdfIoQueueDispatchParallel);
    // Read once, when the queue is created, so a test has to set allowZeroLength before the device
    // is added. When it is FALSE, the framework completes zero-length reads and writes itself.
    config.AllowZeroLengthRequests = control.allowZeroLength.load() ? TRUE : FALSE;
    config.EvtIoRead = TestEvtIoRead;
    config.EvtIoWrite = TestEvtIoWrite;
    config.EvtIoDeviceControl = TestEvtIoDeviceControl;
    config.EvtIoStop = TestEvtIoStop;
    WDF_OBJECT_ATTRIBUTES queueAttributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&queueAttributes);
    queueAttributes.EvtCleanupCallback = TestEvtQueueCleanup;
    // No handle is kept because the framework delivers requests to the default queue by itself.
    // The queue is a child of the device, so its cleanup callback runs before the device's.
    return WdfIoQueueCreate(device, &config, &queueAttributes, WDF_NO_HANDLE);
}

// Runs at every start of the device, restarts included, so it first clears what the previous run
// recorded. It then logs each descriptor in list order and maps the first memory range.
NTSTATUS TestEvtPrepareHardware(WDFDEVICE, WDFCMRESLIST, WDFCMRESLIST ResourcesTranslated) {
    control.Log("prepare");
    control.descriptors.clear();
    control.memory = nullptr;
    control.memoryLength = 0;
    for (ULONG i = 0; i < WdfCmResourceListGetCount(ResourcesTranslated); i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor =
            WdfCmResourceListGetDescriptor(ResourcesTranslated, i);
        if (descriptor == NULL) {
            // A null descriptor still gets an entry, so that positions in this list match the
            // indexes in the resource list.
            control.descriptors.push_back("missing");
            continue;
        }
        const char* type = descriptor->Type == CmResourceTypeMemory      ? "memory"
                           : descriptor->Type == CmResourceTypePort      ? "port"
                           : descriptor->Type == CmResourceTypeInterrupt ? "interrupt"
                                                                         : "other";
        control.descriptors.push_back(type);
        // The null check makes the first memory range that maps the one in use. Later memory
        // descriptors are logged but not mapped.
        if (descriptor->Type == CmResourceTypeMemory && control.memory == nullptr) {
            control.memory = static_cast<volatile std::uint8_t*>(
                MmMapIoSpace(descriptor->u.Memory.Start, descriptor->u.Memory.Length, MmNonCached));
            // If mapping fails the length is 0, so the range check in Transfer turns away every
            // transfer of one byte or more.
            control.memoryLength = control.memory != nullptr ? descriptor->u.Memory.Length : 0;
        }
    }
    // Set after the mapping is in place, so a request that sees it true comes after the setup
    // above.
    control.prepared.store(true);
    return STATUS_SUCCESS;
}

// Undoes the prepare step. The flag is cleared before the unmapping, so that Transfer counts
// requests that arrive from here on, and the pointer is cleared so that the same range is not
// unmapped twice.
NTSTATUS TestEvtReleaseHardware(WDFDEVICE, WDFCMRESLIST) {
    control.prepared.store(false);
    control.Log("release");
    if (control.memory != nullptr) {
        MmUnmapIoSpace(const_cast<std::uint8_t*>(control.memory), control.memoryLength);
        control.memory = nullptr;
    }
    return STATUS_SUCCESS;
}

NTSTATUS TestEvtD0Entry(WDFDEVICE, WDF_POWER_DEVICE_STATE) {
    control.Log("D0 entry");
    return STATUS_SUCCESS;
}

NTSTATUS TestEvtD0Exit(WDFDEVICE, WDF_POWER_DEVICE_STATE TargetState) {
    // The D3Final target is used when the device is going away for good; a restart powers down to
    // another state and is logged without "final".
    control.Log(TargetState == WdfPowerDeviceD3Final ? "D0 exit final" : "D0 exit");
    return STATUS_SUCCESS;
}

// Called for a request the driver still holds when its queue is stopped. Purge means that the
// device is being removed, suspend that it is only losing power. Either way a read waiting in
// Block mode is woken, so that it can complete and let the queue finish stopping.
VOID TestEvtIoStop(WDFQUEUE, WDFREQUEST, ULONG ActionFlags) {
    control.Log((ActionFlags & WdfRequestStopActionPurge) ? "stop purge" : "stop suspend");
    control.releaseBlocked.store(true);
    control.releaseBlocked.notify_all();
}

// Moves bytes one 8-bit register access at a time between the memory and the buffer.
VOID Transfer(WDFREQUEST Request, size_t Length, bool read) {
    if (!control.prepared.load()) {
        // Counts requests that run before prepare or after release, so that a test can assert
        // there were none.
        control.requestsWhileReleased.fetch_add(1);
    }
    WDF_REQUEST_PARAMETERS parameters;
    WDF_REQUEST_PARAMETERS_INIT(&parameters);
    WdfRequestGetParameters(Request, &parameters);
    const LONGLONG offset =
        read ? parameters.Parameters.Read.DeviceOffset : parameters.Parameters.Write.DeviceOffset;
    // Stored before the range check, so tests see the offset of refused requests as well.
    control.lastOffset.store(offset);
    // The end may equal the memory length but not pass it: with 4096 bytes, offset 4095 with
    // length 1 is accepted and with length 2 is refused.
    if (offset < 0 || offset + static_cast<LONGLONG>(Length) > control.memoryLength) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    WDFMEMORY memory;
    // A read delivers data to the caller, so it uses the request's output memory; a write takes
    // data from its input memory.
    NTSTATUS status = read ? WdfRequestRetrieveOutputMemory(Request, &memory)
                           : WdfRequestRetrieveInputMemory(Request, &memory);
    if (!NT_SUCCESS(status)) {
        WdfRequestComplete(Request, status);
        return;
    }
    size_t size = 0;
    auto* buffer = static_cast<PUCHAR>(WdfMemoryGetBuffer(memory, &size));
    for (size_t i = 0; i < Length; i++) {
        // The volatile pointer and the register macros keep each byte a separate 8-bit access,
        // which the compiler may not merge or drop.
        volatile UCHAR* address = const_cast<UCHAR*>(control.memory) + offset + i;
        if (read) {
            buffer[i] = READ_REGISTER_UCHAR(address);
        } else {
            WRITE_REGISTER_UCHAR(address, buffer[i]);
        }
    }
    // The status is the successful one from the retrieval above. Length becomes the byte count the
    // caller receives, and the file position advances by it.
    WdfRequestCompleteWithInformation(Request, status, Length);
}

VOID TestEvtIoRead(WDFQUEUE, WDFREQUEST Request, size_t Length) {
    // Counted before the mode is examined, so reads that are left uncompleted or completed twice
    // are included.
    control.readsPresented.fetch_add(1);
    switch (control.readMode.load()) {
    case ReadMode::NoCompletion:
        return;
    case ReadMode::CompleteTwice:
        // The first completion is the valid one and ends the driver's right to the request; the
        // second call is the deliberate violation that the verifier test looks for.
        WdfRequestCompleteWithInformation(Request, STATUS_SUCCESS, 0);
        WdfRequestComplete(Request, STATUS_SUCCESS);
        return;
    case ReadMode::Block:
        // Announces the blocked read before waiting, so that a test can wait on the counter and
        // know that the request is held here. If releaseBlocked is already true, the wait returns
        // at once and the read goes on to Transfer.
        control.blockedReads.fetch_add(1);
        control.blockedReads.notify_all();
        control.releaseBlocked.wait(false);
        break;
    case ReadMode::Normal:
        break;
    }
    Transfer(Request, Length, true);
}

VOID TestEvtIoWrite(WDFQUEUE, WDFREQUEST Request, size_t Length) {
    Transfer(Request, Length, false);
}

// Answers every control code in the same way: it retrieves the buffers, records what it saw, fills
// the output and completes with the status and count set in the control block.
VOID TestEvtIoDeviceControl(WDFQUEUE, WDFREQUEST Request, size_t OutputBufferLength,
                            size_t InputBufferLength, ULONG IoControlCode) {
    WDFMEMORY input = NULL;
    WDFMEMORY output = NULL;
    if (InputBufferLength == 0) {
        // The retrieval is expected to fail for empty input. Its status is stored for the tests,
        // input stays NULL, and the request continues.
        control.emptyInputStatus.store(WdfRequestRetrieveInputMemory(Request, &input));
    } else if (!NT_SUCCESS(WdfRequestRetrieveInputMemory(Request, &input))) {
        WdfRequestComplete(Request, STATUS_INVALID_PARAMETER);
        return;
    }
    if (OutputBufferLength != 0 && NT_SUCCESS(WdfRequestRetrieveOutputMemory(Request, &output))) {
        auto* out = static_cast<PUCHAR>(WdfMemoryGetBuffer(output, NULL));
        control.outputBuffer.store(out);
        if (IoControlCode == kestrel::testing::kEchoBuffered && input != NULL) {
            const auto* in = static_cast<const UCHAR*>(WdfMemoryGetBuffer(input, NULL));
            // For buffered codes both retrievals should lead to one system buffer, so equal
            // pointers mean that the input is visible through the output. The result must be taken
            // before the fill below overwrites the input.
            control.inputVisibleInOutput.store(in == out);
        }
        if (!control.leaveOutputUnwritten.load()) {
            // Fills the full output length even when controlInformation is smaller, so that tests
            // can see where the copy back to the caller stops.
            RtlFillMemory(out, OutputBufferLength, 0xAB);
        }
    }
    WdfRequestCompleteWithInformation(Request, control.controlStatus.load(),
                                      static_cast<ULONG_PTR>(control.controlInformation.load()));
}

// Receives the IRP before the framework and completes it here instead of passing it on. It
// therefore has to complete it on every path, including for classes it does not support, which end
// with STATUS_INVALID_PARAMETER and zero bytes.
NTSTATUS TestEvtQueryInformation(WDFDEVICE, PIRP Irp) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    Irp->IoStatus.Information = 0;
    if (stack->Parameters.QueryFile.FileInformationClass == FileStandardInformation &&
        stack->Parameters.QueryFile.Length >= sizeof(FILE_STANDARD_INFORMATION)) {
        auto* information =
            static_cast<PFILE_STANDARD_INFORMATION>(Irp->AssociatedIrp.SystemBuffer);
        // Clears the whole structure first, because every field is copied to the caller and only
        // EndOfFile is set.
        RtlZeroMemory(information, sizeof(*information));
        information->EndOfFile.QuadPart = control.memoryLength;
        Irp->IoStatus.Information = sizeof(*information);
        status = STATUS_SUCCESS;
    }
    Irp->IoStatus.Status = status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the local copy because the IRP may no longer be touched after IoCompleteRequest.
    return status;
}

} // namespace

// C linkage and default visibility give the function a plain exported name, by which it can be
// looked up in the loaded module.
extern "C" __attribute__((visibility("default"))) TestDriverControl* KestrelTestDriverControl() {
    return &control;
}

// Runs when the module loads. The status of WdfDriverCreate is returned as it is, so a failure
// there makes the whole load fail.
NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    control.Log("entry");
    EtwRegisterClassicProvider(&traceControl, 0, TestTraceCallback, NULL, &traceRegistration);
    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    // Tied to the driver object, which is deleted after its devices, so "driver cleanup" is the
    // last event in the log.
    attributes.EvtCleanupCallback = TestEvtDriverCleanup;
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, TestEvtDeviceAdd);
    return WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
}
