// The kernel-mode platform as a function driver sees it: strings, driver, device and file
// objects, request packets, resources, the bus interface, I/O space mapping, register and port
// accessors, and event tracing. Our kernel layer (platform/kernel) implements it.
#pragma once

#include <cstring>

#include <devioctl.h>
#include <evntrace.h>
#include <guiddef.h>
#include <ntstatus.h>
#include <nttypes.h>
#include <wmistr.h>

#include <kernel/hal.h>

#ifndef NTAPI
#define NTAPI
#endif
#define NTSYSAPI
#define NTKERNELAPI
// Becomes plain inline, which still allows a definition in a header included by several sources
// but does not force the compiler to expand it.
#define FORCEINLINE inline
#define POINTER_ALIGNMENT

typedef char CCHAR;
typedef short CSHORT;
// One bit per processor, as wide as a pointer.
typedef ULONG_PTR KAFFINITY;
typedef UCHAR KIRQL, *PKIRQL;
typedef CCHAR KPROCESSOR_MODE;

// Levels are ordered numbers, so drivers compare them with <= as well as ==.
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

// KernelMode is 0 and UserMode is 1. The enum is unscoped, so its values compare directly with the
// char-sized KPROCESSOR_MODE in a request.
enum _MODE { KernelMode, UserMode, MaximumMode };

// Every routine here runs at PASSIVE_LEVEL: requests come in the requesting thread.
inline KIRQL KeGetCurrentIrql() {
    return PASSIVE_LEVEL;
}

// Nothing is paged out here, so there is no level to check.
#define PAGED_CODE() ((void)0)
// ALLOC_PRAGMA stays undefined: there is no paging and no discardable section, so the drivers'
// alloc_text pragmas are left out.

#define ASSERT(e) ((void)0)
// Like ASSERT above, it discards its argument unevaluated, so an expression with a side effect
// placed inside does nothing.
#define NT_ASSERT(e) ((void)0)

// A 64-bit value even where pointers are 32 bits wide; use QuadPart for the full address, since
// LowPart drops the upper half.
typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

// Memory helpers.
#define RtlCopyMemory(Destination, Source, Length) std::memcpy((Destination), (Source), (Length))
// Use this one when the ranges may overlap; RtlCopyMemory is memcpy and requires separate ranges.
#define RtlMoveMemory(Destination, Source, Length) std::memmove((Destination), (Source), (Length))
// The length comes before the fill value, the reverse of memset, and the macro swaps them.
// Exchanged arguments compile without complaint.
#define RtlFillMemory(Destination, Length, Fill) std::memset((Destination), (Fill), (Length))
#define RtlZeroMemory(Destination, Length) std::memset((Destination), 0, (Length))
// True when the bytes are equal, the opposite sense of memcmp's zero. A length of 0 compares
// equal.
#define RtlEqualMemory(a, b, Length) (std::memcmp((a), (b), (Length)) == 0)

// Counted UTF-16 strings; lengths are in bytes.
typedef struct _UNICODE_STRING {
    // Length leaves out a terminator and MaximumLength is the buffer's capacity.
    // RtlInitUnicodeString on L"abc" gives 6 and 8: three characters of two bytes, plus two for
    // the terminator.
    USHORT Length;
    USHORT MaximumLength;
    // Not necessarily terminated, so bound reads by Length / sizeof(WCHAR) rather than searching
    // for a zero.
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;

// Same shape as UNICODE_STRING but with one-byte characters, so here byte and character counts
// agree for single-byte text.
typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} ANSI_STRING, *PANSI_STRING;

// Object types of the I/O manager, as far as a function driver looks into them.
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
// Declared ahead of their definitions because the structures point to one another: a driver object
// to its devices, a device to its driver, a file to its device.
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _FILE_OBJECT FILE_OBJECT, *PFILE_OBJECT;
typedef struct _IRP IRP, *PIRP;
typedef struct _MDL MDL, *PMDL; // opaque: direct I/O buffers are reached through the framework

// Major codes double as indexes into the driver object's MajorFunction table.
#define IRP_MJ_CREATE 0x00
#define IRP_MJ_CREATE_NAMED_PIPE 0x01
#define IRP_MJ_CLOSE 0x02
#define IRP_MJ_READ 0x03
#define IRP_MJ_WRITE 0x04
#define IRP_MJ_QUERY_INFORMATION 0x05
#define IRP_MJ_SET_INFORMATION 0x06
#define IRP_MJ_QUERY_EA 0x07
#define IRP_MJ_SET_EA 0x08
#define IRP_MJ_FLUSH_BUFFERS 0x09
#define IRP_MJ_QUERY_VOLUME_INFORMATION 0x0a
#define IRP_MJ_SET_VOLUME_INFORMATION 0x0b
#define IRP_MJ_DIRECTORY_CONTROL 0x0c
#define IRP_MJ_FILE_SYSTEM_CONTROL 0x0d
#define IRP_MJ_DEVICE_CONTROL 0x0e
#define IRP_MJ_INTERNAL_DEVICE_CONTROL 0x0f
#define IRP_MJ_SHUTDOWN 0x10
#define IRP_MJ_LOCK_CONTROL 0x11
#define IRP_MJ_CLEANUP 0x12
#define IRP_MJ_CREATE_MAILSLOT 0x13
#define IRP_MJ_QUERY_SECURITY 0x14
#define IRP_MJ_SET_SECURITY 0x15
#define IRP_MJ_POWER 0x16
#define IRP_MJ_SYSTEM_CONTROL 0x17
#define IRP_MJ_DEVICE_CHANGE 0x18
#define IRP_MJ_QUERY_QUOTA 0x19
#define IRP_MJ_SET_QUOTA 0x1a
#define IRP_MJ_PNP 0x1b
// The highest code, not the number of codes: 0x1b is 27, so the dispatch table is declared with 28
// entries.
#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// Minor functions of IRP_MJ_SYSTEM_CONTROL (WMI).
#define IRP_MN_QUERY_ALL_DATA 0x00
// Minor codes have meaning only together with their major function; the same number under
// IRP_MJ_PNP or IRP_MJ_POWER is a different request.
#define IRP_MN_QUERY_SINGLE_INSTANCE 0x01
#define IRP_MN_CHANGE_SINGLE_INSTANCE 0x02
#define IRP_MN_CHANGE_SINGLE_ITEM 0x03
#define IRP_MN_ENABLE_EVENTS 0x04
#define IRP_MN_DISABLE_EVENTS 0x05
#define IRP_MN_ENABLE_COLLECTION 0x06
#define IRP_MN_DISABLE_COLLECTION 0x07
#define IRP_MN_REGINFO 0x08
#define IRP_MN_EXECUTE_METHOD 0x09

// Priority boost for IoCompleteRequest: the waiting thread gets no increase.
#define IO_NO_INCREMENT 0

// Access rights of a file object.
#define FILE_READ_DATA 0x0001
#define FILE_WRITE_DATA 0x0002
#define FILE_APPEND_DATA 0x0004
#define FILE_READ_EA 0x0008
#define FILE_WRITE_EA 0x0010
#define FILE_EXECUTE 0x0020
#define FILE_READ_ATTRIBUTES 0x0080
#define FILE_WRITE_ATTRIBUTES 0x0100
#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
// Generic rights occupy the top four bits and stand for sets of the specific rights above, which
// are chosen by the type of object opened.
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L
#define MAXIMUM_ALLOWED 0x02000000L

// Combined with OR in ShareAccess. Without any of these bits the opener asks for exclusive use.
#define FILE_SHARE_READ 0x00000001
#define FILE_SHARE_WRITE 0x00000002
#define FILE_SHARE_DELETE 0x00000004

#define FILE_DEVICE_SECURE_OPEN 0x00000100
// This and DO_DIRECT_IO are bits of DEVICE_OBJECT.Flags that choose how read and write buffers are
// passed. FILE_DEVICE_SECURE_OPEN above belongs to the device characteristics, a separate set of
// bits.
#define DO_BUFFERED_IO 0x00000004
#define DO_DIRECT_IO 0x00000010
#define DO_DEVICE_INITIALIZING 0x00000080

typedef enum _FILE_INFORMATION_CLASS {
    FileDirectoryInformation = 1,
    FileFullDirectoryInformation,
    FileBothDirectoryInformation,
    FileBasicInformation,
    FileStandardInformation,
    FileInternalInformation,
    FileEaInformation,
    FileAccessInformation,
    FileNameInformation,
    FileRenameInformation,
    FileLinkInformation,
    FileNamesInformation,
    FileDispositionInformation,
    FilePositionInformation,
    FileFullEaInformation,
    FileModeInformation,
    FileAlignmentInformation,
    FileAllInformation,
    FileAllocationInformation,
    FileEndOfFileInformation,
    FileAlternateNameInformation,
    FileStreamInformation,
    // Jumps from FileStreamInformation (22) to 76, so a range check against the maximum also
    // admits numbers without an enumerator here.
    FileMaximumInformation = 76
} FILE_INFORMATION_CLASS,
    *PFILE_INFORMATION_CLASS;

// The enumerators get their numbers by counting, so one inserted or removed higher up would shift
// the rest. These three sample points make the build fail if that happens.
static_assert(FileStandardInformation == 5 && FilePositionInformation == 14 &&
              FileEndOfFileInformation == 20);

typedef struct _FILE_BASIC_INFORMATION {
    // The four times are in units of 100 nanoseconds since 1 January 1601, UTC.
    LARGE_INTEGER CreationTime;
    LARGE_INTEGER LastAccessTime;
    LARGE_INTEGER LastWriteTime;
    LARGE_INTEGER ChangeTime;
    ULONG FileAttributes;
} FILE_BASIC_INFORMATION, *PFILE_BASIC_INFORMATION;

typedef struct _FILE_STANDARD_INFORMATION {
    // Space reserved for the file, which may exceed EndOfFile, the size of its data in bytes.
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
} FILE_STANDARD_INFORMATION, *PFILE_STANDARD_INFORMATION;

// The members take 8 + 8 + 4 + 1 + 1 = 22 bytes, and the 8-byte alignment of LARGE_INTEGER rounds
// that up to 24. Callers compare buffer lengths with this size, so the padding matters.
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

typedef struct _FILE_POSITION_INFORMATION {
    LARGE_INTEGER CurrentByteOffset;
} FILE_POSITION_INFORMATION, *PFILE_POSITION_INFORMATION;

typedef struct _FILE_END_OF_FILE_INFORMATION {
    LARGE_INTEGER EndOfFile;
} FILE_END_OF_FILE_INFORMATION, *PFILE_END_OF_FILE_INFORMATION;

typedef struct _IO_STATUS_BLOCK {
    // The union is as wide as a pointer, so on a 64-bit build Information sits at offset 8 even
    // though Status takes 4 bytes.
    union {
        NTSTATUS Status;
        PVOID Pointer;
    };
    // For reads, writes and device control this is the number of bytes transferred.
    ULONG_PTR Information;
} IO_STATUS_BLOCK, *PIO_STATUS_BLOCK;

// The request parameters of one stack location, by major function.
typedef struct _IO_STACK_LOCATION {
    UCHAR MajorFunction;
    UCHAR MinorFunction;
    UCHAR Flags;
    UCHAR Control;
    // MajorFunction decides which member is valid. The members share storage, so reading the wrong
    // one yields another request's fields reinterpreted.
    union {
        struct {
            PVOID SecurityContext;
            ULONG Options;
            USHORT FileAttributes;
            USHORT ShareAccess;
            ULONG EaLength;
        } Create;
        struct {
            ULONG Length;
            ULONG Key;
            // A byte position, signed and 64 bits wide, while Length is an unsigned 32-bit count.
            LARGE_INTEGER ByteOffset;
        } Read;
        struct {
            ULONG Length;
            ULONG Key;
            LARGE_INTEGER ByteOffset;
        } Write;
        struct {
            // Length is the size of the caller's information buffer; compare it with the structure
            // of the requested class before filling that in.
            ULONG Length;
            FILE_INFORMATION_CLASS FileInformationClass;
        } QueryFile;
        struct {
            ULONG Length;
            FILE_INFORMATION_CLASS FileInformationClass;
            PFILE_OBJECT FileObject;
            BOOLEAN ReplaceIfExists;
            BOOLEAN AdvanceOnly;
        } SetFile;
        struct {
            ULONG OutputBufferLength;
            ULONG InputBufferLength;
            ULONG IoControlCode;
            // For METHOD_NEITHER codes this is the requester's own input pointer, passed through
            // as it came; the other methods deliver input through SystemBuffer.
            PVOID Type3InputBuffer;
        } DeviceIoControl;
        struct {
            PVOID Argument1;
            PVOID Argument2;
            PVOID Argument3;
            PVOID Argument4;
        } Others;
    } Parameters;
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
} IO_STACK_LOCATION, *PIO_STACK_LOCATION;

// A request packet. The I/O manager builds one per request, with a single stack location for
// the one driver of the device.
struct _IRP {
    CSHORT Type;
    USHORT Size;
    PMDL MdlAddress;
    ULONG Flags;
    union {
        struct _IRP* MasterIrp;
        LONG IrpCount;
        // With buffered I/O, the single kernel buffer used for both input and output. Output
        // written here replaces the input.
        PVOID SystemBuffer;
    } AssociatedIrp;
    // Fill in Status and Information before IoCompleteRequest, since the packet must not be
    // touched after that call.
    IO_STATUS_BLOCK IoStatus;
    KPROCESSOR_MODE RequestorMode;
    BOOLEAN PendingReturned;
    CCHAR StackCount;
    CCHAR CurrentLocation;
    BOOLEAN Cancel;
    // The requester's own output address, which METHOD_NEITHER transfers use directly.
    PVOID UserBuffer;
    struct {
        struct {
            PIO_STACK_LOCATION CurrentStackLocation;
            PFILE_OBJECT OriginalFileObject;
        } Overlay;
    } Tail;
};

// Returns a pointer into the request's own data, so take what is needed from it before completing
// the request.
inline PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    return Irp->Tail.Overlay.CurrentStackLocation;
}

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
typedef DRIVER_INITIALIZE* PDRIVER_INITIALIZE;
typedef VOID DRIVER_UNLOAD(PDRIVER_OBJECT DriverObject);
typedef DRIVER_UNLOAD* PDRIVER_UNLOAD;
// By WDM convention a dispatch routine that completes the request returns the same status it
// stored in IoStatus.Status. Save it in a local first, because the packet is gone after
// completion.
typedef NTSTATUS DRIVER_DISPATCH(PDEVICE_OBJECT DeviceObject, PIRP Irp);
typedef DRIVER_DISPATCH* PDRIVER_DISPATCH;

struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    // Head of the driver's device list, which continues through each device's NextDevice.
    PDEVICE_OBJECT DeviceObject;
    ULONG Flags;
    PVOID DriverStart;
    ULONG DriverSize;
    UNICODE_STRING DriverName;
    PDRIVER_INITIALIZE DriverInit;
    PDRIVER_UNLOAD DriverUnload;
    // One slot per major code, 0x00 to 0x1b inclusive, hence the + 1.
    PDRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
};

struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    PDRIVER_OBJECT DriverObject;
    PDEVICE_OBJECT NextDevice;
    ULONG Flags;
    PVOID DeviceExtension;
    ULONG DeviceType;
    CCHAR StackSize;
};

struct _FILE_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PDEVICE_OBJECT DeviceObject;
    PVOID FsContext;
    BOOLEAN ReadAccess;
    BOOLEAN WriteAccess;
    ULONG Flags;
    // The file's current position, the value that FILE_POSITION_INFORMATION carries.
    LARGE_INTEGER CurrentByteOffset;
};

// Hardware resources of a device, one descriptor per range.
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6
#define CmResourceTypeMemoryLarge 7
#define CmResourceTypeConfigData 128
#define CmResourceTypeDevicePrivate 129

typedef enum _CM_SHARE_DISPOSITION {
    CmResourceShareUndetermined = 0,
    CmResourceShareDeviceExclusive,
    CmResourceShareDriverExclusive,
    CmResourceShareShared
} CM_SHARE_DISPOSITION;

#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000
// Flag values are reused between resource types: 0x0001 means I/O space on a port descriptor but
// latched on an interrupt descriptor. Look at Type before interpreting Flags.
#define CM_RESOURCE_PORT_MEMORY 0x0000
#define CM_RESOURCE_PORT_IO 0x0001
#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0x0000
#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001

typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        // Generic, Port and Memory have the same layout, so Start and Length of a range can be
        // read through Generic for either kind.
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Port;
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Memory;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        // Three ULONGs, 12 bytes, whose meaning is private to whoever produced the descriptor.
        struct {
            ULONG Data[3];
        } DevicePrivate;
        struct {
            ULONG Start;
            ULONG Length;
            ULONG Reserved;
        } BusNumber;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

// I/O space mapping.
typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
    MmHardwareCoherentCached,
    MmNonCachedUnordered,
    MmUSWCCached,
    MmMaximumCacheType
} MEMORY_CACHING_TYPE;

// Interfaces that one driver hands another (IRP_MN_QUERY_INTERFACE).
typedef VOID INTERFACE_REFERENCE(PVOID Context);
typedef INTERFACE_REFERENCE* PINTERFACE_REFERENCE;
typedef VOID INTERFACE_DEREFERENCE(PVOID Context);
typedef INTERFACE_DEREFERENCE* PINTERFACE_DEREFERENCE;

// Common header of interface structures. A specific interface such as BUS_INTERFACE_STANDARD
// repeats these five members in the same order, which is what lets its address be passed as a
// PINTERFACE.
typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    // Belongs to the provider of the interface; hand it back unchanged as the first argument of
    // the interface's functions.
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

// The PCI bus driver's standard bus interface: configuration space of the device's function.
// {496B8280-6F25-11D0-BEAF-08002BE2092F}
DEFINE_GUID(GUID_BUS_INTERFACE_STANDARD, 0x496b8280, 0x6f25, 0x11d0, 0xbe, 0xaf, 0x08, 0x00, 0x2b,
            0xe2, 0x09, 0x2f);

// Values for the DataType argument of GetBusData and SetBusData, selecting the space that Offset
// and Length refer to.
#define PCI_WHICHSPACE_CONFIG 0x0
#define PCI_WHICHSPACE_ROM 0x52696350

// Left incomplete: a driver can carry these pointers through the bus interface but cannot read
// their contents.
typedef struct _DMA_ADAPTER DMA_ADAPTER, *PDMA_ADAPTER;
typedef struct _DEVICE_DESCRIPTION DEVICE_DESCRIPTION, *PDEVICE_DESCRIPTION;

typedef BOOLEAN TRANSLATE_BUS_ADDRESS(PVOID Context, PHYSICAL_ADDRESS BusAddress, ULONG Length,
                                      PULONG AddressSpace, PPHYSICAL_ADDRESS TranslatedAddress);
typedef TRANSLATE_BUS_ADDRESS* PTRANSLATE_BUS_ADDRESS;
typedef PDMA_ADAPTER GET_DMA_ADAPTER(PVOID Context, PDEVICE_DESCRIPTION DeviceDescriptor,
                                     PULONG NumberOfMapRegisters);
typedef GET_DMA_ADAPTER* PGET_DMA_ADAPTER;
// Returns the number of bytes read or written.
typedef ULONG GET_SET_DEVICE_DATA(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset,
                                  ULONG Length);
typedef GET_SET_DEVICE_DATA* PGET_SET_DEVICE_DATA;

typedef struct _BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PTRANSLATE_BUS_ADDRESS TranslateBusAddress;
    PGET_DMA_ADAPTER GetDmaAdapter;
    // SetBusData and GetBusData share one function type, so mixing them up compiles and turns a
    // read into a write. Compare the returned byte count with Length, since a smaller value means
    // the access did not fully succeed.
    PGET_SET_DEVICE_DATA SetBusData;
    PGET_SET_DEVICE_DATA GetBusData;
} BUS_INTERFACE_STANDARD, *PBUS_INTERFACE_STANDARD;

// WMI registration of a pre-ETW trace provider (IoWMIRegistrationControl).
#define WMIREG_ACTION_REGISTER 1
#define WMIREG_ACTION_DEREGISTER 2
#define WMIREG_ACTION_REREGISTER 3
#define WMIREG_ACTION_UPDATE_GUIDS 4
#define WMIREG_ACTION_BLOCK_IRPS 5
// Flags are combined with an action in one ULONG: registering a trace provider by callback is
// 0x80000000 | 0x00010000 | 1 = 0x80010001.
#define WMIREG_FLAG_CALLBACK 0x80000000
#define WMIREG_FLAG_TRACE_PROVIDER 0x00010000

// With WMIREG_FLAG_CALLBACK the "device object" given is this entry point.
typedef NTSTATUS WMIENTRY(UCHAR ActionCode, PVOID DataPath, ULONG BufferSize, PVOID Buffer,
                          PVOID Context, PULONG Size);
typedef WMIENTRY* PWMIENTRY;

extern "C" {

// Stores the source pointer without copying the characters, so SourceString must outlive the
// result. A NULL source gives an empty string with both lengths zero.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);

// Completes a request packet that a driver took over; the I/O manager then finishes it.
VOID IofCompleteRequest(PIRP Irp, CCHAR PriorityBoost);

// Maps a physical range non-cached into system space; NULL when it cannot be mapped.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes,
                   MEMORY_CACHING_TYPE CacheType);
// Pass the base address and the byte count of the MmMapIoSpace call being undone.
VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

// A kernel routine by name, or NULL when this kernel has none of that name.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName);

// The operating system's version; returns FALSE (a free build).
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                     PUNICODE_STRING CSDVersion);

// A trace message: the variable part is pairs of (PVOID data, SIZE_T length), ending with NULL.
NTSTATUS WmiTraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                         USHORT MessageNumber, ...);
NTSTATUS WmiQueryTraceInformation(TRACE_INFORMATION_CLASS TraceInformationClass,
                                  PVOID TraceInformation, ULONG TraceInformationLength,
                                  PULONG RequiredLength, PVOID Buffer);
// RegHandle receives the registration, which must be given to EtwUnregister before the driver
// unloads so that EnableCallback is not called in code that is gone.
NTSTATUS EtwRegisterClassicProvider(LPCGUID ProviderGuid, ULONG Type,
                                    PETW_CLASSIC_CALLBACK EnableCallback, PVOID CallbackContext,
                                    PREGHANDLE RegHandle);
NTSTATUS EtwUnregister(REGHANDLE RegHandle);
NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action);

// Debug output, to standard error.
ULONG DbgPrint(PCSTR Format, ...);

} // extern "C"

// The extra parentheses around the arguments keep an expression passed as Irp or PriorityBoost
// intact.
#define IoCompleteRequest(Irp, PriorityBoost) IofCompleteRequest((Irp), (PriorityBoost))

#if DBG
// Takes its arguments in double parentheses: KdPrint(("x=%d\n", x)) becomes DbgPrint ("x=%d\n",
// x). In the other branch they vanish unevaluated, so they must not have side effects the driver
// needs.
#define KdPrint(args) DbgPrint args
#else
#define KdPrint(args) ((void)0)
#endif

// Register accessors: one bus cycle of 8, 16 or 32 bits at a mapped device address.
inline UCHAR READ_REGISTER_UCHAR(volatile UCHAR* Register) {
    return kestrel::kernel::hal::ReadRegister(Register);
}
// The pointer's type carries the access width. Casting a register address to another width changes
// the bus cycle, not merely the type of the result.
inline USHORT READ_REGISTER_USHORT(volatile USHORT* Register) {
    return kestrel::kernel::hal::ReadRegister(Register);
}
inline ULONG READ_REGISTER_ULONG(volatile ULONG* Register) {
    return kestrel::kernel::hal::ReadRegister(Register);
}
inline VOID WRITE_REGISTER_UCHAR(volatile UCHAR* Register, UCHAR Value) {
    kestrel::kernel::hal::WriteRegister(Register, Value);
}
inline VOID WRITE_REGISTER_USHORT(volatile USHORT* Register, USHORT Value) {
    kestrel::kernel::hal::WriteRegister(Register, Value);
}
// Writes the whole 32-bit register. To change some of its bits, read it first, combine the value
// and write it back.
inline VOID WRITE_REGISTER_ULONG(volatile ULONG* Register, ULONG Value) {
    kestrel::kernel::hal::WriteRegister(Register, Value);
}

// Buffer accessors: Count cycles at ascending addresses from Register (a block of device memory),
// to or from Buffer.
inline VOID READ_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count) {
    kestrel::kernel::hal::ReadRegisterBuffer(Register, Buffer, Count);
}
inline VOID READ_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count) {
    kestrel::kernel::hal::ReadRegisterBuffer(Register, Buffer, Count);
}
// Count is in elements, not bytes: a count of 4 here covers 16 bytes of device memory and needs
// room for four ULONGs in Buffer.
inline VOID READ_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    kestrel::kernel::hal::ReadRegisterBuffer(Register, Buffer, Count);
}
inline VOID WRITE_REGISTER_BUFFER_UCHAR(volatile UCHAR* Register, PUCHAR Buffer, ULONG Count) {
    kestrel::kernel::hal::WriteRegisterBuffer(Register, Buffer, Count);
}
inline VOID WRITE_REGISTER_BUFFER_USHORT(volatile USHORT* Register, PUSHORT Buffer, ULONG Count) {
    kestrel::kernel::hal::WriteRegisterBuffer(Register, Buffer, Count);
}
inline VOID WRITE_REGISTER_BUFFER_ULONG(volatile ULONG* Register, PULONG Buffer, ULONG Count) {
    kestrel::kernel::hal::WriteRegisterBuffer(Register, Buffer, Count);
}

// Port accessors: the port number is the pointer's value.
inline UCHAR READ_PORT_UCHAR(PUCHAR Port) {
    return static_cast<UCHAR>(kestrel::kernel::hal::ReadPort(reinterpret_cast<ULONG_PTR>(Port), 1));
}
// The pointer is a number in disguise and is not dereferenced: a Port value of 0x3F8 becomes
// ReadPort(0x3F8, 2). The 2 is the access width in bytes, and the cast narrows the result to match
// it.
inline USHORT READ_PORT_USHORT(PUSHORT Port) {
    return static_cast<USHORT>(
        kestrel::kernel::hal::ReadPort(reinterpret_cast<ULONG_PTR>(Port), 2));
}
inline ULONG READ_PORT_ULONG(PULONG Port) {
    return kestrel::kernel::hal::ReadPort(reinterpret_cast<ULONG_PTR>(Port), 4);
}
// The width argument, not the type of Value, tells WritePort how many bytes to output, so it must
// stay in step with the accessor's name: 1, 2 or 4.
inline VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) {
    kestrel::kernel::hal::WritePort(reinterpret_cast<ULONG_PTR>(Port), 1, Value);
}
inline VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value) {
    kestrel::kernel::hal::WritePort(reinterpret_cast<ULONG_PTR>(Port), 2, Value);
}
inline VOID WRITE_PORT_ULONG(PULONG Port, ULONG Value) {
    kestrel::kernel::hal::WritePort(reinterpret_cast<ULONG_PTR>(Port), 4, Value);
}
