// The per-thread last error, CloseHandle, the common wait lock and the UTF-16/UTF-8 boundary.
#include "internal.h"

#include <utf8.h>

namespace kestrel::win32 {

namespace {
thread_local DWORD tLastError = ERROR_SUCCESS;
}

// The wait lock is never destroyed: threads the program left running may still use it while
// the process exits.
WaitLock& Waits() {
    static auto* waits = new WaitLock;
    return *waits;
}

std::optional<std::string> ToUtf8(std::u16string_view text) {
    std::string result;
    try {
        utf8::utf16to8(text.begin(), text.end(), std::back_inserter(result));
    } catch (const utf8::exception&) {
        return std::nullopt;
    }
    return result;
}

std::u16string ToUtf16(std::string_view text) {
    std::string valid;
    utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
    std::u16string result;
    utf8::utf8to16(valid.begin(), valid.end(), std::back_inserter(result));
    return result;
}

} // namespace kestrel::win32

using namespace kestrel::win32;

DWORD WINAPI GetLastError() {
    return tLastError;
}

void WINAPI SetLastError(DWORD dwErrCode) {
    tLastError = dwErrCode;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
    // A SetupAPI list is not a kernel object: it stays in the table for its own destroy call.
    const auto object = HandleTable::Instance().Find(hObject);
    if (object == nullptr || object->Kind() == ObjectKind::DeviceInfoSet) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    // The object itself ends when its last user (a running thread, a pending wait) lets go.
    return HandleTable::Instance().Remove(hObject) != nullptr ? TRUE : Fail(ERROR_INVALID_HANDLE);
}
