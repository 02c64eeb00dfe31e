// Files over POSIX and devices through the kernel layer: CreateFileW and the synchronous file
// calls on both kinds of handle.
#include "files.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::win32 {

namespace {

// Turns Win32 file calls into POSIX calls on a descriptor or requests to the kernel layer,
// depending on what the path or handle refers to. An open ends as an object in the handle table,
// and later calls look it up again as an IoTarget, which keeps it alive while they work. Opens of
// ordinary files are also recorded in a process-wide share registry, whose mutex covers both the
// file system steps and the bookkeeping of an open or a delete. Access is judged by the rights
// stored in the object, not by the mode of the descriptor. Failures are reported through the last
// error, so a helper that returns an empty result has already set it.
constexpr DWORD kReadRights = GENERIC_READ | GENERIC_ALL | FILE_READ_DATA;
constexpr DWORD kWriteRights = GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr DWORD kDeleteRights = GENERIC_ALL | DELETE;

// FILE_STANDARD_INFORMATION as the I/O manager returns it.
struct FileStandardInformation {
    // The struct is handed to QueryInformation as raw bytes with its size, so field order and
    // widths are part of the contract. Only EndOfFile is read here.
    LARGE_INTEGER AllocationSize;
    LARGE_INTEGER EndOfFile;
    ULONG NumberOfLinks;
    BOOLEAN DeletePending;
    BOOLEAN Directory;
};
constexpr std::uint32_t kFileStandardInformation = 5;
constexpr std::uint32_t kFileEndOfFileInformation = 20;

// The opens of this process per file, for the share-mode check.
struct ShareEntry {
    // Serves only as an identity to find the entry again in Remove; it is never dereferenced and
    // owns nothing.
    const FileHandleObject* owner;
    DataAccess access;
    DWORD shareMode;
};

// Share modes have no POSIX counterpart, so they are enforced here, between the opens of this
// process. OpenFile checks and adds an entry, the destructor of FileHandleObject removes it, and
// DeleteFileW asks whether the name may go.
class ShareRegistry {
public:
    static ShareRegistry& Instance() {
        static ShareRegistry registry;
        return registry;
    }

    // Handed out so that a caller can hold it across the check, its own system calls and Add. It
    // is not recursive: calling Remove while holding it would deadlock.
    std::mutex& Mutex() { return mutex_; }

    // With Mutex() held: whether an open with this access and share mode fits the others.
    bool Compatible(dev_t device, ino_t inode, DataAccess access, DWORD shareMode) const {
        // An open that asks for no data access, such as one for attributes only, conflicts with
        // nothing, whatever the share modes say.
        if (!access.Any()) {
            return true;
        }
        const auto it = opens_.find({device, inode});
        if (it == opens_.end()) {
            return true;
        }
        for (const auto& other : it->second) {
            if (!other.access.Any()) {
                continue;
            }
            // The test runs both ways: the others must share what the new open wants, and the new
            // open must share what the others already have. Say a reader is open with
            // FILE_SHARE_READ only. A writer that shares everything still fails, because its write
            // access is missing from the reader's share mode.
            if ((access.read && !(other.shareMode & FILE_SHARE_READ)) ||
                (access.write && !(other.shareMode & FILE_SHARE_WRITE)) ||
                (access.remove && !(other.shareMode & FILE_SHARE_DELETE)) ||
                (other.access.read && !(shareMode & FILE_SHARE_READ)) ||
                (other.access.write && !(shareMode & FILE_SHARE_WRITE)) ||
                (other.access.remove && !(shareMode & FILE_SHARE_DELETE))) {
                return false;
            }
        }
        return true;
    }

    // With Mutex() held.
    bool DeleteAllowed(dev_t device, ino_t inode) const {
        const auto it = opens_.find({device, inode});
        if (it == opens_.end()) {
            return true;
        }
        for (const auto& other : it->second) {
            // One open that does not share deletion is enough to refuse.
            if (!(other.shareMode & FILE_SHARE_DELETE)) {
                return false;
            }
        }
        return true;
    }

    // With Mutex() held.
    void Add(dev_t device, ino_t inode, const ShareEntry& entry) {
        opens_[{device, inode}].push_back(entry);
    }

    // Takes the mutex itself, unlike the methods above, because it is called from a destructor
    // that does not hold it. A missing entry is no error.
    void Remove(dev_t device, ino_t inode, const FileHandleObject* owner) {
        std::lock_guard lock(mutex_);
        const auto it = opens_.find({device, inode});
        if (it == opens_.end()) {
            return;
        }
        // A file can have several entries, one for each open, so only those of this owner go.
        std::erase_if(it->second, [owner](const ShareEntry& e) { return e.owner == owner; });
        // Drops the key with its last open, which keeps the map limited to files that are open
        // now.
        if (it->second.empty()) {
            opens_.erase(it);
        }
    }

private:
    std::mutex mutex_;
    // Keyed by device and inode rather than by path, so hard links and different spellings of a
    // path meet in the same entry.
    std::map<std::pair<dev_t, ino_t>, std::vector<ShareEntry>> opens_;
};

bool IsDevicePath(std::u16string_view path) {
    return path.size() > 4 && path[0] == u'\\' && path[1] == u'\\' &&
           (path[2] == u'?' || path[2] == u'.') && path[3] == u'\\';
}

// Opens a device through the kernel layer, starting the system if needed. The granted access is
// stored with the handle for the later checks in MoveThroughTarget and SetEndOfFile.
HANDLE OpenDevice(std::u16string_view path, DWORD desiredAccess, DWORD shareMode) {
    kernel::System* system = RunningSystem();
    // RunningSystem has set the last error.
    if (system == nullptr) {
        return INVALID_HANDLE_VALUE;
    }
    std::shared_ptr<kernel::FileObject> file;
    const std::int32_t status = system->Open(path, desiredAccess, shareMode, file);
    // A success status without a file object counts as a failure too. It has no error status to
    // translate, hence the general error.
    if (!NT_SUCCESS(status) || file == nullptr) {
        SetLastError(NT_SUCCESS(status) ? ERROR_GEN_FAILURE : Win32ErrorFromStatus(status));
        return INVALID_HANDLE_VALUE;
    }
    auto object = std::make_shared<DeviceHandleObject>(
        std::move(file), DataAccess::FromDesiredAccess(desiredAccess));
    const HANDLE handle = HandleTable::Instance().Insert(std::move(object));
    SetLastError(ERROR_SUCCESS);
    return handle;
}

// POSIX has no open without a mode, so an open for attributes or deletion alone gets O_RDONLY.
// Reads on such a handle are still refused, by the access check in MoveThroughTarget.
int OpenFlags(DataAccess access) {
    if (access.read && access.write) {
        return O_RDWR;
    }
    return access.write ? O_WRONLY : O_RDONLY;
}

// Opens or creates the file first, then checks it against the share registry, and only then
// truncates and registers it. Each failure after the open has to close the descriptor, since no
// object owns it until FileHandleObject is built.
HANDLE OpenFile(const std::string& path, DWORD desiredAccess, DWORD shareMode, DWORD disposition,
                DWORD flagsAndAttributes) {
    const DataAccess access = DataAccess::FromDesiredAccess(desiredAccess);
    const bool truncate = disposition == CREATE_ALWAYS || disposition == TRUNCATE_EXISTING;
    // Truncation needs a writable descriptor even when the caller only reads.
    const int baseFlags =
        (truncate ? (access.read ? O_RDWR : O_WRONLY) : OpenFlags(access)) | O_CLOEXEC | O_NOCTTY;
    // A read-only mode applies to later opens, not to the one that creates the file, so the
    // creator can still write through its descriptor. The umask further reduces both modes.
    const mode_t createMode = (flagsAndAttributes & FILE_ATTRIBUTE_READONLY) ? 0444 : 0666;

    // Held until the function returns. Otherwise two threads could both pass the share check
    // before either is registered, or DeleteFileW could unlink the file in between.
    std::lock_guard lock(ShareRegistry::Instance().Mutex());
    int fd = -1;
    bool existed = false;
    switch (disposition) {
    case CREATE_NEW:
        fd = ::open(path.c_str(), baseFlags | O_CREAT | O_EXCL, createMode);
        break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        fd = ::open(path.c_str(), baseFlags);
        existed = true;
        break;
    default: // CREATE_ALWAYS, OPEN_ALWAYS: tell a new file from an existing one
        // O_EXCL tells reliably whether this call made the file. If it exists, a plain open
        // follows; when that reports ENOENT, the file vanished between the two calls and the round
        // starts again. The bound matters for a dangling symbolic link, which gives EEXIST and
        // then ENOENT every time and would otherwise loop forever.
        for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
            fd = ::open(path.c_str(), baseFlags | O_CREAT | O_EXCL, createMode);
            existed = fd < 0 && errno == EEXIST;
            if (existed) {
                fd = ::open(path.c_str(), baseFlags);
                if (fd < 0 && errno != ENOENT) {
                    break;
                }
            } else {
                break;
            }
        }
        break;
    }
    if (fd < 0) {
        // Saved at once, because later calls may overwrite errno.
        const int error = errno;
        SetLastError(Win32ErrorFromPathErrno(error, path));
        return INVALID_HANDLE_VALUE;
    }

    struct stat info {};
    // Asks the descriptor, not the path, so the identity belongs to the file really opened even if
    // the name has been moved meanwhile.
    if (::fstat(fd, &info) != 0) {
        const int error = errno;
        ::close(fd);
        SetLastError(Win32ErrorFromErrno(error));
        return INVALID_HANDLE_VALUE;
    }
    // A folder opens only for its attributes, and only with backup semantics.
    if (S_ISDIR(info.st_mode) && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
        ::close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    auto& registry = ShareRegistry::Instance();
    if (!registry.Compatible(info.st_dev, info.st_ino, access, shareMode)) {
        ::close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    // Truncation waits until here instead of using O_TRUNC in the open, which would empty the file
    // before a sharing violation could be found. Only regular files are cut.
    if (truncate && S_ISREG(info.st_mode) && ::ftruncate(fd, 0) != 0) {
        const int error = errno;
        ::close(fd);
        SetLastError(Win32ErrorFromErrno(error));
        return INVALID_HANDLE_VALUE;
    }

    // From here the object owns the descriptor and closes it in its destructor.
    auto object = std::make_shared<FileHandleObject>(
        fd, info.st_dev, info.st_ino, access, (flagsAndAttributes & FILE_FLAG_DELETE_ON_CLOSE) != 0,
        path);
    // Must come before the move on the next line, which leaves object empty and its pointer
    // unavailable.
    registry.Add(info.st_dev, info.st_ino, {object.get(), access, shareMode});
    const HANDLE handle = HandleTable::Instance().Insert(std::move(object));
    // An existing file is still a success for these two dispositions: the handle is valid and the
    // last error only carries the extra information.
    const bool reportExisting =
        existed && (disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS);
    SetLastError(reportExisting ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// What a handle for file I/O refers to, kept alive for the call by the reference: a file or a
// device, or neither when the handle is not one of them.
struct IoTarget {
    HandleTable::Reference reference;
    // At most one of the two pointers is set. Both point into the object held by reference, so
    // they must not outlive this struct.
    FileHandleObject* file = nullptr;
    DeviceHandleObject* device = nullptr;

    explicit operator bool() const { return file != nullptr || device != nullptr; }
};

// The target of a handle; an empty one with ERROR_INVALID_HANDLE set for any other handle.
IoTarget LookupIoTarget(HANDLE handle) {
    IoTarget target{HandleTable::Instance().Use(handle)};
    KernelObject* object = target.reference.get();
    // The kind decides which static_cast is valid; there is no runtime check behind it.
    if (object != nullptr && object->Kind() == ObjectKind::File) {
        target.file = static_cast<FileHandleObject*>(object);
    } else if (object != nullptr && object->Kind() == ObjectKind::Device) {
        target.device = static_cast<DeviceHandleObject*>(object);
    } else {
        SetLastError(ERROR_INVALID_HANDLE);
    }
    return target;
}

// The current size of a file or device, or nullopt with the last error set.
std::optional<std::int64_t> TargetSize(const IoTarget& target) {
    if (target.file != nullptr) {
        struct stat info {};
        if (::fstat(target.file->Fd(), &info) != 0) {
            SetLastError(Win32ErrorFromErrno(errno));
            return std::nullopt;
        }
        return static_cast<std::int64_t>(info.st_size);
    }
    kernel::System* system = SystemOfOpenDevice();
    if (system == nullptr) {
        return std::nullopt;
    }
    FileStandardInformation information{};
    // The information class and the buffer type belong together and must be changed together.
    const kernel::IoResult result = system->QueryInformation(
        target.device->File(), kFileStandardInformation, &information, sizeof information);
    if (!NT_SUCCESS(result.status)) {
        SetLastError(Win32ErrorFromStatus(result.status));
        return std::nullopt;
    }
    return information.EndOfFile.QuadPart;
}

// The current position of a file or device, or nullopt with the last error set. A file's position
// lives in its descriptor, a device's in the kernel layer.
std::optional<std::int64_t> TargetPosition(const IoTarget& target) {
    if (target.file != nullptr) {
        // Seeking by 0 from the current position reports it without moving it.
        const off_t position = ::lseek(target.file->Fd(), 0, SEEK_CUR);
        if (position < 0) {
            SetLastError(Win32ErrorFromErrno(errno));
            return std::nullopt;
        }
        return static_cast<std::int64_t>(position);
    }
    kernel::System* system = SystemOfOpenDevice();
    if (system == nullptr) {
        return std::nullopt;
    }
    return system->Position(target.device->File());
}

// Moves the position; nullopt with the last error set on failure (the position is unchanged).
std::optional<std::int64_t> MovePointer(HANDLE handle, std::int64_t distance, DWORD method,
                                        std::int64_t limit = INT64_MAX) {
    const auto target = LookupIoTarget(handle);
    if (!target) {
        return std::nullopt;
    }
    std::optional<std::int64_t> base;
    switch (method) {
    case FILE_BEGIN:
        base = 0;
        break;
    case FILE_CURRENT:
        base = TargetPosition(target);
        break;
    case FILE_END:
        base = TargetSize(target);
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    // The helper that failed to find the base has already set the last error.
    if (!base) {
        return std::nullopt;
    }
    std::int64_t position = 0;
    // Signed overflow is undefined in C++, so the sum is checked while it is made. A base of 10
    // with a distance of INT64_MAX ends here.
    if (__builtin_add_overflow(*base, distance, &position)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    // For example, a distance of -20 from position 10 gives -10. It has its own error, apart from
    // the one for an overflow or an exceeded limit.
    if (position < 0) {
        SetLastError(ERROR_NEGATIVE_SEEK);
        return std::nullopt;
    }
    if (position > limit) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return std::nullopt;
    }
    if (target.file != nullptr) {
        if (::lseek(target.file->Fd(), static_cast<off_t>(position), SEEK_SET) < 0) {
            SetLastError(Win32ErrorFromErrno(errno));
            return std::nullopt;
        }
    } else {
        kernel::System* system = SystemOfOpenDevice();
        if (system == nullptr) {
            return std::nullopt;
        }
        system->SetPosition(target.device->File(), position);
    }
    return position;
}

// Common checks of ReadFile and WriteFile. The count of bytes moved may be left out only when
// an OVERLAPPED takes the outcome.
BOOL CheckTransferArguments(const void* buffer, DWORD count, LPDWORD transferred,
                            LPOVERLAPPED overlapped) {
    if (overlapped == nullptr && transferred == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // A null buffer is fine as long as no bytes are asked for.
    if (buffer == nullptr && count != 0) {
        return Fail(ERROR_NOACCESS);
    }
    return TRUE;
}

// The bytes a completion moved: a warning status still moved data, an error none.
DWORD BytesMoved(const kernel::IoResult& result) {
    // The top two bits of a status are its severity. Success and information (0 and 1) are
    // non-negative, a warning is 2 and an error 3: 0x80000005 shifted by 30 gives 2 and keeps its
    // count, 0xC0000001 gives 3 and reports 0.
    return result.status >= 0 || (static_cast<std::uint32_t>(result.status) >> 30) == 2
               ? static_cast<DWORD>(result.information)
               : 0;
}

// The count is stored before the status is judged, so a warning returns FALSE and still tells how
// many bytes arrived. The pointer must not be null.
BOOL CompleteDeviceTransfer(const kernel::IoResult& result, LPDWORD transferred) {
    *transferred = BytesMoved(result);
    if (!NT_SUCCESS(result.status)) {
        return Fail(Win32ErrorFromStatus(result.status));
    }
    return TRUE;
}

enum class Direction { Read, Write };

// Moves count bytes between the buffer and a file, at the file's position or at offset,
// retrying interrupted calls. A read stops at the end of the file; a write that makes no progress
// means the disk is full. With an offset the file's position then follows the transfer, as on a
// synchronous handle of the platform.
BOOL TransferFileData(int fd, Direction direction, char* bytes, DWORD count,
                      std::optional<std::int64_t> offset, DWORD& done) {
    done = 0;
    if (offset && *offset < 0) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    while (done < count) {
        // The cap keeps a single request within INT_MAX. A count of 4294967295 therefore takes at
        // least three passes: twice 2147483647 and then 1.
        const std::size_t chunk = std::min<std::size_t>(count - done, INT_MAX);
        ssize_t n = 0;
        if (offset) {
            // Advances with done, so a pass after a short transfer continues where the last one
            // stopped.
            const auto at = static_cast<off_t>(*offset + done);
            n = direction == Direction::Read ? ::pread(fd, bytes + done, chunk, at)
                                             : ::pwrite(fd, bytes + done, chunk, at);
        } else {
            n = direction == Direction::Read ? ::read(fd, bytes + done, chunk)
                                             : ::write(fd, bytes + done, chunk);
        }
        // The interrupted call moved nothing, so the same chunk is tried again.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The end of the file is a success, with done smaller than count or even 0.
        if (n == 0 && direction == Direction::Read) {
            break;
        }
        if (n <= 0) {
            // Bytes moved by earlier passes stay counted in done, so a failed transfer can still
            // report a partial count.
            return Fail(n == 0 ? ERROR_DISK_FULL : Win32ErrorFromErrno(errno));
        }
        done += static_cast<DWORD>(n);
    }
    // pread and pwrite leave the descriptor's position alone, so it is set by hand: 50 bytes moved
    // at offset 100 leave it at 150.
    if (offset && ::lseek(fd, static_cast<off_t>(*offset + done), SEEK_SET) < 0) {
        return Fail(Win32ErrorFromErrno(errno));
    }
    return TRUE;
}

// The byte offset an OVERLAPPED names for a synchronous transfer.
std::optional<std::int64_t> OverlappedOffset(const OVERLAPPED* overlapped) {
    if (overlapped == nullptr) {
        return std::nullopt;
    }
    // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined.
    // OffsetHigh 1 and Offset 16 give 4294967312. A high half with its top bit set turns negative,
    // which TransferFileData rejects.
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(overlapped->OffsetHigh) << 32 |
                                     overlapped->Offset);
}

// Moves the bytes of a ReadFile or WriteFile: done is the count moved, the last error is set on
// failure.
BOOL MoveThroughTarget(const IoTarget& target, Direction direction, LPVOID buffer, DWORD count,
                       std::optional<std::int64_t> offset, DWORD& done) {
    done = 0;
    const DataAccess& access =
        target.device != nullptr ? target.device->Access() : target.file->Access();
    // The descriptor cannot stand in for this check, because it may allow more than the caller
    // asked for: a read-only open with CREATE_ALWAYS holds a writable one, and an open without
    // data access a readable one.
    if (!(direction == Direction::Read ? access.read : access.write)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (target.file != nullptr) {
        return TransferFileData(target.file->Fd(), direction, static_cast<char*>(buffer), count,
                                offset, done);
    }
    kernel::System* system = SystemOfOpenDevice();
    if (system == nullptr) {
        return FALSE;
    }
    // Without an offset the empty optional is passed on, and the choice of position is left to the
    // kernel layer.
    const kernel::IoResult result =
        direction == Direction::Read ? system->Read(target.device->File(), buffer, count, offset)
                                     : system->Write(target.device->File(), buffer, count, offset);
    return CompleteDeviceTransfer(result, &done);
}

// ReadFile and WriteFile: a file moves its bytes itself, a device through the I/O manager. An
// OVERLAPPED on these synchronous handles names the byte offset, takes the outcome (InternalHigh
// the bytes moved; Internal 0, or STATUS_UNSUCCESSFUL where the last error tells the reason) and
// has its event, if any, set at the end.
BOOL TransferThroughHandle(HANDLE handle, Direction direction, LPVOID buffer, DWORD count,
                           LPDWORD transferred, LPOVERLAPPED overlapped) {
    if (!CheckTransferArguments(buffer, count, transferred, overlapped)) {
        return FALSE;
    }
    if (transferred != nullptr) {
        *transferred = 0;
    }
    const auto target = LookupIoTarget(handle);
    if (!target) {
        return FALSE;
    }
    // Reset before the transfer, so a signal left from earlier use cannot pass for this one's
    // completion. If the reset fails, nothing is moved and the result fields stay untouched.
    if (overlapped != nullptr && overlapped->hEvent != nullptr && !ResetEvent(overlapped->hEvent)) {
        return FALSE;
    }
    DWORD done = 0;
    const BOOL moved =
        MoveThroughTarget(target, direction, buffer, count, OverlappedOffset(overlapped), done);
    // Stored on failure as well, since part of the data may have been moved.
    if (transferred != nullptr) {
        *transferred = done;
    }
    if (overlapped != nullptr) {
        constexpr ULONG_PTR kStatusUnsuccessful = 0xC0000001u;
        overlapped->Internal = moved ? 0 : kStatusUnsuccessful;
        overlapped->InternalHigh = done;
        if (overlapped->hEvent != nullptr) {
            // SetEvent may change the last error, which by now holds the reason of a failed
            // transfer, so it is saved and restored. The event comes after the result fields, so a
            // thread woken by it finds them filled in.
            const DWORD error = GetLastError();
            SetEvent(overlapped->hEvent);
            SetLastError(error);
        }
    }
    return moved;
}

} // namespace

// Each flag is set by any one of its rights: GENERIC_READ with DELETE gives read and remove,
// GENERIC_ALL gives all three. Rights outside the three masks leave every flag false.
DataAccess DataAccess::FromDesiredAccess(DWORD desiredAccess) {
    return {(desiredAccess & kReadRights) != 0, (desiredAccess & kWriteRights) != 0,
            (desiredAccess & kDeleteRights) != 0};
}

// Takes ownership of the descriptor but does not register the open: OpenFile adds the share entry,
// because it already holds the registry's mutex.
FileHandleObject::FileHandleObject(int fd, dev_t device, ino_t inode, DataAccess access,
                                   bool deleteOnClose, std::string path)
    : KernelObject(ObjectKind::File), fd_(fd), device_(device), inode_(inode), access_(access),
      deleteOnClose_(deleteOnClose), path_(std::move(path)) {}

FileHandleObject::~FileHandleObject() {
    // Done while the descriptor is still open, which keeps the inode number from being reused.
    // After the close, a new file could get the same number and meet this stale entry.
    ShareRegistry::Instance().Remove(device_, inode_, this);
    if (deleteOnClose_) {
        ::unlink(path_.c_str());
    }
    ::close(fd_);
}

namespace {
std::mutex startFailureMutex;
std::string startFailure; // the first failed start's reason, under startFailureMutex
} // namespace

// Returns a copy made under the lock; it is empty as long as no start has failed.
std::string GetMachineStartFailure() {
    const std::lock_guard<std::mutex> lock(startFailureMutex);
    return startFailure;
}

// Turns an exception from the start into a null pointer and a last error, so that none of this
// kind crosses the Win32 calls. Each call tries again.
kernel::System* RunningSystem() {
    try {
        return &kernel::System::Get();
    } catch (const std::exception& error) {
        // Reported once, where the program can see it, and kept for a message of its own.
        const std::lock_guard<std::mutex> lock(startFailureMutex);
        // Only the first reason is printed and kept; later failures just set the last error.
        if (startFailure.empty()) {
            startFailure = error.what();
            std::fprintf(stderr, "kestrel: the machine cannot start: %s\n", error.what());
        }
        SetLastError(ERROR_NOT_READY);
        return nullptr;
    }
}

// Uses Current, not Get, since a device handle from before a shutdown has no file object in a
// newly started system.
kernel::System* SystemOfOpenDevice() {
    kernel::System* system = kernel::System::Current();
    if (system == nullptr) {
        constexpr std::int32_t kStatusNoSuchDevice = static_cast<std::int32_t>(0xC000000E);
        SetLastError(Win32ErrorFromStatus(kStatusNoSuchDevice));
    }
    return system;
}

DWORD Win32ErrorFromStatus(std::int32_t status) {
    return kernel::NtStatusToWin32Error(status);
}

} // namespace kestrel::win32

using namespace kestrel::win32;
namespace kernel = kestrel::kernel;

// Checks the arguments, then sends the name to OpenDevice or OpenFile. The security attributes and
// the template handle are ignored.
HANDLE WINAPI CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                          LPSECURITY_ATTRIBUTES, DWORD dwCreationDisposition,
                          DWORD dwFlagsAndAttributes, HANDLE) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool writeAccess = DataAccess::FromDesiredAccess(dwDesiredAccess).write;
    // The range check matters to OpenFile, whose default case takes every remaining value for
    // CREATE_ALWAYS or OPEN_ALWAYS. Overlapped handles are refused because the transfers here all
    // finish before they return. These checks hold for devices too, although the disposition is
    // not passed on to them.
    if (dwCreationDisposition < CREATE_NEW || dwCreationDisposition > TRUNCATE_EXISTING ||
        (dwCreationDisposition == TRUNCATE_EXISTING && !writeAccess) ||
        (dwFlagsAndAttributes & FILE_FLAG_OVERLAPPED) ||
        (dwShareMode & ~DWORD{FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE})) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const std::u16string_view name(lpFileName);
    // Tested before the conversion, as the kernel layer takes the name in UTF-16.
    if (IsDevicePath(name)) {
        return OpenDevice(name, dwDesiredAccess, dwShareMode);
    }
    if (name.empty()) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const auto path = ToUtf8(name);
    if (!path) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return OpenFile(*path, dwDesiredAccess, dwShareMode, dwCreationDisposition,
                    dwFlagsAndAttributes);
}

// At the end of a file this returns TRUE with a count of 0, so callers have to look at the count.
BOOL WINAPI ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
                     LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped) {
    return TransferThroughHandle(hFile, Direction::Read, lpBuffer, nNumberOfBytesToRead,
                                 lpNumberOfBytesRead, lpOverlapped);
}

BOOL WINAPI WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
                      LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped) {
    // The buffer is only read: Direction::Write never stores into it.
    return TransferThroughHandle(hFile, Direction::Write, const_cast<LPVOID>(lpBuffer),
                                 nNumberOfBytesToWrite, lpNumberOfBytesWritten, lpOverlapped);
}

DWORD WINAPI SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                            DWORD dwMoveMethod) {
    // Without a high part the distance is a signed 32-bit value; with one, the two make a
    // signed 64-bit distance.
    std::int64_t distance = lDistanceToMove;
    if (lpDistanceToMoveHigh != nullptr) {
        // Both halves are made unsigned first; otherwise a negative low half would spread its sign
        // over the high one. High -1 and low -16 combine to 0xFFFFFFFFFFFFFFF0, a distance of -16.
        distance = static_cast<std::int64_t>(
            (static_cast<std::uint64_t>(static_cast<std::uint32_t>(*lpDistanceToMoveHigh)) << 32) |
            static_cast<std::uint32_t>(lDistanceToMove));
    }
    // Without a high part the new position must fit the 32-bit result.
    const std::int64_t limit =
        lpDistanceToMoveHigh == nullptr ? std::int64_t{UINT32_MAX} : INT64_MAX;
    const auto position = MovePointer(hFile, distance, dwMoveMethod, limit);
    // On failure the caller's high part keeps the distance it came with.
    if (!position) {
        return INVALID_SET_FILE_POINTER;
    }
    if (lpDistanceToMoveHigh != nullptr) {
        *lpDistanceToMoveHigh = static_cast<LONG>(static_cast<std::uint64_t>(*position) >> 32);
    }
    // INVALID_SET_FILE_POINTER can be a real position: callers tell it by the last error.
    SetLastError(ERROR_SUCCESS);
    // The low 32 bits: position 4294967301 returns 5 with a high part of 1.
    return static_cast<DWORD>(*position);
}

// Has no 32-bit limit. A distance of 0 with FILE_CURRENT reads the position, and the result
// pointer may be null.
BOOL WINAPI SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                             PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod) {
    const auto position = MovePointer(hFile, liDistanceToMove.QuadPart, dwMoveMethod);
    if (!position) {
        return FALSE;
    }
    if (lpNewFilePointer != nullptr) {
        lpNewFilePointer->QuadPart = *position;
    }
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh) {
    const auto target = LookupIoTarget(hFile);
    if (!target) {
        return INVALID_FILE_SIZE;
    }
    const auto size = TargetSize(target);
    if (!size) {
        return INVALID_FILE_SIZE;
    }
    const auto value = static_cast<std::uint64_t>(*size);
    if (lpFileSizeHigh != nullptr) {
        *lpFileSizeHigh = static_cast<DWORD>(value >> 32);
    }
    // A size whose low half is 0xFFFFFFFF, such as 4294967295, looks like the failure value.
    // Clearing the last error lets the caller tell the two apart.
    if (static_cast<DWORD>(value) == INVALID_FILE_SIZE) {
        SetLastError(ERROR_SUCCESS);
    }
    return static_cast<DWORD>(value);
}

BOOL WINAPI GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize) {
    // Tested before the handle, so a null pointer is the error reported when both are bad.
    if (lpFileSize == nullptr) {
        return Fail(ERROR_NOACCESS);
    }
    const auto target = LookupIoTarget(hFile);
    if (!target) {
        return FALSE;
    }
    const auto size = TargetSize(target);
    if (!size) {
        return FALSE;
    }
    lpFileSize->QuadPart = *size;
    return TRUE;
}

// Makes the current position the new end, so callers normally move the pointer first.
BOOL WINAPI SetEndOfFile(HANDLE hFile) {
    const auto target = LookupIoTarget(hFile);
    if (!target) {
        return FALSE;
    }
    const auto position = TargetPosition(target);
    if (!position) {
        return FALSE;
    }
    if (target.file != nullptr) {
        // Checks the handle's access, as the descriptor of a read-only open that truncated is
        // writable.
        if (!target.file->Access().write) {
            return Fail(ERROR_ACCESS_DENIED);
        }
        // Works in both directions: with the position at 100, a file of 40 bytes grows to 100 and
        // the gap reads as zeros.
        if (::ftruncate(target.file->Fd(), static_cast<off_t>(*position)) != 0) {
            return Fail(Win32ErrorFromErrno(errno));
        }
        return TRUE;
    }
    if (!target.device->Access().write) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    kernel::System* system = SystemOfOpenDevice();
    if (system == nullptr) {
        return FALSE;
    }
    LARGE_INTEGER endOfFile{};
    endOfFile.QuadPart = *position;
    const kernel::IoResult result = system->SetInformation(
        target.device->File(), kFileEndOfFileInformation, &endOfFile, sizeof endOfFile);
    return NT_SUCCESS(result.status) ? TRUE : Fail(Win32ErrorFromStatus(result.status));
}

BOOL WINAPI FlushFileBuffers(HANDLE hFile) {
    const auto target = LookupIoTarget(hFile);
    if (!target) {
        return FALSE;
    }
    if (target.device != nullptr) {
        // The driver has no flush handler: the framework refuses the request.
        return Fail(ERROR_INVALID_FUNCTION);
    }
    if (!target.file->Access().write) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    // EINVAL and EROFS mean that the descriptor does not support syncing, as with some special
    // files, so there is nothing to flush and the call succeeds.
    if (::fsync(target.file->Fd()) != 0 && errno != EINVAL && errno != EROFS) {
        return Fail(Win32ErrorFromErrno(errno));
    }
    return TRUE;
}

// Removes the name at once, provided that no open of the file in this process forbids deletion.
BOOL WINAPI DeleteFileW(LPCWSTR lpFileName) {
    if (lpFileName == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const std::u16string_view name(lpFileName);
    if (name.empty()) {
        return Fail(ERROR_PATH_NOT_FOUND);
    }
    if (IsDevicePath(name)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    const auto path = ToUtf8(name);
    if (!path) {
        return Fail(ERROR_INVALID_NAME);
    }
    auto& registry = ShareRegistry::Instance();
    // Held through the unlink, so that OpenFile cannot register a new open between the share check
    // and the removal.
    std::lock_guard lock(registry.Mutex());
    struct stat info {};
    // lstat looks at a symbolic link itself, matching unlink, which removes the link and not its
    // target.
    if (::lstat(path->c_str(), &info) != 0) {
        return Fail(Win32ErrorFromPathErrno(errno, *path));
    }
    if (S_ISDIR(info.st_mode)) {
        return Fail(ERROR_ACCESS_DENIED);
    }
    if (!registry.DeleteAllowed(info.st_dev, info.st_ino)) {
        return Fail(ERROR_SHARING_VIOLATION);
    }
    if (::unlink(path->c_str()) != 0) {
        return Fail(Win32ErrorFromPathErrno(errno, *path));
    }
    return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR lpFileName) {
    if (lpFileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_FILE_ATTRIBUTES;
    }
    const std::u16string_view name(lpFileName);
    const auto path = ToUtf8(name);
    if (name.empty() || !path) {
        // The empty name is told apart here because it has an error of its own, separate from a
        // failed conversion.
        SetLastError(name.empty() ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_NAME);
        return INVALID_FILE_ATTRIBUTES;
    }
    struct stat info {};
    // Follows symbolic links, so a link reports the attributes of its target and a dangling one
    // fails.
    if (::stat(path->c_str(), &info) != 0) {
        SetLastError(Win32ErrorFromPathErrno(errno, *path));
        return INVALID_FILE_ATTRIBUTES;
    }
    DWORD attributes = S_ISDIR(info.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    // Read-only means that this process may not write to the path, whatever the reason, and not
    // that a certain mode bit is missing. It applies to folders as well.
    if (::access(path->c_str(), W_OK) != 0) {
        attributes |= FILE_ATTRIBUTE_READONLY;
    }
    // FILE_ATTRIBUTE_NORMAL stands alone: it is returned only when no other attribute is set.
    return attributes != 0 ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// Sends a control request to an open device and waits for the outcome. No access check is made
// here; the request goes to the kernel layer with the file object.
BOOL WINAPI DeviceIoControl(HANDLE hDevice, DWORD dwIoControlCode, LPVOID lpInBuffer,
                            DWORD nInBufferSize, LPVOID lpOutBuffer, DWORD nOutBufferSize,
                            LPDWORD lpBytesReturned, LPOVERLAPPED lpOverlapped) {
    const auto target = LookupIoTarget(hDevice);
    if (!target) {
        return FALSE;
    }
    if (target.device == nullptr) {
        return Fail(ERROR_INVALID_FUNCTION);
    }
    // Requests are synchronous only, so an OVERLAPPED is refused and the count pointer is
    // required. CompleteDeviceTransfer writes through it unconditionally.
    if (lpOverlapped != nullptr || lpBytesReturned == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if ((lpInBuffer == nullptr && nInBufferSize != 0) ||
        (lpOutBuffer == nullptr && nOutBufferSize != 0)) {
        return Fail(ERROR_NOACCESS);
    }
    *lpBytesReturned = 0;
    kernel::System* system = SystemOfOpenDevice();
    if (system == nullptr) {
        return FALSE;
    }
    // A warning status returns FALSE but keeps its byte count, so a caller can still use output
    // that was only partly delivered.
    return CompleteDeviceTransfer(system->DeviceControl(target.device->File(), dwIoControlCode,
                                                        lpInBuffer, nInBufferSize, lpOutBuffer,
                                                        nOutBufferSize),
                                  lpBytesReturned);
}
