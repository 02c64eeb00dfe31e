// Version resources as data: a program's VS_VERSIONINFO block, built at compile time from a
// readable description and kept in the program file's ".kestrel_version" section, where
// GetFileVersionInfoW finds it.
//
//   constexpr kestrel::win32::VersionDescription kVersion{
//       .fileVersion = {1, 0, 0, 1},
//       .productVersion = {1, 0, 0, 0},
//       .stringTables = {{{u"040904b0", {{{u"CompanyName", u"Velmora"}, ...}}}}},
//       .translations = {{{0x0409, 1200}}},
//   };
//   KESTREL_VERSION_RESOURCE(kVersion);
//
// The layout is the platform's: each node is wLength, wValueLength, wType, a zero-terminated
// UTF-16 key, padding to 32 bits, the value, padding, then its children, each 32-bit aligned.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <winver.h>

namespace kestrel::win32 {

struct VersionString {
    std::u16string_view key;
    std::u16string_view value;
};

struct VersionStringTable {
    std::u16string_view language; // eight hex digits: language and code page, e.g. u"040904b0"
    std::array<VersionString, 16> strings{}; // used up to the first empty key
};

struct VersionTranslation {
    WORD language;
    WORD codePage;
};

struct VersionDescription {
    std::array<WORD, 4> fileVersion{};
    std::array<WORD, 4> productVersion{};
    DWORD fileFlagsMask = VS_FFI_FILEFLAGSMASK;
    DWORD fileFlags = 0;
    DWORD fileOS = VOS_NT_WINDOWS32;
    DWORD fileType = VFT_APP;
    DWORD fileSubtype = VFT2_UNKNOWN;
    std::array<VersionStringTable, 4> stringTables{}; // used up to the first empty language
    std::array<VersionTranslation, 4> translations{}; // used up to the first zero entry
};

namespace version_detail {

// Where the bytes go: counted only, into a fixed array, or into a vector.
struct Counter {
    std::size_t size = 0;
    constexpr void Put(std::uint8_t) { ++size; }
    constexpr void Patch(std::size_t, std::uint8_t) {}
};

template <std::size_t N> struct ArrayOut {
    std::array<std::uint8_t, N> bytes{};
    std::size_t size = 0;
    constexpr void Put(std::uint8_t b) { bytes[size++] = b; }
    constexpr void Patch(std::size_t at, std::uint8_t b) { bytes[at] = b; }
};

struct VectorOut {
    std::vector<std::uint8_t> bytes;
    std::size_t size = 0;
    void Put(std::uint8_t b) {
        bytes.push_back(b);
        ++size;
    }
    void Patch(std::size_t at, std::uint8_t b) { bytes[at] = b; }
};

template <class Out> class Writer {
public:
    constexpr explicit Writer(Out& out) : out_(out) {}

    constexpr void Word(std::uint16_t value) {
        out_.Put(static_cast<std::uint8_t>(value & 0xff));
        out_.Put(static_cast<std::uint8_t>(value >> 8));
    }
    constexpr void Dword(std::uint32_t value) {
        Word(static_cast<std::uint16_t>(value & 0xffff));
        Word(static_cast<std::uint16_t>(value >> 16));
    }
    constexpr void Text(std::u16string_view text) {
        for (const char16_t c : text) {
            Word(static_cast<std::uint16_t>(c));
        }
        Word(0);
    }
    constexpr void Align() {
        while (out_.size % 4 != 0) {
            out_.Put(0);
        }
    }
    // Starts a node; returns where its length goes.
    constexpr std::size_t Begin(std::uint16_t valueLength, std::uint16_t type,
                                std::u16string_view key) {
        Align();
        const std::size_t start = out_.size;
        Word(0);
        Word(valueLength);
        Word(type);
        Text(key);
        Align();
        return start;
    }
    constexpr void End(std::size_t start) {
        const std::size_t length = out_.size - start;
        if (length > 0xffff) {
            throw std::length_error("version block larger than 64 KiB");
        }
        out_.Patch(start, static_cast<std::uint8_t>(length & 0xff));
        out_.Patch(start + 1, static_cast<std::uint8_t>(length >> 8));
    }

private:
    Out& out_;
};

template <class Out> constexpr void Emit(const VersionDescription& d, Out& out) {
    Writer<Out> w(out);
    const std::size_t root = w.Begin(sizeof(VS_FIXEDFILEINFO), 0, u"VS_VERSION_INFO");
    w.Dword(VS_FFI_SIGNATURE);
    w.Dword(VS_FFI_STRUCVERSION);
    w.Dword(static_cast<std::uint32_t>(d.fileVersion[0]) << 16 | d.fileVersion[1]);
    w.Dword(static_cast<std::uint32_t>(d.fileVersion[2]) << 16 | d.fileVersion[3]);
    w.Dword(static_cast<std::uint32_t>(d.productVersion[0]) << 16 | d.productVersion[1]);
    w.Dword(static_cast<std::uint32_t>(d.productVersion[2]) << 16 | d.productVersion[3]);
    w.Dword(d.fileFlagsMask);
    w.Dword(d.fileFlags);
    w.Dword(d.fileOS);
    w.Dword(d.fileType);
    w.Dword(d.fileSubtype);
    w.Dword(0); // file date: not kept
    w.Dword(0);

    if (!d.stringTables[0].language.empty()) {
        const std::size_t fileInfo = w.Begin(0, 1, u"StringFileInfo");
        for (const auto& table : d.stringTables) {
            if (table.language.empty()) {
                break;
            }
            const std::size_t tableStart = w.Begin(0, 1, table.language);
            for (const auto& entry : table.strings) {
                if (entry.key.empty()) {
                    break;
                }
                const std::size_t string =
                    w.Begin(static_cast<std::uint16_t>(entry.value.size() + 1), 1, entry.key);
                w.Text(entry.value);
                w.End(string);
            }
            w.End(tableStart);
        }
        w.End(fileInfo);
    }
    if (d.translations[0].language != 0 || d.translations[0].codePage != 0) {
        std::uint16_t count = 0;
        for (const auto& translation : d.translations) {
            if (translation.language == 0 && translation.codePage == 0) {
                break;
            }
            ++count;
        }
        const std::size_t varInfo = w.Begin(0, 1, u"VarFileInfo");
        const std::size_t var =
            w.Begin(static_cast<std::uint16_t>(count * sizeof(DWORD)), 0, u"Translation");
        for (std::uint16_t i = 0; i < count; ++i) {
            w.Word(d.translations[i].language);
            w.Word(d.translations[i].codePage);
        }
        w.End(var);
        w.End(varInfo);
    }
    w.End(root);
}

} // namespace version_detail

constexpr std::size_t VersionBlockSize(const VersionDescription& description) {
    version_detail::Counter counter;
    version_detail::Emit(description, counter);
    return counter.size;
}

// The block as a compile-time array.
template <std::size_t N>
constexpr std::array<std::uint8_t, N> VersionBlock(const VersionDescription& description) {
    version_detail::ArrayOut<N> out;
    version_detail::Emit(description, out);
    return out.bytes;
}

// The block at run time (tests build files with blocks of their own).
inline std::vector<std::uint8_t> BuildVersionBlock(const VersionDescription& description) {
    version_detail::VectorOut out;
    version_detail::Emit(description, out);
    return std::move(out.bytes);
}

// The running program's version as its `--version` prints it, from the first translation of
// its version block: "<InternalName> <FileVersion>", the FileDescription and the
// LegalCopyright, one line each. Empty, with the last error set, when the program file has no
// block or the block lacks one of these strings.
std::string ProgramVersionText();

} // namespace kestrel::win32

// Places a program's version block in its ".kestrel_version" section (once per program).
#define KESTREL_VERSION_RESOURCE(description)                                                      \
    [[gnu::used, gnu::section(".kestrel_version")]] alignas(                                       \
        4) static constexpr auto kestrelVersionBlock_ =                                            \
        ::kestrel::win32::VersionBlock<::kestrel::win32::VersionBlockSize(description)>(           \
            description)
