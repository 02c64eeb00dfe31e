// Shared pieces of the Win32 layer's implementation: the kinds of objects behind handles,
// the common wait lock, last-error helpers and the UTF-16/UTF-8 boundary.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <windows.h>

#include "handle_table.h"

namespace kestrel::win32 {

enum class ObjectKind : std::uint8_t {
    File,   // a POSIX file
    Device, // a file object of the kernel layer
    Thread,
    Event,
    Mutex,
    Token,         // the process's access token
    DeviceInfoSet, // a SetupAPI list (not a kernel object: CloseHandle refuses it)
};

class KernelObject {
public:
    explicit KernelObject(ObjectKind kind) : kind_(kind) {}
    virtual ~KernelObject() = default;
    KernelObject(const KernelObject&) = delete;
    KernelObject& operator=(const KernelObject&) = delete;

    ObjectKind Kind() const { return kind_; }

private:
    ObjectKind kind_;
};

// The object behind a handle if it has the expected kind; otherwise sets ERROR_INVALID_HANDLE.
template <class T> std::shared_ptr<T> Lookup(HANDLE handle, ObjectKind kind) {
    auto object = HandleTable::Instance().Find(handle);
    if (object == nullptr || object->Kind() != kind) {
        ::SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

// Sets the thread's last error and returns the failure value of the caller's type.
inline BOOL Fail(DWORD error) {
    ::SetLastError(error);
    return FALSE;
}

// The pseudo handles of the platform.
inline HANDLE CurrentProcessPseudoHandle() {
    return reinterpret_cast<HANDLE>(LONG_PTR{-1});
}
inline HANDLE CurrentThreadPseudoHandle() {
    return reinterpret_cast<HANDLE>(LONG_PTR{-2});
}

// POSIX errno to the platform's error number (the table is in errors.cpp).
DWORD Win32ErrorFromErrno(int error);
// The same for a call on a path: ENOENT is 2 when the folder exists and 3 when it does not.
DWORD Win32ErrorFromPathErrno(int error, const std::string& path);

// UTF-16 to UTF-8 for the POSIX boundary; nullopt for text that is not valid UTF-16.
std::optional<std::string> ToUtf8(std::u16string_view text);
// UTF-8 from the system (paths, arguments) to UTF-16; invalid sequences become U+FFFD.
std::u16string ToUtf16(std::string_view text);

// Every waitable object's state is guarded by one lock, so one condition variable serves
// every wait and an interrupt of a waiting thread (InterruptWait) is a plain notify.
struct WaitLock {
    std::mutex mutex;
    std::condition_variable changed;
};
WaitLock& Waits();

// The calling thread's identity in this layer (what GetCurrentThreadId returns).
DWORD CurrentThreadId();

// The program's module handle (GetModuleHandleW(NULL)).
HMODULE ProgramModule();

} // namespace kestrel::win32
