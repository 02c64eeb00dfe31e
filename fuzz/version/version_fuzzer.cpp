// Version resources on any file content: the ELF section reader, the queries into the block
// it returns, and ReadVersionInfo's key search.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include <version_info.h>
#include <windows.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input goes into an anonymous memory file, so a run leaves nothing on disk.
    const int fd = ::memfd_create("program", MFD_CLOEXEC);
    if (fd < 0) {
        return 0;
    }
    std::size_t written = 0;
    // A write may take fewer bytes than asked, so the loop resumes after the last byte taken; an
    // empty input skips it and leaves an empty file.
    while (written < size) {
        const ssize_t n = ::write(fd, data + written, size - written);
        if (n <= 0) {
            ::close(fd);
            return 0;
        }
        written += static_cast<std::size_t>(n);
    }
    // The version functions take a path, so procfs turns the descriptor into one: 5 gives
    // /proc/self/fd/5. The descriptor must stay open until the last call with this path.
    std::u16string path = u"/proc/self/fd/";
    for (const char c : std::to_string(fd)) {
        path += static_cast<char16_t>(c);
    }

    const DWORD length = GetFileVersionInfoSizeW(path.c_str(), nullptr);
    if (length != 0) {
        std::vector<BYTE> block(length);
        if (GetFileVersionInfoW(path.c_str(), 0, length, block.data())) {
            static const char16_t* const kQueries[] = {
                u"\\",
                u"\\StringFileInfo\\040904b0\\FileDescription",
                u"\\StringFileInfo\\040904B0\\LegalCopyright",
                u"\\VarFileInfo\\Translation",
                u"\\StringFileInfo",
                u"\\\\x\\\\",
            };
            // The same block serves every query, from the root and full string paths to a bare
            // inner node and a path with empty parts.
            for (const char16_t* query : kQueries) {
                LPVOID value = nullptr;
                UINT valueLength = 0;
                if (VerQueryValueW(block.data(), query, &value, &valueLength) && value != nullptr) {
                    // The value must lie inside the block.
                    const auto* start = static_cast<const BYTE*>(value);
                    if (start < block.data() || start > block.data() + block.size()) {
                        __builtin_trap();
                    }
                }
            }
        }
    }
    std::u16string version, legal, description;
    // Runs even when the size query returned 0, so rejected files reach this reader too.
    ReadVersionInfoFromFile(path.c_str(), version, legal, description);
    ::close(fd);
    return 0;
}
