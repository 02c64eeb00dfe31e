// Helpers of the Win32 layer's tests: temporary folders, UTF-16 paths, and small ELF files
// carrying a version block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrel::win32::testing {

// A fresh temporary folder, removed with everything in it when the object goes away.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& Path() const { return path_; }
    // The UTF-16 path of a name inside the folder.
    std::u16string operator/(std::string_view name) const;

private:
    std::filesystem::path path_;
};

std::u16string Utf16(std::string_view text);

// Writes a minimal 64-bit ELF file whose sections are a ".kestrel_version" section with the
// given bytes (none when absent) and the section-name table.
void WriteElfFile(const std::filesystem::path& path,
                  const std::optional<std::vector<std::uint8_t>>& versionSection);

void WriteText(const std::filesystem::path& path, std::string_view text);
std::string ReadText(const std::filesystem::path& path);

} // namespace kestrel::win32::testing
