// Whole-file replacement: a temporary file beside the target, synced, then renamed over it.
#include "PrivateFile.h"

#include <cerrno>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrel::tools {

namespace {

[[noreturn]] void ThrowErrno(const std::string& what, const std::filesystem::path& path) {
    throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

bool WriteAll(int fd, std::string_view contents) {
    while (!contents.empty()) {
        const ssize_t written = ::write(fd, contents.data(), contents.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        contents.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

} // namespace

void ReplaceFile(const std::filesystem::path& target, std::string_view contents, mode_t mode) {
    std::string temporary =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkstemp makes the file exclusively with mode 0600; the wanted mode follows.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        ThrowErrno("Can not create a file beside", target);
    const bool written = ::fchmod(fd, mode) == 0 && WriteAll(fd, contents) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = !written ? savedErrno : errno;
        ::unlink(temporary.c_str());
        errno = error;
        ThrowErrno("Can not write", target);
    }
}

} // namespace kestrel::tools
