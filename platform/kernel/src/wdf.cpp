// The KMDF routines on devices, queues, requests, memory and resource lists.
#include "framework.h"

#include <cstdio>

#include <machine/machine.h>

using namespace kestrel::kernel;

namespace {

// Bus interface routines; the context is the device node.
VOID BusInterfaceReference(PVOID Context) {
    static_cast<DeviceNode*>(Context)->busInterfaceReferences.fetch_add(1);
}

// The count may fall only as often as it was raised; WdfFdoQueryForInterface takes the first
// reference for the driver, so that one needs a dereference too.
VOID BusInterfaceDereference(PVOID Context) {
    auto* node = static_cast<DeviceNode*>(Context);
    // fetch_sub returns the count before the decrement: with one reference held it returns 1 and
    // passes, while with none held it returns 0 and is reported. The count is lowered in both
    // cases.
    if (node->busInterfaceReferences.fetch_sub(1) <= 0) {
        VerifierReport("bus interface dereferenced more often than referenced");
    }
}

// Bus and system addresses are the same on this machine.
BOOLEAN BusTranslateAddress(PVOID, PHYSICAL_ADDRESS BusAddress, ULONG, PULONG,
                            PPHYSICAL_ADDRESS TranslatedAddress) {
    *TranslatedAddress = BusAddress;
    return TRUE;
}

// The card does no DMA, so it has no adapter.
PDMA_ADAPTER BusGetDmaAdapter(PVOID, PDEVICE_DESCRIPTION, PULONG) {
    return nullptr;
}

// Returns the number of bytes moved. A request for another data type or with a null buffer moves
// nothing and returns 0, so callers must compare the result with Length and not look for a status.
ULONG BusGetData(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length) {
    if (DataType != PCI_WHICHSPACE_CONFIG || Buffer == nullptr) {
        return 0;
    }
    return static_cast<DeviceNode*>(Context)->card.ReadConfig(Offset, Buffer, Length);
}

ULONG BusSetData(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length) {
    if (DataType != PCI_WHICHSPACE_CONFIG || Buffer == nullptr) {
        return 0;
    }
    return static_cast<DeviceNode*>(Context)->card.WriteConfig(Offset, Buffer, Length);
}

// Hands out the input or output memory that is embedded in the request. Nothing is allocated, so
// the handle is valid only as long as the request itself. The handle is cleared before the request
// is looked at, so after a failure the caller holds null and not a stale value.
NTSTATUS RetrieveMemory(FxRequest* request, bool input, WDFMEMORY* memory) {
    if (memory == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *memory = nullptr;
    if (request->completed.load(std::memory_order_relaxed)) {
        VerifierReport("buffer retrieved from a completed request");
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // Each direction carries its own status saying why its buffer cannot be had; a failure there
    // is passed on unchanged and takes precedence over the length check.
    const NTSTATUS unavailable = input ? request->inputUnavailable : request->outputUnavailable;
    if (!NT_SUCCESS(unavailable)) {
        return unavailable;
    }
    FxMemory& buffer = input ? request->input : request->output;
    // A request without data in this direction fails here, so a successful call always yields a
    // non-null buffer of at least one byte.
    if (buffer.length == 0 || buffer.buffer == nullptr) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *memory = reinterpret_cast<WDFMEMORY>(static_cast<FxObject*>(&buffer));
    return STATUS_SUCCESS;
}

// Same checks as RetrieveMemory, plus a minimum length. Both results are reset first, so a failure
// leaves a null buffer and length 0. With 8 bytes held, a minimum of 8 succeeds and a minimum of
// 16 gives STATUS_BUFFER_TOO_SMALL; a minimum of 0 still fails on an empty buffer, because
// RetrieveMemory refuses it.
NTSTATUS RetrieveBuffer(FxRequest* request, bool input, size_t minimum, PVOID* buffer,
                        size_t* length) {
    if (buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *buffer = nullptr;
    if (length != nullptr) {
        *length = 0;
    }
    // The handle is needed only for the checks behind it; the pointer and length are then read
    // from the request directly.
    WDFMEMORY memory = nullptr;
    const NTSTATUS status = RetrieveMemory(request, input, &memory);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const FxMemory& held = input ? request->input : request->output;
    if (held.length < minimum) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *buffer = held.buffer;
    if (length != nullptr) {
        *length = held.length;
    }
    return STATUS_SUCCESS;
}

// Common path of both completion routines. It records the result in the request and raises the
// completed flag; from then on the buffers can no longer be retrieved and a further completion is
// refused.
void Complete(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information, bool withInformation,
              const char* routine) {
    FxRequest* request = FromHandle<FxRequest>(Request, routine);
    if (request == nullptr) {
        return;
    }
    // The first completion stands: a second one is reported and leaves status and information
    // untouched.
    if (request->completed.load(std::memory_order_relaxed)) {
        VerifierReport(std::string(routine) + ": request completed twice");
        return;
    }
    // Reported only; the request is still completed with this status, so a thread waiting for it
    // is not left hanging.
    if (Status == STATUS_PENDING) {
        VerifierReport(std::string(routine) + ": STATUS_PENDING is no completion status");
    }
    request->status = Status;
    // Without a new value, what WdfRequestSetInformation stored earlier stays in place.
    if (withInformation) {
        request->information = Information;
    }
    // Must be the last write. The release order makes status and information visible to a thread
    // that sees the flag through an acquire load; storing it earlier would let that thread read an
    // unfinished result.
    request->completed.store(true, std::memory_order_release);
}

} // namespace

namespace kestrel::kernel {

// Builds the symbolic link name of a device interface from the card's IDs, its index, the class
// GUID and an optional reference string. Vendor 0x1234, device 0x5678 and card index 0 give
// \\?\PCI#VEN_1234&DEV_5678#0# followed by the GUID in braces. Equal inputs give equal paths,
// which WdfDeviceCreateDeviceInterface relies on to find duplicates.
std::u16string InterfacePath(const DeviceNode& node, const GUID& interfaceClass,
                             PCUNICODE_STRING referenceString) {
    // Configuration space starts with the 16-bit vendor ID, followed by the device ID, so one read
    // of four bytes fills both. They start at zero, so a read that moves nothing still gives a
    // well-formed path.
    std::uint16_t ids[2] = {};
    node.card.ReadConfig(0, ids, sizeof(ids));
    char text[128];
    std::snprintf(
        text, sizeof(text),
        "\\\\?\\PCI#VEN_%04X&DEV_%04X#%u#{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
        ids[0], ids[1], static_cast<unsigned>(node.cardIndex), interfaceClass.Data1,
        interfaceClass.Data2, interfaceClass.Data3, interfaceClass.Data4[0],
        interfaceClass.Data4[1], interfaceClass.Data4[2], interfaceClass.Data4[3],
        interfaceClass.Data4[4], interfaceClass.Data4[5], interfaceClass.Data4[6],
        interfaceClass.Data4[7]);
    // The formatted text is plain ASCII, so widening each char to one UTF-16 unit is exact. With a
    // ten-digit index it is 75 characters long, well within the 128 of the buffer.
    std::u16string path(text, text + std::char_traits<char>::length(text));
    if (referenceString != nullptr && referenceString->Length != 0) {
        path += u'\\';
        // Length counts bytes and not characters, and the string need not be terminated: a Length
        // of 8 appends four characters.
        path.append(referenceString->Buffer, referenceString->Length / sizeof(WCHAR));
    }
    return path;
}

} // namespace kestrel::kernel

extern "C" {

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    if (Handle == nullptr) {
        VerifierReport("WdfObjectGetTypedContextWorker: handle NULL");
        return nullptr;
    }
    // Handles are the address of the FxObject base, which is why the routines here cast to
    // FxObject before they turn an object into a handle. A handle made from the derived pointer
    // could be off by the base's offset.
    return static_cast<FxObject*>(Handle)->Context(TypeInfo);
}

PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver) {
    FxDriver* driver = FromHandle<FxDriver>(Driver, "WdfDriverWdmGetDriverObject");
    return driver != nullptr ? driver->wdmDriver : nullptr;
}

VOID WdfDeviceInitSetPnpPowerEventCallbacks(PWDFDEVICE_INIT DeviceInit,
                                            PWDF_PNPPOWER_EVENT_CALLBACKS PnpPowerEventCallbacks) {
    // The Size field shows whether the driver initialised the structure for this layout; a zeroed
    // or differently sized one is refused before it is copied.
    if (DeviceInit == nullptr || PnpPowerEventCallbacks == nullptr ||
        PnpPowerEventCallbacks->Size != sizeof(WDF_PNPPOWER_EVENT_CALLBACKS)) {
        VerifierReport("WdfDeviceInitSetPnpPowerEventCallbacks: bad arguments");
        return;
    }
    // Copied whole, so the driver's structure may be a local variable. WdfDeviceCreate carries the
    // copy on to the device.
    DeviceInit->pnpPower = *PnpPowerEventCallbacks;
}

NTSTATUS WdfDeviceInitAssignWdmIrpPreprocessCallback(
    PWDFDEVICE_INIT DeviceInit, PFN_WDFDEVICE_WDM_IRP_PREPROCESS EvtDeviceWdmIrpPreprocess,
    UCHAR MajorFunction, PUCHAR MinorFunctions, ULONG NumMinorFunctions) {
    // STATUS_SUCCESS is 0, so the branch is taken only when a test has asked for this routine to
    // fail.
    if (const NTSTATUS injected =
            TakeInjectedFailure(test::Routine::WdfDeviceInitAssignWdmIrpPreprocessCallback)) {
        return injected;
    }
    // The major function is an index into the preprocess table below, so its upper bound must be
    // checked first.
    if (DeviceInit == nullptr || EvtDeviceWdmIrpPreprocess == nullptr ||
        MajorFunction > IRP_MJ_MAXIMUM_FUNCTION) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only whole major functions are handed over here; the two the system uses have no minors.
    if (NumMinorFunctions != 0 || MinorFunctions != nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    // One callback is kept per major function; a later call for the same one replaces it.
    DeviceInit->preprocess[MajorFunction] = EvtDeviceWdmIrpPreprocess;
    return STATUS_SUCCESS;
}

VOID WdfDeviceInitSetIoType(PWDFDEVICE_INIT DeviceInit, WDF_DEVICE_IO_TYPE IoType) {
    // Undefined and Maximum only delimit the enumeration and are themselves refused.
    if (DeviceInit == nullptr || IoType <= WdfDeviceIoUndefined || IoType >= WdfDeviceIoMaximum) {
        VerifierReport("WdfDeviceInitSetIoType: bad arguments");
        return;
    }
    DeviceInit->ioType = IoType;
}

VOID WdfDeviceInitSetExclusive(PWDFDEVICE_INIT DeviceInit, BOOLEAN IsExclusive) {
    if (DeviceInit != nullptr) {
        DeviceInit->exclusive = IsExclusive != FALSE;
    }
}

// Turns the collected init settings into the node's device. Only success sets *DeviceInit to null;
// after any failure it still points to the init structure, so the caller can tell that it was not
// consumed.
NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
                         WDFDEVICE* Device) {
    if (DeviceInit == nullptr || *DeviceInit == nullptr || Device == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *Device = nullptr;
    if (const NTSTATUS injected = TakeInjectedFailure(test::Routine::WdfDeviceCreate)) {
        return injected;
    }
    WDFDEVICE_INIT& init = **DeviceInit;
    DeviceNode& node = *init.node;
    // A node holds one device at most; a second create would replace an object whose handle the
    // driver already has.
    if (node.device != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    // Until the move at the end the device belongs to this local pointer, so a failed Initialize
    // destroys it and leaves the node unchanged.
    auto device = std::make_unique<FxDevice>(node);
    if (const NTSTATUS status = device->Initialize(DeviceAttributes); !NT_SUCCESS(status)) {
        return status;
    }
    device->driver = init.driver;
    device->pnpPower = init.pnpPower;
    device->preprocess = init.preprocess;
    device->ioType = init.ioType;
    node.exclusive = init.exclusive;
    // The I/O type decides how buffers reach the driver: direct and buffered each set their flag,
    // and any other type sets none.
    node.wdmDevice.Flags = init.ioType == WdfDeviceIoDirect     ? DO_DIRECT_IO
                           : init.ioType == WdfDeviceIoBuffered ? DO_BUFFERED_IO
                                                                : 0;
    node.wdmDevice.DeviceExtension = device.get();
    *Device = reinterpret_cast<WDFDEVICE>(static_cast<FxObject*>(device.get()));
    // Ownership passes to the node only after the raw pointer has been stored and handed out,
    // since device is null after the move. The object itself does not move, so those pointers stay
    // good.
    node.device = std::move(device);
    *DeviceInit = nullptr;
    return STATUS_SUCCESS;
}

PDEVICE_OBJECT WdfDeviceWdmGetDeviceObject(WDFDEVICE Device) {
    FxDevice* device = FromHandle<FxDevice>(Device, "WdfDeviceWdmGetDeviceObject");
    return device != nullptr ? &device->node.wdmDevice : nullptr;
}

WDFDRIVER WdfDeviceGetDriver(WDFDEVICE Device) {
    FxDevice* device = FromHandle<FxDevice>(Device, "WdfDeviceGetDriver");
    return device != nullptr && device->driver != nullptr
               ? reinterpret_cast<WDFDRIVER>(static_cast<FxObject*>(device->driver))
               : nullptr;
}

NTSTATUS WdfDeviceCreateDeviceInterface(WDFDEVICE Device, const GUID* InterfaceClassGUID,
                                        PCUNICODE_STRING ReferenceString) {
    FxDevice* device = FromHandle<FxDevice>(Device, "WdfDeviceCreateDeviceInterface");
    if (device == nullptr || InterfaceClassGUID == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (const NTSTATUS injected =
            TakeInjectedFailure(test::Routine::WdfDeviceCreateDeviceInterface)) {
        return injected;
    }
    DeviceNode& node = device->node;
    std::u16string path = InterfacePath(node, *InterfaceClassGUID, ReferenceString);
    // Registering the same class and reference string again succeeds without a second entry. A
    // different reference string changes the path and so makes an interface of its own.
    for (const DeviceNode::Interface& existing : node.interfaces) {
        if (existing.path == path) {
            return STATUS_SUCCESS;
        }
    }
    node.interfaces.push_back({*InterfaceClassGUID, std::move(path)});
    return STATUS_SUCCESS;
}

NTSTATUS WdfFdoQueryForInterface(WDFDEVICE Fdo, LPCGUID InterfaceType, PINTERFACE Interface,
                                 USHORT Size, USHORT Version, PVOID InterfaceSpecificData) {
    FxDevice* device = FromHandle<FxDevice>(Fdo, "WdfFdoQueryForInterface");
    if (device == nullptr || InterfaceType == nullptr || Interface == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    UNREFERENCED_PARAMETER(InterfaceSpecificData);
    DeviceNode& node = device->node;
    // The PCI bus driver answers the standard bus interface, version 1, and nothing else.
    if (!IsEqualGUID(*InterfaceType, GUID_BUS_INTERFACE_STANDARD) || Version != 1 ||
        Size < sizeof(BUS_INTERFACE_STANDARD)) {
        return STATUS_NOT_SUPPORTED;
    }
    // The two stages can be switched separately: while the node is in the Adding state the add
    // switch counts, in every other state the prepare switch.
    const bool available = node.state.load() == NodeState::Adding
                               ? node.card.BusInterfaceAvailableAtAdd()
                               : node.card.BusInterfaceAvailableAtPrepare();
    if (!available) {
        return STATUS_NOT_SUPPORTED;
    }
    // The size check above ensures the caller's buffer has room for the whole structure. A larger
    // Size is accepted, but only the standard part is filled.
    auto* bus = reinterpret_cast<PBUS_INTERFACE_STANDARD>(Interface);
    bus->Size = sizeof(BUS_INTERFACE_STANDARD);
    bus->Version = 1;
    // The bus routines above cast this context back to DeviceNode, so it must be the node and not
    // the device, and the node must outlive the driver's use of the interface.
    bus->Context = &node;
    bus->InterfaceReference = BusInterfaceReference;
    bus->InterfaceDereference = BusInterfaceDereference;
    bus->TranslateBusAddress = BusTranslateAddress;
    bus->GetDmaAdapter = BusGetDmaAdapter;
    bus->SetBusData = BusSetData;
    bus->GetBusData = BusGetData;
    // The provider hands out a referenced interface; the driver dereferences it when done.
    bus->InterfaceReference(bus->Context);
    return STATUS_SUCCESS;
}

// Creates the device's single default queue. The queue handle is optional, and is set to null
// before any check so that a failure never leaves an old value in it.
NTSTATUS WdfIoQueueCreate(WDFDEVICE Device, PWDF_IO_QUEUE_CONFIG Config,
                          PWDF_OBJECT_ATTRIBUTES QueueAttributes, WDFQUEUE* Queue) {
    FxDevice* device = FromHandle<FxDevice>(Device, "WdfIoQueueCreate");
    if (Queue != nullptr) {
        *Queue = nullptr;
    }
    if (device == nullptr || Config == nullptr || Config->Size != sizeof(WDF_IO_QUEUE_CONFIG)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (const NTSTATUS injected = TakeInjectedFailure(test::Routine::WdfIoQueueCreate)) {
        return injected;
    }
    // This framework presents requests from the default queue only, in parallel, in the
    // requesting thread; other queue kinds have no user in this system.
    if (!Config->DefaultQueue || Config->DispatchType != WdfIoQueueDispatchParallel ||
        Config->Settings.Parallel.NumberOfPresentedRequests != static_cast<ULONG>(-1)) {
        return STATUS_NOT_SUPPORTED;
    }
    DeviceNode& node = device->node;
    // The node has one slot for the default queue, so a second one is refused and the first stays
    // in use.
    if (node.defaultQueue != nullptr) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    auto queue = std::make_unique<FxQueue>(*device);
    if (const NTSTATUS status = queue->Initialize(QueueAttributes); !NT_SUCCESS(status)) {
        return status;
    }
    // The configuration is copied, so the driver's structure need not outlive the call.
    queue->config = *Config;
    // WdfUseDefault makes a function driver's queue power-managed.
    queue->powerManaged = Config->PowerManaged != WdfFalse;
    node.zeroLengthToDriver.store(Config->AllowZeroLengthRequests != FALSE);
    node.defaultQueue = queue.get();
    // A queue that is not power-managed may take requests at once, so its gate is opened here,
    // after the node's queue settings are in place. A power-managed queue leaves the gate as it
    // is.
    if (!queue->powerManaged) {
        node.queueGate.Open();
    }
    if (Queue != nullptr) {
        *Queue = reinterpret_cast<WDFQUEUE>(static_cast<FxObject*>(queue.get()));
    }
    // The device takes ownership last, because queue is null after the move. The raw pointer in
    // node.defaultQueue keeps pointing to the same object, even when the list grows.
    device->queues.push_back(std::move(queue));
    return STATUS_SUCCESS;
}

WDFDEVICE WdfIoQueueGetDevice(WDFQUEUE Queue) {
    FxQueue* queue = FromHandle<FxQueue>(Queue, "WdfIoQueueGetDevice");
    return queue != nullptr ? reinterpret_cast<WDFDEVICE>(static_cast<FxObject*>(&queue->device))
                            : nullptr;
}

VOID WdfRequestGetParameters(WDFREQUEST Request, PWDF_REQUEST_PARAMETERS Parameters) {
    FxRequest* request = FromHandle<FxRequest>(Request, "WdfRequestGetParameters");
    // The caller must have set Size; on a mismatch nothing is copied and the structure keeps its
    // old contents.
    if (request == nullptr || Parameters == nullptr ||
        Parameters->Size != sizeof(WDF_REQUEST_PARAMETERS)) {
        VerifierReport("WdfRequestGetParameters: parameters not initialised");
        return;
    }
    *Parameters = request->parameters;
}

NTSTATUS WdfRequestRetrieveInputMemory(WDFREQUEST Request, WDFMEMORY* Memory) {
    FxRequest* request = FromHandle<FxRequest>(Request, "WdfRequestRetrieveInputMemory");
    return request != nullptr ? RetrieveMemory(request, true, Memory) : STATUS_INVALID_HANDLE;
}

NTSTATUS WdfRequestRetrieveOutputMemory(WDFREQUEST Request, WDFMEMORY* Memory) {
    FxRequest* request = FromHandle<FxRequest>(Request, "WdfRequestRetrieveOutputMemory");
    return request != nullptr ? RetrieveMemory(request, false, Memory) : STATUS_INVALID_HANDLE;
}

NTSTATUS WdfRequestRetrieveInputBuffer(WDFREQUEST Request, size_t MinimumRequiredLength,
                                       PVOID* Buffer, size_t* Length) {
    FxRequest* request = FromHandle<FxRequest>(Request, "WdfRequestRetrieveInputBuffer");
    return request != nullptr ? RetrieveBuffer(request, true, MinimumRequiredLength, Buffer, Length)
                              : STATUS_INVALID_HANDLE;
}

NTSTATUS WdfRequestRetrieveOutputBuffer(WDFREQUEST Request, size_t MinimumRequiredSize,
                                        PVOID* Buffer, size_t* Length) {
    FxRequest* request = FromHandle<FxRequest>(Request, "WdfRequestRetrieveOutputBuffer");
    return request != nullptr ? RetrieveBuffer(request, false, MinimumRequiredSize, Buffer, Length)
                              : STATUS_INVALID_HANDLE;
}

VOID WdfRequestSetInformation(WDFREQUEST Request, ULONG_PTR Information) {
    // This only stores the value. A later WdfRequestComplete keeps it, while
    // WdfRequestCompleteWithInformation overwrites it.
    if (FxRequest* request = FromHandle<FxRequest>(Request, "WdfRequestSetInformation")) {
        request->information = Information;
    }
}

VOID WdfRequestComplete(WDFREQUEST Request, NTSTATUS Status) {
    // The 0 is a placeholder that the false flag makes Complete ignore; it does not clear the
    // information.
    Complete(Request, Status, 0, false, "WdfRequestComplete");
}

VOID WdfRequestCompleteWithInformation(WDFREQUEST Request, NTSTATUS Status, ULONG_PTR Information) {
    Complete(Request, Status, Information, true, "WdfRequestCompleteWithInformation");
}

PVOID WdfMemoryGetBuffer(WDFMEMORY Memory, size_t* BufferSize) {
    FxMemory* memory = FromHandle<FxMemory>(Memory, "WdfMemoryGetBuffer");
    // The size is written for a bad handle too, as 0, so it agrees with the null buffer returned.
    if (BufferSize != nullptr) {
        *BufferSize = memory != nullptr ? memory->length : 0;
    }
    return memory != nullptr ? memory->buffer : nullptr;
}

ULONG WdfCmResourceListGetCount(WDFCMRESLIST List) {
    FxResourceList* list = FromHandle<FxResourceList>(List, "WdfCmResourceListGetCount");
    // Counts every descriptor, including those that WdfCmResourceListGetDescriptor will not hand
    // out, so indexes keep their configured positions.
    return list != nullptr ? static_cast<ULONG>(list->descriptors.size()) : 0;
}

PCM_PARTIAL_RESOURCE_DESCRIPTOR WdfCmResourceListGetDescriptor(WDFCMRESLIST List, ULONG Index) {
    FxResourceList* list = FromHandle<FxResourceList>(List, "WdfCmResourceListGetDescriptor");
    // The range check must come before available is indexed. With three descriptors, index 3 gives
    // null, and so does index 1 when it is marked unavailable; a driver looping up to the count
    // must therefore check each result.
    if (list == nullptr || Index >= list->descriptors.size() || !list->available[Index]) {
        return nullptr;
    }
    // Points into the list's own storage, so the descriptor is valid only while the list exists
    // and is not changed.
    return &list->descriptors[Index];
}

} // extern "C"
