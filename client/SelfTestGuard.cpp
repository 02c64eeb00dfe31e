// The self-test guard: a flock on the machine folder (shared by the programs that change the
// memory or the flash, exclusive for the self-test) and a look for a journal's manifest.
#include "SelfTestGuard.h"

#include <cerrno>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utf8.h>

#include <machine/machine.h>

namespace {

// Used only to name the journal in the refusal text. Without a machine folder it falls back to the
// bare folder name, so a message can still be built.
std::filesystem::path JournalFolder() {
    try {
        return kestrel::machine::Machine::DefaultFolder() / SELFTEST_JOURNAL_FOLDER;
    } catch (const std::runtime_error&) {
        return SELFTEST_JOURNAL_FOLDER;
    }
}

std::u16string ToUtf16(const std::string& text) {
    std::u16string result;
    utf8::utf8to16(text.begin(), text.end(), std::back_inserter(result));
    return result;
}

} // namespace

// Closing the descriptor releases the shared lock, so the protection lasts exactly as long as the
// guard object. A negative value means no lock is held.
CSelfTestGuard::~CSelfTestGuard() {
    if (m_fd >= 0)
        ::close(m_fd);
}

// The lock is taken before the manifest is looked for: in the other order a self-test could start
// between the two steps and go unnoticed.
SelfTestState CSelfTestGuard::Acquire() {
    std::filesystem::path folder;
    try {
        folder = kestrel::machine::Machine::DefaultFolder();
    } catch (const std::runtime_error&) {
        return SelfTestState::None; // no machine: the change fails on the device
    }
    // Close-on-exec matters because a flock lives as long as any copy of its descriptor: a program
    // started from here would otherwise inherit the lock and could keep it after the guard is
    // gone.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return SelfTestState::None;
    // Shared locks coexist, so several guards can be held at once. LOCK_NB makes a conflict with
    // an exclusive holder fail immediately instead of waiting; only an interrupted call is
    // retried.
    while (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        ::close(fd);
        return SelfTestState::Running;
    }
    const std::string manifest =
        std::string(SELFTEST_JOURNAL_FOLDER) + "/" + SELFTEST_JOURNAL_MANIFEST;
    struct stat st = {};
    // Only a definite ENOENT counts as no journal. Any other failure, such as EACCES, is treated
    // as pending, and a dangling symbolic link counts as present because links are not followed.
    if (::fstatat(fd, manifest.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
        ::close(fd);
        return SelfTestState::Pending;
    }
    m_fd = fd;
    return SelfTestState::None;
}

// Only Running is tested; any other state, None included, gets the interrupted-test text, so call
// this only after a refusal.
std::u16string CSelfTestGuard::RefusalText(SelfTestState state) {
    const std::string journal = JournalFolder().string();
    if (state == SelfTestState::Running)
        return ToUtf16("A self-test runs on this machine: it puts the module memory and the flash "
                       "back from its journal " +
                       journal +
                       " when it ends, which would undo this change. Nothing is changed; try "
                       "again after the self-test.");
    return ToUtf16("An interrupted self-test left the module memory and the flash changed: its "
                   "journal " +
                   journal +
                   " puts them back at the next kestrelctl command (for example `kestrelctl "
                   "info`), which would undo this change. Nothing is changed until then.");
}

// The exclusive lock fails at once while any guard holds its shared one. The descriptor stays the
// caller's, and the lock lasts until it is closed or unlocked.
BOOL LockOutGuards(int machineFolderFd) {
    while (::flock(machineFolderFd, LOCK_EX | LOCK_NB) != 0) {
        if (errno != EINTR)
            return FALSE;
    }
    return TRUE;
}
