// POSIX errno values to the platform's error numbers, as a program on the platform would see
// the same failure of a file call.
#include <cerrno>
#include <filesystem>

#include <sys/stat.h>

#include <kestrel_win32.h>

#include "internal.h"

namespace kestrel::win32 {

namespace {

struct ErrnoMapping {
    int posix;
    DWORD win32;
};

// ENOENT is reported by the file calls themselves: 2 when the folder exists, 3 when it does not.
constexpr ErrnoMapping kErrnoTable[] = {
    {0, ERROR_SUCCESS},
    {EPERM, ERROR_ACCESS_DENIED},
    {ENOENT, ERROR_FILE_NOT_FOUND},
    {EIO, ERROR_IO_DEVICE},
    {ENXIO, ERROR_DEV_NOT_EXIST},
    {EBADF, ERROR_INVALID_HANDLE},
    {EAGAIN, ERROR_LOCK_VIOLATION},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY},
    {EACCES, ERROR_ACCESS_DENIED},
    {EFAULT, ERROR_NOACCESS},
    {EBUSY, ERROR_BUSY},
    {EEXIST, ERROR_FILE_EXISTS},
    {EXDEV, ERROR_NOT_SAME_DEVICE},
    {ENODEV, ERROR_DEV_NOT_EXIST},
    {ENOTDIR, ERROR_PATH_NOT_FOUND},
    {EISDIR, ERROR_ACCESS_DENIED},
    {EINVAL, ERROR_INVALID_PARAMETER},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES},
    {ETXTBSY, ERROR_SHARING_VIOLATION},
    {EFBIG, ERROR_FILE_TOO_LARGE},
    {ENOSPC, ERROR_DISK_FULL},
    {ESPIPE, ERROR_SEEK_ON_DEVICE},
    {EROFS, ERROR_WRITE_PROTECT},
    {EPIPE, ERROR_BROKEN_PIPE},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY},
    {ELOOP, ERROR_CANT_RESOLVE_FILENAME},
    {EDQUOT, ERROR_DISK_FULL},
    {EOVERFLOW, ERROR_ARITHMETIC_OVERFLOW},
    {ENOTSUP, ERROR_NOT_SUPPORTED},
    {ETIMEDOUT, ERROR_TIMEOUT},
};

// ENOENT means a missing file when the folder exists and a missing folder otherwise.
DWORD MissingPathError(const std::string& path) {
    std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (parent.empty()) {
        parent = ".";
    }
    struct stat info {};
    if (::stat(parent.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        return ERROR_FILE_NOT_FOUND;
    }
    return ERROR_PATH_NOT_FOUND;
}

} // namespace

DWORD Win32ErrorFromErrno(int error) {
    for (const auto& mapping : kErrnoTable) {
        if (mapping.posix == error) {
            return mapping.win32;
        }
    }
    return ERROR_GEN_FAILURE;
}

DWORD Win32ErrorFromPathErrno(int error, const std::string& path) {
    return error == ENOENT ? MissingPathError(path) : Win32ErrorFromErrno(error);
}

} // namespace kestrel::win32

DWORD kestrel::win32::ErrorFromPathErrno(int error, const std::string& path) {
    return Win32ErrorFromPathErrno(error, path);
}
