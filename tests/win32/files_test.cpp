// Files over POSIX: dispositions, the error numbers programs report, positions, sizes, share
// modes, and what bad arguments get.
#include <gtest/gtest.h>

#include <unistd.h>

#include <windows.h>

#include "test_files.h"

namespace {

using kestrel::win32::testing::ReadText;
using kestrel::win32::testing::TemporaryFolder;
using kestrel::win32::testing::WriteText;

// Closes a handle at the end of a test.
class Handle {
public:
    // Takes over the handle. INVALID_HANDLE_VALUE is accepted too, so a test can wrap an open that
    // is expected to fail and ask valid() about it.
    explicit Handle(HANDLE handle) : handle_(handle) {}
    ~Handle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    // A copy would close the same handle a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }

private:
    HANDLE handle_;
};

// Narrows CreateFileW to the four arguments the tests vary. A failure comes back as
// INVALID_HANDLE_VALUE with the reason in the last error, which callers must read before making
// another call.
HANDLE Open(const std::u16string& path, DWORD access, DWORD share, DWORD disposition) {
    return CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

class FilesTest : public ::testing::Test {
protected:
    // Runs before each test with a fresh fixture, so a test may change or delete these entries
    // freely. The text is 12 bytes long, and many expected sizes and positions are counted from
    // that.
    void SetUp() override {
        WriteText(folder_.Path() / "existing.txt", "twelve bytes");
        std::filesystem::create_directory(folder_.Path() / "folder");
    }
    TemporaryFolder folder_;
};

// One open and what it must leave behind. The error is checked for successful opens as well,
// because a program learns from ERROR_ALREADY_EXISTS that CREATE_ALWAYS or OPEN_ALWAYS found a
// file.
struct OpenCase {
    const char* what;
    const char* name;
    DWORD access;
    DWORD disposition;
    DWORD error;   // the last error afterwards
    bool opens;    // whether a handle comes back
    int sizeAfter; // the size of existing.txt afterwards
};

TEST_F(FilesTest, DispositionsGiveThePlatformsResultsAndErrorNumbers) {
    // A missing last name gives ERROR_FILE_NOT_FOUND, a missing or unusable folder before it
    // ERROR_PATH_NOT_FOUND. A refused open must leave existing.txt at 12 bytes; only a successful
    // CREATE_ALWAYS or TRUNCATE_EXISTING on it brings the size to 0.
    const OpenCase cases[] = {
        {"missing file", "missing.txt", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND, false,
         12},
        {"missing folder", "nowhere/missing.txt", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND,
         false, 12},
        {"create in a missing folder", "nowhere/new.txt", GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_PATH_NOT_FOUND, false, 12},
        {"a file used as a folder", "existing.txt/inner", GENERIC_READ, OPEN_EXISTING,
         ERROR_PATH_NOT_FOUND, false, 12},
        {"create new over an existing file", "existing.txt", GENERIC_WRITE, CREATE_NEW,
         ERROR_FILE_EXISTS, false, 12},
        {"create new", "new.txt", GENERIC_WRITE, CREATE_NEW, ERROR_SUCCESS, true, 12},
        {"create always replaces and empties", "existing.txt", GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_ALREADY_EXISTS, true, 0},
        {"create always, new file", "new.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_SUCCESS, true,
         12},
        {"open always, existing", "existing.txt", GENERIC_READ, OPEN_ALWAYS, ERROR_ALREADY_EXISTS,
         true, 12},
        {"open always, new file", "new.txt", GENERIC_READ, OPEN_ALWAYS, ERROR_SUCCESS, true, 12},
        {"open existing", "existing.txt", GENERIC_READ, OPEN_EXISTING, ERROR_SUCCESS, true, 12},
        {"truncate existing", "existing.txt", GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_SUCCESS, true,
         0},
        {"truncate without write access", "existing.txt", GENERIC_READ, TRUNCATE_EXISTING,
         ERROR_INVALID_PARAMETER, false, 12},
        {"truncate a missing file", "missing.txt", GENERIC_WRITE, TRUNCATE_EXISTING,
         ERROR_FILE_NOT_FOUND, false, 12},
        {"a folder", "folder", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED, false, 12},
        {"a folder for writing", "folder", GENERIC_WRITE, OPEN_EXISTING, ERROR_ACCESS_DENIED, false,
         12},
        {"disposition 0", "existing.txt", GENERIC_READ, 0, ERROR_INVALID_PARAMETER, false, 12},
        {"disposition 6", "existing.txt", GENERIC_READ, 6, ERROR_INVALID_PARAMETER, false, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rows before this one may have created new.txt or emptied existing.txt. Without the
        // reset, CREATE_NEW would fail and the sizes would depend on the order of the rows.
        std::filesystem::remove(folder_.Path() / "new.txt");
        WriteText(folder_.Path() / "existing.txt", "twelve bytes");
        // No row expects 12345, so a row that expects ERROR_SUCCESS proves that the call cleared
        // the last error itself.
        SetLastError(12345);
        // The handle lives for one round of the loop, so it is closed before the next row opens
        // the same file.
        Handle file(Open(folder_ / c.name, c.access, FILE_SHARE_READ, c.disposition));
        EXPECT_EQ(file.valid(), c.opens);
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(std::filesystem::file_size(folder_.Path() / "existing.txt"),
                  static_cast<std::uintmax_t>(c.sizeAfter));
    }
}

TEST_F(FilesTest, AccessDeniedByTheFileSystem) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "the superuser reads every file";
    }
    // With no permission bits left, the refusal comes from the file system and not from a share
    // mode or a bad argument.
    std::filesystem::permissions(folder_.Path() / "existing.txt", std::filesystem::perms::none);
    Handle file(Open(folder_ / "existing.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    EXPECT_FALSE(file.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
}

TEST_F(FilesTest, BadNamesAreRefused) {
    EXPECT_EQ(CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // An empty name is treated as a path that leads nowhere, unlike the null pointer above, which
    // is a bad parameter.
    EXPECT_EQ(Open(u"", GENERIC_READ, 0, OPEN_EXISTING), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // 0xD800 is the first half of a surrogate pair and stands alone here, so the name is not valid
    // UTF-16. OPEN_ALWAYS would create a missing file, so the failure must come from the name.
    const std::u16string loneSurrogate = folder_ / "x" + u'\xD800';
    EXPECT_EQ(Open(loneSurrogate, GENERIC_READ, 0, OPEN_ALWAYS), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_NAME));
    // Backslashes are ordinary characters of a Linux file name.
    Handle odd(Open(folder_ / "a\\b.txt", GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(odd.valid());
    EXPECT_TRUE(std::filesystem::exists(folder_.Path() / "a\\b.txt"));
}

TEST_F(FilesTest, ReadsAndWritesMoveThePosition) {
    Handle file(Open(folder_ / "data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(file.valid());
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(file.get(), "0123456789", 10, &done, nullptr));
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT), 10u);

    EXPECT_EQ(SetFilePointer(file.get(), 4, nullptr, FILE_BEGIN), 4u);
    char buffer[16] = {};
    ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &done, nullptr));
    // The read starts at 4 in a file of 10 bytes, so 6 of the 16 bytes asked for arrive.
    EXPECT_EQ(done, 6u);
    EXPECT_EQ(std::string(buffer, done), "456789");

    // At the end a read succeeds with nothing read.
    done = 99;
    EXPECT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(done, 0u);

    // Writing past the end leaves a gap of zeros.
    EXPECT_EQ(SetFilePointer(file.get(), 2, nullptr, FILE_END), 12u);
    ASSERT_TRUE(WriteFile(file.get(), "X", 1, &done, nullptr));
    // 10 bytes, a gap of 2 and the new byte make 13.
    EXPECT_EQ(GetFileSize(file.get(), nullptr), 13u);
    // The length is given because the literal contains zero bytes; without it the string would
    // stop after the 9.
    EXPECT_EQ(ReadText(folder_.Path() / "data.bin"), std::string("0123456789\0\0X", 13));
}

TEST_F(FilesTest, AnOverlappedOffsetReplacesThePositionWhichThenFollowsTheTransfer) {
    Handle file(Open(folder_ / "data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW));
    ASSERT_TRUE(file.valid());
    OVERLAPPED at{};
    at.Offset = 4;
    ASSERT_TRUE(WriteFile(file.get(), "XY", 2, nullptr, &at));
    EXPECT_EQ(at.InternalHigh, 2u);
    // The write started at 4 in an empty file, so the position is 4 + 2 = 6 and the four bytes
    // before it read as zeros.
    EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT), 6u);
    EXPECT_EQ(ReadText(folder_.Path() / "data.bin"), std::string("\0\0\0\0XY", 6));

    char buffer[8] = {};
    DWORD done = 99;
    at.Offset = 5;
    // The file has 6 bytes, so from offset 5 there is one byte left, and the position ends at 5 +
    // 1 = 6.
    ASSERT_TRUE(ReadFile(file.get(), buffer, sizeof buffer, &done, &at));
    EXPECT_EQ(std::string(buffer, done), "Y");
    EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT), 6u);

    at.OffsetHigh = 0x80000000u; // a negative offset
    EXPECT_FALSE(ReadFile(file.get(), buffer, 1, &done, &at));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    // The refused request does not touch the position.
    EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT), 6u);
}

TEST_F(FilesTest, FilePointerMovesAndRefusals) {
    Handle file(Open(folder_ / "existing.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    ASSERT_TRUE(file.valid());
    struct PointerCase {
        const char* what;
        LONG distance;
        DWORD method;
        DWORD result;
        DWORD error;
        DWORD positionAfter;
    };
    // The rows build on each other, so their order matters: 5, then 5 + 2 = 7, then 7 - 3 = 4.
    // From the end, 12 - 2 = 10 is fine but 12 - 13 = -1 is not. Moving to 100 in a 12-byte file
    // succeeds, and the refused moves after it leave the position there.
    const PointerCase cases[] = {
        {"from the beginning", 5, FILE_BEGIN, 5, ERROR_SUCCESS, 5},
        {"from the current position", 2, FILE_CURRENT, 7, ERROR_SUCCESS, 7},
        {"back from the current position", -3, FILE_CURRENT, 4, ERROR_SUCCESS, 4},
        {"from the end", -2, FILE_END, 10, ERROR_SUCCESS, 10},
        {"beyond the end", 100, FILE_BEGIN, 100, ERROR_SUCCESS, 100},
        {"before the beginning", -1, FILE_BEGIN, INVALID_SET_FILE_POINTER, ERROR_NEGATIVE_SEEK,
         100},
        {"before the beginning from the end", -13, FILE_END, INVALID_SET_FILE_POINTER,
         ERROR_NEGATIVE_SEEK, 100},
        {"an unknown method", 0, 3, INVALID_SET_FILE_POINTER, ERROR_INVALID_PARAMETER, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // INVALID_SET_FILE_POINTER can also be the low half of a valid position, so programs rely
        // on the last error, and a successful move has to reset it to ERROR_SUCCESS.
        SetLastError(12345);
        EXPECT_EQ(SetFilePointer(file.get(), c.distance, nullptr, c.method), c.result);
        EXPECT_EQ(GetLastError(), c.error);
        // A move by 0 from the current position reports it without changing it.
        EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT), c.positionAfter);
    }

    // With a high part the distance is 64 bits wide, and so is the result.
    LONG high = 1;
    // The target is 1 * 4294967296 + 16; the low half, 16, is returned and the high half is
    // written back to high.
    EXPECT_EQ(SetFilePointer(file.get(), 16, &high, FILE_BEGIN), 16u);
    EXPECT_EQ(high, 1);
    // Without one, a position that does not fit 32 bits is refused.
    EXPECT_EQ(SetFilePointer(file.get(), 0, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    high = -1;
    // A high part of -1 with a low part of -8 is the 64-bit number -8, which lies before the
    // beginning.
    EXPECT_EQ(SetFilePointer(file.get(), -8, &high, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
}

TEST_F(FilesTest, SizeOfAFile) {
    Handle file(Open(folder_ / "existing.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    // Preset to 77 so that the 0 below must have been written by the call.
    DWORD high = 77;
    EXPECT_EQ(GetFileSize(file.get(), &high), 12u);
    EXPECT_EQ(high, 0u);
    LARGE_INTEGER size{};
    EXPECT_TRUE(GetFileSizeEx(file.get(), &size));
    EXPECT_EQ(size.QuadPart, 12);
    EXPECT_EQ(GetFileSize(INVALID_HANDLE_VALUE, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(FilesTest, TransfersNeedTheAccessTheHandleWasOpenedWith) {
    // Both handles share reading and writing, so the second open is not refused and the failures
    // below come only from the access each handle has.
    Handle reader(Open(folder_ / "existing.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       OPEN_EXISTING));
    Handle writer(Open(folder_ / "existing.txt", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       OPEN_EXISTING));
    char buffer[4] = {};
    DWORD done = 99;
    EXPECT_FALSE(WriteFile(reader.get(), "x", 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // A failed transfer also sets the count, here from 99 to 0.
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(ReadFile(writer.get(), buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    // Flushing counts as writing: the handle opened for reading is refused, the other one is not.
    EXPECT_FALSE(FlushFileBuffers(reader.get()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(FlushFileBuffers(writer.get()));
}

TEST_F(FilesTest, BadTransferArguments) {
    Handle file(Open(folder_ / "existing.txt", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING));
    char buffer[4] = {};
    DWORD done = 0;
    OVERLAPPED overlapped{};
    EXPECT_FALSE(ReadFile(file.get(), nullptr, 4, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // With neither a count pointer nor an OVERLAPPED there is no place to report the number of
    // bytes.
    EXPECT_FALSE(ReadFile(file.get(), buffer, 4, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    overlapped.hEvent = file.get(); // not an event
    EXPECT_FALSE(ReadFile(file.get(), buffer, 4, &done, &overlapped));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(WriteFile(file.get(), nullptr, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // A null buffer is accepted when no bytes are asked for, since nothing is stored through it.
    EXPECT_TRUE(ReadFile(file.get(), nullptr, 0, &done, nullptr));
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(GetFileSizeEx(file.get(), nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOACCESS));
    // A file is no device.
    EXPECT_FALSE(DeviceIoControl(file.get(), 0x80006000, nullptr, 0, buffer, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_FUNCTION));
}

TEST_F(FilesTest, ShareModesBetweenHandles) {
    // Two opens of one file, with expectations only for the second; the first one must always
    // succeed.
    struct ShareCase {
        const char* what;
        DWORD firstAccess;
        DWORD firstShare;
        DWORD secondAccess;
        DWORD secondShare;
        bool secondOpens;
    };
    constexpr DWORD R = GENERIC_READ;
    constexpr DWORD W = GENERIC_WRITE;
    constexpr DWORD SR = FILE_SHARE_READ;
    constexpr DWORD SW = FILE_SHARE_WRITE;
    // The check goes both ways: each handle's access must be covered by what the other one shares.
    // In the fourth row the first handle allows everything, but the second is refused because it
    // does not share the writing already going on. An open with access 0 conflicts with nothing,
    // even if the first handle shares nothing.
    const ShareCase cases[] = {
        {"two readers sharing reading", R, SR, R, SR, true},
        {"a reader that shares nothing", R, 0, R, SR, false},
        {"a writer where only reading is shared", R, SR, W, SR | SW, false},
        {"a second reader that does not share the first's writing", R | W, SR | SW, R, SR, false},
        {"both share reading and writing", R | W, SR | SW, R | W, SR | SW, true},
        {"the log file: writer sharing reading, then a reader", W, SR, R, SR | SW, true},
        {"an open for attributes only", R, 0, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Both handles are closed at the end of the round, second before first, so no row sees the
        // share modes of another.
        Handle first(Open(folder_ / "existing.txt", c.firstAccess, c.firstShare, OPEN_EXISTING));
        ASSERT_TRUE(first.valid());
        Handle second(Open(folder_ / "existing.txt", c.secondAccess, c.secondShare, OPEN_EXISTING));
        EXPECT_EQ(second.valid(), c.secondOpens);
        if (!c.secondOpens) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
        }
    }
    // Once the first handle is closed the file is free again.
    { Handle exclusive(Open(folder_ / "existing.txt", R, 0, OPEN_EXISTING)); }
    // This open shares nothing and succeeds only because the handle in the block above was closed
    // at its brace.
    Handle again(Open(folder_ / "existing.txt", R, 0, OPEN_EXISTING));
    EXPECT_TRUE(again.valid());
}

TEST_F(FilesTest, ARefusedCreateAlwaysLeavesTheFileAlone) {
    Handle reader(Open(folder_ / "existing.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
    // The reader does not share writing, so this open must fail. The sharing check has to come
    // before the emptying, or the text would be lost although no handle is returned.
    Handle replacing(Open(folder_ / "existing.txt", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS));
    EXPECT_FALSE(replacing.valid());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_EQ(ReadText(folder_.Path() / "existing.txt"), "twelve bytes");
}

TEST_F(FilesTest, DeletingFiles) {
    {
        // The open handle shares only reading, so the file cannot be deleted. The block closes the
        // handle before the next attempt, which then succeeds.
        Handle open(Open(folder_ / "existing.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
        EXPECT_FALSE(DeleteFileW((folder_ / "existing.txt").c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
    EXPECT_TRUE(DeleteFileW((folder_ / "existing.txt").c_str()));
    EXPECT_FALSE(std::filesystem::exists(folder_.Path() / "existing.txt"));
    // The second deletion shows that the first took effect at once.
    EXPECT_FALSE(DeleteFileW((folder_ / "existing.txt").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
    // Errors follow the same split as for opening: a missing folder is a path error, a missing
    // file is not.
    EXPECT_FALSE(DeleteFileW((folder_ / "nowhere/x").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    // A folder is not deleted by this call, even an empty one; the attributes read below show that
    // it is still there.
    EXPECT_FALSE(DeleteFileW((folder_ / "folder").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));

    EXPECT_EQ(GetFileAttributesW((folder_ / "folder").c_str()),
              static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_EQ(GetFileAttributesW((folder_ / "existing.txt").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// The cyclic test's log file: replaced and emptied, written from the start, flushed, closed.
TEST_F(FilesTest, LogFileSequence) {
    // The old text is longer than the 9 bytes written later, so any part that was not emptied
    // would show up in the final comparison.
    WriteText(folder_.Path() / "log.txt", "an older and much longer log text");
    Handle log(Open(folder_ / "log.txt", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS));
    ASSERT_TRUE(log.valid());
    EXPECT_EQ(SetFilePointer(log.get(), 0, nullptr, FILE_BEGIN), 0u);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(log.get(), "cycle 1\r\n", 9, &written, nullptr));
    EXPECT_EQ(written, 9u);
    EXPECT_TRUE(FlushFileBuffers(log.get()));
    // Another reader may look at it meanwhile.
    Handle reader(
        Open(folder_ / "log.txt", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    // The reader must share writing because the log handle holds write access, and the log in turn
    // shares reading; if either were missing, this open would be refused.
    EXPECT_TRUE(reader.valid());
    EXPECT_EQ(ReadText(folder_.Path() / "log.txt"), "cycle 1\r\n");
}

} // namespace
