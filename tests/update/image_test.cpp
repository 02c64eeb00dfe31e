// Firmware image files: the outcome of every check in order, attribute parsing at the edges of
// the buffer, the checksum, the payload location and the proposed file name.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FirmwareImage.h"
#include "resource.h"

namespace {

constexpr WORD kDevice = 0x9C3E; // 39998

// Copies by length, so zero bytes inside the text survive and a char above 0x7F becomes the BYTE
// of the same bit pattern.
std::vector<BYTE> Bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

// Builds an image file: "<Firmware", the attributes in order, "/>", the terminating zero and
// the payload. Len and Chk follow the payload unless a case sets them.
class Image {
public:
    // A well-formed image for kDevice. A test case changes what it needs and leaves the rest
    // valid, so that its outcome can be put down to that change. The attributes are written in
    // this order.
    Image() {
        attributes_ = {
            {"Dev", "0x9C3E"}, {"Fct", "_"},   {"Var", "0"},   {"Use", "pci"},
            {"Ver", "3"},      {"Len", kAuto}, {"Chk", kAuto}, {"BootOffsHi", "0x80000"}};
    }

    // Replaces the value in place, so the attribute keeps its position; an unknown name goes to
    // the end. Names are compared with case, so "dev" would add a second attribute instead of
    // changing "Dev". The returned reference lets calls be chained on a temporary; the case tables
    // then copy the result.
    Image& Set(const std::string& name, const std::string& value) {
        for (auto& [n, v] : attributes_) {
            if (n == name) {
                v = value;
                return *this;
            }
        }
        attributes_.emplace_back(name, value);
        return *this;
    }
    Image& Remove(const std::string& name) {
        // A name that is not in the list leaves it unchanged.
        std::erase_if(attributes_, [&](const auto& a) { return a.first == name; });
        return *this;
    }
    // Raw text written in place of the attribute list, or after the "/>".
    Image& Raw(std::string text) {
        // Once set, this text wins over the attribute list, so Set and Remove no longer have an
        // effect and nothing is worked out. The text has to carry its own Len and Chk: for the
        // default payload "abc" these are 3 and 65242.
        raw_ = std::move(text);
        return *this;
    }
    Image& AfterEnd(std::string text) {
        // Lands between "/>" and the terminating zero, where an attribute must no longer be found.
        afterEnd_ = std::move(text);
        return *this;
    }
    Image& End(std::string text) {
        end_ = std::move(text);
        return *this;
    }
    Image& Start(std::string text) {
        start_ = std::move(text);
        return *this;
    }
    Image& Terminator(std::string text) {
        // An empty string leaves the zero byte out, so the payload follows the header directly.
        terminator_ = std::move(text);
        return *this;
    }
    Image& Payload(std::string payload) {
        // Len and Chk are worked out when the header is built, so it makes no difference whether
        // Payload is called before or after Set. A payload with zero bytes needs a std::string of
        // explicit length, since a plain literal would end at the first zero.
        payload_ = std::move(payload);
        return *this;
    }
    // Bytes after the Len payload bytes, outside Len and Chk.
    Image& Trailer(std::string trailer) {
        trailer_ = std::move(trailer);
        return *this;
    }

    // The text up to but not including the terminator. Its size is therefore the offset of the
    // terminator, and the payload starts one byte later, which the GetImagePayload test relies on.
    std::string Header() const {
        std::string text = start_;
        if (raw_) {
            text += *raw_;
        } else {
            // The pair Dev and 1 is written as a blank followed by Dev="1". Values are not
            // escaped, so a quote in a value would end the attribute early.
            for (const auto& [name, value] : attributes_)
                text += " " + name + "=\"" + Resolve(name, value) + "\"";
        }
        return text + end_ + afterEnd_;
    }

    std::vector<BYTE> File() const { return Bytes(Header() + terminator_ + payload_ + trailer_); }

private:
    // Marks a value to be worked out from the payload. An empty string could not serve, because
    // empty Len and Chk values are cases of their own.
    static constexpr const char* kAuto = "\x01";

    // Gives an explicit value back unchanged. A marked value becomes the payload size for Len and
    // the checksum for any other name, so the marker suits just those two attributes.
    std::string Resolve(const std::string& name, const std::string& value) const {
        if (value != kAuto)
            return value;
        if (name == "Len")
            return std::to_string(payload_.size());
        // The trailer is left out on purpose: Len and Chk describe the payload alone, which is
        // what the cases with extra bytes at the end depend on.
        const std::vector<BYTE> payload = Bytes(payload_);
        return std::to_string(ImageChecksum(payload.data(), static_cast<DWORD>(payload.size())));
    }

    std::vector<std::pair<std::string, std::string>> attributes_;
    // Optional rather than an empty string, because Raw("") asks for a header without attributes,
    // which differs from not calling Raw.
    std::optional<std::string> raw_;
    std::string start_ = "<Firmware";
    std::string end_ = " />";
    std::string afterEnd_;
    // Built with a count, since the literal "\0" would convert to an empty string and drop the
    // terminator.
    std::string terminator_ = std::string(1, '\0');
    std::string payload_ = "abc";
    std::string trailer_;
};

// One row of the table. The name becomes part of the test's name, and deviceId is the identifier
// handed to the check. Rows that pass 0 show that a zero identifier accepts any Dev value, such as
// 4660.
struct CheckCase {
    const char* name;
    Image image;
    int outcome;
    WORD deviceId = kDevice;
};

// Gives n bytes of a repeating pattern for payloads at the size limits. As 7 is odd, i * 7 cut to
// eight bits runs through all 256 byte values before it repeats.
std::string Sized(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>(i * 7);
    return s;
}

// Rows with two faults fix the order of the checks. Fct "a" with Var "x" gives IMAGE_WRONG_DEVICE,
// so Fct is judged before Var is parsed; Len 9 with Chk 1 gives IMAGE_INVALID, so the size is
// judged before the checksum. Reordering the checks changes these outcomes.
const std::vector<CheckCase>& CheckCases() {
    // Numbers keep their low 32 bits: 4295007294 is 4294967296 + 39998 and so matches the device,
    // as does 0x100009C3E, while 0x19C3E still fits and is refused. At the top of the address
    // space, 0xFF0000 + 0x10000 ends exactly at 0x1000000 and passes; one more byte is refused,
    // whether it belongs to the payload or to the trailer.
    static const std::vector<CheckCase> cases = {
        {"WellFormed", Image(), IMAGE_OK},
        {"StartInUpperCase", Image().Start("<FIRMWARE"), IMAGE_OK},
        {"StartInMixedCase", Image().Start("<fIrMwArE"), IMAGE_OK},
        {"BlankBeforeStart", Image().Start(" <Firmware"), IMAGE_INVALID},
        {"ByteOrderMarkBeforeStart", Image().Start("\xEF\xBB\xBF<Firmware"), IMAGE_INVALID},
        {"StartWithoutAngleBracket", Image().Start("Firmware"), IMAGE_INVALID},
        {"NoHeaderEnd", Image().End(""), IMAGE_INVALID},
        {"HeaderEndAsSeparateCharacters", Image().End(" / >"), IMAGE_INVALID},
        {"StartOnly", Image().Raw("").End("").Terminator("").Payload(""), IMAGE_INVALID},

        // Dev
        {"NamesInLowerCase",
         Image().Raw(" dev=\"0x9C3E\" fct=\"_\" var=\"0\" use=\"pci\" ver=\"1\" len=\"3\" "
                     "chk=\"65242\" bootoffshi=\"0\""),
         IMAGE_OK},
        {"NamesInUpperCase",
         Image().Raw(" DEV=\"0x9C3E\" FCT=\"_\" VAR=\"0\" USE=\"pci\" VER=\"1\" LEN=\"3\" "
                     "CHK=\"0xFEDA\" BOOTOFFSHI=\"0\""),
         IMAGE_OK},
        {"DevDecimal", Image().Set("Dev", "39998"), IMAGE_OK},
        {"DevHexLowerDigits", Image().Set("Dev", "0x9c3e"), IMAGE_OK},
        {"DevUpperCaseX", Image().Set("Dev", "0X9C3E"), IMAGE_INVALID},
        {"DevOtherDevice", Image().Set("Dev", "0x1234"), IMAGE_WRONG_DEVICE},
        {"DevComparedAs32Bits", Image().Set("Dev", "0x19C3E"), IMAGE_WRONG_DEVICE},
        {"DevHighDigitsShiftedOut", Image().Set("Dev", "0x100009C3E"), IMAGE_OK},
        {"DevDecimalWraps", Image().Set("Dev", "4295007294"), IMAGE_OK},
        {"DevAnyWhenIdentifierZero", Image().Set("Dev", "4660"), IMAGE_OK, 0},
        {"DevEmptyIsZero", Image().Set("Dev", ""), IMAGE_WRONG_DEVICE},
        {"DevEmptyHexIsZero", Image().Set("Dev", "0x"), IMAGE_OK, 0},
        {"DevMissing", Image().Remove("Dev"), IMAGE_INVALID},
        {"DevSign", Image().Set("Dev", "+39998"), IMAGE_INVALID},
        {"DevBlank", Image().Set("Dev", " 39998"), IMAGE_INVALID},
        {"DevHexDigitInDecimal", Image().Set("Dev", "4003a"), IMAGE_INVALID},
        {"DevBlankBeforeEquals",
         Image().Raw(" Dev =\"0x9C3E\" Fct=\"_\" Var=\"0\" Use=\"pci\" Ver=\"1\" Len=\"3\" "
                     "Chk=\"65242\""),
         IMAGE_INVALID},
        {"DevNameInsideOtherText",
         Image().Raw(" Device=\"x\" Dev=\"0x9C3E\" Fct=\"_\" Var=\"0\" Use=\"pci\" Ver=\"1\" "
                     "Len=\"3\" Chk=\"65242\""),
         IMAGE_INVALID},

        // Fct
        {"FctTwoUnderscores", Image().Set("Fct", "__"), IMAGE_INVALID},
        {"FctLetter", Image().Set("Fct", "a"), IMAGE_WRONG_DEVICE},
        {"FctEmpty", Image().Set("Fct", ""), IMAGE_INVALID},
        {"FctMissing", Image().Remove("Fct"), IMAGE_INVALID},
        {"FctElevenCharacters", Image().Set("Fct", "_2345678901"), IMAGE_INVALID},
        {"FctWrongBeforeBadVar", Image().Set("Fct", "a").Set("Var", "x"), IMAGE_WRONG_DEVICE},

        // Var
        {"Var65536", Image().Set("Var", "65536"), IMAGE_INVALID},
        {"Var65535", Image().Set("Var", "65535"), IMAGE_WRONG_DEVICE},
        {"Var1", Image().Set("Var", "1"), IMAGE_WRONG_DEVICE},
        {"VarHexZero", Image().Set("Var", "0x0"), IMAGE_OK},
        {"VarEmpty", Image().Set("Var", ""), IMAGE_OK},
        {"VarMissing", Image().Remove("Var"), IMAGE_INVALID},

        // Use
        {"UseUpperCase", Image().Set("Use", "PCI"), IMAGE_WRONG_DEVICE},
        {"UseLonger", Image().Set("Use", "pcie"), IMAGE_WRONG_DEVICE},
        {"UseTenCharacters", Image().Set("Use", "pci4567890"), IMAGE_WRONG_DEVICE},
        {"UseElevenCharacters", Image().Set("Use", "pci45678901"), IMAGE_INVALID},
        {"UseEmpty", Image().Set("Use", ""), IMAGE_INVALID},
        {"UseMissing", Image().Remove("Use"), IMAGE_INVALID},

        // Ver
        {"VerAnyValue", Image().Set("Ver", "0xFFFFFFFF"), IMAGE_OK},
        {"VerEmpty", Image().Set("Ver", ""), IMAGE_OK},
        {"VerMalformed", Image().Set("Ver", "1.0"), IMAGE_INVALID},
        {"VerMissing", Image().Remove("Ver"), IMAGE_INVALID},
        {"VerInsideVersion",
         Image().Raw(" Version=\"1\" Dev=\"0x9C3E\" Fct=\"_\" Var=\"0\" Use=\"pci\" Ver=\"1\" "
                     "Len=\"3\" Chk=\"65242\""),
         IMAGE_INVALID},

        // Len and the file size
        {"LenMissing", Image().Remove("Len"), IMAGE_INVALID},
        {"LenMalformed", Image().Set("Len", "3 "), IMAGE_INVALID},
        {"LenPastEnd", Image().Set("Len", "4"), IMAGE_INVALID},
        {"LenNear32BitLimit", Image().Set("Len", "0xFFFFFFFF"), IMAGE_INVALID},
        {"LenAndChkZero", Image().Payload("").Set("Len", "0").Set("Chk", "0"), IMAGE_OK},
        {"LenAndChkEmpty", Image().Payload("").Set("Len", "").Set("Chk", ""), IMAGE_OK},
        {"EndsRightAfterHeader", Image().Payload("").Set("Len", "0").Set("Chk", "0").Terminator(""),
         IMAGE_INVALID},
        {"BytesAfterLenPayload", Image().Trailer("xyz"), IMAGE_OK},

        // The byte after "/>" is the terminating zero.
        {"NoTerminator", Image().Terminator(""), IMAGE_INVALID},
        {"TerminatorNotZero", Image().Terminator("\n"), IMAGE_INVALID},
        {"ZeroByteInsideHeader",
         Image().Raw(std::string(" Dev=\"0x9C3E\"") + '\0' +
                     " Fct=\"_\" Var=\"0\" Use=\"pci\" Ver=\"1\" Len=\"3\" Chk=\"65242\""),
         IMAGE_OK},

        // Chk
        {"ChkOfAbc", Image().Set("Chk", "0xFEDA"), IMAGE_OK},
        {"ChkOfAbcDecimal", Image().Set("Chk", "65242"), IMAGE_OK},
        {"ChkAbove16Bits", Image().Set("Chk", "0x1FEDA"), IMAGE_INVALID},
        {"ChkWrong", Image().Set("Chk", "0xFEDB"), IMAGE_BAD_CHECKSUM},
        {"ChkMissing", Image().Remove("Chk"), IMAGE_INVALID},
        {"ChkAfterHeaderEnd", Image().Remove("Chk").AfterEnd(" Chk=\"65242\""), IMAGE_INVALID},
        {"ChkOverLenBytesOnly", Image().Trailer("\xFF\xFF"), IMAGE_OK},
        {"LenPastEndBeforeBadChecksum", Image().Set("Len", "9").Set("Chk", "1"), IMAGE_INVALID},

        // BootOffsHi: read later by GetFlashOffset; refused here only when it would write
        // outside whole sectors of the 24-bit address space.
        {"BootOffsHiMissing", Image().Remove("BootOffsHi"), IMAGE_OK},
        {"BootOffsHiMalformed", Image().Set("BootOffsHi", "0X80000"), IMAGE_OK},
        {"BootOffsHiZero", Image().Set("BootOffsHi", "0"), IMAGE_OK},
        {"BootOffsHiNotOnSector", Image().Set("BootOffsHi", "0x80100"), IMAGE_INVALID},
        {"BootOffsHiOneAboveSector", Image().Set("BootOffsHi", "0x10001"), IMAGE_INVALID},
        {"BootOffsHiLastSector", Image().Set("BootOffsHi", "0xFF0000"), IMAGE_OK},
        {"BootOffsHiPast24Bits", Image().Set("BootOffsHi", "0x1000000").Payload(""), IMAGE_INVALID},
        {"PayloadFillsLastSector", Image().Set("BootOffsHi", "0xFF0000").Payload(Sized(0x10000)),
         IMAGE_OK},
        {"PayloadRunsPast24Bits", Image().Set("BootOffsHi", "0xFF0000").Payload(Sized(0x10001)),
         IMAGE_INVALID},
        {"TrailerRunsPast24Bits",
         Image().Set("BootOffsHi", "0xFF0000").Payload(Sized(0x10000)).Trailer("x"), IMAGE_INVALID},
    };
    return cases;
}

// Google Test finds this overload through the argument's namespace and uses it to print a
// parameter. Without it, a failure would show the raw bytes of the struct.
void PrintTo(const CheckCase& c, std::ostream* os) {
    *os << c.name;
}

// Holds no state; it ties the table's rows to the test body below.
class CheckFirmwareImageTest : public testing::TestWithParam<CheckCase> {};

TEST_P(CheckFirmwareImageTest, GivesTheOutcomeOfTheFirstFailingCheck) {
    const CheckCase& c = GetParam();
    const std::vector<BYTE> file = c.image.File();
    // The header is printed on failure, as the row's name alone does not show the text that was
    // parsed.
    EXPECT_EQ(CheckFirmwareImage(file.data(), static_cast<DWORD>(file.size()), c.deviceId),
              c.outcome)
        << c.image.Header();
}

// Uses the row names in place of running numbers. Google Test requires them to be unique and made
// of letters, digits and underscores, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Image, CheckFirmwareImageTest, testing::ValuesIn(CheckCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Len counts the eight payload bytes and there is no trailer, so a cut of even one byte leaves the
// file too short for its own header.
TEST(CheckFirmwareImage, RefusesEveryTruncationOfAGoodImage) {
    const std::vector<BYTE> full = Image().Payload("firmware").File();
    // Without this the loop could pass for the wrong reason, with an image that is refused at full
    // length too.
    ASSERT_EQ(CheckFirmwareImage(full.data(), static_cast<DWORD>(full.size()), kDevice), IMAGE_OK);
    for (std::size_t n = 0; n < full.size(); ++n) {
        // Each prefix in a buffer of its own size, so that a read past it is caught.
        const std::vector<BYTE> prefix(full.begin(), full.begin() + static_cast<long>(n));
        EXPECT_NE(CheckFirmwareImage(prefix.data(), static_cast<DWORD>(n), kDevice), IMAGE_OK) << n;
        DWORD dwOffset = 0, dwLength = 0;
        // Success is allowed here: once the terminator is inside the prefix, the payload is
        // whatever follows it, down to zero bytes. The offset and length must then end exactly at
        // the cut.
        if (GetImagePayload(prefix.data(), static_cast<DWORD>(n), &dwOffset, &dwLength)) {
            EXPECT_EQ(dwOffset + dwLength, n);
        }
        // The result is ignored because it depends on where the cut falls; the call is here to run
        // its reads against the shortened buffer.
        GetFlashOffset(prefix.data(), static_cast<DWORD>(n), &dwOffset);
    }
    EXPECT_EQ(CheckFirmwareImage(nullptr, 0, kDevice), IMAGE_INVALID);
}

// The rows show how little this function asks for: the start, the "/>" and a readable BootOffsHi
// are enough, even with no terminator, payload or other attributes. An attribute behind "/>" does
// not count.
TEST(GetFlashOffset, ReadsBootOffsHiFromTheHeader) {
    struct {
        Image image;
        BOOL result;
        DWORD offset;
    } cases[] = {
        {Image(), TRUE, 0x80000},
        {Image().Set("BootOffsHi", "131072"), TRUE, 0x20000},
        {Image().Set("BootOffsHi", ""), TRUE, 0},
        {Image().Remove("BootOffsHi"), FALSE, 0xDEAD},
        {Image().Set("BootOffsHi", "0X80000"), FALSE, 0xDEAD},
        {Image().Remove("BootOffsHi").AfterEnd(" BootOffsHi=\"0x80000\""), FALSE, 0xDEAD},
        {Image().Start(" <Firmware"), FALSE, 0xDEAD},
        {Image().Raw(" BootOffsHi=\"0x10000\"").Terminator("").Payload(""), TRUE, 0x10000},
    };
    for (const auto& c : cases) {
        const std::vector<BYTE> file = c.image.File();
        // A marker that no successful row expects, so a failing call that writes to the output is
        // noticed.
        DWORD dwOffset = 0xDEAD;
        EXPECT_EQ(GetFlashOffset(file.data(), static_cast<DWORD>(file.size()), &dwOffset), c.result)
            << c.image.Header();
        EXPECT_EQ(dwOffset, c.offset) << c.image.Header();
    }
}

// The length comes from the file size and not from Len: with the trailer "xyz" the payload is
// "abcxyz" although Len says 3.
TEST(GetImagePayload, StartsAfterTheTerminatorAndRunsToTheEnd) {
    struct {
        Image image;
        BOOL result;
        std::string payload;
    } cases[] = {
        {Image(), TRUE, "abc"},
        {Image().Trailer("xyz"), TRUE, "abcxyz"},
        {Image().Payload(""), TRUE, ""},
        {Image().Payload(std::string("\0a\0", 3)), TRUE, std::string("\0a\0", 3)},
        // A zero byte in the header does not move the payload.
        {Image().Raw(std::string(" Dev=\"1\"") + '\0' + " Use=\"pci\""), TRUE, "abc"},
        {Image().Terminator(""), FALSE, ""},
        {Image().Terminator("").Payload(""), FALSE, ""},
        {Image().Terminator("x"), FALSE, ""},
        {Image().Start("Firmware"), FALSE, ""},
    };
    for (const auto& c : cases) {
        const std::vector<BYTE> file = c.image.File();
        DWORD dwOffset = 0, dwLength = 0;
        // Ends the test on a mismatch, since the offset and length below would have no meaning
        // after an unexpected result.
        ASSERT_EQ(
            GetImagePayload(file.data(), static_cast<DWORD>(file.size()), &dwOffset, &dwLength),
            c.result)
            << c.image.Header();
        if (c.result) {
            // The one is the terminator. In the row with a zero byte inside the header, the header
            // is 31 bytes long, so the terminator is at 31 and the payload at 32; stopping at the
            // first zero would give 18.
            EXPECT_EQ(dwOffset, c.image.Header().size() + 1);
            EXPECT_EQ(std::string(file.begin() + dwOffset, file.end()), c.payload);
            EXPECT_EQ(dwLength, c.payload.size());
        }
    }
}

// The result is the offset just past the match, or -1. In "ab/>cd/>" the first "/>" starts at 2,
// so the result is 4. An empty word matches at 0 in a buffer that has bytes, but not in an empty
// one.
TEST(FindToken, FindsTheFirstOccurrenceInAnyCase) {
    // The last two rows guard against folding case by masking bit 0x20 on every byte. '[' is 0x5B
    // and '{' is 0x7B, so such a mask would match "{}" at the start and give 2 instead of 4; 0xE4
    // and 0xC4 differ by the same bit.
    struct {
        std::string bytes;
        const char* word;
        LONG result;
    } cases[] = {
        {"<Firmware", "<Firmware", 9},
        {"<fIRMWARE x", "<Firmware", 9},
        {"ab/>cd/>", "/>", 4},
        {"abc", "abcd", -1},
        {"xxab", "abc", -1}, // a partial match at the end stays inside the bytes
        {"xxAB", "ab", 4},
        {"", "a", -1},
        {"", "", -1},
        {"a", "", 0},
        {"[]{}", "{}", 4},    // only letters are folded: '[' is not '{'
        {"\xE4", "\xC4", -1}, // and only ASCII letters
    };
    for (const auto& c : cases) {
        const std::vector<BYTE> bytes = Bytes(c.bytes);
        // The length is passed separately because the bytes have no terminating zero to stop at.
        EXPECT_EQ(FindToken(bytes.data(), static_cast<DWORD>(bytes.size()), c.word), c.result)
            << c.bytes << " / " << c.word;
    }
}

// Success returns the offset just past the name, not past the value: in a header starting with "x
// Len=" that is 2 + 3 = 5. The closing quote is required, so digits that run up to the end of the
// range are refused. Values wrap at 32 bits, which turns 4294967297 into 1.
TEST(GetNumberAttribute, StaysInsideTheHeaderRange) {
    struct {
        std::string header;
        LONG result;
        DWORD value;
    } cases[] = {
        {"Len=\"12\"", 3, 12},
        {"x Len=\"0x1F\" y", 5, 0x1F},
        {"Len=\"0xffffffff\"", 3, 0xFFFFFFFF},
        {"Len=\"4294967297\"", 3, 1},
        {"Len=\"0x123456789\"", 3, 0x23456789},
        {"Len=\"\"", 3, 0},
        {"Len=\"0x\"", 3, 0},
        {"Len=\"0\"", 3, 0},
        {"Len", -1, 7},      // the name at the very end
        {"Len=", -1, 7},     // no quote
        {"Len=\"", -1, 7},   // no digits, no closing quote
        {"Len=\"12", -1, 7}, // digits up to the end
        {"Len=\"0x", -1, 7}, // prefix up to the end
        {"Len=\"0", -1, 7},  // one digit up to the end
        {"Len=12\"", -1, 7},
        {"Len='12'", -1, 7},
        {"Len=\"-1\"", -1, 7},
        {"Len=\"0x1G\"", -1, 7},
        {"Len=\"0X1\"", -1, 7},
        {"Le=\"1\"", -1, 7},
        {"LenX=\"1\" Len=\"2\"", -1, 7}, // the first occurrence decides
    };
    for (const auto& c : cases) {
        const std::vector<BYTE> header = Bytes(c.header);
        // Shows that a refused attribute leaves the caller's value alone, even when some digits
        // were read before the fault.
        DWORD dwValue = 7;
        // The name is given in lower case while the headers write "Len", so each successful row
        // also relies on the search ignoring case.
        EXPECT_EQ(
            GetNumberAttribute(header.data(), static_cast<DWORD>(header.size()), "len", &dwValue),
            c.result)
            << c.header;
        EXPECT_EQ(dwValue, c.value) << c.header;
    }
}

// Ten characters are the longest value accepted, and an empty value or one with a zero byte inside
// is refused. The name is found in any case, but the value keeps its own: "PcI" comes back as
// written.
TEST(GetTextAttribute, StaysInsideTheHeaderRange) {
    struct {
        std::string header;
        LONG result;
        std::string value;
    } cases[] = {
        {"Use=\"pci\"", 3, "pci"},
        {"a USE=\"PcI\"", 5, "PcI"},
        {"Use=\"1234567890\"", 3, "1234567890"},
        {"Use=\"12345678901\"", -1, "old"},
        {"Use=\"\"", -1, "old"},
        {"Use", -1, "old"},
        {"Use=", -1, "old"},
        {"Use=\"", -1, "old"},
        {"Use=\"pci", -1, "old"},
        {"Use=\"1234567890", -1, "old"},
        {std::string("Use=\"p\0i\"", 9), -1, "old"},
        {"Use =\"pci\"", -1, "old"},
    };
    for (const auto& c : cases) {
        const std::vector<BYTE> header = Bytes(c.header);
        // The extra element is for the terminating zero. The text "old" must still be there after
        // a refusal, so nothing may be copied before the closing quote has been found.
        CHAR szValue[IMAGE_TEXT_MAX + 1] = "old";
        EXPECT_EQ(
            GetTextAttribute(header.data(), static_cast<DWORD>(header.size()), "Use", szValue),
            c.result)
            << c.header;
        EXPECT_EQ(std::string(szValue), c.value) << c.header;
    }
}

// The checksum is the 16-bit complement of the byte sum. For "abc" the sum is 0x61 + 0x62 + 0x63 =
// 0x126, and 0x10000 - 0x126 = 0xFEDA, or 65242, the value used in the headers above.
TEST(ImageChecksum, MakesBytesAndChecksumSumToZero) {
    const std::vector<BYTE> abc = Bytes("abc");
    EXPECT_EQ(ImageChecksum(abc.data(), 3), 0xFEDA);
    EXPECT_EQ(ImageChecksum(nullptr, 0), 0);

    std::vector<BYTE> large(0x30000, 0xFF); // the sum wraps several times
    const WORD wChecksum = ImageChecksum(large.data(), static_cast<DWORD>(large.size()));
    // Added up in a wider type than the checksum, so that the remainder is taken once at the end.
    // The bytes sum to 0x2FD0000, which fits in 32 bits.
    unsigned sum = wChecksum;
    for (BYTE b : large)
        sum += b;
    EXPECT_EQ(sum % 0x10000, 0u);
}

// The string numbers are written out, so renumbering the resources without adapting the mapping
// shows up here. Zero stands for no string, both for IMAGE_OK and for 2, which has none.
TEST(ImageOutcomeMessage, MapsOutcomesToTheirStrings) {
    EXPECT_EQ(ImageOutcomeMessage(IMAGE_OK), 0u);
    EXPECT_EQ(ImageOutcomeMessage(IMAGE_BAD_SIZE), 106u);
    EXPECT_EQ(ImageOutcomeMessage(2), 0u);
    EXPECT_EQ(ImageOutcomeMessage(IMAGE_VERSION_TOO_LOW), 109u);
    EXPECT_EQ(ImageOutcomeMessage(IMAGE_VERSION_TOO_HIGH), 110u);
    EXPECT_EQ(ImageOutcomeMessage(IMAGE_INVALID), 107u);
    EXPECT_EQ(ImageOutcomeMessage(IMAGE_WRONG_DEVICE), 108u);
    EXPECT_EQ(ImageOutcomeMessage(IMAGE_BAD_CHECKSUM), 111u);
}

// Padding to five digits covers the whole WORD range up to 65535, so the name has the same length
// for any identifier, and a fixed buffer size is enough.
TEST(ImageFileName, IsTheIdentifierInFiveDigitsAndTheFilterShowsIt) {
    struct {
        WORD id;
        std::u16string name;
    } cases[] = {{0x9C3E, u"39998_0"}, {7, u"00007_0"}, {0, u"00000_0"}, {65535, u"65535_0"}};
    for (const auto& c : cases) {
        WCHAR szName[IMAGE_FILE_NAME_LENGTH + 1] = {};
        ASSERT_TRUE(FormatImageFileName(c.id, szName, IMAGE_FILE_NAME_LENGTH + 1));
        EXPECT_EQ(std::u16string(szName), c.name);
    }

    // One element too small, as the terminating zero has no room. The first character is set
    // beforehand so that the test can see the function empty the buffer on failure.
    WCHAR szShort[IMAGE_FILE_NAME_LENGTH] = {u'x'};
    EXPECT_FALSE(FormatImageFileName(1, szShort, IMAGE_FILE_NAME_LENGTH));
    EXPECT_EQ(szShort[0], u'\0');

    WCHAR szFilter[IMAGE_FILE_FILTER_LENGTH + 1] = {};
    // The name is passed without an extension; the filter adds ".pci". The bars separate
    // descriptions from patterns, and the double bar ends the list, as MFC file dialogs expect.
    ASSERT_TRUE(FormatImageFileFilter(u"39998_0", szFilter, IMAGE_FILE_FILTER_LENGTH + 1));
    EXPECT_EQ(std::u16string(szFilter),
              u"SRAM Firmware Files (39998_0.pci)|39998_0.pci|All Files (*.*)|*.*||");
    // The buffer still holds the filter from the successful call, so the empty string checked next
    // must come from this failing one.
    EXPECT_FALSE(FormatImageFileFilter(u"39998_0", szFilter, IMAGE_FILE_FILTER_LENGTH));
    EXPECT_EQ(szFilter[0], u'\0');
}

} // namespace
