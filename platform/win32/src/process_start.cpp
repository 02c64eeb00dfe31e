// The start of a program's process: the standard descriptors before anything else is opened.
#include <kestrel_win32.h>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace kestrel::win32 {

bool OpenStandardDescriptors() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is this one, since the ones below it are open.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened < 0)
            return false;
        if (opened != fd) {
            const bool moved = ::dup2(opened, fd) == fd;
            ::close(opened);
            if (!moved)
                return false;
        }
    }
    return true;
}

} // namespace kestrel::win32
