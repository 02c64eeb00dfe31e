// The framework's loader stub, linked into every driver module: the module's entry point binds
// the driver to KMDF 1.11 and then calls DriverEntry; unloading unbinds it again.
#include <wdfldr.h>

namespace {

WDF_BIND_INFO bindInfo = {sizeof(WDF_BIND_INFO),
                          u"KmdfLibrary",
                          {KMDF_VERSION_MAJOR, KMDF_VERSION_MINOR, 0},
                          0,
                          nullptr,
                          nullptr};
PWDF_DRIVER_GLOBALS driverGlobals = nullptr;
UNICODE_STRING registryPath = {};
PDRIVER_UNLOAD frameworkUnload = nullptr;

// Runs the framework's unload (which deletes the driver object), then lets go of the binding.
VOID FxStubDriverUnload(PDRIVER_OBJECT DriverObject) {
    if (frameworkUnload != nullptr) {
        frameworkUnload(DriverObject);
    }
    WdfVersionUnbind(&registryPath, &bindInfo, driverGlobals);
    driverGlobals = nullptr;
}

} // namespace

// Exported whatever the module's default visibility: the kernel finds the entry by name.
extern "C" __attribute__((visibility("default"))) NTSTATUS
FxDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    if (RegistryPath != nullptr) {
        registryPath = *RegistryPath;
    }
    NTSTATUS status = WdfVersionBind(DriverObject, &registryPath, &bindInfo, &driverGlobals);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = DriverEntry(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status)) {
        WdfVersionUnbind(&registryPath, &bindInfo, driverGlobals);
        driverGlobals = nullptr;
        return status;
    }
    frameworkUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = FxStubDriverUnload;
    return status;
}
