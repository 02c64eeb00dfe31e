// Kestrel driver: load and unload, device creation, hardware preparation and release.
#include "Private.h"

#ifdef ALLOC_PRAGMA
#pragma alloc_text(INIT, DriverEntry)
#pragma alloc_text(PAGE, SramEvtDeviceAdd)
#pragma alloc_text(PAGE, SramQueueInitialize)
#pragma alloc_text(PAGE, SramEvtDevicePrepareHardware)
#pragma alloc_text(PAGE, SramEvtDeviceReleaseHardware)
#pragma alloc_text(PAGE, SramEvtDriverContextCleanup)
#endif

// DriverEntry: starts tracing and creates the driver object. Returns the creation status;
// on failure the driver does not load and tracing is stopped again. PASSIVE_LEVEL.
extern "C" NTSTATUS DriverEntry(_In_ PDRIVER_OBJECT DriverObject,
                                _In_ PUNICODE_STRING RegistryPath) {
    SramTraceInitialize(DriverObject, RegistryPath);
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER, "DriverEntry");

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT(&attributes);
    attributes.EvtCleanupCallback = SramEvtDriverContextCleanup;
    attributes.ExecutionLevel = WdfExecutionLevelInheritFromParent;
    attributes.SynchronizationScope = WdfSynchronizationScopeInheritFromParent;

    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, SramEvtDeviceAdd);

    NTSTATUS status =
        WdfDriverCreate(DriverObject, RegistryPath, &attributes, &config, WDF_NO_HANDLE);
    if (!NT_SUCCESS(status)) {
        SRAM_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DRIVER, "WdfDriverCreate failed 0x%08X", status);
        SramTraceCleanup(DriverObject);
        return status;
    }

    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER, "DriverEntry done 0x%08X", status);
    return status;
}

// No mapped range and no port range: the state of a new device, and of each preparation
// before it walks the resources.
static VOID SramForgetResources(_Inout_ PDEVICE_CONTEXT Context) {
    Context->MemoryBase = NULL;
    Context->MemoryLength = 0;
    Context->RegisterBase = NULL;
    Context->RegisterLength = 0;
    Context->PortBase = 0;
    Context->PortLength = 0;
}

// Reads the identification values from configuration space through the bus interface.
// A read that fails leaves its field 0; the byte counts are not examined.
static VOID SramReadIdentification(_In_ PBUS_INTERFACE_STANDARD Bus,
                                   _Inout_ PDEVICE_CONTEXT Context) {
    Bus->GetBusData(Bus->Context, PCI_WHICHSPACE_CONFIG, &Context->RevisionId,
                    PCI_CONFIG_REVISION_ID, sizeof(Context->RevisionId));
    Bus->GetBusData(Bus->Context, PCI_WHICHSPACE_CONFIG, &Context->DeviceId, PCI_CONFIG_DEVICE_ID,
                    sizeof(Context->DeviceId));
    Bus->GetBusData(Bus->Context, PCI_WHICHSPACE_CONFIG, &Context->ProgIfPortPosition,
                    PCI_CONFIG_PROG_IF_PORT_POSITION, sizeof(Context->ProgIfPortPosition));
}

// Gets the PCI bus driver's standard bus interface for configuration space.
static NTSTATUS SramQueryBusInterface(_In_ WDFDEVICE Device, _Out_ PBUS_INTERFACE_STANDARD Bus) {
    RtlZeroMemory(Bus, sizeof(*Bus));
    return WdfFdoQueryForInterface(Device, &GUID_BUS_INTERFACE_STANDARD, (PINTERFACE)Bus,
                                   sizeof(BUS_INTERFACE_STANDARD), 1, NULL);
}

// SramEvtDeviceAdd: creates the device object for a card function, reads its
// identification values, registers the device interface and creates the default queue.
// The first failure ends it with that status and no device comes up. PASSIVE_LEVEL.
NTSTATUS SramEvtDeviceAdd(_In_ WDFDRIVER Driver, _Inout_ PWDFDEVICE_INIT DeviceInit) {
    UNREFERENCED_PARAMETER(Driver);
    PAGED_CODE();
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER, "SramEvtDeviceAdd");

    WDF_PNPPOWER_EVENT_CALLBACKS pnpPowerCallbacks;
    WDF_PNPPOWER_EVENT_CALLBACKS_INIT(&pnpPowerCallbacks);
    pnpPowerCallbacks.EvtDevicePrepareHardware = SramEvtDevicePrepareHardware;
    pnpPowerCallbacks.EvtDeviceReleaseHardware = SramEvtDeviceReleaseHardware;
    WdfDeviceInitSetPnpPowerEventCallbacks(DeviceInit, &pnpPowerCallbacks);

    NTSTATUS status = WdfDeviceInitAssignWdmIrpPreprocessCallback(
        DeviceInit, SramEvtQueryInformation, IRP_MJ_QUERY_INFORMATION, NULL, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = WdfDeviceInitAssignWdmIrpPreprocessCallback(DeviceInit, SramEvtSetInformation,
                                                         IRP_MJ_SET_INFORMATION, NULL, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    WdfDeviceInitSetIoType(DeviceInit, WdfDeviceIoDirect);

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, DEVICE_CONTEXT);
    attributes.ExecutionLevel = WdfExecutionLevelInheritFromParent;
    attributes.SynchronizationScope = WdfSynchronizationScopeInheritFromParent;

    WDFDEVICE device;
    status = WdfDeviceCreate(&DeviceInit, &attributes, &device);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PDEVICE_CONTEXT context = SramGetDeviceContext(device);
    context->ProgIfRegisterOffset = SRAM_DEFAULT_PROG_IF_REGISTER_OFFSET;
    SramForgetResources(context);

    BUS_INTERFACE_STANDARD bus;
    status = SramQueryBusInterface(device, &bus);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    SramReadIdentification(&bus, context);
    bus.InterfaceDereference(bus.Context);
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER,
               "Revision 0x%02X, device 0x%04X, port position %u", context->RevisionId,
               context->DeviceId, context->ProgIfPortPosition);

    status = WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_SRAM, NULL);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    return SramQueueInitialize(device);
}

// SramQueueInitialize: creates the default queue: parallel, power-managed, zero-length
// requests completed by the framework. Returns the creation status. PASSIVE_LEVEL.
NTSTATUS SramQueueInitialize(_In_ WDFDEVICE Device) {
    PAGED_CODE();

    WDF_IO_QUEUE_CONFIG queueConfig;
    WDF_IO_QUEUE_CONFIG_INIT_DEFAULT_QUEUE(&queueConfig, WdfIoQueueDispatchParallel);
    queueConfig.PowerManaged = WdfUseDefault;
    queueConfig.AllowZeroLengthRequests = FALSE;
    queueConfig.EvtIoRead = SramEvtIoRead;
    queueConfig.EvtIoWrite = SramEvtIoWrite;
    queueConfig.EvtIoDeviceControl = SramEvtIoDeviceControl;
    queueConfig.EvtIoStop = SramEvtIoStop;

    WDFQUEUE queue;
    NTSTATUS status = WdfIoQueueCreate(Device, &queueConfig, WDF_NO_OBJECT_ATTRIBUTES, &queue);
    if (!NT_SUCCESS(status)) {
        SRAM_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_REQUEST, "WdfIoQueueCreate failed 0x%08X", status);
    }
    return status;
}

// Maps one memory range non-cached. On failure the base stays NULL and the length 0, so no
// caller ever sees a length without a mapping.
static NTSTATUS SramMapRange(_In_ PCM_PARTIAL_RESOURCE_DESCRIPTOR Descriptor, _Out_ PUCHAR* Base,
                             _Out_ PULONG Length) {
    PUCHAR mapped =
        (PUCHAR)MmMapIoSpace(Descriptor->u.Memory.Start, Descriptor->u.Memory.Length, MmNonCached);
    if (mapped == NULL) {
        *Base = NULL;
        *Length = 0;
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *Base = mapped;
    *Length = Descriptor->u.Memory.Length;
    return STATUS_SUCCESS;
}

// Sets the PCI Command register's decode bits for the kinds of ranges the card has, writing
// the byte back only when a bit was clear.
static VOID SramEnableDecoding(_In_ PBUS_INTERFACE_STANDARD Bus, _In_ BOOLEAN HasMemory,
                               _In_ BOOLEAN HasPort) {
    UCHAR command = 0;
    Bus->GetBusData(Bus->Context, PCI_WHICHSPACE_CONFIG, &command, PCI_CONFIG_COMMAND,
                    sizeof(command));

    if (HasMemory && !(command & PCI_COMMAND_MEMORY_SPACE)) {
        command |= PCI_COMMAND_MEMORY_SPACE;
        Bus->SetBusData(Bus->Context, PCI_WHICHSPACE_CONFIG, &command, PCI_CONFIG_COMMAND,
                        sizeof(command));
    }
    if (HasPort && !(command & PCI_COMMAND_IO_SPACE)) {
        command |= PCI_COMMAND_IO_SPACE;
        Bus->SetBusData(Bus->Context, PCI_WHICHSPACE_CONFIG, &command, PCI_CONFIG_COMMAND,
                        sizeof(command));
    }
}

// SramEvtDevicePrepareHardware: walks the translated resources: the first memory range is
// the module memory, the second the register window, the last port range the programming
// interface's ports. Then enables memory and I/O decoding. Returns
// STATUS_DEVICE_CONFIGURATION_ERROR for a descriptor that cannot be obtained and
// STATUS_INSUFFICIENT_RESOURCES for a range that cannot be mapped; ranges mapped before a
// failure are unmapped by the release callback. PASSIVE_LEVEL.
NTSTATUS SramEvtDevicePrepareHardware(_In_ WDFDEVICE Device, _In_ WDFCMRESLIST ResourcesRaw,
                                      _In_ WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(ResourcesRaw);
    PAGED_CODE();
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "SramEvtDevicePrepareHardware");

    PDEVICE_CONTEXT context = SramGetDeviceContext(Device);

    // A restart finds the ranges anew; nothing of the last preparation may linger.
    SramForgetResources(context);

    ULONG memoryRanges = 0;
    BOOLEAN hasPort = FALSE;
    ULONG count = WdfCmResourceListGetCount(ResourcesTranslated);
    for (ULONG i = 0; i < count; i++) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR descriptor =
            WdfCmResourceListGetDescriptor(ResourcesTranslated, i);
        if (descriptor == NULL) {
            SRAM_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "Resource %u cannot be obtained", i);
            return STATUS_DEVICE_CONFIGURATION_ERROR;
        }

        switch (descriptor->Type) {
        case CmResourceTypeMemory: {
            SRAM_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEVICE, "Memory range 0x%llX length 0x%X",
                       (unsigned long long)descriptor->u.Memory.Start.QuadPart,
                       descriptor->u.Memory.Length);
            NTSTATUS status = STATUS_SUCCESS;
            if (memoryRanges == 0) {
                status = SramMapRange(descriptor, &context->MemoryBase, &context->MemoryLength);
            } else if (memoryRanges == 1) {
                status = SramMapRange(descriptor, &context->RegisterBase, &context->RegisterLength);
            }
            if (!NT_SUCCESS(status)) {
                SRAM_TRACE(TRACE_LEVEL_ERROR, TRACE_FLAG_DEVICE, "Memory range %u not mapped",
                           memoryRanges);
                return status;
            }
            memoryRanges++;
            break;
        }
        case CmResourceTypePort:
            SRAM_TRACE(TRACE_LEVEL_VERBOSE, TRACE_FLAG_DEVICE, "Port range 0x%llX length 0x%X",
                       (unsigned long long)descriptor->u.Port.Start.QuadPart,
                       descriptor->u.Port.Length);
            context->PortBase = descriptor->u.Port.Start.u.LowPart;
            context->PortLength = descriptor->u.Port.Length;
            hasPort = TRUE;
            break;
        default:
            break;
        }
    }

    BUS_INTERFACE_STANDARD bus;
    if (!NT_SUCCESS(SramQueryBusInterface(Device, &bus))) {
        SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE,
                   "No bus interface: decoding unchanged");
        return STATUS_SUCCESS;
    }
    SramEnableDecoding(&bus, memoryRanges > 0, hasPort);
    bus.InterfaceDereference(bus.Context);

    return STATUS_SUCCESS;
}

// SramEvtDeviceReleaseHardware: unmaps the ranges that preparation mapped. The port range
// needs no release. PASSIVE_LEVEL.
NTSTATUS SramEvtDeviceReleaseHardware(_In_ WDFDEVICE Device,
                                      _In_ WDFCMRESLIST ResourcesTranslated) {
    UNREFERENCED_PARAMETER(ResourcesTranslated);
    PAGED_CODE();
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DEVICE, "SramEvtDeviceReleaseHardware");

    PDEVICE_CONTEXT context = SramGetDeviceContext(Device);
    if (context->MemoryBase != NULL) {
        MmUnmapIoSpace(context->MemoryBase, context->MemoryLength);
    }
    if (context->RegisterBase != NULL) {
        MmUnmapIoSpace(context->RegisterBase, context->RegisterLength);
    }
    return STATUS_SUCCESS;
}

// SramEvtDriverContextCleanup: stops tracing when the driver object goes away. PASSIVE_LEVEL.
VOID SramEvtDriverContextCleanup(_In_ WDFOBJECT DriverObject) {
    PAGED_CODE();
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_DRIVER, "SramEvtDriverContextCleanup");
    SramTraceCleanup(WdfDriverWdmGetDriverObject((WDFDRIVER)DriverObject));
}

// SramEvtIoStop: the queue is stopping while a request is in progress. Every request is
// completed before its callback returns, so there is nothing to acknowledge or requeue.
VOID SramEvtIoStop(_In_ WDFQUEUE Queue, _In_ WDFREQUEST Request, _In_ ULONG ActionFlags) {
    SRAM_TRACE(TRACE_LEVEL_INFORMATION, TRACE_FLAG_REQUEST,
               "SramEvtIoStop queue %p request %p flags 0x%X", (void*)Queue, (void*)Request,
               ActionFlags);
}
