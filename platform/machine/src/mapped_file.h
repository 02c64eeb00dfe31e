// The files of a machine folder: a file mapped shared into memory (the persisted contents of a
// card's module memory or flash, which every process that opens the machine sees at once), the
// folder's lock, and whole text files read and replaced. State files are never reached through
// a symbolic link and must be regular files; new ones are private to the user (0600), since
// the battery-backed memory holds user data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

struct stat;

namespace kestrel::machine {

// Throws std::runtime_error naming the path when a machine's file or folder belongs to another
// user (unless ForeignOwnerAllowed, or `rootMayOwn` and it is root's) or others may write it.
void CheckOwnMachineFile(const struct stat& status, const std::filesystem::path& path,
                         bool rootMayOwn = false);

class MappedFile {
public:
    MappedFile() = default;
    // Opens or creates the file and maps its first `size` bytes. A new or shorter file is
    // extended, the new bytes set to `fill`; a longer file keeps its tail untouched. Throws
    // std::runtime_error naming the path for a symbolic link, a file that is not a regular
    // file, or a file that cannot be opened, extended or mapped.
    MappedFile(const std::filesystem::path& path, std::size_t size, std::uint8_t fill);
    ~MappedFile();

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::uint8_t* Data() const { return data_; }
    std::size_t Size() const { return size_; }
    std::span<std::uint8_t> Bytes() const { return {data_, size_}; }
    int Fd() const { return fd_; }

private:
    void Close() noexcept;

    int fd_ = -1;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// An exclusive advisory lock on a file (flock), held for the owner's lifetime; it keeps two
// processes from updating a machine's state files at the same time. A lock that another
// process holds is waited for as LockWaitPolicy says (machine.h).
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    int Fd() const { return fd_; }

private:
    int fd_ = -1;
};

// A lock on the first byte of a file (an open-file-description lock, independent of flock and
// gone with its process): shared while a program has the machine open, exclusive while its
// files are reset. Taken at once or not at all.
class UseLock {
public:
    // Returns false, with errno set, when the lock cannot be had (EAGAIN: another process
    // holds a lock that conflicts).
    bool TryLock(const std::filesystem::path& path, bool exclusive);
    ~UseLock();
    UseLock() = default;
    UseLock(const UseLock&) = delete;
    UseLock& operator=(const UseLock&) = delete;

private:
    int fd_ = -1;
};

// The whole content of a regular file; a missing file throws std::runtime_error like any other
// failure. `followSymlink` allows a link to a regular file (the configuration may be shared).
std::string ReadRegularFile(const std::filesystem::path& path, bool followSymlink);

// Replaces the file with `text`: written beside it (path + ".new"), then renamed over it, so
// that a reader sees the old or the new content, never a part.
void ReplaceFile(const std::filesystem::path& path, std::string_view text);

} // namespace kestrel::machine
