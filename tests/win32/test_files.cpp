// Helpers of the Win32 layer's tests.
#include "test_files.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <stdlib.h>

namespace kestrel::win32::testing {

// Gives tests a private folder, plain text files and hand-built ELF files to work on. The folder
// is created by mkdtemp, which replaces the X characters of the pattern in place, so the string
// holds the real path only after the call. Paths leave the folder as UTF-16 for the Win32 calls,
// while the writers and readers take filesystem paths. ELF files are assembled completely in
// memory and written in one go.
TemporaryFolder::TemporaryFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-win32-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

// Uses error codes throughout because a destructor must not throw. The owner's rights come back
// first, since a test may have taken them away and the folder could then not be emptied.
TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
}

// The name has to be relative: joining an absolute path would replace the folder.
std::u16string TemporaryFolder::operator/(std::string_view name) const {
    return Utf16((path_ / name).string());
}

// Each byte becomes one unit, with no UTF-8 decoding. The step through unsigned char stops sign
// extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
std::u16string Utf16(std::string_view text) {
    std::u16string result;
    for (const char c : text) {
        result += static_cast<char16_t>(static_cast<unsigned char>(c));
    }
    return result;
}

namespace {

// Grows the buffer with zeros when the value ends beyond it. Callers name T explicitly, because it
// decides how many bytes are written; they go out in the host's byte order.
template <class T> void Put(std::vector<std::uint8_t>& out, std::size_t at, T value) {
    if (out.size() < at + sizeof value) {
        out.resize(at + sizeof value);
    }
    std::memcpy(out.data() + at, &value, sizeof value);
}

} // namespace

void WriteElfFile(const std::filesystem::path& path,
                  const std::optional<std::vector<std::uint8_t>>& versionSection) {
    std::vector<std::uint8_t> file(64, 0);
    const std::uint8_t ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1, 0};
    std::memcpy(file.data(), ident, sizeof ident);
    Put<std::uint16_t>(file, 0x10, 2);    // executable
    Put<std::uint16_t>(file, 0x12, 0x3e); // x86-64
    Put<std::uint32_t>(file, 0x14, 1);
    Put<std::uint16_t>(file, 0x34, 64); // header size

    struct Section {
        std::uint32_t name;
        std::uint32_t type;
        std::uint64_t offset;
        std::uint64_t size;
    };
    // Section 0 is the empty entry ELF requires, and the name table starts with a zero byte so
    // that name offset 0 means no name.
    std::vector<Section> sections{{0, 0, 0, 0}};
    std::string names(1, '\0');
    if (versionSection) {
        const std::uint64_t offset = file.size();
        file.insert(file.end(), versionSection->begin(), versionSection->end());
        // A name's offset is the table size before the name is appended: 1 for the version
        // section, then 18 for ".shstrtab".
        sections.push_back(
            {static_cast<std::uint32_t>(names.size()), 1, offset, versionSection->size()});
        names += ".kestrel_version";
        names += '\0';
    }
    const auto namesName = static_cast<std::uint32_t>(names.size());
    names += ".shstrtab";
    names += '\0';
    const std::uint64_t namesOffset = file.size();
    file.insert(file.end(), names.begin(), names.end());
    sections.push_back({namesName, 3, namesOffset, names.size()});

    // Aligns the section headers to 8 bytes. Without a version section the file is 64 + 11 = 75
    // bytes here and grows to 80.
    while (file.size() % 8 != 0) {
        file.push_back(0);
    }
    const std::uint64_t table = file.size();
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::size_t at = table + i * 64;
        Put<std::uint32_t>(file, at, sections[i].name);
        Put<std::uint32_t>(file, at + 4, sections[i].type);
        Put<std::uint64_t>(file, at + 0x18, sections[i].offset);
        Put<std::uint64_t>(file, at + 0x20, sections[i].size);
        // Writes nothing but zeros, yet it stretches the file to the full 64 bytes of this header,
        // as 0x38 + 8 is 64.
        Put<std::uint64_t>(file, at + 0x38, 0);
    }
    // The file header is completed last, when the table's position and entry count are known. The
    // name table was added last, so its index is the count minus one.
    Put<std::uint64_t>(file, 0x28, table);
    Put<std::uint16_t>(file, 0x3a, 64);
    Put<std::uint16_t>(file, 0x3c, static_cast<std::uint16_t>(sections.size()));
    Put<std::uint16_t>(file, 0x3e, static_cast<std::uint16_t>(sections.size() - 1));

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(file.size()));
}

void WriteText(const std::filesystem::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace kestrel::win32::testing
