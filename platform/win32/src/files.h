// File and device objects behind file handles, shared by the file calls, DeviceIoControl and
// SetupAPI.
#pragma once

#include <sys/types.h>

#include <kernel/system.h>

#include "internal.h"

namespace kestrel::win32 {

// The data access an open asked for, after mapping the generic rights.
struct DataAccess {
    bool read = false;
    bool write = false;
    bool remove = false;

    static DataAccess FromDesiredAccess(DWORD desiredAccess);
    bool Any() const { return read || write || remove; }
};

// An open POSIX file. Share modes are kept between the handles of this process.
class FileHandleObject : public KernelObject {
public:
    FileHandleObject(int fd, dev_t device, ino_t inode, DataAccess access, bool deleteOnClose,
                     std::string path);
    ~FileHandleObject() override;

    int Fd() const { return fd_; }
    const DataAccess& Access() const { return access_; }

private:
    int fd_;
    dev_t device_;
    ino_t inode_;
    DataAccess access_;
    bool deleteOnClose_;
    std::string path_;
};

// An open device: a file object of the kernel layer with the access granted at open.
class DeviceHandleObject : public KernelObject {
public:
    DeviceHandleObject(std::shared_ptr<kernel::FileObject> file, DataAccess access)
        : KernelObject(ObjectKind::Device), file_(std::move(file)), access_(access) {}

    kernel::FileObject& File() const { return *file_; }
    const DataAccess& Access() const { return access_; }

private:
    std::shared_ptr<kernel::FileObject> file_;
    DataAccess access_;
};

// The running system, booted on first use; nullptr (last error ERROR_NOT_READY) when the
// machine cannot start. The reason is written to standard error once.
kernel::System* RunningSystem();

// The system that serves an open device handle: the running one, never a new boot. nullptr
// (the last error as for a removed device) after the system was shut down.
kernel::System* SystemOfOpenDevice();

// The error number of a completion status.
DWORD Win32ErrorFromStatus(std::int32_t status);

} // namespace kestrel::win32
