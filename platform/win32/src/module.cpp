// The program module: its file name, its handle, and the resource units registered in it
// (string tables for LoadStringW).
#include <algorithm>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "internal.h"

namespace kestrel::win32 {

namespace {

// The program module's handle is the address of this object: stable and never null.
const char kProgramModule = 0;

// The mutex guards the list, and each function that reads or changes it takes the lock itself. It
// is not recursive, so none of them may be called with the lock held.
struct Registry {
    std::mutex mutex;
    std::vector<const ResourceUnit*> units; // in registration order; the first is the program's
};

// Created on first use, so a registration that runs during static initialization finds it ready. A
// static registration finishes its constructor after the registry's, so the registry is destroyed
// after it.
Registry& Units() {
    static Registry registry;
    return registry;
}

// The handle is the unit's address. Lookups compare it with registered units and do not
// dereference a handle they were given.
HINSTANCE InstanceOf(const ResourceUnit* unit) {
    return reinterpret_cast<HINSTANCE>(const_cast<ResourceUnit*>(unit));
}

// Sets the last error itself when it fails, so callers can return at once.
std::optional<std::string> ProgramPath() {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0) {
            SetLastError(Win32ErrorFromErrno(errno));
            return std::nullopt;
        }
        // readlink neither terminates nor reports a cut, so a full buffer may hold only part of
        // the path. A path of 300 bytes fills the first 256, and the retry with 512 returns it
        // whole.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            return std::string(buffer.data(), static_cast<std::size_t>(n));
        }
        buffer.resize(buffer.size() * 2);
    }
}

// Handles of registered units count as the program too, since their code is part of the same
// executable file.
bool IsProgramModule(HMODULE module) {
    if (module == nullptr || module == ProgramModule()) {
        return true;
    }
    std::lock_guard lock(Units().mutex);
    return std::any_of(Units().units.begin(), Units().units.end(),
                       [module](const ResourceUnit* unit) { return InstanceOf(unit) == module; });
}

} // namespace

HMODULE ProgramModule() {
    return reinterpret_cast<HMODULE>(const_cast<char*>(&kProgramModule));
}

ResourceRegistration::ResourceRegistration(const ResourceUnit& unit) : unit_(unit) {
    std::lock_guard lock(Units().mutex);
    Units().units.push_back(&unit_);
}

ResourceRegistration::~ResourceRegistration() {
    std::lock_guard lock(Units().mutex);
    std::erase(Units().units, &unit_);
}

HINSTANCE ResourceRegistration::Instance() const {
    // Decided by the order at the time of the call: if the first unit is unregistered, the next
    // one answers to the program module's handle.
    std::lock_guard lock(Units().mutex);
    // The program's own unit answers to the program module's handle.
    if (!Units().units.empty() && Units().units.front() == &unit_) {
        return ProgramModule();
    }
    return InstanceOf(&unit_);
}

// The lock ends with the call, so the unit must stay alive for as long as the caller uses the
// pointer.
const ResourceUnit* FindResourceUnit(HINSTANCE instance) {
    std::lock_guard lock(Units().mutex);
    auto& units = Units().units;
    if (units.empty()) {
        return nullptr;
    }
    if (instance == nullptr || instance == ProgramModule()) {
        return units.front();
    }
    const auto it = std::find_if(units.begin(), units.end(), [instance](const ResourceUnit* unit) {
        return InstanceOf(unit) == instance;
    });
    return it == units.end() ? nullptr : *it;
}

HINSTANCE FindResourceUnit(std::string_view name) {
    std::lock_guard lock(Units().mutex);
    auto& units = Units().units;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (units[i]->name == name) {
            // The first unit gets the program module's handle, in agreement with
            // ResourceRegistration::Instance. Among equal names the earliest registered wins.
            return i == 0 ? ProgramModule() : InstanceOf(units[i]);
        }
    }
    return nullptr;
}

} // namespace kestrel::win32

using namespace kestrel::win32;

DWORD WINAPI GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize) {
    if (!IsProgramModule(hModule)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    // A null buffer is accepted here when nSize is 0; that case ends below as an insufficient
    // buffer.
    if (lpFilename == nullptr && nSize != 0) {
        SetLastError(ERROR_NOACCESS);
        return 0;
    }
    const auto path = ProgramPath();
    if (!path) {
        return 0;
    }
    const std::u16string name = ToUtf16(*path);
    if (nSize == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // A name that does not fit is cut and terminated; the result is then nSize.
    if (name.size() >= nSize) {
        // nSize is at least 1 here, so the subtraction cannot wrap. With nSize 5 and a name of 12
        // units, four are copied, the fifth is the terminator and 5 is returned.
        std::memcpy(lpFilename, name.data(), (nSize - 1) * sizeof(char16_t));
        lpFilename[nSize - 1] = 0;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return nSize;
    }
    std::memcpy(lpFilename, name.c_str(), (name.size() + 1) * sizeof(char16_t));
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(name.size());
}

HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
    if (lpModuleName == nullptr) {
        return ProgramModule();
    }
    // The program is the only module, known by its file name with or without ".exe".
    const auto path = ProgramPath();
    if (path) {
        // Without a slash, rfind gives npos, and adding 1 wraps to 0, which keeps the whole path.
        const std::u16string base = ToUtf16(path->substr(path->rfind('/') + 1));
        const std::u16string_view asked(lpModuleName);
        // For a program named "tool", "Tool.EXE" matches: the last four units are the suffix and
        // the first four equal the name. The final size test is needed because the prefix
        // comparison alone would also accept "toolbox". A bare ".exe" is too short to be taken as
        // a suffix.
        if (_wcsicmp(base.c_str(), lpModuleName) == 0 ||
            (asked.size() > 4 && _wcsicmp(asked.substr(asked.size() - 4).data(), u".exe") == 0 &&
             _wcsnicmp(base.c_str(), lpModuleName, asked.size() - 4) == 0 &&
             base.size() == asked.size() - 4)) {
            return ProgramModule();
        }
    }
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
}

int WINAPI LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
    if (lpBuffer == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return 0;
    }
    const ResourceUnit* unit = FindResourceUnit(hInstance);
    if (unit == nullptr) {
        SetLastError(ERROR_RESOURCE_DATA_NOT_FOUND);
        return 0;
    }
    const auto it = std::find_if(unit->strings.begin(), unit->strings.end(),
                                 [uID](const StringResource& s) { return s.id == uID; });
    // An empty string counts as missing, and the buffer is emptied if it has room.
    if (it == unit->strings.end() || it->text == nullptr || it->text[0] == 0) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        if (cchBufferMax > 0) {
            lpBuffer[0] = 0;
        }
        return 0;
    }
    const int length = static_cast<int>(wcslen(it->text));
    if (cchBufferMax == 0) {
        // The caller receives a read-only pointer to the resource text itself.
        const WCHAR* text = it->text;
        // lpBuffer is here the address of a pointer variable, so it must have room for a pointer,
        // not for text.
        std::memcpy(lpBuffer, &text, sizeof text);
        return length;
    }
    if (cchBufferMax < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // One unit is kept for the terminator: ten units into a buffer of 6 copy five and return 5. A
    // size of 1 stores only the terminator and returns 0.
    const int copied = std::min(length, cchBufferMax - 1);
    std::memcpy(lpBuffer, it->text, static_cast<std::size_t>(copied) * sizeof(char16_t));
    lpBuffer[copied] = 0;
    return copied;
}

// Zero bytes are raised to one, as the C library may answer a request for none with null, which
// would look like a failure. LMEM_ZEROINIT is the only flag that has an effect.
HLOCAL WINAPI LocalAlloc(UINT uFlags, SIZE_T uBytes) {
    void* memory = (uFlags & LMEM_ZEROINIT) ? std::calloc(1, uBytes == 0 ? 1 : uBytes)
                                            : std::malloc(uBytes == 0 ? 1 : uBytes);
    if (memory == nullptr) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return memory;
}

// Takes blocks from LocalAlloc, which are plain C library memory. Null is accepted, and the null
// result means success.
HLOCAL WINAPI LocalFree(HLOCAL hMem) {
    std::free(hMem);
    return nullptr;
}
