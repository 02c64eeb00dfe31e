// CreateMutexW and the lock files behind named mutexes.
#include "named_mutex.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <machine/machine.h>

namespace kestrel::win32 {

namespace {

constexpr off_t kExistsByte = 0;
constexpr off_t kOwnerByte = 1;

bool SetLock(int fd, short type, off_t byte, bool wait) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    lock.l_pid = 0;
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lock) == 0) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}

// The path that the calling thread's last named-object call refused as not its user's own.
thread_local std::string tRefusedPath;

// Refuses a path that is not this user's own: ERROR_ACCESS_DENIED, and the path kept.
bool RefuseForeignPath(const std::string& path) {
    tRefusedPath = path;
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

// Creates a folder of this user's alone, or checks that an existing one is: a folder (not a
// symlink), owned by this user, with no access for anyone else.
bool MakePrivateFolder(const std::string& folder) {
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        SetLastError(Win32ErrorFromErrno(errno));
        return false;
    }
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::geteuid() || (info.st_mode & 0777) != 0700) {
        return RefuseForeignPath(folder); // someone else's folder: not ours to trust
    }
    return true;
}

// Whether the machine would use this folder. One that cannot be queried is left to the
// creation of `run` in it, which says why.
bool IsUsableMachineFolder(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return true;
    }
    try {
        kestrel::machine::CheckMachineFolder(folder);
        return true;
    } catch (const std::runtime_error&) {
        return false;
    }
}

// Whether an open lock file is a regular file of this user's.
bool IsOwnLockFile(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == ::geteuid();
}

// Named objects belong to one PC: the simulated machine the programs run on. Their folder is
// `run` inside the machine folder, whatever the environment: every program on the machine,
// started in a desktop session or without one (cron, a login without XDG_RUNTIME_DIR), sees
// the same mutexes, and programs on two machines never see each other's. A runtime folder
// would not do: it depends on the environment, and the login manager removes it at logout,
// lock files and all, while a program may still hold one.
std::optional<std::string> RuntimeFolder() {
    std::error_code error;
    const std::string machine =
        std::filesystem::weakly_canonical(
            std::filesystem::absolute(kestrel::machine::Machine::DefaultFolder(), error), error)
            .string();
    // The machine folder may not exist yet: it is made as the machine makes it. Should that
    // fail, making `run` in it fails too and says why.
    try {
        kestrel::machine::CreateMachineFolder(machine);
    } catch (const std::runtime_error&) {
    }
    // A machine folder that the machine itself would refuse gets no `run` folder either.
    if (!IsUsableMachineFolder(machine)) {
        RefuseForeignPath(machine);
        return std::nullopt;
    }
    const std::string folder = machine + "/run";
    if (!MakePrivateFolder(folder)) {
        return std::nullopt;
    }
    return folder;
}

// The file name of a mutex name: everything but letters,
// digits, '-', '_' and '.' is percent-encoded, so a name cannot leave the folder.
std::optional<std::string> LockFileName(std::u16string_view name) {
    const auto utf8 = ToUtf8(name);
    if (!utf8) {
        SetLastError(ERROR_INVALID_NAME);
        return std::nullopt;
    }
    std::string file = "mutex-";
    constexpr char kHex[] = "0123456789ABCDEF";
    for (const char c : *utf8) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
            (byte >= '0' && byte <= '9') || byte == '-' || byte == '_' || byte == '.') {
            file += c;
        } else {
            file += '%';
            file += kHex[byte >> 4];
            file += kHex[byte & 15];
        }
    }
    file += ".lock";
    if (name.size() > MAX_PATH || file.size() > 250) {
        SetLastError(ERROR_FILENAME_EXCED_RANGE);
        return std::nullopt;
    }
    return file;
}

// The process's named mutexes, so that a second CreateMutexW of a name shares the object.
std::mutex gNamedMutex;
std::unordered_map<std::u16string, std::weak_ptr<KernelObject>> gNamedMutexes;

} // namespace

const std::string& RefusedNamedObjectPath() {
    return tRefusedPath;
}

std::unique_ptr<ProcessLock> ProcessLock::Open(std::u16string_view name, bool takeOwnership,
                                               bool& existed) {
    tRefusedPath.clear();
    const auto folder = RuntimeFolder();
    const auto file = LockFileName(name);
    if (!folder || !file) {
        return nullptr;
    }
    const std::string path = *folder + "/" + *file;
    // A symlink or a folder in place of the lock file, or another user's file, is not used.
    const int fd =
        ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP || errno == EISDIR) {
            RefuseForeignPath(path);
        } else {
            SetLastError(Win32ErrorFromErrno(errno));
        }
        return nullptr;
    }
    if (!IsOwnLockFile(fd)) {
        ::close(fd);
        RefuseForeignPath(path);
        return nullptr;
    }
    std::unique_ptr<ProcessLock> lock(new ProcessLock(fd));
    // The first process to hold the existence byte exclusively creates the mutex; converting
    // to a shared lock is atomic, so two creators cannot both see it as new.
    existed = !SetLock(fd, F_WRLCK, kExistsByte, false);
    if (!existed) {
        // A new mutex: an id left by an earlier one's owner means nothing to it.
        [[maybe_unused]] const int emptied = ::ftruncate(fd, 0);
    }
    if (!existed && takeOwnership) {
        bool abandoned = false;
        lock->TryLock(abandoned);
    }
    if (!SetLock(fd, F_RDLCK, kExistsByte, true)) {
        SetLastError(Win32ErrorFromErrno(errno));
        return nullptr;
    }
    return lock;
}

ProcessLock::~ProcessLock() {
    ::close(fd_);
}

bool ProcessLock::TryLock(bool& abandoned) {
    abandoned = false;
    if (locked_) {
        return true;
    }
    if (!SetLock(fd_, F_WRLCK, kOwnerByte, false)) {
        return false;
    }
    locked_ = true;
    // An owner that gives the mutex up empties the file; a process that ended owning it
    // left its id behind.
    struct stat info {};
    abandoned = ::fstat(fd_, &info) == 0 && info.st_size != 0;
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd_, 0) == 0) {
        [[maybe_unused]] const ssize_t written = ::pwrite(fd_, pid.data(), pid.size(), 0);
    }
    return true;
}

void ProcessLock::Unlock(bool abandoned) {
    if (!locked_) {
        return;
    }
    if (!abandoned) {
        [[maybe_unused]] const int truncated = ::ftruncate(fd_, 0);
    }
    SetLock(fd_, F_UNLCK, kOwnerByte, false);
    locked_ = false;
}

} // namespace kestrel::win32

using namespace kestrel::win32;

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL bInitialOwner, LPCWSTR lpName) {
    if (lpName == nullptr || *lpName == 0) {
        auto mutex = MakeMutex(nullptr);
        if (bInitialOwner) {
            AcquireMutexNow(*mutex);
        }
        SetLastError(ERROR_SUCCESS);
        return HandleTable::Instance().Insert(std::move(mutex));
    }
    // "Local\" names the default namespace: the same mutex as the bare name.
    std::u16string_view given(lpName);
    constexpr std::u16string_view kLocal = u"Local\\";
    if (given.substr(0, kLocal.size()) == kLocal) {
        given.remove_prefix(kLocal.size());
    }
    const std::u16string name(given);
    std::lock_guard lock(gNamedMutex);
    if (auto existing = gNamedMutexes[name].lock()) {
        // The creator decided the initial owner; a later create only opens.
        const HANDLE handle = HandleTable::Instance().Insert(std::move(existing));
        SetLastError(ERROR_ALREADY_EXISTS);
        return handle;
    }
    bool existed = false;
    auto processLock = ProcessLock::Open(name, bInitialOwner != FALSE, existed);
    if (processLock == nullptr) {
        gNamedMutexes.erase(name);
        return nullptr;
    }
    const bool owned = bInitialOwner && !existed;
    auto mutex = MakeMutex(std::move(processLock));
    if (owned) {
        AcquireMutexNow(*mutex);
    }
    gNamedMutexes[name] = mutex;
    std::erase_if(gNamedMutexes, [](const auto& entry) { return entry.second.expired(); });
    const HANDLE handle = HandleTable::Instance().Insert(std::move(mutex));
    SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}
