// The files of a PCI function in sysfs, read as the kernel writes them: the function folders of
// a bus, their ID files and the `resource` table.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::pci {

// Flags of a `resource` line, as the kernel's struct resource has them.
constexpr std::uint64_t kResourceIo = 0x100;
constexpr std::uint64_t kResourceMemory = 0x200;
constexpr std::uint64_t kResourceDisabled = 0x1000'0000;
constexpr std::uint64_t kResourceUnset = 0x2000'0000;

// The six BARs of a function come first in `resource`; the ROM and bridge windows follow.
constexpr unsigned kBarCount = 6;

enum class BarType : std::uint8_t { Absent, Memory, Io };

struct Bar {
    unsigned index = 0;
    BarType type = BarType::Absent;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
};

// The BARs of a `resource` text, BAR 0 to 5; an empty, unset or disabled one is Absent.
// Throws std::runtime_error for a line that is not three hexadecimal numbers.
std::vector<Bar> ParseResources(std::string_view text);

// One function of the bus as its folder shows it.
struct FunctionIds {
    std::uint16_t vendorId = 0;
    std::uint16_t deviceId = 0;
};

// The addresses of the function folders under root, in bus order (domain, bus, device,
// function). Throws std::runtime_error naming root when it cannot be listed.
std::vector<std::string> ListFunctions(const std::filesystem::path& root);

// The vendor and device ID files of a function folder ("0x8086\n"). Throws std::runtime_error
// (AttributeError for a file that cannot be read) naming the file.
FunctionIds ReadIds(const std::filesystem::path& function);

// What the system's error number means for a function's file, with the likely cause.
std::string Reason(int error);

// A file of a function that cannot be used: the message names the file, and Error() is the
// system's error number (0 for a file that is no sysfs attribute).
class AttributeError : public std::runtime_error {
public:
    AttributeError(const std::filesystem::path& file, int error);
    AttributeError(const std::filesystem::path& file, const std::string& problem);
    int Error() const { return error_; }
    // The message without the file's name.
    const std::string& Problem() const { return problem_; }

private:
    int error_ = 0;
    std::string problem_;
};

// Opens a function's file as sysfs has it: a regular file reached without a symbolic link in
// its last step, opened without blocking. `size` receives its size. Throws AttributeError.
int OpenAttribute(const std::filesystem::path& file, int flags, std::uint64_t* size = nullptr);

// A whole small sysfs file (at most a page of text as the kernel writes it). Throws
// AttributeError.
std::string ReadSmallFile(const std::filesystem::path& file);

// Text read from a file, fit to stand in a message: quoted, at most 40 characters, bytes other
// than printable ASCII as \xNN.
std::string QuoteFileText(std::string_view text);

} // namespace kestrel::pci
