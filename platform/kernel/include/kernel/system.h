// The running simulated system as user mode reaches it: the machine booted with the driver
// module loaded and every card started, and the I/O manager's entry points for file objects.
// The Win32 layer is built on this; programs never include it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <guiddef.h>

namespace kestrel::machine {
class Machine;
}

namespace kestrel::kernel {

class FileObject; // an open device, with its own current byte offset and granted access

// The outcome of a request: its NTSTATUS and its completion information.
struct IoResult {
    std::int32_t status = 0;
    std::uintptr_t information = 0;
};

// The Plug and Play step at which a card's device stopped coming up, and its status.
enum class PnpStep : std::uint8_t { None, DeviceAdd, PrepareHardware };
struct DeviceStartStatus {
    PnpStep failedStep = PnpStep::None; // None: started, or removed on request
    std::int32_t status = 0;            // the failed step's NTSTATUS
};

class System {
public:
    // The running system; boots the machine of Machine::DefaultFolder() on first use.
    // Throws std::runtime_error when the machine cannot be opened or the driver not loaded.
    static System& Get();

    // Boots the given machine (shutting down a running system first). Tests use this with a
    // machine of their own.
    static System& Boot(std::shared_ptr<machine::Machine> machine);

    // Removes every device (release hardware, delete) and unloads the driver. Open file objects
    // stay valid; their requests then fail.
    static void Shutdown();

    static bool Running();
    // The running system, or null when none runs; never boots one.
    static System* Current();

    virtual ~System() = default;

    virtual machine::Machine& Machine() = 0;

    // How the driver's start of a card's function went (the last add, prepare or restart).
    virtual DeviceStartStatus StartStatus(std::uint32_t card) const = 0;

    // Device paths of the enabled interfaces of a class, in the order the devices were created.
    virtual std::vector<std::u16string> EnabledInterfaces(const GUID& interfaceClass) const = 0;

    // IRP_MJ_CREATE on the device that owns the interface path. desiredAccess holds the
    // GENERIC_* / FILE_* bits of the caller; the granted access decides which control codes pass.
    virtual std::int32_t Open(std::u16string_view devicePath, std::uint32_t desiredAccess,
                              std::uint32_t shareAccess, std::shared_ptr<FileObject>& file) = 0;

    // Synchronous reads and writes at byteOffset, or at the file object's position when there is
    // none; on success the position is then the transfer's end (start plus the completion
    // information), as for a synchronous file object on the platform.
    virtual IoResult Read(FileObject& file, void* buffer, std::uint32_t length,
                          std::optional<std::int64_t> byteOffset) = 0;
    virtual IoResult Write(FileObject& file, const void* buffer, std::uint32_t length,
                           std::optional<std::int64_t> byteOffset) = 0;
    IoResult Read(FileObject& file, void* buffer, std::uint32_t length) {
        return Read(file, buffer, length, std::nullopt);
    }
    IoResult Write(FileObject& file, const void* buffer, std::uint32_t length) {
        return Write(file, buffer, length, std::nullopt);
    }

    // IRP_MJ_DEVICE_CONTROL with the I/O manager's access check and buffer handling.
    virtual IoResult DeviceControl(FileObject& file, std::uint32_t code, const void* input,
                                   std::uint32_t inputLength, void* output,
                                   std::uint32_t outputLength) = 0;

    // IRP_MJ_QUERY_INFORMATION / IRP_MJ_SET_INFORMATION as the driver's preprocess callbacks
    // answer them. FilePositionInformation is served by the I/O manager itself.
    virtual IoResult QueryInformation(FileObject& file, std::uint32_t informationClass,
                                      void* buffer, std::uint32_t length) = 0;
    virtual IoResult SetInformation(FileObject& file, std::uint32_t informationClass,
                                    const void* buffer, std::uint32_t length) = 0;

    virtual std::int64_t Position(const FileObject& file) const = 0;
    virtual void SetPosition(FileObject& file, std::int64_t position) = 0;

    // Powers the machine off: every device is removed and the machine keeps its memory and
    // flash. Never touches the host computer.
    virtual void PowerOff() = 0;
};

// RtlNtStatusToDosError: the platform's Win32 error number for an NTSTATUS.
std::uint32_t NtStatusToWin32Error(std::int32_t status);

} // namespace kestrel::kernel
