// The kernel layer's own objects behind the platform's handles: framework objects (driver,
// device, queue, request, memory, resource list), the per-device node of the I/O manager, the
// request gate that keeps requests and Plug and Play apart, and the verifier.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wdf.h>

#include <concurrency/asymmetric_barrier.h>
#include <concurrency/backoff.h>
#include <concurrency/thread_records.h>
#include <kernel/system.h>
#include <kernel/test_hooks.h>

namespace kestrel::machine {
class Card;
class Machine;
} // namespace kestrel::machine

namespace kestrel::kernel {

// Reports a broken framework rule; by default that is fatal, as a bug check is.
void VerifierReport(const std::string& report);

// The status injected for the next call of a framework routine (taken), or STATUS_SUCCESS.
NTSTATUS TakeInjectedFailure(test::Routine routine);

enum class ObjectKind : std::uint8_t { Driver, Device, Queue, Request, Memory, ResourceList };

// The common part of every framework object: its kind (handles are checked against it), its
// typed context and its cleanup and destroy callbacks. The last three are kept apart, so that
// the request and memory objects built for each call, which have none, stay small.
class FxObject {
public:
    explicit FxObject(ObjectKind kind) : kind_(kind) {}
    FxObject(const FxObject&) = delete;
    FxObject& operator=(const FxObject&) = delete;
    // Inline, so that the request built for each call ends without a call of its own.
    virtual ~FxObject() {
        if (attributes_ != nullptr && attributes_->destroy != nullptr) {
            attributes_->destroy(Handle());
        }
    }

    ObjectKind Kind() const { return kind_; }

    // Takes the attributes' callbacks and allocates the zero-filled context they name.
    NTSTATUS Initialize(const WDF_OBJECT_ATTRIBUTES* attributes);
    // Inline: drivers look their context up on every request.
    void* Context(PCWDF_OBJECT_CONTEXT_TYPE_INFO typeInfo) const {
        if (attributes_ == nullptr) {
            return nullptr;
        }
        if (typeInfo != nullptr && typeInfo->UniqueType != nullptr) {
            typeInfo = typeInfo->UniqueType;
        }
        return typeInfo == attributes_->contextType ? attributes_->context.get() : nullptr;
    }

    // The cleanup callback, at most once; the destroy callback runs with the destructor.
    void Cleanup();

    WDFOBJECT Handle() { return static_cast<WDFOBJECT>(this); }

private:
    struct Attributes {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO contextType = nullptr;
        std::unique_ptr<std::max_align_t[]> context;
        PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
        PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    };

    ObjectKind kind_;
    bool cleanedUp_ = false;
    std::unique_ptr<Attributes> attributes_; // null until Initialize is given attributes
};

// Reports a handle that is null or of another kind than the routine takes.
void ReportWrongHandle(const FxObject* object, const char* routine);

// The object behind a handle, or null with a verifier report when the handle is of another kind.
// Inline: every framework call of a request starts with this check.
template <typename T, typename Handle> T* FromHandle(Handle handle, const char* routine) {
    auto* object = static_cast<FxObject*>(static_cast<WDFOBJECT>(handle));
    if (object == nullptr || object->Kind() != T::kKind) [[unlikely]] {
        ReportWrongHandle(object, routine);
        return nullptr;
    }
    return static_cast<T*>(object);
}

class DeviceNode;

class FxDriver final : public FxObject {
public:
    static constexpr ObjectKind kKind = ObjectKind::Driver;
    FxDriver() : FxObject(kKind) {}

    PDRIVER_OBJECT wdmDriver = nullptr;
    WDF_DRIVER_CONFIG config = {};
};

class FxQueue;

class FxDevice final : public FxObject {
public:
    static constexpr ObjectKind kKind = ObjectKind::Device;
    explicit FxDevice(DeviceNode& node) : FxObject(kKind), node(node) {}

    DeviceNode& node;
    FxDriver* driver = nullptr;
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower = {};
    std::array<PFN_WDFDEVICE_WDM_IRP_PREPROCESS, IRP_MJ_MAXIMUM_FUNCTION + 1> preprocess = {};
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    std::vector<std::unique_ptr<FxQueue>> queues;
};

class FxQueue final : public FxObject {
public:
    static constexpr ObjectKind kKind = ObjectKind::Queue;
    explicit FxQueue(FxDevice& device) : FxObject(kKind), device(device) {}

    FxDevice& device;
    WDF_IO_QUEUE_CONFIG config = {};
    bool powerManaged = true;
};

// A buffer of a request: the caller's own pages (direct I/O) or the system buffer.
class FxMemory final : public FxObject {
public:
    static constexpr ObjectKind kKind = ObjectKind::Memory;
    FxMemory() : FxObject(kKind) {}

    void* buffer = nullptr;
    std::size_t length = 0;
};

// One request, built on the requesting thread's stack for the time of the request.
class FxRequest final : public FxObject {
public:
    static constexpr ObjectKind kKind = ObjectKind::Request;
    FxRequest() : FxObject(kKind) {}

    FxQueue* queue = nullptr;
    WDF_REQUEST_PARAMETERS parameters = {};
    FxMemory input;
    FxMemory output;
    NTSTATUS inputUnavailable = STATUS_SUCCESS;  // when not success: why there is no input memory
    NTSTATUS outputUnavailable = STATUS_SUCCESS; // likewise for the output memory
    std::atomic<bool> completed{false};
    NTSTATUS status = STATUS_SUCCESS;
    ULONG_PTR information = 0;
};

class FxResourceList final : public FxObject {
public:
    static constexpr ObjectKind kKind = ObjectKind::ResourceList;
    FxResourceList() : FxObject(kKind) {}

    std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> descriptors;
    std::vector<bool> available;
};

// Keeps requests and Plug and Play apart without a lock in the request path. A request first
// takes a place, then checks that the gate is open; closing sets the gate closed first, then waits
// for every taken place. Either side sees the other, so no request runs after Close returns.
// Open and Close never overlap: Plug and Play runs one step at a time.
//
// A thread's first request in flight takes the thread's own record, which costs no atomic
// read-modify-write; the other side's part of the store-load barrier is Close's. A request that
// its thread makes while another is in flight (a driver calling a device from a request) takes
// one of the gate's shared slots instead. A thread has one record for all gates. Requests are
// not made from signal handlers. The orderings are listed in docs/kernel.md.
class RequestGate {
public:
    static constexpr std::size_t kSlots = 64;

    // Takes a place for the request; false (and no place) when the gate is closed.
    bool Enter(FxRequest* request, std::size_t& slot);
    void Leave(std::size_t slot, FxRequest* request);

    void Open() { open_.store(true, std::memory_order_seq_cst); }
    bool IsOpen() const { return open_.load(std::memory_order_seq_cst); }

    // Closes the gate and waits for the requests inside. Each request not yet completed is shown
    // to stop (with its owner held back from leaving) before the wait.
    template <typename Stop> void Close(Stop&& stop);

    // A thread's request in flight, published for Close.
    struct ThreadRecord {
        std::atomic<const RequestGate*> gate{nullptr};
        std::atomic<FxRequest*> request{nullptr}; // null: none in flight
        std::atomic<unsigned> held{0};            // Closes showing the request to stop
    };

private:
    static constexpr std::uintptr_t kPinned = 1;
    static constexpr std::size_t kThreadRecord = kSlots; // the place of a thread's own record

    struct alignas(64) Slot {
        std::atomic<std::uintptr_t> value{0};
    };

    bool EnterSlot(FxRequest* request, std::size_t& slot);
    void LeaveSlot(std::size_t slot, FxRequest* request);
    void LeaveRecord(ThreadRecord& record);
    template <typename Stop> void CloseSlots(Stop& stop);
    template <typename Stop> void CloseRecords(Stop& stop);

    std::atomic<bool> open_{false};
    std::array<Slot, kSlots> slots_;
};

bool Idle(const RequestGate::ThreadRecord& record);
using GateRecords = concurrency::ThreadRecords<RequestGate::ThreadRecord>;

template <typename Stop> void RequestGate::Close(Stop&& stop) {
    open_.store(false, std::memory_order_seq_cst);
    CloseSlots(stop);
    CloseRecords(stop);
}

template <typename Stop> void RequestGate::CloseSlots(Stop& stop) {
    for (Slot& slot : slots_) {
        std::uintptr_t value = slot.value.load(std::memory_order_seq_cst);
        if (value != 0 && (value & kPinned) == 0 &&
            slot.value.compare_exchange_strong(value, value | kPinned)) {
            auto* request = reinterpret_cast<FxRequest*>(value);
            if (!request->completed.load(std::memory_order_acquire)) {
                stop(request);
            }
            slot.value.store(value, std::memory_order_seq_cst);
            slot.value.notify_all();
        }
        while ((value = slot.value.load(std::memory_order_seq_cst)) != 0) {
            slot.value.wait(value);
        }
    }
}

// Holds every record in flight here, then shows those still in flight to stop: a request that
// left meanwhile waits in Leave until it is let go, so its request is alive while shown.
template <typename Stop> void RequestGate::CloseRecords(Stop& stop) {
    auto inFlightHere = [this](ThreadRecord& record) {
        FxRequest* request = record.request.load(std::memory_order_acquire);
        return request != nullptr && record.gate.load(std::memory_order_relaxed) == this ? request
                                                                                         : nullptr;
    };
    concurrency::HeavyBarrier(); // every record that entered before the gate closed is seen
    std::vector<ThreadRecord*> held;
    GateRecords::ForEach([&](ThreadRecord& record) {
        if (inFlightHere(record) != nullptr) {
            record.held.fetch_add(1, std::memory_order_relaxed);
            held.push_back(&record);
        }
    });
    concurrency::HeavyBarrier(); // every request leaving from now on sees itself held
    for (ThreadRecord* record : held) {
        FxRequest* request = inFlightHere(*record);
        if (request != nullptr && !request->completed.load(std::memory_order_acquire)) {
            stop(request);
        }
        if (record->held.fetch_sub(1, std::memory_order_release) == 1) {
            record->held.notify_all();
        }
    }
    // A record serves every gate, so a request that leaves another gate does not know that this
    // Close waits for its record, and the same request address may come back there at once: the
    // wait looks again and again instead of waiting to be woken.
    GateRecords::ForEach([&](ThreadRecord& record) {
        for (concurrency::Backoff backoff; inFlightHere(record) != nullptr;) {
            backoff.Pause();
        }
    });
}

enum class NodeState : std::uint8_t { Adding, Preparing, Prepared, Released, Failed, Removed };

// The I/O manager's record of one card's device: the WDM device object, the framework device,
// the gates for requests, the resource lists and the device interfaces.
class DeviceNode {
public:
    DeviceNode(std::uint32_t cardIndex, machine::Card& card);
    ~DeviceNode();

    std::uint32_t cardIndex;
    machine::Card& card;
    DEVICE_OBJECT wdmDevice = {};

    // Written by Plug and Play only (which runs one step at a time); requests read them only
    // after passing a gate.
    std::unique_ptr<FxDevice> device;
    FxQueue* defaultQueue = nullptr;
    std::atomic<NodeState> state{NodeState::Adding};
    // Set when the removal begins: a request its closed gates turn away is told the device is
    // gone, not that it is not ready as during a restart.
    std::atomic<bool> leaving{false};
    NTSTATUS status = STATUS_SUCCESS;
    PnpStep failedStep = PnpStep::None; // under the PnP mutex
    FxResourceList raw;
    FxResourceList translated;

    struct Interface {
        GUID interfaceClass;
        std::u16string path;
    };
    std::vector<Interface> interfaces;
    std::atomic<bool> interfacesEnabled{false};
    std::uint64_t sequence = 0; // creation order, for interface enumeration
    std::atomic<bool> zeroLengthToDriver{false};
    std::atomic<int> openFiles{0};
    bool exclusive = false;
    bool inD0 = false;
    std::atomic<int> busInterfaceReferences{0};

    // Presentation of queued requests: open while prepared (power-managed queue).
    RequestGate queueGate;
    // Requests the framework hands to the driver directly (preprocess callbacks): open until
    // removal.
    RequestGate deviceGate;
};

namespace tracing {

// Reads KESTREL_TRACE for the driver about to load; the logger then enables providers as they
// register.
void ConfigureFromEnvironment();
// Forgets the logger and the providers when the driver is unloaded.
void Reset();

} // namespace tracing

// Builds the device interface path of a node's device for an interface class.
std::u16string InterfacePath(const DeviceNode& node, const GUID& interfaceClass,
                             PCUNICODE_STRING referenceString);

namespace hal {

// Connects the bus accessors to a booted machine (null disconnects them), reserving address
// space for the machine's device mappings. Throws std::runtime_error when it cannot be reserved.
void AttachMachine(machine::Machine* machine);

} // namespace hal

} // namespace kestrel::kernel

// What a driver sets up in EvtDriverDeviceAdd before WdfDeviceCreate takes it over.
struct WDFDEVICE_INIT {
    kestrel::kernel::DeviceNode* node = nullptr;
    kestrel::kernel::FxDriver* driver = nullptr;
    WDF_PNPPOWER_EVENT_CALLBACKS pnpPower = {};
    std::array<PFN_WDFDEVICE_WDM_IRP_PREPROCESS, IRP_MJ_MAXIMUM_FUNCTION + 1> preprocess = {};
    WDF_DEVICE_IO_TYPE ioType = WdfDeviceIoBuffered;
    bool exclusive = false;
};
