// The files that kestrelctl's commands name: inputs that must be regular files of a bounded
// size, and outputs that replace their target only when the command succeeds.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::tools {

// An input file, open for reading. Opening never blocks: a FIFO or a device is refused before
// anything is read from it.
class CInputFile {
public:
    CInputFile() = default;
    ~CInputFile();
    CInputFile(const CInputFile&) = delete;
    CInputFile& operator=(const CInputFile&) = delete;

    // Opens `path` and checks that it is a regular file of at most `maxBytes` bytes. Returns
    // EXIT_OK, or the exit status after the message: a usage error for what is not a regular
    // file, a failure for a file that cannot be opened (with `openFailure` and the platform's
    // error number) or is too large (`tooLarge`, which names the limit).
    int Open(const std::string& path, std::uint64_t maxBytes, std::string_view openFailure,
             std::string_view tooLarge);

    // The size the file gave when it was opened.
    std::uint64_t Size() const { return m_size; }
    // Reads the whole file, to its end also where that lies past its size (files of /proc give
    // 0). EXIT_OK, or the exit status after the message: `readFailure` with the platform's error
    // number, or the `tooLarge` text of Open once it holds more than its limit.
    int ReadAll(std::vector<std::uint8_t>& bytes, std::string_view readFailure) const;
    // A path that opens this very file again, whatever becomes of its name meanwhile.
    std::string OpenedPath() const;

private:
    int m_fd = -1;
    std::uint64_t m_size = 0;
    std::uint64_t m_maxBytes = 0;
    std::string m_tooLarge;
};

// Opens an image file (or a payload for one): nothing larger than 16 MiB of payload after a
// header of at most 64 KiB and its zero byte is a valid image, so such a file is refused before
// it is read. As CInputFile::Open.
int OpenImageFile(const std::string& path, std::string_view openFailure, CInputFile& file);

// Checks that an output path is a regular file or does not exist yet; a usage error naming the
// path otherwise. EXIT_OK or the exit status after the message.
int CheckOutputPath(const std::string& path);

// An output file written beside its target under a temporary name and put in the target's
// place by Commit. Until then an existing target stays as it was; without Commit the temporary
// file goes away.
class COutputFile {
public:
    COutputFile() = default;
    ~COutputFile();
    COutputFile(const COutputFile&) = delete;
    COutputFile& operator=(const COutputFile&) = delete;

    // Creates the temporary file (exclusively, readable by its owner alone until Commit) in the
    // target's folder. EXIT_OK, or the exit status after the message (as CheckOutputPath, a
    // failure for a target of another user in a sticky folder, or a failure with
    // `createFailure` and the platform's error number).
    int Open(const std::string& target, std::string_view createFailure);

    const std::string& TemporaryPath() const { return m_temporary; }
    int Fd() const { return m_fd; }

    // Writes all bytes at the current position; FALSE (with the last error set) on failure.
    bool Write(const std::uint8_t* pBytes, std::size_t count) const;
    // Flushes the file to the disk, gives it the mode a newly created file would have (0666
    // under the umask; the target's mode when the target is the user's own) and renames it
    // onto the target. FALSE with the last error set on failure.
    bool Commit();
    // Removes the temporary file at once (also from another thread, for a signal that ends the
    // command); its descriptor stays open.
    void Discard();

    // Write and Commit in one, for a command that installed the stop signals: a stop meanwhile
    // discards the temporary file and ends the program, leaving the target as it was.
    bool WriteWholeUnlessStopped(const std::uint8_t* pBytes, std::size_t count);

private:
    int m_fd = -1;
    std::string m_target;
    std::string m_temporary;
    unsigned m_mode = 0;
    bool m_bCommitted = false;
};

} // namespace kestrel::tools
