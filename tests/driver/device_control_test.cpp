// The six control codes through the I/O manager: buffer rules, statuses, access checks and the
// identification values from configuration space.
#include "driver_fixture.h"

namespace kestrel::testing {
namespace {

// Read access adds 0x4000 and function 0x801 shifted by two adds 0x2004, with the buffered method
// as 0. A handle with read access thus passes the access check, and the refusal is about the
// function.
constexpr std::uint32_t kUnusedFunction801 = 0x80006004; // device type 0x8000, function 0x801

// Every test starts with a freshly booted card of known ids and one handle open for reading and
// writing.
class DeviceControlTest : public DriverTest {
protected:
    void SetUp() override {
        Boot(DefaultCard("device_id = 0x1234\nrevision_id = 7\n"));
        file_ = Open();
        // A fatal failure here makes the test framework skip the test body, so the tests can
        // dereference file_ without a check.
        ASSERT_NE(file_, nullptr);
    }
    // A member of the derived class, so this reference is dropped before the base destructor shuts
    // the system down.
    std::shared_ptr<kernel::FileObject> file_;
};

TEST_F(DeviceControlTest, AnswersTheIdentificationValuesWithExactOutputLengths) {
    std::vector<std::uint8_t> out;
    auto version = Control(*file_, IOCTL_SRAM_GET_FIRMWARE_VERSION, {}, 1, &out);
    EXPECT_EQ(version.status, kStatusSuccess);
    EXPECT_EQ(version.information, 1u);
    EXPECT_EQ(out[0], 7);

    // The three input bytes are not needed and must not matter. With the buffered method input and
    // output share one system buffer, so a stale 0xEE in the output would show that the id was not
    // written over it.
    auto id = Control(*file_, IOCTL_SRAM_GET_DEVICE_ID, {0xEE, 0xEE, 0xEE}, 2, &out);
    EXPECT_EQ(id.status, kStatusSuccess);
    EXPECT_EQ(id.information, 2u);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0x34, 0x12})); // low byte first
}

// Lengths must match exactly: a buffer that is too long is refused just like one that is too
// short. Codes without a handler get a status of their own.
TEST_F(DeviceControlTest, RefusesWrongLengthsAndUnknownCodesWithoutTouchingHardware) {
    struct Case {
        std::uint32_t code;
        std::size_t inputLength;
        std::uint32_t outputLength;
        std::int32_t status;
    };
    const Case cases[] = {
        {IOCTL_SRAM_GET_FIRMWARE_VERSION, 0, 0, kStatusInvalidParameter},
        {IOCTL_SRAM_GET_FIRMWARE_VERSION, 0, 2, kStatusInvalidParameter},
        {IOCTL_SRAM_GET_DEVICE_ID, 0, 1, kStatusInvalidParameter},
        {IOCTL_SRAM_GET_DEVICE_ID, 0, 3, kStatusInvalidParameter},
        {IOCTL_SRAM_PROG_IF_TRANSFER, 1, 0, kStatusInvalidParameter},
        {IOCTL_SRAM_PROG_IF_TRANSFER, 2, 1, kStatusInvalidParameter},
        {IOCTL_SRAM_PROG_IF_TRANSFER, 0, 1, kStatusInvalidParameter},
        {IOCTL_SRAM_SET_PROG_IF_OFFSET, 1, 0, kStatusInvalidParameter},
        {IOCTL_SRAM_SET_PROG_IF_OFFSET, 3, 0, kStatusInvalidParameter},
        {kUnusedFunction801, 0, 0, kStatusNotImplemented},
        {CTL_CODE(0x8000, 0x808, METHOD_BUFFERED, FILE_WRITE_ACCESS), 1, 1, kStatusNotImplemented},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << std::hex << c.code << " in " << c.inputLength << " out " << c.outputLength);
        kernel::IoResult result;
        // Recording wraps only the one request, so an empty list shows that it was turned down
        // before the card was accessed. The result is captured by reference because Record hands
        // back only the accesses.
        auto accesses = Record([&] {
            result = Control(*file_, c.code, std::vector<std::uint8_t>(c.inputLength, 0x9F),
                             c.outputLength);
        });
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, 0u);
        EXPECT_TRUE(accesses.empty());
    }
}

TEST_F(DeviceControlTest, EnableIgnoresBuffersAndReturnsNothing) {
    std::vector<std::uint8_t> out;
    auto enable = Control(*file_, IOCTL_SRAM_ENABLE_PROG_IF, {1, 2, 3}, 5, &out);
    EXPECT_EQ(enable.status, kStatusSuccess);
    EXPECT_EQ(enable.information, 0u);
    // All five bytes keep the filler that Control puts in before the request, so nothing was
    // copied back.
    EXPECT_EQ(out, std::vector<std::uint8_t>(5, 0xCC));
    EXPECT_EQ(Control(*file_, IOCTL_SRAM_DISABLE_PROG_IF, {}, 0).status, kStatusSuccess);
}

TEST_F(DeviceControlTest, SetOffsetReportsTwoBytesButNoMoreThanTheOutputTakes) {
    auto noOutput = Control(*file_, IOCTL_SRAM_SET_PROG_IF_OFFSET, {0x00, 0x41}, 0);
    EXPECT_EQ(noOutput.status, kStatusSuccess);
    // With no output buffer the count is still 2. That is why length 0 is not in the table below,
    // where min(0, 2) would expect 0.
    EXPECT_EQ(noOutput.information, 2u);

    // The request's one buffer still holds the offset, so the output gets its reported bytes
    // and the rest stays as it was.
    struct Case {
        std::uint32_t outputLength;
        std::vector<std::uint8_t> output;
    };
    const Case cases[] = {
        {1, {0x40}},
        {2, {0x40, 0x01}},
        {4, {0x40, 0x01, 0xCC, 0xCC}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.outputLength);
        std::vector<std::uint8_t> out;
        auto result =
            Control(*file_, IOCTL_SRAM_SET_PROG_IF_OFFSET, {0x40, 0x01}, c.outputLength, &out);
        EXPECT_EQ(result.status, kStatusSuccess);
        // One output byte gives min(1, 2) = 1 and four give min(4, 2) = 2; in the second case the
        // last two bytes keep Control's 0xCC.
        EXPECT_EQ(result.information, std::min<std::uint32_t>(c.outputLength, 2));
        EXPECT_EQ(out, c.output);
    }
}

// The access bits inside each code decide which handle may send it: the identification codes need
// read access, the programming ones write access.
TEST_F(DeviceControlTest, ChecksTheAccessAHandleWasOpenedWith) {
    auto readOnly = Open(kGenericRead);
    ASSERT_NE(readOnly, nullptr);
    EXPECT_EQ(Control(*readOnly, IOCTL_SRAM_GET_DEVICE_ID, {}, 2).status, kStatusSuccess);
    for (std::uint32_t code : {IOCTL_SRAM_ENABLE_PROG_IF, IOCTL_SRAM_DISABLE_PROG_IF}) {
        // The refusal must come before the card is accessed, so the recorded list stays empty.
        auto accesses =
            Record([&] { EXPECT_EQ(Control(*readOnly, code, {}, 0).status, kStatusAccessDenied); });
        EXPECT_TRUE(accesses.empty());
    }
    // One byte in and one out are the right lengths for a transfer, so the status can come only
    // from the access check.
    EXPECT_EQ(Control(*readOnly, IOCTL_SRAM_PROG_IF_TRANSFER, {0x05}, 1).status,
              kStatusAccessDenied);

    auto writeOnly = Open(kGenericWrite);
    ASSERT_NE(writeOnly, nullptr);
    EXPECT_EQ(Control(*writeOnly, IOCTL_SRAM_GET_FIRMWARE_VERSION, {}, 1).status,
              kStatusAccessDenied);
}

} // namespace
} // namespace kestrel::testing
