// Version resources: the block in a program file's section, the queries into it,
// ReadVersionInfo as the About box uses it, and the running program's --version text.
#include <gtest/gtest.h>

#include <cstring>

#include <kestrel_version.h>
#include <version_info.h>
#include <windows.h>

#include "test_files.h"

namespace {

using kestrel::win32::BuildVersionBlock;
using kestrel::win32::VersionDescription;
using kestrel::win32::testing::TemporaryFolder;
using kestrel::win32::testing::WriteElfFile;
using kestrel::win32::testing::WriteText;

// Describes a program with one English string table and its matching translation. The table has no
// FileVersion or InternalName, and index 1 of the tables stays at its default until a test fills
// it.
VersionDescription Description(std::array<WORD, 4> product, std::array<WORD, 4> file) {
    VersionDescription d;
    d.fileVersion = file;
    d.productVersion = product;
    // The key is the translation in hexadecimal: language 0409, then code page 1200, which is
    // 0x04b0. It has to agree with the pair stored in translations below.
    d.stringTables[0] = {u"040904b0",
                         {{{u"CompanyName", u"Velmora"},
                           {u"FileDescription", u"IF module firmware update tool"},
                           {u"LegalCopyright", u"Copyright (C) Velmora"}}}};
    d.translations[0] = {0x0409, 1200};
    return d;
}

class VersionTest : public ::testing::Test {
protected:
    // Writes an ELF file that carries the built block and returns its path in UTF-16, as the
    // version functions take it. The counter gives program0, program1 and so on, so a test that
    // calls this in a loop never overwrites an earlier program.
    std::u16string ProgramWith(const VersionDescription& description) {
        const std::string name = "program" + std::to_string(count_++);
        WriteElfFile(folder_.Path() / name, BuildVersionBlock(description));
        return folder_ / name;
    }
    // GoogleTest makes a new fixture object for each test, so folder and counter start afresh and
    // no test sees another's files.
    TemporaryFolder folder_;
    int count_ = 0;
};

TEST_F(VersionTest, TheBlockIsReadFromTheSection) {
    const VersionDescription description = Description({1, 0, 0, 0}, {1, 0, 0, 1});
    const std::vector<std::uint8_t> expected = BuildVersionBlock(description);
    const std::u16string program = ProgramWith(description);

    // Starts at a value other than zero, so the check below proves that the call itself sets the
    // handle to 0.
    DWORD handle = 99;
    const DWORD size = GetFileVersionInfoSizeW(program.c_str(), &handle);
    EXPECT_EQ(handle, 0u);
    // Fatal on a mismatch, because the buffer below is allocated from this size.
    ASSERT_EQ(size, expected.size());
    std::vector<std::uint8_t> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(program.c_str(), 0, size, block.data()));
    EXPECT_EQ(block, expected);

    // A buffer too small for the block is refused rather than filled with a cut block.
    EXPECT_FALSE(GetFileVersionInfoW(program.c_str(), 0, size - 1, block.data()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    // The size is right this time, so the missing buffer alone causes the refusal, and it has an
    // error number of its own.
    EXPECT_FALSE(GetFileVersionInfoW(program.c_str(), 0, size, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(VersionTest, FilesWithoutABlock) {
    // With std::nullopt in place of a block the file is a program without version data, which must
    // be told apart from a file that is no program at all.
    WriteElfFile(folder_.Path() / "bare", std::nullopt);
    WriteText(folder_.Path() / "text", "not a program");
    struct Case {
        std::u16string path;
        DWORD error;
    };
    // The last three paths differ in what is missing: a file in an existing folder gives
    // ERROR_FILE_NOT_FOUND, while a missing folder and an empty path both give
    // ERROR_PATH_NOT_FOUND.
    const Case cases[] = {
        {folder_ / "bare", ERROR_RESOURCE_TYPE_NOT_FOUND},
        {folder_ / "text", ERROR_BAD_FORMAT},
        {folder_ / "missing", ERROR_FILE_NOT_FOUND},
        {folder_ / "nowhere/missing", ERROR_PATH_NOT_FOUND},
        {u"", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path.begin(), c.path.end()));
        EXPECT_EQ(GetFileVersionInfoSizeW(c.path.c_str(), nullptr), 0u);
        EXPECT_EQ(GetLastError(), c.error);
    }
    // A null path is a wrong argument, unlike the empty path above, which is looked up and not
    // found.
    EXPECT_EQ(GetFileVersionInfoSizeW(nullptr, nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST_F(VersionTest, BrokenSectionsAreRefused) {
    std::vector<std::uint8_t> block = BuildVersionBlock(Description({1, 0, 0, 0}, {1, 0, 0, 0}));
    // A root that claims more than the section holds.
    block[0] = 0xff;
    // The root starts with its own length as a little-endian word, so these two bytes make it
    // claim 65535 bytes.
    block[1] = 0xff;
    WriteElfFile(folder_.Path() / "long", block);
    EXPECT_EQ(GetFileVersionInfoSizeW((folder_ / "long").c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
    // The section is two bytes long but its length word says 4, so it ends before the rest of the
    // root's header.
    WriteElfFile(folder_.Path() / "short", std::vector<std::uint8_t>{4, 0});
    EXPECT_EQ(GetFileVersionInfoSizeW((folder_ / "short").c_str(), nullptr), 0u);
    // A cut-off file.
    WriteElfFile(folder_.Path() / "cut", BuildVersionBlock(Description({1, 0, 0, 0}, {})));
    // 80 bytes leave room for the ELF header at the start, but the file ends soon after it. The
    // expected error is therefore that of a malformed program, not that of bad version data as for
    // the long root.
    std::filesystem::resize_file(folder_.Path() / "cut", 80);
    EXPECT_EQ(GetFileVersionInfoSizeW((folder_ / "cut").c_str(), nullptr), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_FORMAT));
}

TEST_F(VersionTest, QueriesIntoTheBlock) {
    const std::vector<std::uint8_t> block =
        BuildVersionBlock(Description({1, 2, 3, 4}, {5, 6, 7, 8}));
    LPVOID value = nullptr;
    UINT length = 0;
    // A lone backslash asks for the root, whose value is the fixed part with the binary version
    // numbers.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\", &value, &length));
    ASSERT_EQ(length, sizeof(VS_FIXEDFILEINFO));
    VS_FIXEDFILEINFO fixed{};
    // Copied out because the pointer leads into a byte vector, which promises no alignment for the
    // structure.
    std::memcpy(&fixed, value, sizeof fixed);
    EXPECT_EQ(fixed.dwSignature, static_cast<DWORD>(VS_FFI_SIGNATURE));
    // Two parts share a DWORD, the earlier one in the high word: 1 and 2 give 0x00010002, and 3
    // and 4 follow in the LS half.
    EXPECT_EQ(fixed.dwProductVersionMS, 0x00010002u);
    EXPECT_EQ(fixed.dwProductVersionLS, 0x00030004u);
    EXPECT_EQ(fixed.dwFileVersionMS, 0x00050006u);
    EXPECT_EQ(fixed.dwFileVersionLS, 0x00070008u);
    EXPECT_EQ(fixed.dwFileType, static_cast<DWORD>(VFT_APP));

    // The query spells the table key with a capital B while the block holds 040904b0, so this also
    // checks that keys match without regard to case.
    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\StringFileInfo\\040904B0\\FileDescription", &value,
                               &length));
    EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)),
              u"IF module firmware update tool");
    EXPECT_EQ(length, 31u); // characters, with the terminating zero

    ASSERT_TRUE(VerQueryValueW(block.data(), u"\\VarFileInfo\\Translation", &value, &length));
    // Here the length counts bytes, not characters: one pair of two 16-bit words. The
    // description's unused translation slot must not add to it.
    ASSERT_EQ(length, 4u);
    DWORD translation = 0;
    std::memcpy(&translation, value, sizeof translation);
    // The language comes first in memory and so lands in the low word on a little-endian machine:
    // 0x0409 below, 0x04b0 (1200) above.
    EXPECT_EQ(translation, 0x04b00409u);

    // The table exists but has no such string; the next query already fails at the table, as the
    // block has no German one.
    EXPECT_FALSE(
        VerQueryValueW(block.data(), u"\\StringFileInfo\\040904b0\\Comments", &value, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
    EXPECT_FALSE(
        VerQueryValueW(block.data(), u"\\StringFileInfo\\040704b0\\CompanyName", &value, &length));
    EXPECT_FALSE(VerQueryValueW(nullptr, u"\\", &value, &length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_FALSE(VerQueryValueW(block.data(), u"\\", nullptr, &length));
}

TEST_F(VersionTest, ReadVersionInfoShowsTheProductVersion) {
    struct Case {
        std::array<WORD, 4> product;
        std::array<WORD, 4> file;
        const char16_t* shown;
    };
    const Case cases[] = {
        {{1, 0, 0, 0}, {1, 0, 0, 0}, u"1.0"},
        {{1, 0, 0, 1}, {1, 0, 0, 1}, u"1.0.0.1"},
        {{1, 0, 2, 0}, {1, 0, 2, 0}, u"1.0.2.0"},
        // The file version never shows.
        {{1, 0, 0, 0}, {1, 0, 0, 1}, u"1.0"},
        {{2, 5, 0, 0}, {9, 9, 9, 9}, u"2.5"},
        {{65535, 0, 0, 7}, {0, 0, 0, 0}, u"65535.0.0.7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::u16string(c.shown).size());
        std::u16string version, legal, description;
        // The path returned by ProgramWith is a temporary that lives until the end of this full
        // expression, so its c_str() stays valid during the call.
        EXPECT_TRUE(ReadVersionInfoFromFile(ProgramWith(Description(c.product, c.file)).c_str(),
                                            version, legal, description));
        EXPECT_EQ(version, c.shown);
        EXPECT_EQ(legal, u"Copyright (C) Velmora");
        EXPECT_EQ(description, u"IF module firmware update tool");
    }
}

TEST_F(VersionTest, TwoStringTablesGiveTheLaterTexts) {
    VersionDescription d = Description({1, 0, 0, 0}, {1, 0, 0, 0});
    // The English table has to be copied to index 1 before index 0 is overwritten with the German
    // one. The translation list still names 0x0409 alone.
    d.stringTables[1] = d.stringTables[0];
    d.stringTables[0] = {u"040704b0",
                         {{{u"FileDescription", u"Aktualisierung der IF-Firmware"},
                           {u"LegalCopyright", u"Urheberrecht Velmora"}}}};
    std::u16string version, legal, description;
    EXPECT_TRUE(ReadVersionInfoFromFile(ProgramWith(d).c_str(), version, legal, description));
    EXPECT_EQ(legal, u"Copyright (C) Velmora");
    EXPECT_EQ(description, u"IF module firmware update tool");

    // And the other way round: the order in the block decides, not the language.
    std::swap(d.stringTables[0], d.stringTables[1]);
    // Emptied so that the texts compared below can only come from the second read.
    legal.clear();
    description.clear();
    EXPECT_TRUE(ReadVersionInfoFromFile(ProgramWith(d).c_str(), version, legal, description));
    EXPECT_EQ(legal, u"Urheberrecht Velmora");
    EXPECT_EQ(description, u"Aktualisierung der IF-Firmware");
}

TEST_F(VersionTest, NoBlockLeavesEveryTextEmpty) {
    WriteElfFile(folder_.Path() / "bare", std::nullopt);
    std::u16string version, legal, description;
    // The strings go in empty and must come out empty along with the FALSE result.
    EXPECT_FALSE(ReadVersionInfoFromFile((folder_ / "bare").c_str(), version, legal, description));
    EXPECT_TRUE(version.empty());
    EXPECT_TRUE(legal.empty());
    EXPECT_TRUE(description.empty());

    // Without string tables the version still shows.
    VersionDescription d = Description({1, 0, 0, 0}, {1, 0, 0, 0});
    // The version is taken from the fixed part, so the read still succeeds with 1.0 while the two
    // texts, which live in string tables, stay empty.
    d.stringTables[0] = {};
    EXPECT_TRUE(ReadVersionInfoFromFile(ProgramWith(d).c_str(), version, legal, description));
    EXPECT_EQ(version, u"1.0");
    EXPECT_TRUE(legal.empty());
    EXPECT_TRUE(description.empty());
}

// This test program carries a block of its own (test_version_resource.cpp).
TEST(OwnVersionTest, ReadVersionInfoReadsTheRunningProgram) {
    std::u16string version, legal, description;
    EXPECT_TRUE(ReadVersionInfo(version, legal, description));
    EXPECT_EQ(version, u"1.0.2.0");
    EXPECT_EQ(legal, u"Copyright (C) Velmora");
    EXPECT_EQ(description, u"Win32 layer tests");
}

// What --version prints: name and file version, description, legal notice, in UTF-8, from the
// table of the block's first translation (German here; the About box shows the later table).
TEST(OwnVersionTest, ProgramVersionTextTakesTheFirstTranslation) {
    // The first translation, 0x0407 with 1200, leads to table 040704b0. Each of the three lines
    // ends with a newline, the last one too.
    EXPECT_EQ(kestrel::win32::ProgramVersionText(),
              "win32_tests 3.1.4.1\nTestprogramm der Win32-Schicht\nUrheberrecht Velmora\n");
}

} // namespace
