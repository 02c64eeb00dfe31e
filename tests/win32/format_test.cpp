// Wide printf formatting with the platform's rules, and the bounded forms the programs use.
#include <gtest/gtest.h>

#include <strsafe.h>
#include <tchar.h>
#include <windows.h>

namespace {

using kestrel::win32::Format;

// Checks printf-style formatting of UTF-16 strings, first through Format, which hands back either
// the text or std::nullopt, then through the calls that write into a caller's buffer, and last
// some wide string and arithmetic helpers. The bounded calls are run on deliberately short
// buffers, because they differ in what they leave behind on overflow: an empty string or the part
// that fitted.
TEST(FormatTest, ConversionsAsThePlatformHasThem) {
    const char16_t wide[] = u"w\u00e9de";
    EXPECT_EQ(Format(u"0x%02x (%03d)", 0x0a, 10), u"0x0a (010)");
    EXPECT_EQ(Format(u"0x%02x (%03d)", 0xff, 255), u"0xff (255)");
    EXPECT_EQ(Format(u"Error: %d", 87), u"Error: 87");
    EXPECT_EQ(Format(u"%i.%i", 1, 0), u"1.0");
    EXPECT_EQ(Format(u"%u %X %o", 4294967295u, 0xbeefu, 8u), u"4294967295 BEEF 10");
    EXPECT_EQ(Format(u"%ld %lu %lx", -5, 7u, 0x10u), u"-5 7 10"); // long is 32 bits
    EXPECT_EQ(Format(u"%I64d %lld %I64X", -5000000000LL, 5000000000LL, 0x1234567890ULL),
              u"-5000000000 5000000000 1234567890");
    // The length prefix cuts the argument down before printing: 70000 - 65536 = 4464 for 16 bits,
    // and 300 - 256 = 44 for 8 bits.
    EXPECT_EQ(Format(u"%hd %hu %hhd", 70000, 70000u, 300), u"4464 4464 44");
    EXPECT_EQ(Format(u"[%5d|%-5d|%+d|% d|%05d]", 42, 42, 42, 42, -42),
              u"[   42|42   |+42| 42|-0042]");
    // Each star takes its own argument ahead of the value, so the pairs are width 4, left-aligned
    // width 3 and precision 3, each with 7.
    EXPECT_EQ(Format(u"[%*d|%-*d|%.*d]", 4, 7, 3, 7, 3, 7), u"[   7|7  |007]");
    EXPECT_EQ(Format(u"%s and %S and %hs", wide, "narrow", "h\xc3\xa9"),
              u"w\u00e9de and narrow and h\u00e9");
    EXPECT_EQ(Format(u"%ls %ws", wide, wide), u"w\u00e9de w\u00e9de");
    EXPECT_EQ(Format(u"[%6s|%-6s|%.2s]", u"ab", u"ab", u"abcdef"), u"[    ab|ab    |ab]");
    EXPECT_EQ(Format(u"%c%C%hc%lc", u'\u00e9', 'n', 'h', u'w'), u"\u00e9nhw");
    EXPECT_EQ(Format(u"%.2f %e %g", 3.14159, 1.5, 0.25), u"3.14 1.500000e+00 0.25");
    EXPECT_EQ(Format(u"100%%"), u"100%");
    EXPECT_EQ(Format(u"%s", static_cast<const char16_t*>(nullptr)), u"(null)");
    // A pointer prints as upper-case hex, zero-filled to two digits a byte without 0x: with 8-byte
    // pointers, 13 zeros and then ABC.
    EXPECT_EQ(Format(u"%p", reinterpret_cast<void*>(0xabc)),
              std::u16string(2 * sizeof(void*) - 3, u'0') + u"ABC");
    EXPECT_EQ(Format(u"%n", nullptr), std::nullopt);
    EXPECT_EQ(Format(u"%y", 1), std::nullopt);
}

TEST(FormatTest, BoundedForms) {
    WCHAR value[20];
    EXPECT_EQ(swprintf_s(value, 20, u"0x%02x (%03d)", 0x7f, 127), 10);
    EXPECT_EQ(std::u16string(value), u"0x7f (127)");
    EXPECT_EQ(_stprintf_s(value, _T("%d"), 5), 1);

    WCHAR small[5];
    // The plain bounded form fails as a whole and empties the buffer, whereas _TRUNCATE below
    // keeps the four characters that fit beside the terminator and still returns -1.
    EXPECT_EQ(swprintf_s(small, u"%s", u"too long"), -1);
    EXPECT_EQ(small[0], u'\0');
    EXPECT_EQ(_snwprintf_s(small, _TRUNCATE, u"%s", u"too long"), -1);
    EXPECT_EQ(std::u16string(small), u"too ");
    EXPECT_EQ(_snwprintf_s(small, 2, u"%s", u"too long"), -1);
    EXPECT_EQ(std::u16string(small), u"to");
    EXPECT_EQ(_snwprintf_s(small, _TRUNCATE, u"%s", u"fit"), 3);

    EXPECT_EQ(StringCchPrintfW(small, 5, u"%d", 12345), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(small), u"1234");
    EXPECT_EQ(StringCchPrintfW(small, 5, u"%d", 1234), S_OK);
    EXPECT_EQ(StringCchCopyW(small, 5, u"abc"), S_OK);
    // A failed append keeps what fitted: abc has room for one more character, so d is added and e
    // is dropped.
    EXPECT_EQ(StringCchCatW(small, 5, u"de"), STRSAFE_E_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::u16string(small), u"abcd");
}

TEST(FormatTest, WideStringFunctions) {
    EXPECT_EQ(_tcsicmp(_T("morvy"), _T("MoRvY")), 0);
    EXPECT_NE(_tcsicmp(_T("morvy"), _T("morv")), 0);
    EXPECT_EQ(lstrcmpiW(u"Morvy", u"MORVY"), 0);
    EXPECT_EQ(lstrlenW(u"four"), 4);
    EXPECT_EQ(lstrlenW(nullptr), 0);
    EXPECT_EQ(_wtoi(u"-123x"), -123);
    char16_t* end = nullptr;
    EXPECT_EQ(wcstoul(u"0x1F rest", &end, 16), 0x1Fu);
    EXPECT_EQ(std::u16string(end), u" rest");
    // The quotient is rounded to nearest, halves away from zero: 768 / 72 = 10.67 gives 11, and
    // -1.5 gives -2. A zero divisor gives -1.
    EXPECT_EQ(MulDiv(8, 96, 72), 11);
    EXPECT_EQ(MulDiv(-3, 1, 2), -2);
    EXPECT_EQ(MulDiv(1, 1, 0), -1);
    WCHAR copy[4];
    EXPECT_EQ(wcscpy_s(copy, u"abcd"), 34);
    EXPECT_EQ(copy[0], u'\0');
    EXPECT_EQ(wcscpy_s(copy, u"abc"), 0);
    EXPECT_EQ(std::u16string(copy), u"abc");
}

} // namespace
