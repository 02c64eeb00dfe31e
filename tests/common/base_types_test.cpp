// The shared base types keep the platform's sizes and layouts, and the control codes the
// driver and the programs agree on have the platform's values.
#include <Public.h>
#include <nttypes.h>

#include <gtest/gtest.h>

namespace {

// The widths cannot be left to the host's own types: on 64-bit Linux, long has 8 bytes and wchar_t
// has 4, while LONG needs 4 and WCHAR 2.
TEST(BaseTypes, HaveThePlatformSizes) {
    EXPECT_EQ(sizeof(ULONG), 4u);
    EXPECT_EQ(sizeof(LONG), 4u);
    EXPECT_EQ(sizeof(DWORD), 4u);
    EXPECT_EQ(sizeof(USHORT), 2u);
    EXPECT_EQ(sizeof(WCHAR), 2u);
    EXPECT_EQ(sizeof(ULONG_PTR), sizeof(void*));
    EXPECT_EQ(sizeof(GUID), 16u);
    EXPECT_EQ(sizeof(LARGE_INTEGER), 8u);
}

TEST(BaseTypes, GuidKeepsItsFieldsInPlatformOrder) {
    // Looking at an object through unsigned char is allowed by the language, so the stored bytes
    // can be compared directly.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&GUID_DEVINTERFACE_SRAM);
    // Data1 little-endian, then Data2, Data3, then Data4 as written.
    const unsigned char expected[16] = {0xb6, 0xee, 0x51, 0x29, 0x3b, 0xb4, 0x12, 0x41,
                                        0xb2, 0xb3, 0x27, 0x46, 0xe9, 0xf0, 0x51, 0xcc};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 16));
    EXPECT_TRUE(IsEqualGUID(GUID_DEVINTERFACE_SRAM, GUID_DEVINTERFACE_SRAM));
}

// A control code is device type << 16 | access << 14 | function << 2 | method. For function 0x803
// with read access and the buffered method this gives 0x80000000 + 0x4000 + 0x200C = 0x8000600C.
TEST(ControlCodes, DecodeIntoTypeAccessFunctionAndMethod) {
    struct Case {
        unsigned int code;
        unsigned int access;
        unsigned int function;
    };
    const Case cases[] = {
        {IOCTL_SRAM_GET_FIRMWARE_VERSION, FILE_READ_ACCESS, 0x800},
        {IOCTL_SRAM_GET_DEVICE_ID, FILE_READ_ACCESS, 0x803},
        {IOCTL_SRAM_ENABLE_PROG_IF, FILE_WRITE_ACCESS, 0x804},
        {IOCTL_SRAM_DISABLE_PROG_IF, FILE_WRITE_ACCESS, 0x805},
        {IOCTL_SRAM_PROG_IF_TRANSFER, FILE_WRITE_ACCESS, 0x806},
        {IOCTL_SRAM_SET_PROG_IF_OFFSET, FILE_WRITE_ACCESS, 0x807},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(c.code), 0x8000u) << std::hex << c.code;
        EXPECT_EQ(ACCESS_FROM_CTL_CODE(c.code), c.access) << std::hex << c.code;
        // The shift drops the two method bits and the mask keeps the twelve function bits:
        // 0x8000600C >> 2 = 0x20001803, and its low twelve bits are 0x803.
        EXPECT_EQ((c.code >> 2) & 0xfff, c.function) << std::hex << c.code;
        EXPECT_EQ(METHOD_FROM_CTL_CODE(c.code), unsigned(METHOD_BUFFERED)) << std::hex << c.code;
    }
}

} // namespace
