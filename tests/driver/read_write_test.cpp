// Module-memory reads and writes through the driver: bounds, shortening at the end, the
// 32/16/8-bit access rule, positions, and the file-size and set-information hooks.
#include "driver_fixture.h"

#include <numeric>

namespace kestrel::testing {
namespace {

// SetUp boots the default card and opens file_, so each test starts with a new machine and handle.
// WriteAt and ReadAt transfer at an explicit position, while System().Read continues from the one
// kept in the handle. The tests judge a transfer by its status and byte count, by the data, or by
// the recorded accesses. A second fixture at the end covers a card without module memory.
class ReadWriteTest : public DriverTest {
protected:
    void SetUp() override {
        Boot(DefaultCard());
        file_ = Open();
        ASSERT_NE(file_, nullptr);
    }
    std::shared_ptr<kernel::FileObject> file_;
};

// Must match the memory of DefaultCard, since the bounds and the expected offsets are worked out
// from it.
constexpr std::uint32_t kMemorySize = 512 * 1024;

TEST_F(ReadWriteTest, WritesAndReadsBackTheSameBytes) {
    std::vector<std::uint8_t> pattern(1000);
    std::iota(pattern.begin(), pattern.end(), 7);
    // The position is odd and 1000 is a multiple of four, so the transfer consists of 250
    // unaligned 32-bit accesses.
    auto written = WriteAt(*file_, 4093, pattern.data(), 1000);
    EXPECT_EQ(written.status, kStatusSuccess);
    EXPECT_EQ(written.information, 1000u);
    EXPECT_EQ(System().Position(*file_), 4093 + 1000);

    std::vector<std::uint8_t> back(1000);
    auto read = ReadAt(*file_, 4093, back.data(), 1000);
    EXPECT_EQ(read.status, kStatusSuccess);
    EXPECT_EQ(read.information, 1000u);
    EXPECT_EQ(back, pattern);
}

// The start decides first: at or past the end, or negative, it is refused. A start inside is
// accepted and the length cut to what is left, so 1024 bytes at 288 before the end transfer 288.
// The comparison needs the full 64 bits, as 2^32 + 16 would otherwise pass for 16. A zero length
// succeeds even past the end, because it never gets to this check.
TEST_F(ReadWriteTest, RefusesPositionsOutsideTheMemoryAndShortensAtTheEnd) {
    struct Case {
        std::int64_t position;
        std::uint32_t length;
        std::int32_t status;
        std::uintptr_t information;
    };
    const Case cases[] = {
        {kMemorySize - 288, 1024, kStatusSuccess, 288},
        {kMemorySize - 1, 1, kStatusSuccess, 1},
        {kMemorySize, 1, kStatusInvalidParameter, 0},
        {kMemorySize + 5, 16, kStatusInvalidParameter, 0},
        {-1, 1, kStatusInvalidParameter, 0},
        {std::int64_t{1} << 32, 1, kStatusInvalidParameter, 0}, // would wrap to 0 in 32 bits
        {(std::int64_t{1} << 32) + 16, 4, kStatusInvalidParameter, 0},
        {kMemorySize + 100, 0, kStatusSuccess, 0}, // zero-length: done by the framework
    };
    std::vector<std::uint8_t> buffer(1024);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.position);
        auto read = ReadAt(*file_, c.position, buffer.data(), c.length);
        EXPECT_EQ(read.status, c.status);
        EXPECT_EQ(read.information, c.information);
        auto write = WriteAt(*file_, c.position, buffer.data(), c.length);
        EXPECT_EQ(write.status, c.status);
        EXPECT_EQ(write.information, c.information);
    }
}

TEST_F(ReadWriteTest, SequentialReadsWalkThroughTheMemoryUntilTheEnd) {
    std::vector<std::uint8_t> buffer(200 * 1024);
    System().SetPosition(*file_, 0);
    std::uintptr_t total = 0;
    // Reads of 200 KiB over 512 KiB of memory move 200, 200 and, shortened, 112 KiB. The third
    // ends exactly at the end and still succeeds.
    for (int i = 0; i < 3; ++i) {
        auto read = System().Read(*file_, buffer.data(), static_cast<std::uint32_t>(buffer.size()));
        ASSERT_EQ(read.status, kStatusSuccess);
        total += read.information;
    }
    EXPECT_EQ(total, kMemorySize);
    EXPECT_EQ(System().Position(*file_), kMemorySize);
    // The read that starts exactly at the end is refused, not an empty end of file.
    EXPECT_EQ(System().Read(*file_, buffer.data(), 1).status, kStatusInvalidParameter);
}

// The width follows from the bytes left, not from alignment: 32-bit accesses while at least four
// remain, then at most one of 16 and one of 8 bits. Eleven bytes at 2 become four at 2, four at 6,
// two at 10 and one at 12. Shortening comes first, so eight bytes requested at three before the
// end become one 16-bit and one 8-bit access.
TEST_F(ReadWriteTest, MovesBulkDataIn32BitAccessesThenOne16AndOne8) {
    struct Case {
        std::int64_t position;
        std::uint32_t length;
        std::vector<std::pair<std::uint8_t, std::uint32_t>> accesses; // width, offset
    };
    const Case cases[] = {
        {1, 7, {{4, 1}, {2, 5}, {1, 7}}},
        {0, 4, {{4, 0}}},
        {3, 2, {{2, 3}}},
        {9, 1, {{1, 9}}},
        {2, 11, {{4, 2}, {4, 6}, {2, 10}, {1, 12}}},
        {5, 6, {{4, 5}, {2, 9}}},
        {kMemorySize - 3, 8, {{2, kMemorySize - 3}, {1, kMemorySize - 1}}},
    };
    std::vector<std::uint8_t> buffer(16, 0x5A);
    // Reads and writes run through the same table, so both directions must split a transfer alike.
    for (bool write : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message()
                         << (write ? "write " : "read ") << c.length << " at " << c.position);
            auto accesses = Record([&] {
                if (write) {
                    WriteAt(*file_, c.position, buffer.data(), c.length);
                } else {
                    ReadAt(*file_, c.position, buffer.data(), c.length);
                }
            });
            ASSERT_EQ(accesses.size(), c.accesses.size());
            for (std::size_t i = 0; i < accesses.size(); ++i) {
                EXPECT_EQ(accesses[i].space, Space::Memory);
                EXPECT_EQ(accesses[i].direction, write ? Direction::Write : Direction::Read);
                EXPECT_EQ(accesses[i].width, c.accesses[i].first);
                EXPECT_EQ(accesses[i].offset, c.accesses[i].second);
            }
        }
    }
}

TEST_F(ReadWriteTest, KeepsMemoryBytesInAddressOrderInTheBuffer) {
    const std::uint8_t bytes[7] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
    auto accesses = Record([&] { WriteAt(*file_, 1, bytes, 7); });
    ASSERT_EQ(accesses.size(), 3u);
    EXPECT_EQ(accesses[0].value, 0x44332211u); // little-endian 32-bit value
    EXPECT_EQ(accesses[1].value, 0x6655u);
    EXPECT_EQ(accesses[2].value, 0x77u);

    std::uint8_t single = 0;
    // Offset 4 holds the fourth byte written from offset 1, the top byte of the first 32-bit
    // value. Reading it alone shows that the split leaves no trace in the memory.
    ReadAt(*file_, 4, &single, 1);
    EXPECT_EQ(single, 0x44);
}

TEST_F(ReadWriteTest, ReportsTheMemorySizeAsTheFileSize) {
    std::uint8_t info[32] = {};
    auto query = System().QueryInformation(*file_, kFileStandardInformation, info, 24);
    EXPECT_EQ(query.status, kStatusSuccess);
    EXPECT_EQ(query.information, 24u);
    std::int64_t allocation;
    std::int64_t endOfFile;
    std::memcpy(&allocation, info, 8);
    std::memcpy(&endOfFile, info + 8, 8);
    // The allocation size stays 0 although there is memory, so a caller has to take the size from
    // the end of file.
    EXPECT_EQ(allocation, 0);
    EXPECT_EQ(endOfFile, kMemorySize);

    // The structure needs its full 24 bytes, and one byte less is refused rather than filled in
    // part. A different information class is refused even with room to spare.
    EXPECT_EQ(System().QueryInformation(*file_, kFileStandardInformation, info, 23).status,
              kStatusBufferTooSmall);
    EXPECT_EQ(System().QueryInformation(*file_, 4 /* basic */, info, 32).status,
              kStatusInvalidParameter);
}

// The size is given by the card, so even a well-formed request to change the end of file is turned
// down.
TEST_F(ReadWriteTest, RefusesEverySetInformation) {
    std::int64_t endOfFile = 16;
    auto set = System().SetInformation(*file_, kFileEndOfFileInformation, &endOfFile, 8);
    EXPECT_EQ(set.status, kStatusInvalidParameter);
    EXPECT_EQ(set.information, 0u);
}

// Both handles lead to the same device, yet a write through one leaves the position of the other
// alone.
TEST_F(ReadWriteTest, KeepsAPositionPerFileObject) {
    auto second = Open();
    const std::uint8_t a = 0xA1;
    const std::uint8_t b = 0xB2;
    WriteAt(*file_, 100, &a, 1);
    WriteAt(*second, 200, &b, 1);
    EXPECT_EQ(System().Position(*file_), 101);
    EXPECT_EQ(System().Position(*second), 201);
}

// Has no SetUp that boots, unlike ReadWriteTest, because its test has to start a card of its own.
class NoMemoryRangeTest : public DriverTest {};

TEST_F(NoMemoryRangeTest, StartsWithSizeZeroAndRefusesEveryTransfer) {
    Boot("[[card]]\nresources = [\"port\"]\n");
    auto file = Open();
    ASSERT_NE(file, nullptr);
    std::uint8_t info[24] = {};
    ASSERT_EQ(System().QueryInformation(*file, kFileStandardInformation, info, 24).status,
              kStatusSuccess);
    std::int64_t endOfFile;
    std::memcpy(&endOfFile, info + 8, 8);
    EXPECT_EQ(endOfFile, 0);

    std::uint8_t byte = 0;
    // With size zero even position 0 lies at the end, so the ordinary bounds rule refuses it. The
    // zero-length read below still succeeds, as it does on a card with memory.
    EXPECT_EQ(ReadAt(*file, 0, &byte, 1).status, kStatusInvalidParameter);
    EXPECT_EQ(WriteAt(*file, 0, &byte, 1).status, kStatusInvalidParameter);
    EXPECT_EQ(ReadAt(*file, 0, &byte, 0).status, kStatusSuccess);
}

} // namespace
} // namespace kestrel::testing
