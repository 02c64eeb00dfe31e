// Kestrel driver: registration of the classic software-trace provider and the routine that
// hands one formatted message to the enabling logger.
#include "Trace.h"

#include <ntstrsafe.h>

SRAM_TRACE_STATE SramTraceState;

// Routines looked up by name at entry; a system without one simply gets no tracing from it.
typedef BOOLEAN (*PFN_PS_GET_VERSION)(PULONG, PULONG, PULONG, PUNICODE_STRING);
typedef NTSTATUS (*PFN_WMI_TRACE_MESSAGE)(TRACEHANDLE, ULONG, LPCGUID, USHORT, ...);
typedef NTSTATUS (*PFN_WMI_QUERY_TRACE_INFORMATION)(TRACE_INFORMATION_CLASS, PVOID, ULONG, PULONG,
                                                    PVOID);
typedef NTSTATUS (*PFN_ETW_REGISTER_CLASSIC_PROVIDER)(LPCGUID, ULONG, PETW_CLASSIC_CALLBACK, PVOID,
                                                      PREGHANDLE);
typedef NTSTATUS (*PFN_ETW_UNREGISTER)(REGHANDLE);

static PFN_WMI_TRACE_MESSAGE SramWmiTraceMessage;
static PFN_WMI_QUERY_TRACE_INFORMATION SramWmiQueryTraceInformation;
static PFN_ETW_REGISTER_CLASSIC_PROVIDER SramEtwRegisterClassicProvider;
static PFN_ETW_UNREGISTER SramEtwUnregister;
static REGHANDLE SramTraceRegistration;
static BOOLEAN SramTraceRegisteredWithEtw;

#define SRAM_TRACE_MESSAGE_NUMBER 10
#define SRAM_TRACE_MAX_MESSAGE 256

static PVOID SramLookupRoutine(_In_ PCWSTR Name) {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, Name);
    return MmGetSystemRoutineAddress(&name);
}

// Enable callback of the classic provider: records the logger and what it asked for, or
// forgets it when the logger goes away.
static VOID SramTraceEnableCallback(_In_ LPCGUID Guid, _In_ UCHAR ControlCode,
                                    _In_ PVOID EnableContext, _In_opt_ PVOID CallbackContext) {
    UNREFERENCED_PARAMETER(Guid);
    UNREFERENCED_PARAMETER(CallbackContext);

    if (ControlCode == EVENT_CONTROL_CODE_ENABLE_PROVIDER && EnableContext != NULL) {
        PTRACE_ENABLE_CONTEXT context = (PTRACE_ENABLE_CONTEXT)EnableContext;
        WriteNoFence64(&SramTraceState.Logger, *(LONG64*)EnableContext);
        WriteNoFence(&SramTraceState.Level, context->Level);
        WriteNoFence(&SramTraceState.Flags, (LONG)context->EnableFlags);
        WriteNoFence(&SramTraceState.Enabled, TRUE);
    } else if (ControlCode == EVENT_CONTROL_CODE_DISABLE_PROVIDER) {
        WriteNoFence(&SramTraceState.Enabled, FALSE);
        WriteNoFence(&SramTraceState.Flags, 0);
        WriteNoFence(&SramTraceState.Level, 0);
        WriteNoFence64(&SramTraceState.Logger, 0);
    }
}

// WMI entry of the provider on systems without EtwRegisterClassicProvider: the logger's enable
// request carries its handle in the node header, as the enable callback's context does.
static NTSTATUS SramTraceWmiEntry(_In_ UCHAR ActionCode, _In_opt_ PVOID DataPath,
                                  _In_ ULONG BufferSize, _Inout_opt_ PVOID Buffer,
                                  _In_opt_ PVOID Context, _Out_ PULONG Size) {
    UNREFERENCED_PARAMETER(DataPath);
    UNREFERENCED_PARAMETER(Context);

    *Size = 0;
    if (ActionCode == IRP_MN_ENABLE_EVENTS) {
        if (Buffer == NULL || BufferSize < sizeof(WNODE_HEADER)) {
            return STATUS_INVALID_PARAMETER;
        }
        TRACEHANDLE logger = ((PWNODE_HEADER)Buffer)->HistoricalContext;
        SramTraceEnableCallback(&SramTraceControlGuid, EVENT_CONTROL_CODE_ENABLE_PROVIDER, &logger,
                                NULL);
        return STATUS_SUCCESS;
    }
    if (ActionCode == IRP_MN_DISABLE_EVENTS) {
        SramTraceEnableCallback(&SramTraceControlGuid, EVENT_CONTROL_CODE_DISABLE_PROVIDER, NULL,
                                NULL);
        return STATUS_SUCCESS;
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}

// SramTraceInitialize: looks up the tracing routines and registers the provider, through
// EtwRegisterClassicProvider on systems of major version 6 and later, else through
// IoWMIRegistrationControl. PASSIVE_LEVEL, from DriverEntry.
VOID SramTraceInitialize(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath) {
    UNREFERENCED_PARAMETER(DriverObject);
    UNREFERENCED_PARAMETER(RegistryPath);

    PFN_PS_GET_VERSION psGetVersion = (PFN_PS_GET_VERSION)SramLookupRoutine(u"PsGetVersion");
    SramWmiTraceMessage = (PFN_WMI_TRACE_MESSAGE)SramLookupRoutine(u"WmiTraceMessage");
    SramWmiQueryTraceInformation =
        (PFN_WMI_QUERY_TRACE_INFORMATION)SramLookupRoutine(u"WmiQueryTraceInformation");

    ULONG majorVersion = 0;
    if (psGetVersion != NULL) {
        psGetVersion(&majorVersion, NULL, NULL, NULL);
    }
    if (majorVersion >= 6) {
        SramEtwRegisterClassicProvider =
            (PFN_ETW_REGISTER_CLASSIC_PROVIDER)SramLookupRoutine(u"EtwRegisterClassicProvider");
        SramEtwUnregister = (PFN_ETW_UNREGISTER)SramLookupRoutine(u"EtwUnregister");
    }

    if (SramEtwRegisterClassicProvider != NULL) {
        SramTraceRegisteredWithEtw = NT_SUCCESS(SramEtwRegisterClassicProvider(
            &SramTraceControlGuid, 0, SramTraceEnableCallback, NULL, &SramTraceRegistration));
    } else {
        // With the callback flag the "device object" is the provider's WMI entry point.
        IoWMIRegistrationControl((PDEVICE_OBJECT)SramTraceWmiEntry, WMIREG_ACTION_REGISTER |
                                                                        WMIREG_FLAG_TRACE_PROVIDER |
                                                                        WMIREG_FLAG_CALLBACK);
    }
}

// SramTraceCleanup: unregisters the provider the way it was registered. PASSIVE_LEVEL.
VOID SramTraceCleanup(_In_ PDRIVER_OBJECT DriverObject) {
    UNREFERENCED_PARAMETER(DriverObject);
    WriteNoFence(&SramTraceState.Enabled, FALSE);
    if (SramTraceRegisteredWithEtw) {
        if (SramEtwUnregister != NULL) {
            SramEtwUnregister(SramTraceRegistration);
        }
        SramTraceRegisteredWithEtw = FALSE;
    } else if (SramEtwRegisterClassicProvider == NULL) {
        IoWMIRegistrationControl((PDEVICE_OBJECT)SramTraceWmiEntry,
                                 WMIREG_ACTION_DEREGISTER | WMIREG_FLAG_CALLBACK);
    }
}

// SramTraceMessage: formats one message and sends it to the logger. Any IRQL up to
// DISPATCH_LEVEL; never changes a result.
VOID SramTraceMessage(_In_z_ _Printf_format_string_ PCSTR Format, ...) {
    if (SramWmiTraceMessage == NULL) {
        return;
    }

    CHAR message[SRAM_TRACE_MAX_MESSAGE];
    va_list args;
    va_start(args, Format);
    if (!NT_SUCCESS(RtlStringCbVPrintfA(message, sizeof(message), Format, args))) {
        message[sizeof(message) - 1] = '\0';
    }
    va_end(args);

    size_t length = 0;
    RtlStringCbLengthA(message, sizeof(message), &length);
    SramWmiTraceMessage((TRACEHANDLE)ReadNoFence64(&SramTraceState.Logger),
                        TRACE_MESSAGE_SEQUENCE | TRACE_MESSAGE_TIMESTAMP, &SramTraceControlGuid,
                        SRAM_TRACE_MESSAGE_NUMBER, message, length + 1, NULL);
}
