// The running system: driver loading and binding, Plug and Play for every card, and the I/O
// manager's file objects and requests (reads, writes, device control, file information).
#include "framework.h"

#include <wdfldr.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>

#include <machine/machine.h>

namespace kestrel::kernel {

// One open handle. It holds its device node alive through a shared pointer and counts itself in
// the node's openFiles for as long as it exists, so a handle that outlives its device still finds
// a node, whose state then makes requests fail.
class FileObject {
public:
    FileObject(std::shared_ptr<DeviceNode> node, ACCESS_MASK granted)
        : node(std::move(node)), granted(granted) {
        wdm.Type = 5;
        wdm.Size = sizeof(FILE_OBJECT);
        // The members are reached through this->node because the constructor's parameter has the
        // same name and is empty after the move.
        wdm.DeviceObject = &this->node->wdmDevice;
        wdm.ReadAccess = (granted & FILE_READ_DATA) != 0;
        // Either write right is enough here: a handle granted only FILE_APPEND_DATA counts as open
        // for writing, which agrees with the check in Transfer.
        wdm.WriteAccess = (granted & (FILE_WRITE_DATA | FILE_APPEND_DATA)) != 0;
        this->node->openFiles.fetch_add(1);
    }
    ~FileObject() { node->openFiles.fetch_sub(1); }

    const std::shared_ptr<DeviceNode> node;
    const ACCESS_MASK granted;
    // The current byte offset; the platform keeps it in the file object too. Requests on one
    // handle from several threads each read it and store their own end.
    std::atomic<std::int64_t> position{0};
    FILE_OBJECT wdm = {};
};

namespace {

// A request packet with its one stack location, as the I/O manager hands it to a preprocess
// callback.
struct IoPacket {
    // The packet must stay the first member. Drivers see only the address of irp, and
    // IofCompleteRequest casts that address back to an IoPacket to reach the completed flag; the
    // assertion below keeps the cast valid.
    IRP irp = {};
    IO_STACK_LOCATION stack = {};
    bool completed = false;
};

static_assert(std::is_standard_layout_v<IoPacket>);

// Buffers up to this size live on the requesting thread's stack.
constexpr std::size_t kStackBuffer = 256;

// A buffer copy; the sizes of most control requests are copied in place, without a library call.
inline void CopyBuffer(void* to, const void* from, std::size_t length) {
    // Length zero returns before either pointer is touched, since a request without input may
    // arrive with a null pointer. The fixed sizes give memcpy a constant length that can be
    // expanded in place.
    switch (length) {
    case 0:
        return;
    case 1:
        std::memcpy(to, from, 1);
        return;
    case 2:
        std::memcpy(to, from, 2);
        return;
    case 4:
        std::memcpy(to, from, 4);
        return;
    default:
        std::memcpy(to, from, length);
    }
}

// The I/O manager's buffer of a request: the input copied in, the rest zero, so that output the
// driver reports but never wrote shows no earlier contents. Only that rest is filled, since
// the buffer is built for every request.
class SystemBuffer {
public:
    // The input must not be longer than size. With 4 bytes in and a size of 16, 4 bytes are copied
    // and the other 12 are zeroed; with an input length of zero the whole buffer is zeroed.
    SystemBuffer(std::size_t size, const void* input, std::size_t inputLength) : size_(size) {
        if (size > kStackBuffer) {
            // The heap block starts uninitialized, which is enough because the copy and the fill
            // below together write each of its bytes.
            heap_ = std::make_unique_for_overwrite<std::byte[]>(size);
        }
        std::byte* data = Data();
        CopyBuffer(data, input, inputLength);
        if (inputLength < size) {
            std::memset(data + inputLength, 0, size - inputLength);
        }
    }
    // The size alone decides where the data lives, by the same test as in the constructor: 256
    // bytes still use the local array and 257 use the heap.
    std::byte* Data() { return size_ > kStackBuffer ? heap_.get() : local_; }

private:
    std::size_t size_;
    std::byte local_[kStackBuffer];
    std::unique_ptr<std::byte[]> heap_;
};

// A handle is the address of the object's FxObject base, so the static_cast has to come first.
// Casting the derived pointer directly would give another address wherever the base is not at the
// start of the object.
template <typename T> WDFREQUEST RequestHandle(T* request) {
    return reinterpret_cast<WDFREQUEST>(static_cast<FxObject*>(request));
}

template <typename T> WDFQUEUE QueueHandle(T* queue) {
    return reinterpret_cast<WDFQUEUE>(static_cast<FxObject*>(queue));
}

template <typename T> WDFDEVICE DeviceHandle(T* device) {
    return reinterpret_cast<WDFDEVICE>(static_cast<FxObject*>(device));
}

// The access a desired-access mask grants on a device; generic rights map to the file rights.
ACCESS_MASK GrantedAccess(std::uint32_t desired) {
    constexpr ACCESS_MASK kRead =
        FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | READ_CONTROL | SYNCHRONIZE;
    constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES |
                                   FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;
    // Only the low 17 bits of the request are taken over as they stand, so the generic bits never
    // reach the result and are translated below. GENERIC_READ alone (0x80000000) leaves nothing
    // here and then gains kRead, giving 0x00120089.
    ACCESS_MASK granted = desired & 0x0001FFFFu;
    if (desired & (GENERIC_ALL | MAXIMUM_ALLOWED)) {
        granted |= kRead | kWrite | FILE_EXECUTE | DELETE;
    }
    if (desired & GENERIC_READ) {
        granted |= kRead;
    }
    if (desired & GENERIC_WRITE) {
        granted |= kWrite;
    }
    if (desired & GENERIC_EXECUTE) {
        granted |= FILE_EXECUTE | READ_CONTROL | SYNCHRONIZE;
    }
    return granted;
}

// Only the letters a to z are folded; every other character has to match exactly.
char16_t FoldCase(char16_t c) {
    return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c;
}

// Device paths compare without regard to case, and "\\.\" names the same as "\\?\".
bool SamePath(std::u16string_view a, std::u16string_view b) {
    // The prefix is removed from each path on its own, so a path with the prefix also matches the
    // same path written without it. The length test keeps the four index reads within the view.
    auto strip = [](std::u16string_view path) {
        if (path.size() >= 4 && path[0] == u'\\' && path[1] == u'\\' &&
            (path[2] == u'?' || path[2] == u'.') && path[3] == u'\\') {
            path.remove_prefix(4);
        }
        return path;
    };
    a = strip(a);
    b = strip(b);
    // The sizes are compared first because std::equal takes only the start of the second range and
    // would otherwise read past a shorter one.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto x, auto y) {
               return FoldCase(x) == FoldCase(y);
           });
}

// A request that reached no running device.
NTSTATUS NotPresentedStatus(const DeviceNode& node) {
    // RemoveLocked sets leaving before it closes the gates, so a request turned away during a
    // removal already hears that the device is gone. One turned away during a restart hears that
    // it is not ready, since the same node may come back.
    const NodeState state = node.state.load();
    return node.leaving.load() || state == NodeState::Removed || state == NodeState::Failed
               ? STATUS_NO_SUCH_DEVICE
               : STATUS_DEVICE_NOT_READY;
}

// Neither state is ever left again: a card that returns gets a new node from AddLocked. Request
// paths call this without the PnP mutex as an early answer only, because the state may change
// right after; entering a gate is what decides.
bool Gone(const DeviceNode& node) {
    const NodeState state = node.state.load();
    return state == NodeState::Removed || state == NodeState::Failed;
}

// Presents a request to the default queue's callback in this thread and collects its
// completion. Dispatch returns false when the queue has no callback for the request's type.
template <typename Dispatch>
IoResult Present(DeviceNode& node, FxRequest& request, Dispatch&& dispatch) {
    std::size_t slot = 0;
    // The slot that Enter fills in has to be handed back to Leave. The default queue is read only
    // after entering, because RemoveLocked closes this gate before it destroys the queues and
    // clears the pointer.
    if (!node.queueGate.Enter(&request, slot)) {
        return {NotPresentedStatus(node), 0};
    }
    FxQueue* queue = node.defaultQueue;
    if (queue == nullptr || !dispatch(*queue, RequestHandle(&request))) {
        // No queue or no callback for this request type: the framework refuses it.
        request.status = STATUS_INVALID_DEVICE_REQUEST;
        request.information = 0;
        // The flag is stored last, with release order. The acquire load below pairs with it, so
        // whoever sees the flag set also sees the status and the information.
        request.completed.store(true, std::memory_order_release);
    }
    node.queueGate.Leave(slot, &request);
    // The request lives on the caller's stack and is gone once the caller returns, so it cannot
    // stay pending. A callback that returns without completing it is reported, and the caller gets
    // an internal error.
    if (!request.completed.load(std::memory_order_acquire)) {
        VerifierReport("a request callback returned without completing its request");
        return {STATUS_INTERNAL_ERROR, 0};
    }
    return {request.status, request.information};
}

// Drivers bound to the framework, by WDM driver object.
struct BoundDriver {
    // The address of globals is what WdfVersionBind hands to the driver and what WdfVersionUnbind
    // searches for, so it must not move. Entries of a std::map keep their address while others
    // come and go.
    WDF_DRIVER_GLOBALS globals = {};
    std::unique_ptr<FxDriver> driver;
};

// Guards boundDrivers. It is not recursive, so the driver's unload callback and object cleanup run
// only after it has been released.
std::mutex bindMutex;
std::map<PDRIVER_OBJECT, BoundDriver> boundDrivers;

// The pointer is borrowed: the map entry keeps ownership until the unload routine or the unbind
// takes the object out. The result is null both for an unbound driver object and for one that has
// not created its driver yet.
FxDriver* DriverOf(PDRIVER_OBJECT driverObject) {
    std::lock_guard lock(bindMutex);
    auto found = boundDrivers.find(driverObject);
    return found != boundDrivers.end() ? found->second.driver.get() : nullptr;
}

// Runs Cleanup before the destructor. Null is accepted because both callers may find that no
// driver object was created or that it has already been taken.
void DeleteDriver(std::unique_ptr<FxDriver> driver) {
    if (driver != nullptr) {
        driver->Cleanup();
    }
}

// The framework's unload routine: the driver's EvtDriverUnload, then the driver object goes.
VOID FrameworkDriverUnload(PDRIVER_OBJECT DriverObject) {
    std::unique_ptr<FxDriver> driver;
    {
        std::lock_guard lock(bindMutex);
        auto found = boundDrivers.find(DriverObject);
        if (found == boundDrivers.end()) {
            return;
        }
        // Only the driver object is taken out. The map entry stays, since WdfVersionUnbind still
        // has to find it by its globals and is the one that erases it.
        driver = std::move(found->second.driver);
    }
    if (driver != nullptr && driver->config.EvtDriverUnload != nullptr) {
        driver->config.EvtDriverUnload(
            reinterpret_cast<WDFDRIVER>(static_cast<FxObject*>(driver.get())));
    }
    DeleteDriver(std::move(driver));
}

// The driver module: $KESTREL_DRIVER, else kestrel.so beside the running program (the build
// tree), else in the private library folder of the installed tree the program belongs to.
std::filesystem::path DriverModulePath() {
    // A variable that is set but empty counts as not set. A path given here is used without
    // checking that it exists; LoadDriver reports the failure.
    if (const char* path = std::getenv("KESTREL_DRIVER"); path != nullptr && *path != '\0') {
        return path;
    }
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        throw std::runtime_error("cannot find the running program: " + error.message());
    }
    const std::filesystem::path beside = self.parent_path() / "kestrel.so";
    // An error during this check counts as "not there" and leads on to the installed path, which
    // is not checked here either.
    if (std::filesystem::exists(beside, error)) {
        return beside;
    }
    // The install folder is joined to the program's folder as text, and normalizing folds any
    // dot-dot parts. A program in /usr/bin with the folder ../lib/x would give
    // /usr/lib/x/kestrel.so.
    return (self.parent_path() / KESTREL_DRIVER_INSTALL_DIR / "kestrel.so").lexically_normal();
}

// Lengths are in bytes, without a terminator: the 15 characters of the driver name give 30. The
// result points into the string, which must therefore outlive it and stay unchanged.
UNICODE_STRING Counted(std::u16string& text) {
    return {static_cast<USHORT>(text.size() * sizeof(WCHAR)),
            static_cast<USHORT>(text.size() * sizeof(WCHAR)), text.data()};
}

// One booted system. Plug and Play work and the queries about cards run under pnpMutex_, while
// reads, writes, controls and file information run without it and are held off by the node's two
// gates: queueGate for the default queue's callbacks and deviceGate for the preprocess callbacks.
class Kernel final : public System {
public:
    explicit Kernel(std::shared_ptr<machine::Machine> machine) : machine_(std::move(machine)) {}
    // A kernel that is still running at exit is told of no removal while its parts go.
    ~Kernel() override { machine_->SetCardRemovalHandler(nullptr); }

    void Start();
    void Stop();

    machine::Machine& Machine() override { return *machine_; }
    DeviceStartStatus StartStatus(std::uint32_t card) const override;
    std::vector<std::u16string> EnabledInterfaces(const GUID& interfaceClass) const override;
    std::int32_t Open(std::u16string_view devicePath, std::uint32_t desiredAccess,
                      std::uint32_t shareAccess, std::shared_ptr<FileObject>& file) override;
    using System::Read;
    using System::Write;
    IoResult Read(FileObject& file, void* buffer, std::uint32_t length,
                  std::optional<std::int64_t> byteOffset) override {
        return Transfer(file, true, buffer, length, byteOffset);
    }
    IoResult Write(FileObject& file, const void* buffer, std::uint32_t length,
                   std::optional<std::int64_t> byteOffset) override {
        // Transfer takes one pointer type for both directions, hence the cast. A write hands the
        // buffer to the driver as the request's input memory and marks the output as unavailable.
        return Transfer(file, false, const_cast<void*>(buffer), length, byteOffset);
    }
    IoResult DeviceControl(FileObject& file, std::uint32_t code, const void* input,
                           std::uint32_t inputLength, void* output,
                           std::uint32_t outputLength) override {
        return Control(file, false, code, input, inputLength, output, outputLength);
    }
    IoResult QueryInformation(FileObject& file, std::uint32_t informationClass, void* buffer,
                              std::uint32_t length) override;
    IoResult SetInformation(FileObject& file, std::uint32_t informationClass, const void* buffer,
                            std::uint32_t length) override;
    std::int64_t Position(const FileObject& file) const override {
        return file.position.load(std::memory_order_relaxed);
    }
    void SetPosition(FileObject& file, std::int64_t position) override {
        file.position.store(position, std::memory_order_relaxed);
    }
    void PowerOff() override;

    IoResult Control(FileObject& file, bool internal, std::uint32_t code, const void* input,
                     std::uint32_t inputLength, void* output, std::uint32_t outputLength);

    // Plug and Play events for the test hooks.
    NTSTATUS AddCard(std::uint32_t card);
    NTSTATUS RestartCard(std::uint32_t card);
    void RemoveCard(std::uint32_t card);
    test::DeviceInfo QueryCard(std::uint32_t card) const;
    int BusReferences(std::uint32_t card) const;

private:
    IoResult Transfer(FileObject& file, bool read, void* buffer, std::uint32_t length,
                      std::optional<std::int64_t> byteOffset);
    IoResult Preprocess(FileObject& file, UCHAR major, std::uint32_t informationClass, void* buffer,
                        std::uint32_t length);

    void LoadDriver();
    void UnloadDriver();
    void RemoveAllAndUnload();
    // Methods ending in Locked expect the caller to hold pnpMutex_. The mutex is not recursive, so
    // they call one another and never the public methods that take it.
    NTSTATUS AddLocked(std::uint32_t card);
    NTSTATUS PrepareLocked(DeviceNode& node);
    void ReleaseLocked(DeviceNode& node, bool removal);
    void RemoveLocked(DeviceNode& node, NodeState finalState);
    std::shared_ptr<DeviceNode> NodeLocked(std::uint32_t card) const;

    std::shared_ptr<machine::Machine> machine_;
    mutable std::mutex pnpMutex_;
    // Indexed by card number. A removed or failed card keeps its node here, so its state and
    // status can still be asked for, until AddLocked puts a new node in its place.
    std::vector<std::shared_ptr<DeviceNode>> nodes_;
    // Numbers the nodes in the order they were added; EnabledInterfaces sorts by it.
    std::uint64_t nextSequence_ = 0;
    void* module_ = nullptr;
    // Borrowed from boundDrivers, which owns the object. It is null before the driver loads and
    // after it unloads, and AddLocked refuses cards while it is null.
    FxDriver* driver_ = nullptr;
    DRIVER_OBJECT driverObject_ = {};
    // The driver object and registryPath_ point into these two strings, so they are members that
    // last as long as the kernel and must not be modified.
    std::u16string driverName_ = u"\\Driver\\Kestrel";
    std::u16string registryText_ =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Kestrel";
    UNICODE_STRING registryPath_ = {};
};

void Kernel::Start() {
    // The machine is attached before the driver's entry runs and detached by Stop only after the
    // driver has been unloaded, so driver code finds a machine from its first call to its last.
    hal::AttachMachine(machine_.get());
    try {
        LoadDriver();
    } catch (...) {
        hal::AttachMachine(nullptr);
        throw;
    }
    {
        std::lock_guard lock(pnpMutex_);
        nodes_.resize(machine_->Cards().size());
        for (std::uint32_t card = 0; card < nodes_.size(); ++card) {
            // The result is ignored on purpose: a card that fails to start does not stop the boot
            // or the other cards. Its node records the step and the status, which StartStatus
            // reports.
            AddLocked(card);
        }
    }
    // Outside the PnP mutex: the handler takes it, under the machine's lock.
    machine_->SetCardRemovalHandler([this](std::uint32_t card) { RemoveCard(card); });
}

// Removes every device still present, then unloads the driver.
void Kernel::RemoveAllAndUnload() {
    {
        std::lock_guard lock(pnpMutex_);
        for (const std::shared_ptr<DeviceNode>& node : nodes_) {
            // Nodes that are already gone are skipped, and UnloadDriver returns at once when no
            // module is loaded. The whole method can therefore run twice, as it does when Stop
            // follows PowerOff.
            if (node != nullptr && !Gone(*node)) {
                RemoveLocked(*node, NodeState::Removed);
            }
        }
    }
    UnloadDriver();
}

// The machine's thread removes a card that left the bus through the handler set at start.
// Clearing it comes first and outside the PnP mutex: it waits for a removal in progress (which
// takes the PnP mutex under the machine's lock), and afterwards nothing calls in any more.
void Kernel::Stop() {
    machine_->SetCardRemovalHandler(nullptr);
    RemoveAllAndUnload();
    hal::AttachMachine(nullptr);
}

void Kernel::LoadDriver() {
    const std::filesystem::path path = DriverModulePath();
    // RTLD_NOW resolves every symbol at load time, so a missing function fails here rather than in
    // the middle of a callback. RTLD_LOCAL keeps the module's symbols from serving libraries
    // loaded later.
    module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module_ == nullptr) {
        throw std::runtime_error("cannot load the driver module " + path.string() + ": " +
                                 ::dlerror());
    }
    auto* entry = reinterpret_cast<PDRIVER_INITIALIZE>(::dlsym(module_, "FxDriverEntry"));
    if (entry == nullptr) {
        ::dlclose(module_);
        module_ = nullptr;
        throw std::runtime_error("the driver module " + path.string() +
                                 " has no entry point FxDriverEntry");
    }
    tracing::ConfigureFromEnvironment();
    // Starting from zero leaves DriverUnload null until WdfDriverCreate or the driver sets it, and
    // UnloadDriver relies on that to know whether there is a routine to call.
    driverObject_ = {};
    driverObject_.Type = 4;
    driverObject_.Size = sizeof(DRIVER_OBJECT);
    driverObject_.DriverName = Counted(driverName_);
    driverObject_.DriverInit = entry;
    driverObject_.DriverStart = module_;
    registryPath_ = Counted(registryText_);
    const NTSTATUS status = entry(&driverObject_, &registryPath_);
    // Success from the entry is not enough: the driver must also have bound itself and called
    // WdfDriverCreate with this driver object, or the lookup gives null and the load fails.
    driver_ = NT_SUCCESS(status) ? DriverOf(&driverObject_) : nullptr;
    if (driver_ == nullptr) {
        // A driver whose entry succeeded is unloaded in the regular way. One whose entry failed is
        // not asked to unload, as on the platform, and only its module is closed.
        if (NT_SUCCESS(status)) {
            UnloadDriver();
        } else {
            tracing::Reset();
            ::dlclose(module_);
            module_ = nullptr;
        }
        char text[160];
        std::snprintf(text, sizeof(text),
                      NT_SUCCESS(status) ? "the driver created no driver object"
                                         : "the driver did not load: status 0x%08X",
                      static_cast<unsigned>(status));
        throw std::runtime_error(text);
    }
}

void Kernel::UnloadDriver() {
    if (module_ == nullptr) {
        return;
    }
    if (driverObject_.DriverUnload != nullptr) {
        // The unload routine reaches callbacks that live in the module, so it must finish before
        // the module is closed. It also destroys the object behind driver_, which is why that
        // pointer is cleared next.
        driverObject_.DriverUnload(&driverObject_);
    }
    driver_ = nullptr;
    tracing::Reset();
    ::dlclose(module_);
    module_ = nullptr;
}

std::shared_ptr<DeviceNode> Kernel::NodeLocked(std::uint32_t card) const {
    // Null stands both for a number out of range and for a card that has no node yet, so AddCard
    // checks the range separately.
    return card < nodes_.size() ? nodes_[card] : nullptr;
}

// Takes a card from nothing to a started device: the driver's add callback, then PrepareLocked,
// then the interfaces. On failure the device is torn down, but the node stays with its status and
// failed step.
NTSTATUS Kernel::AddLocked(std::uint32_t card) {
    if (driver_ == nullptr || card >= machine_->Cards().size()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    auto node = std::make_shared<DeviceNode>(card, *machine_->Cards()[card]);
    node->sequence = nextSequence_++;
    node->wdmDevice.DriverObject = &driverObject_;
    // The new node replaces a removed or failed one. Handles opened on the old node keep that node
    // alive and go on failing; they do not move to the new device.
    nodes_[card] = node;

    WDFDEVICE_INIT init;
    init.node = node.get();
    init.driver = driver_;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (driver_->config.EvtDriverDeviceAdd != nullptr) {
        status = driver_->config.EvtDriverDeviceAdd(
            reinterpret_cast<WDFDRIVER>(static_cast<FxObject*>(driver_)), &init);
    }
    // The add callback is expected to leave its device in the node. PrepareLocked uses node.device
    // without a check, so a success that left none is turned into a failure here.
    if (NT_SUCCESS(status) && node->device == nullptr) {
        status = STATUS_UNSUCCESSFUL; // success without a device: nothing to start
    }
    if (!NT_SUCCESS(status)) {
        RemoveLocked(*node, NodeState::Failed);
        node->status = status;
        node->failedStep = PnpStep::DeviceAdd;
        return status;
    }
    node->deviceGate.Open();
    status = PrepareLocked(*node);
    if (!NT_SUCCESS(status)) {
        RemoveLocked(*node, NodeState::Failed);
        node->status = status;
        node->failedStep = PnpStep::PrepareHardware;
        return status;
    }
    // Enabled last, since Open and EnabledInterfaces look only at nodes with this flag. No handle
    // can be opened before the hardware is prepared.
    node->interfacesEnabled.store(true);
    return status;
}

// Serves both the first start and a restart, so the resource lists are emptied and built afresh.
// On failure the node is left in the Preparing state, and the caller has to pass it to
// RemoveLocked.
NTSTATUS Kernel::PrepareLocked(DeviceNode& node) {
    // Set before any callback runs, because RemoveLocked takes this state as the sign that the
    // driver may have hardware work to undo.
    node.state.store(NodeState::Preparing);
    node.raw.descriptors.clear();
    node.raw.available.clear();
    for (const machine::Resource& resource : node.card.TranslatedResources()) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor = {};
        descriptor.ShareDisposition = CmResourceShareDeviceExclusive;
        switch (resource.type) {
        case machine::ResourceType::Memory:
        // An unavailable resource is still listed, as memory, so that the resources after it keep
        // their index. The entry at the same index in the available list tells the two apart.
        case machine::ResourceType::Unavailable:
            descriptor.Type = CmResourceTypeMemory;
            descriptor.Flags = CM_RESOURCE_MEMORY_READ_WRITE;
            descriptor.u.Memory.Start.QuadPart = static_cast<LONGLONG>(resource.start);
            descriptor.u.Memory.Length = resource.length;
            break;
        case machine::ResourceType::Port:
            descriptor.Type = CmResourceTypePort;
            descriptor.Flags = CM_RESOURCE_PORT_IO;
            descriptor.u.Port.Start.QuadPart = static_cast<LONGLONG>(resource.start);
            descriptor.u.Port.Length = resource.length;
            break;
        case machine::ResourceType::Interrupt:
            descriptor.Type = CmResourceTypeInterrupt;
            descriptor.Flags = CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE;
            descriptor.u.Interrupt.Level = static_cast<ULONG>(resource.start);
            descriptor.u.Interrupt.Vector = static_cast<ULONG>(resource.start);
            // The affinity is a bit mask of processors; 1 selects processor 0 alone.
            descriptor.u.Interrupt.Affinity = 1;
            break;
        }
        node.raw.descriptors.push_back(descriptor);
        node.raw.available.push_back(resource.type != machine::ResourceType::Unavailable);
    }
    // Memory and port ranges translate to themselves on this machine, so both lists agree.
    node.translated.descriptors = node.raw.descriptors;
    node.translated.available = node.raw.available;

    FxDevice& device = *node.device;
    NTSTATUS status = STATUS_SUCCESS;
    // Both callbacks are optional, and a missing one counts as success. Power is entered only
    // after the hardware was prepared, so a failure there skips EvtDeviceD0Entry.
    if (device.pnpPower.EvtDevicePrepareHardware != nullptr) {
        status = device.pnpPower.EvtDevicePrepareHardware(
            DeviceHandle(&device),
            reinterpret_cast<WDFCMRESLIST>(static_cast<FxObject*>(&node.raw)),
            reinterpret_cast<WDFCMRESLIST>(static_cast<FxObject*>(&node.translated)));
    }
    if (NT_SUCCESS(status) && device.pnpPower.EvtDeviceD0Entry != nullptr) {
        status = device.pnpPower.EvtDeviceD0Entry(DeviceHandle(&device), WdfPowerDeviceD3Final);
    }
    if (!NT_SUCCESS(status)) {
        node.status = status;
        return status;
    }
    node.inD0 = true;
    node.status = STATUS_SUCCESS;
    node.state.store(NodeState::Prepared);
    // Only a power-managed queue waits for the device to be powered. For any other queue the gate
    // is left as it is, which matches ReleaseLocked leaving it alone on a restart.
    if (node.defaultQueue != nullptr && node.defaultQueue->powerManaged) {
        node.queueGate.Open();
    }
    return STATUS_SUCCESS;
}

// Undoes PrepareLocked in reverse: requests are held off first, then power goes, then the
// hardware. The removal flag separates a final removal from the first half of a restart.
void Kernel::ReleaseLocked(DeviceNode& node, bool removal) {
    FxQueue* queue = node.defaultQueue;
    // On a restart, a queue that is not power-managed keeps taking requests. A removal closes the
    // gate for every queue.
    if (queue == nullptr || queue->powerManaged || removal) {
        const ULONG action = removal ? WdfRequestStopActionPurge : WdfRequestStopActionSuspend;
        // The gate hands requests to this callback, and the driver hears through EvtIoStop whether
        // they are being purged for a removal or only suspended for a restart.
        node.queueGate.Close([&](FxRequest* request) {
            if (queue != nullptr && queue->config.EvtIoStop != nullptr) {
                queue->config.EvtIoStop(QueueHandle(queue), RequestHandle(request), action);
            }
        });
    }
    FxDevice& device = *node.device;
    // Skipped when the device never reached D0, for instance after EvtDevicePrepareHardware
    // failed. The release callback below is not tied to that and runs even then.
    if (node.inD0 && device.pnpPower.EvtDeviceD0Exit != nullptr) {
        device.pnpPower.EvtDeviceD0Exit(DeviceHandle(&device),
                                        removal ? WdfPowerDeviceD3Final : WdfPowerDeviceD3);
    }
    node.inD0 = false;
    if (device.pnpPower.EvtDeviceReleaseHardware != nullptr) {
        device.pnpPower.EvtDeviceReleaseHardware(
            DeviceHandle(&device),
            reinterpret_cast<WDFCMRESLIST>(static_cast<FxObject*>(&node.translated)));
    }
    node.state.store(NodeState::Released);
}

void Kernel::RemoveLocked(DeviceNode& node, NodeState finalState) {
    // Set before the gates close, so that requests turned away from now on get the status of a
    // device that is gone. Clearing the interfaces next stops new handles from being opened.
    node.leaving.store(true);
    node.interfacesEnabled.store(false);
    const NodeState state = node.state.load();
    if (node.device != nullptr && (state == NodeState::Prepared || state == NodeState::Preparing)) {
        // A failed preparation is released too, so that the driver can undo what it did.
        ReleaseLocked(node, true);
    } else {
        // The hardware was never prepared or is already released, so no driver callback is due;
        // the gate is closed only to keep requests out.
        node.queueGate.Close([](FxRequest*) {});
    }
    // Preprocess callbacks use node.device inside this gate, so it has to be closed before the
    // device is cleaned up and destroyed below.
    node.deviceGate.Close([](FxRequest*) {});
    if (node.device != nullptr) {
        // Children first: the queues' cleanup runs before the device's.
        for (auto& queue : node.device->queues) {
            queue->Cleanup();
        }
        node.device->Cleanup();
        node.device->queues.clear();
        // These pointers would dangle once the device is gone, while the node itself lives on in
        // nodes_ and in open handles.
        node.defaultQueue = nullptr;
        node.wdmDevice.DeviceExtension = nullptr;
        node.device.reset();
    }
    // The final state is stored last, when the device no longer exists. Until then Gone is false,
    // and requests are turned away by the closed gates.
    node.state.store(finalState);
}

NTSTATUS Kernel::AddCard(std::uint32_t card) {
    std::lock_guard lock(pnpMutex_);
    std::shared_ptr<DeviceNode> node = NodeLocked(card);
    if (card >= nodes_.size()) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Only a card whose node is missing or gone can be added; a card still present is reported as
    // a name collision.
    if (node != nullptr && !Gone(*node)) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    return AddLocked(card);
}

// Releases and prepares the same device object again. The interfaces stay enabled and open handles
// stay valid meanwhile; requests for a power-managed queue fail with STATUS_DEVICE_NOT_READY while
// its gate is closed.
NTSTATUS Kernel::RestartCard(std::uint32_t card) {
    std::lock_guard lock(pnpMutex_);
    std::shared_ptr<DeviceNode> node = NodeLocked(card);
    if (node == nullptr || node->state.load() != NodeState::Prepared) {
        return STATUS_INVALID_DEVICE_STATE;
    }
    ReleaseLocked(*node, false);
    const NTSTATUS status = PrepareLocked(*node);
    if (!NT_SUCCESS(status)) {
        // A failed restart ends like a failed start: the device is removed for good, and handles
        // on it fail until the card is added again and opened anew.
        RemoveLocked(*node, NodeState::Failed);
        node->status = status;
        node->failedStep = PnpStep::PrepareHardware;
    }
    return status;
}

// Called by the machine's removal handler as well as by the test hook. A second call for the same
// card finds the node gone and does nothing.
void Kernel::RemoveCard(std::uint32_t card) {
    std::lock_guard lock(pnpMutex_);
    std::shared_ptr<DeviceNode> node = NodeLocked(card);
    if (node != nullptr && !Gone(*node)) {
        RemoveLocked(*node, NodeState::Removed);
    }
}

test::DeviceInfo Kernel::QueryCard(std::uint32_t card) const {
    std::lock_guard lock(pnpMutex_);
    test::DeviceInfo info;
    std::shared_ptr<DeviceNode> node = NodeLocked(card);
    if (node == nullptr) {
        return info;
    }
    switch (node->state.load()) {
    case NodeState::Prepared:
        info.state = test::DeviceState::Prepared;
        break;
    case NodeState::Released:
        info.state = test::DeviceState::Released;
        break;
    case NodeState::Failed:
        info.state = test::DeviceState::Failed;
        break;
    case NodeState::Removed:
        info.state = test::DeviceState::Removed;
        break;
    // Passing states: AddLocked and RestartCard take a node on to Prepared or Failed before they
    // give up the mutex that this query also needs.
    case NodeState::Adding:
    case NodeState::Preparing:
        info.state = test::DeviceState::Absent;
        break;
    }
    info.status = node->status;
    if (!node->interfaces.empty()) {
        info.interfacePath = node->interfaces.front().path;
    }
    return info;
}

DeviceStartStatus Kernel::StartStatus(std::uint32_t card) const {
    std::lock_guard lock(pnpMutex_);
    const std::shared_ptr<DeviceNode> node = NodeLocked(card);
    // The status is reported only together with a failed step. Re-adding a card creates a new
    // node, so an earlier failure is forgotten.
    if (node == nullptr || node->failedStep == PnpStep::None) {
        return {};
    }
    return {node->failedStep, node->status};
}

int Kernel::BusReferences(std::uint32_t card) const {
    std::lock_guard lock(pnpMutex_);
    std::shared_ptr<DeviceNode> node = NodeLocked(card);
    return node != nullptr ? node->busInterfaceReferences.load() : 0;
}

std::vector<std::u16string> Kernel::EnabledInterfaces(const GUID& interfaceClass) const {
    std::lock_guard lock(pnpMutex_);
    std::vector<const DeviceNode*> nodes;
    for (const std::shared_ptr<DeviceNode>& node : nodes_) {
        if (node != nullptr && node->interfacesEnabled.load()) {
            nodes.push_back(node.get());
        }
    }
    // The order is that of arrival, not of card number. With two cards numbered 0 and 1 at boot,
    // removing and re-adding card 0 gives it sequence 2, so card 1 is listed first.
    std::sort(nodes.begin(), nodes.end(),
              [](const DeviceNode* a, const DeviceNode* b) { return a->sequence < b->sequence; });
    std::vector<std::u16string> paths;
    for (const DeviceNode* node : nodes) {
        for (const DeviceNode::Interface& entry : node->interfaces) {
            if (IsEqualGUID(entry.interfaceClass, interfaceClass)) {
                paths.push_back(entry.path);
            }
        }
    }
    return paths;
}

std::int32_t Kernel::Open(std::u16string_view devicePath, std::uint32_t desiredAccess,
                          std::uint32_t shareAccess, std::shared_ptr<FileObject>& file) {
    // Share access is the driver's to enforce (the platform's I/O manager leaves it to the
    // device); KMDF enforces none, so any number of handles may be open.
    UNREFERENCED_PARAMETER(shareAccess);
    file.reset();
    // Held from the check of openFiles until the FileObject has counted itself, so two threads
    // cannot both open an exclusive device. A failure leaves file null, since it was reset above.
    std::lock_guard lock(pnpMutex_);
    for (const std::shared_ptr<DeviceNode>& node : nodes_) {
        if (node == nullptr || !node->interfacesEnabled.load()) {
            continue;
        }
        for (const DeviceNode::Interface& entry : node->interfaces) {
            if (SamePath(entry.path, devicePath)) {
                if (node->exclusive && node->openFiles.load() > 0) {
                    return STATUS_ACCESS_DENIED;
                }
                file = std::make_shared<FileObject>(node, GrantedAccess(desiredAccess));
                return STATUS_SUCCESS;
            }
        }
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

IoResult Kernel::Transfer(FileObject& file, bool read, void* buffer, std::uint32_t length,
                          std::optional<std::int64_t> byteOffset) {
    DeviceNode& node = *file.node;
    const ACCESS_MASK needed = read ? FILE_READ_DATA : FILE_WRITE_DATA | FILE_APPEND_DATA;
    // One of the needed rights is enough, so a handle with only FILE_APPEND_DATA may write.
    if ((file.granted & needed) == 0) {
        return {STATUS_ACCESS_DENIED, 0};
    }
    if (Gone(node)) {
        return {STATUS_NO_SUCH_DEVICE, 0};
    }
    if (byteOffset && *byteOffset < 0) {
        return {STATUS_INVALID_PARAMETER, 0};
    }
    // An explicit offset takes precedence over the handle's own position. It still moves that
    // position when the transfer succeeds.
    const std::int64_t position =
        byteOffset ? *byteOffset : file.position.load(std::memory_order_relaxed);
    // The framework completes a zero-length read or write itself unless the queue asks for them.
    if (length == 0 && !node.zeroLengthToDriver.load(std::memory_order_relaxed)) {
        if (byteOffset) {
            file.position.store(position, std::memory_order_relaxed);
        }
        return {STATUS_SUCCESS, 0};
    }
    if (buffer == nullptr && length != 0) {
        return {STATUS_ACCESS_VIOLATION, 0};
    }
    FxRequest request;
    request.parameters.Size = sizeof(WDF_REQUEST_PARAMETERS);
    // Direct I/O: the request's memory is the caller's buffer itself.
    if (read) {
        request.parameters.Type = WdfRequestTypeRead;
        request.parameters.Parameters.Read.Length = length;
        request.parameters.Parameters.Read.DeviceOffset = position;
        request.output.buffer = buffer;
        request.output.length = length;
        // Only one direction has memory. This is the status kept for the side that a read does not
        // have; the write branch sets the mirror image.
        request.inputUnavailable = STATUS_INVALID_DEVICE_REQUEST;
    } else {
        request.parameters.Type = WdfRequestTypeWrite;
        request.parameters.Parameters.Write.Length = length;
        request.parameters.Parameters.Write.DeviceOffset = position;
        request.input.buffer = buffer;
        request.input.length = length;
        request.outputUnavailable = STATUS_INVALID_DEVICE_REQUEST;
    }
    const IoResult result = Present(node, request, [&](FxQueue& queue, WDFREQUEST handle) {
        request.queue = &queue;
        // Read and write callbacks take the same arguments, so one pointer type serves for both.
        // Returning false below makes Present fail the request as invalid.
        PFN_WDF_IO_QUEUE_IO_READ callback = read ? queue.config.EvtIoRead : queue.config.EvtIoWrite;
        if (callback == nullptr) {
            return false;
        }
        callback(QueueHandle(&queue), handle, length);
        return true;
    });
    // The position moves by what the driver reports, not by what was asked: a read of 512 bytes at
    // 4096 that returns 100 leaves it at 4196. A failed request leaves it unchanged.
    if (NT_SUCCESS(result.status)) {
        file.position.store(position + static_cast<std::int64_t>(result.information),
                            std::memory_order_relaxed);
    }
    return result;
}

IoResult Kernel::Control(FileObject& file, bool internal, std::uint32_t code, const void* input,
                         std::uint32_t inputLength, void* output, std::uint32_t outputLength) {
    DeviceNode& node = *file.node;
    if (Gone(node)) {
        return {STATUS_NO_SUCH_DEVICE, 0};
    }
    // The control code itself states which rights it needs. A code with no access bits passes on
    // any handle, and one with both needs read and write access.
    const unsigned access = ACCESS_FROM_CTL_CODE(code);
    if (((access & FILE_READ_ACCESS) && !(file.granted & FILE_READ_DATA)) ||
        ((access & FILE_WRITE_ACCESS) && !(file.granted & FILE_WRITE_DATA))) {
        return {STATUS_ACCESS_DENIED, 0};
    }
    if ((inputLength != 0 && input == nullptr) || (outputLength != 0 && output == nullptr)) {
        return {STATUS_ACCESS_VIOLATION, 0};
    }
    const unsigned method = METHOD_FROM_CTL_CODE(code);
    FxRequest request;
    request.parameters.Size = sizeof(WDF_REQUEST_PARAMETERS);
    request.parameters.Type =
        internal ? WdfRequestTypeDeviceControlInternal : WdfRequestTypeDeviceControl;
    request.parameters.Parameters.DeviceIoControl.OutputBufferLength = outputLength;
    request.parameters.Parameters.DeviceIoControl.InputBufferLength = inputLength;
    request.parameters.Parameters.DeviceIoControl.IoControlCode = code;

    // METHOD_BUFFERED: one system buffer of the larger length, holding the input on entry.
    // The direct methods buffer the input alone and hand over the caller's output buffer.
    const std::size_t systemLength = method == METHOD_BUFFERED ? std::max(inputLength, outputLength)
                                     : method == METHOD_NEITHER ? 0
                                                                : inputLength;
    SystemBuffer system(systemLength, input, method != METHOD_NEITHER ? inputLength : 0);
    switch (method) {
    case METHOD_BUFFERED:
        // Input and output are the same memory here, so the driver must have read its input before
        // it writes output over it.
        request.input.buffer = system.Data();
        request.input.length = inputLength;
        request.output.buffer = system.Data();
        request.output.length = outputLength;
        break;
    case METHOD_IN_DIRECT:
    case METHOD_OUT_DIRECT:
        request.input.buffer = system.Data();
        request.input.length = inputLength;
        // The driver writes straight into the caller's buffer, which is why the copy after the
        // request is limited to METHOD_BUFFERED.
        request.output.buffer = output;
        request.output.length = outputLength;
        break;
    default:
        // METHOD_NEITHER: the caller's addresses, which the framework does not hand out as
        // memory objects.
        request.parameters.Parameters.DeviceIoControl.Type3InputBuffer = const_cast<void*>(input);
        request.inputUnavailable = STATUS_INVALID_DEVICE_REQUEST;
        request.outputUnavailable = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    const IoResult result = Present(node, request, [&](FxQueue& queue, WDFREQUEST handle) {
        request.queue = &queue;
        PFN_WDF_IO_QUEUE_IO_DEVICE_CONTROL callback =
            internal ? queue.config.EvtIoInternalDeviceControl : queue.config.EvtIoDeviceControl;
        if (callback == nullptr) {
            return false;
        }
        callback(QueueHandle(&queue), handle, outputLength, inputLength, code);
        return true;
    });
    // Output reaches the caller only for a request that did not fail, and never more than the
    // caller's buffer holds.
    if (method == METHOD_BUFFERED && !NT_ERROR(result.status) && outputLength != 0) {
        // If the driver reports 20 bytes for a 16-byte buffer, 16 are copied. The minimum is taken
        // in the wider type, so that a large count is not cut down before the comparison.
        CopyBuffer(output, system.Data(),
                   std::min<std::uintptr_t>(result.information, outputLength));
    }
    return result;
}

IoResult Kernel::QueryInformation(FileObject& file, std::uint32_t informationClass, void* buffer,
                                  std::uint32_t length) {
    if (Gone(*file.node)) {
        return {STATUS_NO_SUCH_DEVICE, 0};
    }
    if (length != 0 && buffer == nullptr) {
        return {STATUS_ACCESS_VIOLATION, 0};
    }
    // The position lives in the file object, so it is answered here without the driver, even while
    // its gates are closed. Other classes go to the driver's preprocess callback.
    if (informationClass == FilePositionInformation) {
        if (length < sizeof(FILE_POSITION_INFORMATION)) {
            return {STATUS_INFO_LENGTH_MISMATCH, 0};
        }
        FILE_POSITION_INFORMATION position = {};
        position.CurrentByteOffset.QuadPart = file.position.load(std::memory_order_relaxed);
        // Copied as bytes, because the caller's buffer need not be aligned for the structure.
        std::memcpy(buffer, &position, sizeof(position));
        return {STATUS_SUCCESS, sizeof(position)};
    }
    return Preprocess(file, IRP_MJ_QUERY_INFORMATION, informationClass, buffer, length);
}

IoResult Kernel::SetInformation(FileObject& file, std::uint32_t informationClass,
                                const void* buffer, std::uint32_t length) {
    if (Gone(*file.node)) {
        return {STATUS_NO_SUCH_DEVICE, 0};
    }
    if (length != 0 && buffer == nullptr) {
        return {STATUS_ACCESS_VIOLATION, 0};
    }
    if (informationClass == FilePositionInformation) {
        if (length < sizeof(FILE_POSITION_INFORMATION)) {
            return {STATUS_INFO_LENGTH_MISMATCH, 0};
        }
        FILE_POSITION_INFORMATION position;
        std::memcpy(&position, buffer, sizeof(position));
        // A negative position is refused before it is stored, since Transfer checks only explicit
        // offsets and would use a stored one as it is.
        if (position.CurrentByteOffset.QuadPart < 0) {
            return {STATUS_INVALID_PARAMETER, 0};
        }
        file.position.store(position.CurrentByteOffset.QuadPart, std::memory_order_relaxed);
        return {STATUS_SUCCESS, 0};
    }
    return Preprocess(file, IRP_MJ_SET_INFORMATION, informationClass, const_cast<void*>(buffer),
                      length);
}

// Hands a file-information packet to the driver's preprocess callback, which completes it. The
// I/O manager buffers it: the input copied in (set), the information's worth copied out (query).
IoResult Kernel::Preprocess(FileObject& file, UCHAR major, std::uint32_t informationClass,
                            void* buffer, std::uint32_t length) {
    DeviceNode& node = *file.node;
    FxRequest token; // marks this thread's place in the device gate
    std::size_t slot = 0;
    if (!node.deviceGate.Enter(&token, slot)) {
        return {NotPresentedStatus(node), 0};
    }
    // The table has one callback per major function. It is read inside the gate, because
    // RemoveLocked destroys the device only after closing it; both ways out from here leave the
    // gate with the same slot.
    PFN_WDFDEVICE_WDM_IRP_PREPROCESS callback =
        node.device != nullptr ? node.device->preprocess[major] : nullptr;
    if (callback == nullptr) {
        node.deviceGate.Leave(slot, &token);
        return {STATUS_INVALID_DEVICE_REQUEST, 0};
    }
    // A set request fills the whole buffer with the caller's data. A query copies nothing in and
    // starts from zeros, so the caller's old contents do not reach the driver.
    SystemBuffer system(length, buffer, major == IRP_MJ_SET_INFORMATION ? length : 0);
    IoPacket packet;
    packet.irp.Type = 6;
    packet.irp.Size = sizeof(IRP);
    packet.irp.AssociatedIrp.SystemBuffer = length != 0 ? system.Data() : nullptr;
    // The driver has to replace this status before it completes the packet; IofCompleteRequest
    // reports a packet that still carries it.
    packet.irp.IoStatus.Status = STATUS_PENDING;
    packet.irp.RequestorMode = UserMode;
    packet.irp.StackCount = 1;
    packet.irp.CurrentLocation = 1;
    packet.irp.Tail.Overlay.CurrentStackLocation = &packet.stack;
    packet.irp.Tail.Overlay.OriginalFileObject = &file.wdm;
    packet.stack.MajorFunction = major;
    packet.stack.DeviceObject = &node.wdmDevice;
    packet.stack.FileObject = &file.wdm;
    // QueryFile and SetFile share the layout of length and class.
    packet.stack.Parameters.QueryFile.Length = length;
    packet.stack.Parameters.QueryFile.FileInformationClass =
        static_cast<FILE_INFORMATION_CLASS>(informationClass);

    callback(DeviceHandle(node.device.get()), &packet.irp);
    node.deviceGate.Leave(slot, &token);
    // IofCompleteRequest sets the flag. The packet lives on this stack, so it must be completed
    // before the callback returns and cannot be finished later.
    if (!packet.completed) {
        VerifierReport("a preprocess callback returned without completing its request packet");
        return {STATUS_INTERNAL_ERROR, 0};
    }
    const IoResult result = {packet.irp.IoStatus.Status, packet.irp.IoStatus.Information};
    if (major == IRP_MJ_QUERY_INFORMATION && !NT_ERROR(result.status) && length != 0) {
        std::memcpy(buffer, system.Data(), std::min<std::uintptr_t>(result.information, length));
    }
    return result;
}

// The devices are removed and the driver unloaded while the machine is still on, so the driver's
// exit callbacks can reach their hardware. The kernel stays the running one, but its nodes are
// gone and requests fail.
void Kernel::PowerOff() {
    RemoveAllAndUnload();
    machine_->PowerOff();
}

// The running system. Systems that were shut down stay allocated (and empty): a caller may
// still hold a reference, and its requests then fail instead of touching freed memory.
std::mutex systemMutex;
// Set only to a kernel that has fully started. The release store pairs with the acquire loads, so
// threads that read it without systemMutex see a complete object.
std::atomic<Kernel*> running{nullptr};
std::vector<std::unique_ptr<Kernel>> systems;

// The caller holds systemMutex. The pointer is cleared before Stop begins, so threads that look
// for a system meanwhile find none instead of one that is going away.
void ShutdownLocked() {
    Kernel* kernel = running.exchange(nullptr);
    if (kernel != nullptr) {
        kernel->Stop();
    }
}

Kernel* BootLocked(std::shared_ptr<machine::Machine> machine) {
    // The old system goes first, because its Stop detaches the machine from the hal and would
    // otherwise detach the new one. It is gone even when the new boot then throws.
    ShutdownLocked();
    if (machine == nullptr) {
        throw std::runtime_error("no machine to boot");
    }
    auto kernel = std::make_unique<Kernel>(std::move(machine));
    // If this throws, the kernel is destroyed here and never published. One that started is kept
    // for good in systems, where the vector may grow without moving the kernel itself.
    kernel->Start();
    systems.push_back(std::move(kernel));
    running.store(systems.back().get(), std::memory_order_release);
    return systems.back().get();
}

Kernel& RunningKernel() {
    Kernel* kernel = running.load(std::memory_order_acquire);
    if (kernel == nullptr) {
        throw std::logic_error("the system is not running");
    }
    return *kernel;
}

} // namespace

// Boots the default machine on first use, and again after a shutdown. Once a system runs, the
// first load answers without taking the mutex.
System& System::Get() {
    if (Kernel* kernel = running.load(std::memory_order_acquire)) {
        return *kernel;
    }
    std::lock_guard lock(systemMutex);
    // Checked again under the mutex, since another thread may have booted a system while this one
    // waited; booting once more would shut that one down.
    if (Kernel* kernel = running.load(std::memory_order_acquire)) {
        return *kernel;
    }
    return *BootLocked(machine::Machine::Open(machine::Machine::DefaultFolder()));
}

System& System::Boot(std::shared_ptr<machine::Machine> machine) {
    std::lock_guard lock(systemMutex);
    return *BootLocked(std::move(machine));
}

void System::Shutdown() {
    std::lock_guard lock(systemMutex);
    ShutdownLocked();
}

bool System::Running() {
    return Current() != nullptr;
}

// Unlike Get, this never boots anything and gives null when no system runs.
System* System::Current() {
    return running.load(std::memory_order_acquire);
}

namespace test {

DeviceInfo QueryDevice(std::uint32_t card) {
    Kernel* kernel = running.load(std::memory_order_acquire);
    // Without a running system this gives a default result, where the other hooks here throw
    // through RunningKernel.
    return kernel != nullptr ? kernel->QueryCard(card) : DeviceInfo{};
}

std::int32_t RestartDevice(std::uint32_t card) {
    return RunningKernel().RestartCard(card);
}

void RemoveDevice(std::uint32_t card) {
    RunningKernel().RemoveCard(card);
}

std::int32_t AddDevice(std::uint32_t card) {
    return RunningKernel().AddCard(card);
}

IoResult InternalDeviceControl(FileObject& file, std::uint32_t code, const void* input,
                               std::uint32_t inputLength, void* output,
                               std::uint32_t outputLength) {
    // The flag selects the queue's EvtIoInternalDeviceControl callback. Access checks and
    // buffering are the same as for an ordinary control request.
    return RunningKernel().Control(file, true, code, input, inputLength, output, outputLength);
}

int BusInterfaceReferences(std::uint32_t card) {
    return RunningKernel().BusReferences(card);
}

} // namespace test

} // namespace kestrel::kernel

using namespace kestrel::kernel;

extern "C" {

NTSTATUS WdfVersionBind(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
                        PWDF_BIND_INFO BindInfo, PWDF_DRIVER_GLOBALS* Globals) {
    UNREFERENCED_PARAMETER(RegistryPath);
    if (DriverObject == nullptr || BindInfo == nullptr || Globals == nullptr ||
        BindInfo->Size != sizeof(WDF_BIND_INFO) || BindInfo->Component == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (std::u16string_view(BindInfo->Component) != u"KmdfLibrary") {
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    // This framework is KMDF 1.11: it serves drivers built for 1.11 and earlier minors.
    if (BindInfo->Version.Major != KMDF_VERSION_MAJOR ||
        BindInfo->Version.Minor > KMDF_VERSION_MINOR) {
        return STATUS_REVISION_MISMATCH;
    }
    std::lock_guard lock(bindMutex);
    // A driver object can be bound once at a time. Its entry stays until WdfVersionUnbind, so the
    // globals pointer returned below remains valid for as long as the driver is bound.
    auto [entry, inserted] = boundDrivers.try_emplace(DriverObject);
    if (!inserted) {
        return STATUS_OBJECT_NAME_COLLISION;
    }
    std::snprintf(entry->second.globals.DriverName, sizeof(entry->second.globals.DriverName),
                  "Kestrel");
    *Globals = &entry->second.globals;
    return STATUS_SUCCESS;
}

NTSTATUS WdfVersionUnbind(PUNICODE_STRING RegistryPath, PWDF_BIND_INFO BindInfo,
                          PWDF_DRIVER_GLOBALS Globals) {
    UNREFERENCED_PARAMETER(RegistryPath);
    UNREFERENCED_PARAMETER(BindInfo);
    std::unique_ptr<FxDriver> leftover;
    {
        std::lock_guard lock(bindMutex);
        // The binding is identified by the address of its globals alone, so the caller must pass
        // the very pointer it got from WdfVersionBind.
        auto found = std::find_if(boundDrivers.begin(), boundDrivers.end(), [Globals](auto& entry) {
            return &entry.second.globals == Globals;
        });
        if (found == boundDrivers.end()) {
            return STATUS_INVALID_PARAMETER;
        }
        // Usually null by now, since the unload routine has already taken the driver object.
        // Whatever is left is destroyed after the lock has been released.
        leftover = std::move(found->second.driver);
        boundDrivers.erase(found);
    }
    // A driver whose entry failed after creating its driver object: the object goes now.
    DeleteDriver(std::move(leftover));
    return STATUS_SUCCESS;
}

NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
                         PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig,
                         WDFDRIVER* Driver) {
    UNREFERENCED_PARAMETER(RegistryPath);
    // The handle is cleared before any check, so every failure below leaves it null for the
    // caller.
    if (Driver != nullptr) {
        *Driver = nullptr;
    }
    if (DriverObject == nullptr || DriverConfig == nullptr ||
        DriverConfig->Size != sizeof(WDF_DRIVER_CONFIG)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (const NTSTATUS injected = TakeInjectedFailure(test::Routine::WdfDriverCreate)) {
        return injected;
    }
    auto driver = std::make_unique<FxDriver>();
    if (const NTSTATUS status = driver->Initialize(DriverAttributes); !NT_SUCCESS(status)) {
        return status;
    }
    driver->wdmDriver = DriverObject;
    // The configuration is copied, so the driver may pass a structure that lives only for this
    // call.
    driver->config = *DriverConfig;
    // Taken before ownership moves into the map, because the handle is still needed afterwards.
    FxDriver* created = driver.get();
    {
        std::lock_guard lock(bindMutex);
        auto found = boundDrivers.find(DriverObject);
        if (found == boundDrivers.end()) {
            VerifierReport("WdfDriverCreate: driver object not bound to the framework");
            return STATUS_INVALID_DEVICE_STATE;
        }
        // One driver object per binding: a second call fails, and the first driver stays in place.
        if (found->second.driver != nullptr) {
            return STATUS_INVALID_DEVICE_STATE;
        }
        found->second.driver = std::move(driver);
        found->second.globals.Driver = reinterpret_cast<WDFDRIVER>(static_cast<FxObject*>(created));
    }
    // Set only after everything succeeded. UnloadDriver calls through this field, which leads back
    // to the driver's EvtDriverUnload.
    DriverObject->DriverUnload = FrameworkDriverUnload;
    if (Driver != nullptr) {
        *Driver = reinterpret_cast<WDFDRIVER>(static_cast<FxObject*>(created));
    }
    return STATUS_SUCCESS;
}

VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost) {
    UNREFERENCED_PARAMETER(PriorityBoost);
    if (Irp == nullptr) {
        VerifierReport("IofCompleteRequest: NULL packet");
        return;
    }
    // Works only for packets built by Preprocess, since the cast assumes that the IRP lies at the
    // start of an IoPacket.
    auto* packet = reinterpret_cast<IoPacket*>(Irp);
    // A second completion is reported and otherwise ignored.
    if (packet->completed) {
        VerifierReport("IofCompleteRequest: request packet completed twice");
        return;
    }
    if (Irp->IoStatus.Status == STATUS_PENDING) {
        // Only reported: the packet still counts as completed, and Preprocess returns this status
        // to the caller.
        VerifierReport("IofCompleteRequest: STATUS_PENDING is no completion status");
    }
    packet->completed = true;
}

} // extern "C"
