// Shared file mappings and file locks over POSIX.
#include "mapped_file.h"

#include <machine/machine.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::machine {
namespace {

// How often a lock that another process holds is tried again.
constexpr auto kLockPollInterval = std::chrono::milliseconds(10);

// Reads errno as the failed call left it, so call it straight after that call. Code that has to
// clean up first must put the old value back, as FileLock does around its close.
[[noreturn]] void ThrowErrno(const std::filesystem::path& path, const char* what) {
    throw std::runtime_error(path.string() + ": " + what + ": " + std::strerror(errno));
}

// A lock wait that ran out: ETIMEDOUT for callers that test the code, with a text of its own
// (the code's generic text, "Connection timed out", would mislead).
class LockTimeout : public std::system_error {
public:
    explicit LockTimeout(const std::string& text)
        : std::system_error(ETIMEDOUT, std::generic_category()), text_(text) {}
    // Hides the text that system_error builds from the code. A handler that catches
    // std::system_error still gets this one, and code() still carries ETIMEDOUT.
    const char* what() const noexcept override { return text_.what(); }

private:
    std::runtime_error text_; // copies without throwing
};

// Closes a descriptor when it goes out of scope, keeping errno for the error being reported.
class ScopedFd {
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd() {
        if (fd_ >= 0) {
            const int error = errno;
            ::close(fd_);
            errno = error;
        }
    }
    // A copy would close the same number twice, and by then the number may belong to another file.
    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
    int Get() const { return fd_; }
    // Hands the descriptor to the caller and leaves -1 behind, which the destructor skips.
    int Release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

} // namespace

bool ForeignOwnerAllowed() {
    const char* allow = std::getenv("KESTREL_ALLOW_FOREIGN_OWNER");
    // Only the exact value "1" counts; "true" or "01" leave the owner check on. The environment is
    // read again on each call.
    return allow != nullptr && std::strcmp(allow, "1") == 0;
}

void CheckOwnMachineFile(const struct stat& status, const std::filesystem::path& path,
                         bool rootMayOwn) {
    const uid_t user = ::geteuid();
    // With user 1000, a file of uid 0 passes when `rootMayOwn` is set and is refused otherwise.
    // The environment switch lifts this test alone, not the mode test below.
    if (status.st_uid != user && !(rootMayOwn && status.st_uid == 0) && !ForeignOwnerAllowed()) {
        throw std::runtime_error(path.string() + ": belongs to uid " +
                                 std::to_string(status.st_uid) + ", not to this user (uid " +
                                 std::to_string(user) +
                                 "); another user could read and change the card through it "
                                 "(KESTREL_ALLOW_FOREIGN_OWNER=1 uses it all the same)");
    }
    // Mode 0664 has the group write bit (0020) and is refused; 0644 passes, since reading by
    // others is not tested here.
    if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(status.st_mode & 07777));
        throw std::runtime_error(path.string() + ": others may write it (mode " + mode +
                                 "); a machine's files must be writable by their owner alone");
    }
}

namespace {

// Opens a file of the machine folder. Without `followSymlink` a symbolic link is refused (the
// machine would otherwise write through it into whatever it names); anything but a regular
// file is refused too, and so is a file of another user or one that others may write (checked
// before anything is truncated). O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
int OpenMachineFile(const std::filesystem::path& path, int flags, bool followSymlink = false) {
    // Kept back from open, which would empty the file before fstat can tell whose it is; ftruncate
    // does the work once the checks have passed.
    const bool truncate = (flags & O_TRUNC) != 0;
    flags &= ~O_TRUNC;
    flags |= O_CLOEXEC | O_NONBLOCK | (followSymlink ? 0 : O_NOFOLLOW);
    // The mode 0600 applies only to a file that this call creates. An existing one keeps its own
    // mode and has to pass the check below.
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) {
        // O_NOFOLLOW concerns the last part of the path only; links among the folders above it are
        // still followed.
        if (errno == ELOOP && !followSymlink) {
            throw std::runtime_error(path.string() +
                                     ": is a symbolic link; the machine's files must be regular "
                                     "files");
        }
        // A folder opened for writing fails here already. Opened read-only it opens well, and the
        // S_ISREG test below refuses it.
        if (errno == EISDIR) {
            throw std::runtime_error(path.string() + ": is not a regular file");
        }
        ThrowErrno(path, "cannot open");
    }
    // From here on each throw closes the descriptor; only the Release at the end lets it out.
    ScopedFd owner(fd);
    struct stat status {};
    // Queries the open descriptor, not the path, so the file that is checked is the one that will
    // be used even if the path is renamed meanwhile.
    if (::fstat(fd, &status) != 0) {
        ThrowErrno(path, "cannot query");
    }
    if (!S_ISREG(status.st_mode)) {
        throw std::runtime_error(path.string() + ": is not a regular file");
    }
    // A configuration shared through a link may be root's, which nobody else can change.
    CheckOwnMachineFile(status, path, followSymlink);
    if (truncate && ::ftruncate(fd, 0) != 0) {
        ThrowErrno(path, "cannot truncate");
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return owner.Release();
}

// Writes `fill` from `from` up to `to`, so that the new part of a flash file reads erased.
void Fill(int fd, const std::filesystem::path& path, std::size_t from, std::size_t to,
          std::uint8_t fill) {
    // At most 64 KiB are held at a time: filling from 100000 to 200000 writes 65536 bytes, then
    // 34464.
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(to - from, 64u << 10), fill);
    while (from < to) {
        const std::size_t length = std::min(chunk.size(), to - from);
        const ssize_t written = ::pwrite(fd, chunk.data(), length, static_cast<off_t>(from));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno(path, "cannot extend");
        }
        // A short write moves `from` by what was really written, and the next round goes on from
        // there.
        from += static_cast<std::size_t>(written);
    }
}

} // namespace

MappedFile::MappedFile(const std::filesystem::path& path, std::size_t size, std::uint8_t fill) {
    fd_ = OpenMachineFile(path, O_RDWR | O_CREAT);
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here.
    try {
        struct stat status {};
        if (::fstat(fd_, &status) != 0) {
            ThrowErrno(path, "cannot query");
        }
        const auto current = static_cast<std::size_t>(status.st_size);
        if (current < size) {
            // ftruncate extends with zero bytes by itself; any other value has to be written out.
            // Both ways leave the bytes before `current` alone.
            if (fill == 0) {
                if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) {
                    ThrowErrno(path, "cannot extend");
                }
            } else {
                Fill(fd_, path, current, size, fill);
            }
        }
        // mmap refuses a length of 0, so an empty mapping keeps data_ null while the file stays
        // open.
        if (size > 0) {
            void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
            if (data == MAP_FAILED) {
                ThrowErrno(path, "cannot map");
            }
            data_ = static_cast<std::uint8_t*>(data);
        }
        // Nothing between the mapping and this line can throw, so Close never finds data_ set with
        // a size_ that does not match it.
        size_ = size;
    } catch (...) {
        Close();
        throw;
    }
}

MappedFile::~MappedFile() {
    Close();
}

// The source is left like a default-constructed object, so its destructor neither unmaps nor
// closes what has moved.
MappedFile::MappedFile(MappedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // Without this test a self-assignment would unmap the memory and then take over the emptied
    // members.
    if (this != &other) {
        Close();
        fd_ = std::exchange(other.fd_, -1);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// Each member is reset after its release, so a second call does nothing. size_ goes last because
// munmap needs it.
void MappedFile::Close() noexcept {
    if (data_ != nullptr) {
        ::munmap(data_, size_);
        data_ = nullptr;
    }
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    size_ = 0;
}

FileLock::FileLock(const std::filesystem::path& path) {
    fd_ = OpenMachineFile(path, O_RDWR | O_CREAT);
    const LockWaitPolicy policy = GetLockWaitPolicy();
    const auto start = std::chrono::steady_clock::now();
    // The earlier end wins: with a limit of 10 s and a deadline 3 s away, waiting stops after 3 s.
    const auto end =
        policy.deadline ? std::min(start + policy.limit, *policy.deadline) : start + policy.limit;
    bool noticed = false;
    // flock has no timed wait: a held lock is polled until the policy's limit.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        // An interrupted call is retried like a held lock. Any other error ends the wait, and the
        // descriptor is closed by hand because ~FileLock will not run.
        if (error != EINTR && error != EWOULDBLOCK) {
            ::close(fd_);
            errno = error;
            ThrowErrno(path, "cannot lock");
        }
        const auto now = std::chrono::steady_clock::now();
        // Tested only after a failed attempt, so a free lock is taken even when the deadline has
        // already passed.
        if (now >= end) {
            ::close(fd_);
            char limit[32];
            std::snprintf(limit, sizeof(limit), "%g",
                          std::chrono::duration<double>(policy.limit).count());
            throw LockTimeout(path.string() + ": held by another program; gave up waiting at " +
                              "the limit of " + limit + " s");
        }
        // Called at most once per wait, and not at all when the lock comes free before `notice`
        // has passed. The time the callback takes counts towards the limit.
        if (!noticed && now - start >= policy.notice && policy.onWaiting) {
            noticed = true;
            policy.onWaiting(path);
        }
        std::this_thread::sleep_for(kLockPollInterval);
    }
}

// Unlocks explicitly because a flock belongs to the open file description: a duplicate of the
// descriptor, such as one inherited through fork, would keep it held after the close.
FileLock::~FileLock() {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
}

std::string ReadRegularFile(const std::filesystem::path& path, bool followSymlink) {
    const ScopedFd fd(OpenMachineFile(path, O_RDONLY, followSymlink));
    std::string text;
    char chunk[4096];
    ssize_t count = 0;
    while ((count = ::read(fd.Get(), chunk, sizeof(chunk))) != 0) {
        if (count < 0 && errno != EINTR) {
            ThrowErrno(path, "cannot read");
        }
        // An interrupted read returns -1, which max turns into an append of 0 bytes before the
        // loop tries again.
        text.append(chunk, static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    }
    return text;
}

void ReplaceFile(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::path temporary = path;
    // Stays in the same folder because rename cannot cross file systems. The name is fixed, so
    // writers of one path must take turns; a leftover file is truncated and reused.
    temporary += ".new";
    ScopedFd fd(OpenMachineFile(temporary, O_WRONLY | O_CREAT | O_TRUNC));
    while (!text.empty()) {
        const ssize_t count = ::write(fd.Get(), text.data(), text.size());
        if (count < 0 && errno != EINTR) {
            ThrowErrno(temporary, "cannot write");
        }
        text.remove_prefix(static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
    }
    // Closed before the rename because some file systems report a failed write only at close; the
    // old file is then still in place. Release keeps the destructor from closing again.
    if (::close(fd.Release()) != 0) {
        ThrowErrno(temporary, "cannot write");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        ThrowErrno(path, "cannot replace");
    }
}

bool UseLock::TryLock(const std::filesystem::path& path, bool exclusive) {
    // Zeroing matters beyond tidiness: open-file-description locks require l_pid to be 0.
    struct flock lock {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // The locked byte need not exist, so a newly created, empty file can be locked too.
    lock.l_len = 1;
    // Opened for reading and writing because a write lock needs a writable descriptor and a read
    // lock a readable one.
    const int own = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (own < 0) {
        return false;
    }
    while (::fcntl(own, F_OFD_SETLK, &lock) != 0) {
        if (errno != EINTR) {
            const int error = errno;
            ::close(own);
            errno = error;
            return false;
        }
    }
    fd_ = own;
    return true;
}

// Closing the descriptor gives up the lock; after a failed TryLock fd_ is still -1 and there is
// nothing to close.
UseLock::~UseLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

} // namespace kestrel::machine
