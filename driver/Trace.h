// Kestrel driver: the classic software-trace provider, its flags and levels, and the
// trace-point macro that costs one test when no logger listens.
#pragma once

#include <ntddk.h>

// Control GUID of the provider: {1580D6CA-11DD-469C-A3B7-89F691954C82}
DEFINE_GUID(SramTraceControlGuid, 0x1580d6ca, 0x11dd, 0x469c, 0xa3, 0xb7, 0x89, 0xf6, 0x91, 0x95,
            0x4c, 0x82);

// Enable flags.
#define TRACE_FLAG_DRIVER 0x2  // entry, device creation, driver cleanup
#define TRACE_FLAG_DEVICE 0x4  // hardware preparation and release, file-information hooks
#define TRACE_FLAG_REQUEST 0x8 // queue creation, request callbacks, programming interface

// Levels are the platform's: TRACE_LEVEL_ERROR (2) for failed driver and queue creation,
// TRACE_LEVEL_INFORMATION (4) for callbacks and request parameters, TRACE_LEVEL_VERBOSE (5)
// for ranges, offsets, bytes and port bits.

// What the enabling logger asked for; written by the enable callback while requests may run,
// so every field is read and written without tearing (the ...NoFence accessors).
typedef struct _SRAM_TRACE_STATE {
    LONG Enabled;
    LONG Level;
    LONG Flags;
    LONG64 Logger;
} SRAM_TRACE_STATE;

extern SRAM_TRACE_STATE SramTraceState;

EXTERN_C_START

// Registers the provider (at driver entry) and unregisters it (at driver cleanup).
VOID SramTraceInitialize(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath);
VOID SramTraceCleanup(_In_ PDRIVER_OBJECT DriverObject);

// Formats one message and hands it to the logger. Call through SRAM_TRACE only.
VOID SramTraceMessage(_In_z_ _Printf_format_string_ PCSTR Format, ...);

EXTERN_C_END

// True when a logger has enabled the provider for this flag at this level or above.
#define SRAM_TRACE_ENABLED(TraceLevel, TraceFlag)                                                  \
    (ReadNoFence(&SramTraceState.Enabled) && (ReadNoFence(&SramTraceState.Flags) & (TraceFlag)) && \
     ReadNoFence(&SramTraceState.Level) >= (TraceLevel))

#define SRAM_TRACE(TraceLevel, TraceFlag, ...)                                                     \
    do {                                                                                           \
        if (SRAM_TRACE_ENABLED(TraceLevel, TraceFlag)) {                                           \
            SramTraceMessage(__VA_ARGS__);                                                         \
        }                                                                                          \
    } while (0)
