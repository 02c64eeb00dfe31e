// Event tracing for classic providers (a logger enabled through KESTREL_TRACE that writes
// readable lines), and the small system routines a driver looks up by name.
#include "framework.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>

namespace kestrel::kernel::tracing {

namespace {

// Turns the trace calls of a driver into text lines on stderr or in a file, and answers the
// version, string and routine lookups a driver makes. The environment setting is parsed into one
// logger, whose id, level and flags are packed into a 64-bit handle. A provider that registers
// while the logger is active is handed that handle at once, reads its level and flags back out of
// it, and passes it along with each message, which is written only if the handle still matches.
// Registration and configuration share one mutex, while the message path reads atomic copies
// instead. Configuration has to come before registration, because it empties the provider tables
// and enables nobody itself.
constexpr USHORT kLoggerId = 1;

// The one logger of this system: on while KESTREL_TRACE asks for it.
struct Logger {
    bool active = false;
    UCHAR level = TRACE_LEVEL_VERBOSE;
    ULONG flags = 0xFFFFFFFF;
    int fd = STDERR_FILENO;
    // True only for a descriptor opened here for file=, so that closing the logger never closes
    // stderr.
    bool ownsFd = false;
};

struct ClassicProvider {
    GUID guid;
    PETW_CLASSIC_CALLBACK callback;
    PVOID context;
};

// Guards logger, providers and wmiProviders. It is not recursive, so the registration routines
// release it before they call into a driver, whose callback may register or unregister in turn.
std::mutex mutex;
Logger logger;
// Indexed by registration handle - 1; an unregistered provider leaves an empty entry.
std::vector<std::optional<ClassicProvider>> providers;
// Holds each callback entry at most once; the function pointer itself is the key for
// deregistration.
std::vector<PWMIENTRY> wmiProviders;

// Copies of the logger's handle and descriptor, kept outside the mutex so that writing a message
// takes no lock.
std::atomic<std::uint64_t> loggerHandle{0}; // 0: no logger
std::atomic<int> loggerFd{STDERR_FILENO};

// Packs id, level and flags into the 64 bits that providers treat as an opaque handle. With level
// 5 and flags 0xE the value is 0x0000000E00050001 on a little-endian machine. The id is 1, so the
// result is never 0, which is what lets 0 stand for "no logger". Equal settings give equal
// handles.
TRACEHANDLE HandleOf(const Logger& active) {
    TRACE_ENABLE_CONTEXT context = {kLoggerId, active.level, 0, active.flags};
    TRACEHANDLE handle;
    std::memcpy(&handle, &context, sizeof(handle));
    return handle;
}

// Accepts decimal, or hexadecimal after 0x, and only if the whole text is used up and the value is
// at most limit. "0x1F" gives 31; "12k" and a bare "0x" fail because parsing stops before the end.
bool ParseNumber(std::string_view text, unsigned long long limit, unsigned long long& value) {
    if (text.empty()) {
        return false;
    }
    int base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // strtoull needs a terminated string, which a view into the middle of the setting is not.
    std::string digits(text);
    char* end = nullptr;
    // strtoull reports overflow through errno but does not clear it on success, so an older error
    // would otherwise reject a good number.
    errno = 0;
    value = std::strtoull(digits.c_str(), &end, base);
    // The check on the first character refuses what strtoull would let through: leading blanks and
    // signs. Without it "-1" would wrap to a huge value instead of being refused as text.
    return errno == 0 && end == digits.c_str() + digits.size() && !digits.empty() &&
           std::isxdigit(static_cast<unsigned char>(digits[0])) && value <= limit;
}

// "level=5,flags=0xE,file=/tmp/k.log": every item is optional; file takes the rest of the
// text, commas included. Returns false (and says why on stderr) for anything else.
bool Parse(std::string_view text, Logger& parsed, std::string& file) {
    // Each round takes one item off the front. A repeated key overwrites the earlier value, and a
    // single trailing comma is accepted because the remaining text is then empty.
    while (!text.empty()) {
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            std::fprintf(stderr, "KESTREL_TRACE: \"%.*s\" is not key=value\n",
                         static_cast<int>(text.size()), text.data());
            return false;
        }
        const std::string_view key = text.substr(0, equals);
        text.remove_prefix(equals + 1);
        // Tested before the comma is looked for, since a path may contain commas. Items written
        // after file= therefore become part of the path.
        if (key == "file") {
            file = std::string(text);
            if (file.empty()) {
                std::fprintf(stderr, "KESTREL_TRACE: file= needs a path\n");
                return false;
            }
            return true;
        }
        const std::size_t comma = text.find(',');
        const std::string_view value = text.substr(0, comma);
        // Without a comma this was the last item, and the empty view ends the loop.
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
        unsigned long long number = 0;
        if (key == "level" && ParseNumber(value, 255, number)) {
            parsed.level = static_cast<UCHAR>(number);
        } else if (key == "flags" && ParseNumber(value, 0xFFFFFFFFull, number)) {
            parsed.flags = static_cast<ULONG>(number);
        } else {
            std::fprintf(stderr, "KESTREL_TRACE: bad item \"%.*s=%.*s\"\n",
                         static_cast<int>(key.size()), key.data(), static_cast<int>(value.size()),
                         value.data());
            return false;
        }
    }
    return true;
}

// The caller must hold the mutex. The handle is cleared first, so that messages arriving from then
// on are refused before the descriptor is closed.
void CloseLogger() {
    loggerHandle.store(0);
    if (logger.ownsFd) {
        ::close(logger.fd);
    }
    logger = Logger{};
    loggerFd.store(STDERR_FILENO);
}

// Appends one message argument, preceded by a blank. The bytes carry no type, so the form is
// guessed from content and length, and text wins over number: the four bytes 41 42 43 00 print as
// "ABC", not as 0x434241.
void AppendArgument(std::string& line, const unsigned char* data, std::size_t length) {
    char text[32];
    line += ' ';
    if (data == nullptr) {
        line += "(null)";
        return;
    }
    // A zero-terminated text (the way trace points pass strings), else a little-endian
    // number of the platform's sizes, else the bytes.
    std::size_t printable = 0;
    while (printable < length && data[printable] != 0 && std::isprint(data[printable])) {
        ++printable;
    }
    // Text must be printable up to a single zero in the last byte. An empty string has length 1
    // and so prints as the number 0x0.
    if (length >= 2 && printable == length - 1 && data[printable] == 0) {
        line += '"';
        line.append(reinterpret_cast<const char*>(data), printable);
        line += '"';
        return;
    }
    if (length == 1 || length == 2 || length == 4 || length == 8) {
        // Starts at zero because a shorter argument fills only the low bytes on a little-endian
        // machine.
        unsigned long long value = 0;
        std::memcpy(&value, data, length);
        std::snprintf(text, sizeof(text), "0x%llX", value);
        line += text;
        return;
    }
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(text, sizeof(text), "%s%02X", i == 0 ? "" : ".", data[i]);
        line += text;
    }
}

} // namespace

// Rebuilds the logger from KESTREL_TRACE and forgets every registered provider, so registration
// handles given out earlier no longer count. An unset or empty variable, a bad item or a file that
// cannot be opened leaves tracing off.
void ConfigureFromEnvironment() {
    std::lock_guard lock(mutex);
    CloseLogger();
    providers.clear();
    wmiProviders.clear();
    const char* setting = std::getenv("KESTREL_TRACE");
    if (setting == nullptr || *setting == '\0') {
        return;
    }
    // Filled in separately and copied to logger only once everything has succeeded, so a setting
    // that fails halfway has no partial effect.
    Logger parsed;
    std::string file;
    if (!Parse(setting, parsed, file)) {
        return;
    }
    if (!file.empty()) {
        parsed.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (parsed.fd < 0) {
            std::fprintf(stderr, "KESTREL_TRACE: cannot open %s: %s\n", file.c_str(),
                         std::strerror(errno));
            return;
        }
        parsed.ownsFd = true;
    }
    parsed.active = true;
    logger = parsed;
    // The descriptor is published before the handle: a thread that already sees the new handle
    // must also find the new descriptor.
    loggerFd.store(logger.fd);
    loggerHandle.store(HandleOf(logger));
}

// Leaves tracing off whatever the environment says. Registration handles start again from 1
// afterwards.
void Reset() {
    std::lock_guard lock(mutex);
    CloseLogger();
    providers.clear();
    wmiProviders.clear();
}

} // namespace kestrel::kernel::tracing

namespace {

using namespace kestrel::kernel;

// The version reported to drivers, 6.1 unless changed. The major number also decides whether the
// Etw routines can be looked up.
std::atomic<ULONG> reportedMajor{6};
std::atomic<ULONG> reportedMinor{1};

// A null GUID becomes "{}", so a message without one is still written. The full form takes 38
// characters plus the terminator.
std::string FormatGuid(LPCGUID guid) {
    if (guid == nullptr) {
        return "{}";
    }
    char text[48];
    std::snprintf(text, sizeof(text), "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                  guid->Data1, guid->Data2, guid->Data3, guid->Data4[0], guid->Data4[1],
                  guid->Data4[2], guid->Data4[3], guid->Data4[4], guid->Data4[5], guid->Data4[6],
                  guid->Data4[7]);
    return text;
}

} // namespace

namespace kestrel::kernel::test {

// Takes effect at the next query or lookup; the build number and service pack text stay as they
// are.
void SetReportedVersion(std::uint32_t major, std::uint32_t minor) {
    reportedMajor.store(major);
    reportedMinor.store(minor);
}

} // namespace kestrel::kernel::test

extern "C" {

// Copies no characters: the result points at SourceString, which must outlive it. Lengths count
// bytes, and only MaximumLength includes the terminator, so "DbgPrint" gives 16 and 18. A null
// source gives an empty string with a null buffer.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (DestinationString == nullptr) {
        return;
    }
    const std::size_t length =
        SourceString != nullptr ? std::char_traits<char16_t>::length(SourceString) : 0;
    DestinationString->Length = static_cast<USHORT>(length * sizeof(WCHAR));
    DestinationString->MaximumLength =
        SourceString != nullptr ? static_cast<USHORT>((length + 1) * sizeof(WCHAR)) : 0;
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}

// Each output is optional and skipped when null.
BOOLEAN PsGetVersion(PULONG MajorVersion, PULONG MinorVersion, PULONG BuildNumber,
                     PUNICODE_STRING CSDVersion) {
    if (MajorVersion != nullptr) {
        *MajorVersion = reportedMajor.load();
    }
    if (MinorVersion != nullptr) {
        *MinorVersion = reportedMinor.load();
    }
    if (BuildNumber != nullptr) {
        *BuildNumber = 7601;
    }
    if (CSDVersion != nullptr) {
        static const char16_t servicePack[] = u"Service Pack 1";
        CSDVersion->Length = 0;
        // The text is copied whole or not at all, without its terminator: 14 characters, 28 bytes.
        // With a smaller buffer Length stays 0.
        if (CSDVersion->Buffer != nullptr && CSDVersion->MaximumLength >= sizeof(servicePack) - 2) {
            std::memcpy(CSDVersion->Buffer, servicePack, sizeof(servicePack) - 2);
            CSDVersion->Length = sizeof(servicePack) - 2;
        }
    }
    // FALSE tells the driver that this is a free build, not a checked one.
    return FALSE;
}

NTSTATUS EtwRegisterClassicProvider(LPCGUID ProviderGuid, ULONG Type,
                                    PETW_CLASSIC_CALLBACK EnableCallback, PVOID CallbackContext,
                                    PREGHANDLE RegHandle) {
    UNREFERENCED_PARAMETER(Type);
    if (ProviderGuid == nullptr || EnableCallback == nullptr || RegHandle == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Stays 0 when no logger is active, and the callback is then not called.
    TRACEHANDLE handle = 0;
    {
        std::lock_guard lock(tracing::mutex);
        tracing::providers.push_back(
            tracing::ClassicProvider{*ProviderGuid, EnableCallback, CallbackContext});
        *RegHandle = tracing::providers.size();
        handle = tracing::logger.active ? tracing::HandleOf(tracing::logger) : 0;
    }
    // A logger that already asks for this provider enables it while it registers.
    if (handle != 0) {
        // Undoes the packing of HandleOf, so the callback sees the logger's id, level and flags.
        // The lock is already released and *RegHandle already set, so the callback may use its
        // registration.
        TRACE_ENABLE_CONTEXT context;
        std::memcpy(&context, &handle, sizeof(context));
        EnableCallback(ProviderGuid, EVENT_CONTROL_CODE_ENABLE_PROVIDER, &context, CallbackContext);
    }
    return STATUS_SUCCESS;
}

NTSTATUS EtwUnregister(REGHANDLE RegHandle) {
    std::lock_guard lock(tracing::mutex);
    if (RegHandle == 0 || RegHandle > tracing::providers.size() ||
        !tracing::providers[RegHandle - 1].has_value()) {
        return STATUS_INVALID_HANDLE;
    }
    // The entry is emptied, not erased: erasing would shift the later providers and make their
    // handles point at the wrong ones. A second unregistration finds the empty entry and fails.
    tracing::providers[RegHandle - 1].reset();
    return STATUS_SUCCESS;
}

NTSTATUS IoWMIRegistrationControl(PDEVICE_OBJECT DeviceObject, ULONG Action) {
    if (DeviceObject == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // Only trace providers with a callback entry have a consumer here: no WMI data blocks.
    if ((Action & WMIREG_FLAG_CALLBACK) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    // With the callback flag set, the caller passes the address of its WMI entry function in place
    // of a device object.
    auto* entry = reinterpret_cast<PWMIENTRY>(DeviceObject);
    // The low 16 bits select the action; the flags tested here lie above them.
    const ULONG action = Action & 0xFFFF;
    TRACEHANDLE handle = 0;
    {
        std::lock_guard lock(tracing::mutex);
        auto found = std::find(tracing::wmiProviders.begin(), tracing::wmiProviders.end(), entry);
        if (action == WMIREG_ACTION_REGISTER) {
            if (found != tracing::wmiProviders.end()) {
                return STATUS_OBJECT_NAME_COLLISION;
            }
            tracing::wmiProviders.push_back(entry);
            if ((Action & WMIREG_FLAG_TRACE_PROVIDER) != 0 && tracing::logger.active) {
                // Only remembered here; the entry is called after the lock is released. An entry
                // registered without the trace provider flag is recorded but not enabled.
                handle = tracing::HandleOf(tracing::logger);
            }
        } else if (action == WMIREG_ACTION_DEREGISTER) {
            if (found == tracing::wmiProviders.end()) {
                return STATUS_INVALID_PARAMETER;
            }
            tracing::wmiProviders.erase(found);
            return STATUS_SUCCESS;
        } else {
            return STATUS_NOT_SUPPORTED;
        }
    }
    // The logger enables the new trace provider: IRP_MN_ENABLE_EVENTS with the logger handle in
    // the node header's HistoricalContext.
    if (handle != 0) {
        // Lives on this stack, so the provider must take what it needs from the header, the logger
        // handle above all, before its entry returns.
        WNODE_HEADER header = {};
        header.BufferSize = sizeof(header);
        header.HistoricalContext = handle;
        header.Flags = WNODE_FLAG_TRACED_GUID;
        ULONG size = 0;
        entry(IRP_MN_ENABLE_EVENTS, nullptr, sizeof(header), &header, nullptr, &size);
    }
    return STATUS_SUCCESS;
}

// Writes one line such as {guid}#10: "disk0" 0x5, where the variable part is pairs of data pointer
// and length ended by a null pointer. The flags only decide whether time and thread id come first;
// GUID and number are written regardless.
NTSTATUS WmiTraceMessage(TRACEHANDLE LoggerHandle, ULONG MessageFlags, LPCGUID MessageGuid,
                         USHORT MessageNumber, ...) {
    // The test for 0 is needed because loggerHandle is 0 while tracing is off, and a provider that
    // was never enabled would otherwise match.
    if (LoggerHandle == 0 || LoggerHandle != tracing::loggerHandle.load()) {
        return STATUS_INVALID_HANDLE;
    }
    std::string line;
    line.reserve(160);
    char text[64];
    // Either flag gives wall-clock seconds and microseconds: 1500000 microseconds print as
    // 1.500000.
    if (MessageFlags & (TRACE_MESSAGE_TIMESTAMP | TRACE_MESSAGE_PERFORMANCE_TIMESTAMP)) {
        const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        std::snprintf(text, sizeof(text), "%lld.%06lld ", static_cast<long long>(now / 1000000),
                      static_cast<long long>(now % 1000000));
        line += text;
    }
    if (MessageFlags & TRACE_MESSAGE_SYSTEMINFO) {
        std::snprintf(text, sizeof(text), "[%d] ", static_cast<int>(::gettid()));
        line += text;
    }
    line += FormatGuid(MessageGuid);
    std::snprintf(text, sizeof(text), "#%u:", static_cast<unsigned>(MessageNumber));
    line += text;
    va_list arguments;
    // The platform's signature puts a USHORT before the variable part; on this ABI it is passed
    // exactly like the int it is promoted to, so the variable part starts where va_start says.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wvarargs"
#endif
    va_start(arguments, MessageNumber);
#if defined(__clang__)
#pragma clang diagnostic pop
#endif
    for (;;) {
        // No length follows the terminating null pointer, so the loop must stop before reading
        // one. A null data pointer in the middle ends the line there too.
        const auto* data = va_arg(arguments, const unsigned char*);
        if (data == nullptr) {
            break;
        }
        // Lengths are SIZE_T; the low 32 bits are taken so that a plain int length also works.
        const auto length = static_cast<std::uint32_t>(va_arg(arguments, SIZE_T));
        tracing::AppendArgument(line, data, length);
    }
    va_end(arguments);
    line += '\n';
    // One write per line keeps lines of parallel requests whole.
    const ssize_t written = ::write(tracing::loggerFd.load(), line.data(), line.size());
    // A short write counts as failure and is not continued.
    return written == static_cast<ssize_t>(line.size()) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// Answers from the handle stored in the header, not from the current logger, so a provider gets
// the settings it was enabled with.
NTSTATUS WmiQueryTraceInformation(TRACE_INFORMATION_CLASS TraceInformationClass,
                                  PVOID TraceInformation, ULONG TraceInformationLength,
                                  PULONG RequiredLength, PVOID Buffer) {
    // Buffer is the WNODE_HEADER the provider was enabled with; its HistoricalContext holds the
    // logger handle.
    ULONG needed = 0;
    switch (TraceInformationClass) {
    case TraceEnableFlagsClass:
        needed = sizeof(ULONG);
        break;
    case TraceEnableLevelClass:
        needed = sizeof(UCHAR);
        break;
    default:
        return STATUS_INVALID_INFO_CLASS;
    }
    // Set before the remaining checks, so a caller can learn the size even from a call that fails
    // for want of a buffer.
    if (RequiredLength != nullptr) {
        *RequiredLength = needed;
    }
    if (Buffer == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (TraceInformation == nullptr || TraceInformationLength < needed) {
        return STATUS_INFO_LENGTH_MISMATCH;
    }
    const TRACEHANDLE handle = static_cast<const WNODE_HEADER*>(Buffer)->HistoricalContext;
    TRACE_ENABLE_CONTEXT context;
    std::memcpy(&context, &handle, sizeof(context));
    if (TraceInformationClass == TraceEnableFlagsClass) {
        std::memcpy(TraceInformation, &context.EnableFlags, sizeof(ULONG));
    } else {
        *static_cast<UCHAR*>(TraceInformation) = context.Level;
    }
    return STATUS_SUCCESS;
}

// Goes to stderr whether or not tracing is on, and reports success regardless of the output
// result.
ULONG DbgPrint(PCSTR Format, ...) {
    va_list arguments;
    va_start(arguments, Format);
    std::vfprintf(stderr, Format, arguments);
    va_end(arguments);
    return STATUS_SUCCESS;
}

// Returns null for an unknown name, which is how a driver finds out that a routine is unavailable.
// The comparison is exact, including case.
PVOID MmGetSystemRoutineAddress(PUNICODE_STRING SystemRoutineName) {
    struct Routine {
        std::u16string_view name;
        PVOID address;
    };
    static const Routine routines[] = {
        {u"PsGetVersion", reinterpret_cast<PVOID>(&PsGetVersion)},
        {u"WmiTraceMessage", reinterpret_cast<PVOID>(&WmiTraceMessage)},
        {u"WmiQueryTraceInformation", reinterpret_cast<PVOID>(&WmiQueryTraceInformation)},
        {u"EtwRegisterClassicProvider", reinterpret_cast<PVOID>(&EtwRegisterClassicProvider)},
        {u"EtwUnregister", reinterpret_cast<PVOID>(&EtwUnregister)},
        {u"IoWMIRegistrationControl", reinterpret_cast<PVOID>(&IoWMIRegistrationControl)},
        {u"MmMapIoSpace", reinterpret_cast<PVOID>(&MmMapIoSpace)},
        {u"MmUnmapIoSpace", reinterpret_cast<PVOID>(&MmUnmapIoSpace)},
        {u"IofCompleteRequest", reinterpret_cast<PVOID>(&IofCompleteRequest)},
        {u"RtlInitUnicodeString", reinterpret_cast<PVOID>(&RtlInitUnicodeString)},
        {u"DbgPrint", reinterpret_cast<PVOID>(&DbgPrint)},
    };
    if (SystemRoutineName == nullptr || SystemRoutineName->Buffer == nullptr) {
        return nullptr;
    }
    // Length counts bytes, so it is halved here; the name needs no terminator.
    const std::u16string_view name(SystemRoutineName->Buffer,
                                   SystemRoutineName->Length / sizeof(WCHAR));
    for (const Routine& routine : routines) {
        if (routine.name == name) {
            // EtwRegisterClassicProvider and EtwUnregister exist from version 6 on.
            if (routine.name.starts_with(u"Etw") && reportedMajor.load() < 6) {
                return nullptr;
            }
            return routine.address;
        }
    }
    return nullptr;
}

} // extern "C"
