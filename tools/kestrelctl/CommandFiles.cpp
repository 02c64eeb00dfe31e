// Input files checked before they are read, output files replaced only on success.
#include "CommandFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kestrel_win32.h>

#include "Console.h"
#include "JsonOutput.h"
#include "PrivateFile.h"
#include "StopSignals.h"

namespace kestrel::tools {

namespace {

int NotARegularFile(const std::string& path) {
    const std::string message = path + " is not a regular file.";
    NoteFailure(message, std::nullopt);
    PrintError("kestrelctl: " + message + "\n");
    return EXIT_USAGE;
}

int FailWithErrno(std::string_view message, int error, const std::string& path) {
    SetLastError(kestrel::win32::ErrorFromPathErrno(error, path));
    return Fail(WithLastError(message));
}

// The mode a file created with 0666 gets under the process's file creation mask.
mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// Whether the path's folder has the sticky bit, where only a file's owner may replace it.
bool InStickyFolder(const std::string& path) {
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    struct stat info {};
    return ::stat(folder.empty() ? "." : folder.c_str(), &info) == 0 && (info.st_mode & S_ISVTX);
}

} // namespace

CInputFile::~CInputFile() {
    if (m_fd >= 0)
        ::close(m_fd);
}

int CInputFile::Open(const std::string& path, std::uint64_t maxBytes, std::string_view openFailure,
                     std::string_view tooLarge) {
    // Without O_NONBLOCK, opening a FIFO would wait for a writer.
    m_fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (m_fd < 0) {
        const int error = errno;
        struct stat info {};
        if (error != ENOENT && ::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
            return NotARegularFile(path);
        return FailWithErrno(openFailure, error, path);
    }
    struct stat info {};
    if (::fstat(m_fd, &info) != 0)
        return FailWithErrno(openFailure, errno, path);
    if (!S_ISREG(info.st_mode))
        return NotARegularFile(path);
    m_size = static_cast<std::uint64_t>(info.st_size);
    m_maxBytes = maxBytes;
    m_tooLarge = tooLarge;
    if (m_size > maxBytes)
        return Fail(m_tooLarge);
    return EXIT_OK;
}

int CInputFile::ReadAll(std::vector<std::uint8_t>& bytes, std::string_view readFailure) const {
    // One byte past the limit tells a file that grew too large from one that just fits.
    const std::uint64_t wanted = std::min(m_maxBytes, UINT64_MAX - 1) + 1;
    bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(m_size, wanted)));
    std::size_t done = 0;
    for (;;) {
        if (done == bytes.size()) {
            if (done >= wanted)
                break;
            bytes.resize(static_cast<std::size_t>(
                std::min<std::uint64_t>(wanted, std::max<std::size_t>(4096, 2 * done))));
        }
        const ssize_t n =
            ::pread(m_fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return FailWithErrno(readFailure, errno, OpenedPath());
        if (n == 0)
            break; // the end, wherever the size said it was
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return done > m_maxBytes ? Fail(m_tooLarge) : EXIT_OK;
}

std::string CInputFile::OpenedPath() const {
    return "/proc/self/fd/" + std::to_string(m_fd);
}

int OpenImageFile(const std::string& path, std::string_view openFailure, CInputFile& file) {
    constexpr std::uint64_t MAX_IMAGE_HEADER = 0x10000;
    return file.Open(path, FLASH_ADDRESS_SPACE + MAX_IMAGE_HEADER + 1, openFailure,
                     path + " is larger than any firmware image (16 MiB of payload and its "
                            "header).");
}

int CheckOutputPath(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode))
        return NotARegularFile(path);
    return EXIT_OK;
}

COutputFile::~COutputFile() {
    if (m_fd < 0)
        return;
    ::close(m_fd);
    if (!m_bCommitted)
        Discard();
}

int COutputFile::Open(const std::string& target, std::string_view createFailure) {
    if (const int status = CheckOutputPath(target); status != EXIT_OK)
        return status;
    // A file of another user keeps none of its say: its mode is not taken over, and in a sticky
    // folder (/tmp) it is left alone, since only its owner may replace it there.
    struct stat existing {};
    const bool foreign = ::lstat(target.c_str(), &existing) == 0 && existing.st_uid != ::geteuid();
    if (foreign && InStickyFolder(target)) {
        return Fail(target + " belongs to another user (uid " + std::to_string(existing.st_uid) +
                    ") in a folder where only its owner may replace it; it is left as it is.");
    }
    const int fd = CreateFileBeside(target, m_temporary);
    if (fd < 0)
        return FailWithErrno(createFailure, errno, target);
    m_fd = fd;
    m_target = target;
    struct stat info {};
    // The user's own file keeps its permissions, never a set-ID or sticky bit.
    m_mode = !foreign && ::stat(target.c_str(), &info) == 0 ? info.st_mode & 0777 : NewFileMode();
    return EXIT_OK;
}

bool COutputFile::Write(const std::uint8_t* pBytes, std::size_t count) const {
    if (!WriteAll(m_fd, {reinterpret_cast<const char*>(pBytes), count})) {
        SetLastError(kestrel::win32::ErrorFromPathErrno(errno, m_target));
        return false;
    }
    return true;
}

bool COutputFile::Commit() {
    if (!CommitFileBeside(m_fd, m_temporary, m_target, static_cast<mode_t>(m_mode))) {
        SetLastError(kestrel::win32::ErrorFromPathErrno(errno, m_target));
        return false;
    }
    m_bCommitted = true;
    return true;
}

bool COutputFile::WriteWholeUnlessStopped(const std::uint8_t* pBytes, std::size_t count) {
    SetStopHandler([this] {
        Discard();
        EndByStopSignal();
    });
    const bool bSaved = Write(pBytes, count) && Commit();
    SetStopHandler(nullptr);
    return bSaved;
}

void COutputFile::Discard() {
    ::unlink(m_temporary.c_str());
}

} // namespace kestrel::tools
