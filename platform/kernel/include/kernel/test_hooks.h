// Test hooks of the kernel layer: Plug and Play events on demand, the framework verifier's
// report, injected failures of framework routines, and a look at mappings and the bus interface.
// Tests only; programs never include this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <kernel/system.h>

namespace kestrel::kernel::test {

enum class DeviceState : std::uint8_t {
    Absent,   // no device was added for the card (or the system is not running)
    Prepared, // started: interface enabled, requests presented
    Released, // hardware released; requests fail with STATUS_DEVICE_NOT_READY
    Failed,   // add or prepare failed; the device was deleted
    Removed,  // removed and deleted; requests fail with STATUS_NO_SUCH_DEVICE
};

struct DeviceInfo {
    DeviceState state = DeviceState::Absent;
    std::int32_t status = 0;      // status of the last add, prepare or restart
    std::u16string interfacePath; // first interface path, empty when none was created
};

DeviceInfo QueryDevice(std::uint32_t card);

// Stop and start again: release hardware, then prepare it with the card's resources. Returns
// the status of the preparation; on failure the device is removed as the platform does.
std::int32_t RestartDevice(std::uint32_t card);

// Surprise-free removal: interface disabled, queue purged, hardware released, device deleted.
void RemoveDevice(std::uint32_t card);

// Adds and starts a new device for a card whose device was removed or failed.
std::int32_t AddDevice(std::uint32_t card);

// The framework verifier: a broken framework rule (a request completed twice or not at all, an
// unmapped register access, a bad handle) is a bug check on the platform. By default the report
// goes to standard error and the process aborts; a test installs its own handler to assert.
using VerifierHandler = std::function<void(const std::string& report)>;
VerifierHandler SetVerifierHandler(VerifierHandler handler);

// Framework routines whose next call can be made to fail with a given status.
enum class Routine : std::uint8_t {
    WdfDriverCreate,
    WdfDeviceCreate,
    WdfDeviceInitAssignWdmIrpPreprocessCallback,
    WdfDeviceCreateDeviceInterface,
    WdfIoQueueCreate,
    Count
};
void FailNextCall(Routine routine, std::int32_t status);

// IRP_MJ_INTERNAL_DEVICE_CONTROL, which user mode cannot send.
IoResult InternalDeviceControl(FileObject& file, std::uint32_t code, const void* input,
                               std::uint32_t inputLength, void* output, std::uint32_t outputLength);

// Whether a mapped address is reached by plain loads and stores (the fast path) right now.
bool IsDirectAccess(const volatile void* address);

// Bytes of address space reserved for device mappings: sized for the booted machine.
std::size_t MappingWindowSize();

// Outstanding references on the card's bus interface (0 when the driver released them all).
int BusInterfaceReferences(std::uint32_t card);

// The version PsGetVersion reports (6.1 unless set), to reach a driver's pre-ETW paths.
void SetReportedVersion(std::uint32_t major, std::uint32_t minor);

} // namespace kestrel::kernel::test
