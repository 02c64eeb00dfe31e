// Version resources: the VS_VERSIONINFO block in a program file's ".kestrel_version" ELF
// section, queries into a block, and the running program's version text.
#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kestrel_version.h>
#include <kestrel_wchar.h>
#include <winver.h>

#include "internal.h"

namespace kestrel::win32 {

namespace {

// Finds the version section by walking the ELF section headers, cuts it to the length its root
// node states and hands callers a copy. VerQueryValueW then needs no file: it walks a
// backslash-separated path through the nested nodes of that copy and returns a pointer into it.
// ReadVersionSection passes failures back as error numbers, which the exported functions turn into
// the last error. ProgramVersionText runs the whole chain on the running program: size, block,
// first translation, then four strings.
constexpr std::string_view kSectionName = ".kestrel_version";
// Bounds the header loop, as the count may come from a size field of up to 64 bits.
constexpr std::uint64_t kMaxSectionHeaders = 65535;
// Bounds the memory taken for section names to 1 MiB, whatever size the file states.
constexpr std::uint64_t kMaxNameTable = 1 << 20;
// A section of this type occupies no bytes in the file, so there is nothing to read.
constexpr std::uint32_t kSectionNoBits = 8;
// Three 16-bit words before the key: node length, value length and type.
constexpr std::size_t kNodeHeader = 6;

// Owns the descriptor and closes it; a copy would close it twice. Stat must succeed before Read,
// because size_ is 0 until then and Read refuses whatever lies beyond it.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() { ::close(fd_); }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Reads exactly length bytes at offset inside the file's size.
    bool Read(std::uint64_t offset, void* buffer, std::uint64_t length) const {
        // Compares by subtraction, so that no sum can wrap. With size 100, offset 90 and length
        // 20, 20 > 10 refuses the read.
        if (offset > size_ || length > size_ - offset) {
            return false;
        }
        auto* bytes = static_cast<char*>(buffer);
        while (length > 0) {
            // pread may deliver less than asked, so the loop goes on with the rest. A result of 0
            // means the file ended early, for example because it shrank after Stat.
            const ssize_t n = ::pread(fd_, bytes, length, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                return false;
            }
            bytes += n;
            offset += static_cast<std::uint64_t>(n);
            length -= static_cast<std::uint64_t>(n);
        }
        return true;
    }

    bool Stat() {
        struct stat info {};
        if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            return false;
        }
        size_ = static_cast<std::uint64_t>(info.st_size);
        return true;
    }

private:
    int fd_;
    std::uint64_t size_ = 0;
};

template <class T> T Get(const std::uint8_t* bytes) {
    T value;
    // Copied bytewise because the fields may lie at addresses not aligned for T.
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

struct SectionHeader {
    std::uint32_t name = 0;
    std::uint32_t type = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
};

// The bytes of the version section, or the error number why there are none.
struct SectionResult {
    std::vector<std::uint8_t> bytes;
    DWORD error = ERROR_SUCCESS;
};

// Checks the ELF identification, reads the header fields for the 32- or 64-bit layout, loads the
// section name table and compares names until one matches. An error of ERROR_SUCCESS means that
// bytes holds at least a node header.
SectionResult ReadVersionSection(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return {{}, Win32ErrorFromPathErrno(errno, path)};
    }
    File file(fd);
    if (!file.Stat()) {
        return {{}, ERROR_BAD_FORMAT};
    }
    std::uint8_t ident[64] = {};
    // The first 16 bytes are read alone because byte 4 tells whether the full header has 52 bytes
    // (1, 32-bit) or 64 bytes (2, 64-bit).
    if (!file.Read(0, ident, 16) ||
        std::memcmp(ident,
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        ident[5] != 1 || (ident[4] != 1 && ident[4] != 2)) {
        return {{}, ERROR_BAD_FORMAT}; // not a little-endian ELF file
    }
    const bool is64 = ident[4] == 2;
    if (!file.Read(0, ident, is64 ? 64 : 52)) {
        return {{}, ERROR_BAD_FORMAT};
    }
    const std::uint64_t tableOffset =
        is64 ? Get<std::uint64_t>(ident + 0x28) : Get<std::uint32_t>(ident + 0x20);
    const std::uint16_t entrySize = Get<std::uint16_t>(ident + (is64 ? 0x3A : 0x2E));
    std::uint64_t count = Get<std::uint16_t>(ident + (is64 ? 0x3C : 0x30));
    const std::uint16_t namesIndex = Get<std::uint16_t>(ident + (is64 ? 0x3E : 0x32));
    if (tableOffset == 0) {
        return {{}, ERROR_RESOURCE_TYPE_NOT_FOUND}; // no sections at all
    }
    // Entries may be larger than the fields known here: entrySize is the step between headers,
    // while only the first 64 or 40 bytes of each are read.
    if (entrySize < (is64 ? 64 : 40)) {
        return {{}, ERROR_BAD_FORMAT};
    }

    auto header = [&](std::uint64_t index) -> std::optional<SectionHeader> {
        std::uint8_t raw[64];
        if (!file.Read(tableOffset + index * entrySize, raw, is64 ? 64 : 40)) {
            return std::nullopt;
        }
        SectionHeader h;
        h.name = Get<std::uint32_t>(raw);
        h.type = Get<std::uint32_t>(raw + 4);
        h.offset = is64 ? Get<std::uint64_t>(raw + 0x18) : Get<std::uint32_t>(raw + 0x10);
        h.size = is64 ? Get<std::uint64_t>(raw + 0x20) : Get<std::uint32_t>(raw + 0x14);
        return h;
    };
    if (count == 0) {
        // Many sections: the real count is in the first header's size.
        const auto first = header(0);
        if (!first) {
            return {{}, ERROR_BAD_FORMAT};
        }
        count = first->size;
    }
    // This also refuses a count that is still 0, since no index is below it.
    if (count > kMaxSectionHeaders || namesIndex >= count) {
        return {{}, ERROR_BAD_FORMAT};
    }
    const auto names = header(namesIndex);
    if (!names || names->size > kMaxNameTable) {
        return {{}, ERROR_BAD_FORMAT};
    }
    // The extra zero byte ends the last name even if the table in the file does not, so the
    // string_view below stops inside the buffer.
    std::vector<char> nameTable(names->size + 1, '\0');
    if (!file.Read(names->offset, nameTable.data(), names->size)) {
        return {{}, ERROR_BAD_FORMAT};
    }
    // Starts at 1, because header 0 is reserved and describes no section.
    for (std::uint64_t i = 1; i < count; ++i) {
        const auto section = header(i);
        if (!section) {
            return {{}, ERROR_BAD_FORMAT};
        }
        if (section->name >= names->size ||
            std::string_view(nameTable.data() + section->name) != kSectionName) {
            continue;
        }
        // The first section with the right name decides: if it is unusable, the search ends with
        // an error. The upper limit of 131,072 bytes leaves room for padding after a block, whose
        // 16-bit length cannot exceed 65,535.
        if (section->type == kSectionNoBits || section->size < kNodeHeader ||
            section->size > 0x10000 * 2) {
            return {{}, ERROR_RESOURCE_DATA_NOT_FOUND};
        }
        std::vector<std::uint8_t> bytes(section->size);
        if (!file.Read(section->offset, bytes.data(), bytes.size())) {
            return {{}, ERROR_BAD_FORMAT};
        }
        // The block is as long as its root says; the section may carry padding after it.
        const std::uint16_t length = Get<std::uint16_t>(bytes.data());
        if (length < kNodeHeader || length > bytes.size()) {
            return {{}, ERROR_RESOURCE_DATA_NOT_FOUND};
        }
        // A section of 1,000 bytes whose root states 996 yields 996 bytes, which is also the size
        // GetFileVersionInfoSizeW reports.
        bytes.resize(length);
        return {std::move(bytes), ERROR_SUCCESS};
    }
    return {{}, ERROR_RESOURCE_TYPE_NOT_FOUND};
}

SectionResult ReadVersionSection(LPCWSTR fileName) {
    if (fileName == nullptr) {
        return {{}, ERROR_INVALID_PARAMETER};
    }
    const auto path = ToUtf8(fileName);
    if (!path) {
        return {{}, ERROR_INVALID_NAME};
    }
    if (path->empty()) {
        return {{}, ERROR_PATH_NOT_FOUND};
    }
    return ReadVersionSection(*path);
}

// One node of a block: offsets relative to the block's start, all inside the parent.
struct Node {
    std::size_t start = 0;
    std::size_t end = 0; // start + wLength
    std::uint16_t valueLength = 0;
    std::uint16_t type = 0;
    std::u16string key;
    std::size_t value = 0;      // where the value starts
    std::size_t valueBytes = 0; // its size in bytes, cut to the node
    std::size_t children = 0;   // where the first child starts
};

// Rounds up to a multiple of 4: 38 becomes 40, and 40 stays 40.
constexpr std::size_t Align4(std::size_t offset) {
    return (offset + 3) & ~std::size_t{3};
}

// Reads one node at start, which must end by limit, the end of its parent. A root with the key
// VS_VERSION_INFO has 6 header bytes and 32 key bytes, so the key ends at 38 and the value starts
// at 40; with a value of 52 bytes the children start at 92.
std::optional<Node> ParseNode(const std::uint8_t* block, std::size_t start, std::size_t limit) {
    if (start + kNodeHeader > limit) {
        return std::nullopt;
    }
    Node node;
    node.start = start;
    const std::uint16_t length = Get<std::uint16_t>(block + start);
    if (length < kNodeHeader || start + length > limit) {
        return std::nullopt;
    }
    node.end = start + length;
    node.valueLength = Get<std::uint16_t>(block + start + 2);
    node.type = Get<std::uint16_t>(block + start + 4);
    std::size_t at = start + kNodeHeader;
    for (;;) {
        if (at + 2 > node.end) {
            return std::nullopt; // the key is not terminated inside the node
        }
        const auto c = Get<char16_t>(block + at);
        at += 2;
        if (c == 0) {
            break;
        }
        node.key += c;
    }
    // Padding may reach past a node that ends right after its key. Cutting to node.end keeps the
    // subtraction below from wrapping and makes the value empty.
    node.value = std::min(Align4(at), node.end);
    // Text nodes (type 1) state their value length in characters, so 5 means 10 bytes; other nodes
    // state bytes.
    const std::size_t bytes = node.type == 1 ? std::size_t{node.valueLength} * 2 : node.valueLength;
    node.valueBytes = std::min(bytes, node.end - node.value);
    node.children = std::min(Align4(node.value + node.valueBytes), node.end);
    return node;
}

bool KeyEquals(const std::u16string& key, std::u16string_view segment) {
    // The sizes are compared first, because _wcsnicmp looks at no more than key.size() characters
    // and would accept a longer segment with the same start. The segment is copied to get a
    // terminating zero.
    return key.size() == segment.size() &&
           _wcsnicmp(key.c_str(), std::u16string(segment).c_str(), key.size()) == 0;
}

} // namespace

} // namespace kestrel::win32

using namespace kestrel::win32;

DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
    if (lpdwHandle != nullptr) {
        *lpdwHandle = 0;
    }
    const SectionResult section = ReadVersionSection(lptstrFilename);
    if (section.error != ERROR_SUCCESS) {
        SetLastError(section.error);
        return 0;
    }
    return static_cast<DWORD>(section.bytes.size());
}

BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
    if (lpData == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The file is read afresh, so the buffer is checked against the block as it is now, not as it
    // was when the caller asked for its size.
    const SectionResult section = ReadVersionSection(lptstrFilename);
    if (section.error != ERROR_SUCCESS) {
        return Fail(section.error);
    }
    // A cut block would make its own lengths point past the caller's buffer.
    if (dwLen < section.bytes.size()) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(lpData, section.bytes.data(), section.bytes.size());
    return TRUE;
}

// Goes down one level per path segment. The result points into the caller's block, so it is valid
// only as long as that block.
BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID* lplpBuffer, PUINT puLen) {
    if (pBlock == nullptr || lpSubBlock == nullptr || lplpBuffer == nullptr || puLen == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    const auto* block = static_cast<const std::uint8_t*>(pBlock);
    // The block's own first word is the only bound, so the caller's buffer must hold at least that
    // many bytes.
    const std::size_t blockLength = Get<std::uint16_t>(block);
    auto node = ParseNode(block, 0, blockLength);
    if (!node) {
        return Fail(ERROR_RESOURCE_DATA_NOT_FOUND);
    }
    const std::u16string_view path(lpSubBlock);
    std::size_t position = 0;
    bool root = true;
    while (position < path.size()) {
        const std::size_t separator = path.find(u'\\', position);
        const std::size_t stop = separator == std::u16string_view::npos ? path.size() : separator;
        const std::u16string_view segment = path.substr(position, stop - position);
        position = stop + 1;
        // Skips the empty piece before a leading backslash. A path of a single backslash has no
        // other piece, so root stays true and the root's value is returned.
        if (segment.empty()) {
            continue;
        }
        root = false;
        std::optional<Node> found;
        for (std::size_t child = node->children; child < node->end;) {
            const auto candidate = ParseNode(block, child, node->end);
            // A malformed child ends the search at this level, since without its length the next
            // sibling cannot be found.
            if (!candidate) {
                break;
            }
            if (KeyEquals(candidate->key, segment)) {
                found = candidate;
                break;
            }
            // Siblings start on 4-byte boundaries. A parsed node has at least 6 bytes, so the loop
            // moves forward each time.
            child = Align4(candidate->end);
        }
        if (!found) {
            *lplpBuffer = nullptr;
            *puLen = 0;
            return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
        }
        node = found;
    }
    // The root's value must hold a whole VS_FIXEDFILEINFO. Other nodes may have an empty value,
    // which succeeds with a length of 0.
    if (root && node->valueBytes < sizeof(VS_FIXEDFILEINFO)) {
        return Fail(ERROR_RESOURCE_TYPE_NOT_FOUND);
    }
    *lplpBuffer = const_cast<std::uint8_t*>(block + node->value);
    // Text values count characters, binary values bytes.
    *puLen = node->type == 1 ? static_cast<UINT>(node->valueBytes / 2)
                             : static_cast<UINT>(node->valueBytes);
    return TRUE;
}

namespace kestrel::win32 {

namespace {

// A string of the block's string table for this language and code page, as UTF-8.
std::optional<std::string> StringOfTable(const std::vector<std::uint8_t>& block,
                                         const std::u16string& table, std::u16string_view key) {
    const std::u16string path = u"\\StringFileInfo\\" + table + u"\\" + std::u16string(key);
    LPVOID value = nullptr;
    UINT characters = 0;
    if (!VerQueryValueW(block.data(), path.c_str(), &value, &characters) || characters == 0) {
        return std::nullopt;
    }
    const std::u16string_view text(static_cast<const char16_t*>(value), characters);
    // The stated length may include the terminating zero, so the text is cut at the first one;
    // without one it is taken whole.
    return ToUtf8(text.substr(0, text.find(u'\0')));
}

} // namespace

std::string ProgramVersionText() {
    WCHAR fileName[MAX_PATH] = {};
    if (GetModuleFileNameW(nullptr, fileName, MAX_PATH) == 0) {
        return {};
    }
    DWORD handle = 0;
    const DWORD size = GetFileVersionInfoSizeW(fileName, &handle);
    std::vector<std::uint8_t> block(size);
    if (size == 0 || !GetFileVersionInfoW(fileName, handle, size, block.data())) {
        return {};
    }
    LPVOID translations = nullptr;
    UINT bytes = 0;
    // A translation is a pair of 16-bit words, so at least 4 bytes are needed. Further pairs are
    // ignored.
    if (!VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &translations, &bytes) ||
        bytes < 2 * sizeof(WORD)) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return {};
    }
    const auto* first = static_cast<const std::uint8_t*>(translations);
    char16_t table[9] = {};
    // Two words of four hex digits and the terminating zero fill the 9 characters: 0x0409 and
    // 0x04b0 give 040904b0. The case of the digits does not matter, as KeyEquals ignores it.
    swprintf_s(table, 9, u"%04x%04x", Get<WORD>(first), Get<WORD>(first + sizeof(WORD)));

    const auto name = StringOfTable(block, table, u"InternalName");
    const auto version = StringOfTable(block, table, u"FileVersion");
    const auto description = StringOfTable(block, table, u"FileDescription");
    const auto copyright = StringOfTable(block, table, u"LegalCopyright");
    if (!name || !version || !description || !copyright) {
        SetLastError(ERROR_RESOURCE_TYPE_NOT_FOUND);
        return {};
    }
    return *name + " " + *version + "\n" + *description + "\n" + *copyright + "\n";
}

} // namespace kestrel::win32
