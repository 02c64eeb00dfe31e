// Whole-file replacement: a temporary file beside the target, synced, then renamed over it.
#include "PrivateFile.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <machine/machine.h>

namespace kestrel::tools {

namespace {

// Reads errno as the failed call left it, so a caller that does cleanup first has to put the value
// back before calling this.
[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

} // namespace

int CreateFileBeside(const std::filesystem::path& target, std::string& temporary) {
    // A bare name such as "a.toml" has no parent path and becomes "./.a.toml.XXXXXX". Staying in
    // the target's own folder keeps both names on one file system, which rename needs.
    const std::filesystem::path folder =
        target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    temporary = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkostemp makes the file exclusively with mode 0600.
    return ::mkostemp(temporary.data(), O_CLOEXEC);
}

// Partial writes are normal: if 6 of 10 bytes are taken, the view shrinks to the last 4 and the
// loop writes those. Empty contents succeed without a write.
bool WriteAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A write that returns 0 sets no errno, so one is supplied for the caller's message.
        if (written == 0)
            errno = ENOSPC;
        if (written <= 0)
            return false;
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

bool CommitFileBeside(int fd, const std::string& temporary, const std::filesystem::path& target,
                      mode_t mode) {
    // The order matters: the data reaches the disk before the name points to it, and a failed step
    // stops the chain with the target untouched. Closing the descriptor and removing the temporary
    // file stay with the caller.
    return ::fsync(fd) == 0 && ::fchmod(fd, mode) == 0 &&
           ::rename(temporary.c_str(), target.c_str()) == 0;
}

std::optional<std::string> ReadStateFile(const std::filesystem::path& file, std::size_t maxBytes,
                                         bool followLink) {
    // O_NONBLOCK: opening a FIFO would wait for a writer.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC |
                                            (followLink ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        // Kept at once, because the lstat below can overwrite errno.
        const int error = errno;
        struct stat link {};
        if (error == ENOENT)
            return std::nullopt;
        // ELOOP also comes from a loop of links among the path's folders, so lstat confirms that
        // the last name is itself a link.
        if (error == ELOOP && ::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode))
            throw std::runtime_error(file.string() + ": is a symbolic link; it is not followed");
        throw std::runtime_error(file.string() + ": cannot open: " + std::strerror(error));
    }
    struct stat info {};
    std::string text;
    // Collects the first failure, so that the descriptor is closed before the throw at the end.
    std::string problem;
    if (::fstat(fd, &info) != 0)
        problem = std::string("cannot examine: ") + std::strerror(errno);
    else if (!S_ISREG(info.st_mode))
        problem = "is not a regular file";
    else if (static_cast<std::uint64_t>(info.st_size) > maxBytes)
        problem = "is larger than " + std::to_string(maxBytes) + " bytes";
    else if (!followLink) {
        // Another user's file, or one others may write, is not this machine's state.
        try {
            kestrel::machine::CheckOwnMachineFile(fd, file);
        } catch (...) {
            ::close(fd);
            throw;
        }
    }
    char chunk[4096];
    // The limit is checked again on the bytes read, since the file can grow after fstat. With a
    // limit of 4096, byte 4097 is refused.
    while (problem.empty()) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            problem = std::string("cannot read: ") + std::strerror(errno);
        else if (n == 0)
            break;
        else if (text.size() + static_cast<std::size_t>(n) > maxBytes)
            problem = "is larger than " + std::to_string(maxBytes) + " bytes";
        else
            text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!problem.empty())
        throw std::runtime_error(file.string() + ": " + problem);
    // An empty file gives an empty string, distinct from the nullopt of a missing one.
    return text;
}

void ReplaceFile(const std::filesystem::path& target, std::string_view contents, mode_t mode) {
    std::string temporary;
    const int fd = CreateFileBeside(target, temporary);
    if (fd < 0)
        ThrowErrno("Can not create a file beside", target);
    const bool committed = WriteAll(fd, contents) && CommitFileBeside(fd, temporary, target, mode);
    // Saved before close and unlink, which may change errno.
    const int error = errno;
    ::close(fd);
    if (!committed) {
        ::unlink(temporary.c_str());
        errno = error;
        ThrowErrno("Can not write", target);
    }
}

void ReplaceMachineFile(const std::filesystem::path& target, std::string_view contents) {
    // Runs before anything is created, so a refused folder stays untouched.
    kestrel::machine::CheckMachineFolder(target.has_parent_path() ? target.parent_path()
                                                                  : std::filesystem::path("."));
    ReplaceFile(target, contents, 0600);
}

} // namespace kestrel::tools
