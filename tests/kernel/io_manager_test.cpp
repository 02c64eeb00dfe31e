// The I/O manager and the framework between a caller and the driver: access checks, buffered
// copies, zero-length requests, file positions, file information and request completion.
#include <algorithm>
#include <cstring>

#include "kernel_fixture.h"

namespace kestrel::testing {
namespace {

using kernel::IoResult;

// Boots a machine before each test, so a test body can set the knobs in Driver() and send requests
// straight away. The driver reads those knobs while it handles a request, so they must be set
// before the call they are meant to affect.
class IoManagerTest : public KernelTest {
protected:
    void SetUp() override { Boot(); }

    // Fills the input with 0x11, which tells it apart from the driver's 0xAB and from the 0xCC the
    // tests put in untouched output. An empty vector is passed as a null pointer, since data() on
    // an empty vector may or may not be null.
    IoResult Control(kernel::FileObject& file, std::uint32_t code, std::uint32_t inputLength,
                     std::vector<std::uint8_t>& output) {
        std::vector<std::uint8_t> input(inputLength, 0x11);
        return System().DeviceControl(file, code, input.empty() ? nullptr : input.data(),
                                      inputLength, output.empty() ? nullptr : output.data(),
                                      static_cast<std::uint32_t>(output.size()));
    }
};

// The driver fills the whole output buffer it is given with 0xAB whatever count it reports, so the
// number of leading 0xAB bytes shows how much was copied back.
TEST_F(IoManagerTest, BufferedOutputIsCopiedOnlyUpToInformationAndTheCallersLength) {
    auto file = Open();
    struct Case {
        std::uint32_t inputLength;
        std::uint32_t outputLength;
        std::uint64_t information;
        NTSTATUS status;
        // For success and warning statuses this is the smaller of outputLength and information, as
        // in min(4, 16) = 4; for an error it is 0.
        std::size_t bytesCopied;
    };
    // NT_SUCCESS is false for both STATUS_INVALID_PARAMETER and STATUS_BUFFER_OVERFLOW, yet the
    // second must still copy its data. The copy therefore has to depend on error severity and not
    // on NT_SUCCESS.
    const Case cases[] = {
        {0, 8, 3, STATUS_SUCCESS, 3},           // only the information's worth
        {0, 4, 16, STATUS_SUCCESS, 4},          // never past the caller's buffer
        {0, 8, 8, STATUS_INVALID_PARAMETER, 0}, // a failed request copies nothing
        {0, 8, 8, STATUS_BUFFER_OVERFLOW, 8},   // a warning still hands the data over
        {300, 400, 400, STATUS_SUCCESS, 400},   // larger than the on-stack buffer
    };
    for (const Case& c : cases) {
        Driver().controlStatus = c.status;
        Driver().controlInformation = c.information;
        std::vector<std::uint8_t> output(c.outputLength, 0xCC);
        const IoResult result = Control(*file, kEchoBuffered, c.inputLength, output);
        EXPECT_EQ(result.status, c.status);
        // The caller's count of bytes returned is the completion information as reported.
        EXPECT_EQ(result.information, c.information);
        // Checks the bytes past the copied part too: with information 3 and length 8, bytes 0 to 2
        // are 0xAB and bytes 3 to 7 keep the 0xCC.
        for (std::size_t i = 0; i < output.size(); ++i) {
            ASSERT_EQ(output[i], i < c.bytesCopied ? 0xAB : 0xCC)
                << "byte " << i << " of output length " << c.outputLength;
        }
    }
}

TEST_F(IoManagerTest, BufferedOutputTheDriverNeverWroteShowsTheInputThenZeros) {
    auto file = Open();
    for (const std::uint32_t length : {8u, 400u}) { // on the stack, then on the heap
        // A request that fills the system buffer first, so that stale bytes would show.
        std::vector<std::uint8_t> output(length);
        // Reporting the full length makes the whole system buffer come back, including the part
        // the driver leaves alone in the second request.
        Driver().controlInformation = length;
        ASSERT_EQ(Control(*file, kEchoBuffered, 0, output).status, STATUS_SUCCESS);

        Driver().leaveOutputUnwritten = true;
        // Overwrites the 0xAB left by the first request; otherwise an output that was not copied
        // back could not be told from stale system buffer contents.
        std::fill(output.begin(), output.end(), 0xCC);
        ASSERT_EQ(Control(*file, kEchoBuffered, 3, output).status, STATUS_SUCCESS);
        // Must be reset before the next length, whose first request relies on the driver filling
        // the buffer.
        Driver().leaveOutputUnwritten = false;
        for (std::size_t i = 0; i < output.size(); ++i) {
            ASSERT_EQ(output[i], i < 3 ? 0x11 : 0x00) << "byte " << i << " of " << length;
        }
    }
}

TEST_F(IoManagerTest, BufferedRequestsShareOneSystemBufferHoldingTheInput) {
    auto file = Open();
    Driver().controlInformation = 2;
    std::vector<std::uint8_t> output(2);
    ASSERT_EQ(Control(*file, kEchoBuffered, 2, output).status, STATUS_SUCCESS);
    // The driver sets this by comparing the input and output pointers it retrieved, so it is true
    // when both name the same memory.
    EXPECT_TRUE(Driver().inputVisibleInOutput);
    // A different address from the caller's vector shows that the driver worked on a system copy.
    EXPECT_NE(Driver().outputBuffer.load(), output.data());

    // No input: the retrieval fails for the driver instead of handing out an empty buffer.
    EXPECT_EQ(Control(*file, kEchoBuffered, 0, output).status, STATUS_SUCCESS);
    // The driver records this status when the input length is 0 and then carries on, which is why
    // the request itself still succeeds.
    EXPECT_EQ(Driver().emptyInputStatus.load(), STATUS_BUFFER_TOO_SMALL);
}

TEST_F(IoManagerTest, DirectOutputIsTheCallersBuffer) {
    auto file = Open();
    // With zero bytes reported, a copy bounded by the information would move nothing. The 0xAB
    // found below can then have come only from the driver writing into the caller's memory.
    Driver().controlInformation = 0;
    std::vector<std::uint8_t> output(4, 0);
    ASSERT_EQ(Control(*file, kOutDirect, 1, output).status, STATUS_SUCCESS);
    EXPECT_EQ(Driver().outputBuffer.load(), output.data());
    EXPECT_EQ(output[0], 0xAB);
}

TEST_F(IoManagerTest, ControlCodesNeedTheAccessGrantedAtOpen) {
    struct Case {
        std::uint32_t access;
        std::uint32_t code;
        NTSTATUS status;
    };
    // The rows cover generic rights, a single specific right, and a handle opened with no access
    // at all, which can still send kEchoBuffered.
    const Case cases[] = {
        {GENERIC_READ, kNeedsRead, STATUS_SUCCESS},
        {GENERIC_READ, kNeedsWrite, STATUS_ACCESS_DENIED},
        {GENERIC_WRITE, kNeedsRead, STATUS_ACCESS_DENIED},
        {GENERIC_WRITE, kNeedsWrite, STATUS_SUCCESS},
        {FILE_READ_DATA, kNeedsRead, STATUS_SUCCESS},
        {0, kEchoBuffered, STATUS_SUCCESS},
        {GENERIC_ALL, kNeedsWrite, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        auto file = Open(c.access);
        std::vector<std::uint8_t> output;
        EXPECT_EQ(Control(*file, c.code, 0, output).status, c.status)
            << std::hex << "access 0x" << c.access << " code 0x" << c.code;
    }
    // Reads and writes are checked against the handle's access in the same way as control codes,
    // in both directions.
    auto readOnly = Open(GENERIC_READ);
    std::uint8_t byte = 0;
    EXPECT_EQ(System().Write(*readOnly, &byte, 1).status, STATUS_ACCESS_DENIED);
    auto writeOnly = Open(GENERIC_WRITE);
    EXPECT_EQ(System().Read(*writeOnly, &byte, 1).status, STATUS_ACCESS_DENIED);
}

TEST_F(IoManagerTest, InternalControlRequestsAreRefusedWithoutTheDriver) {
    auto file = Open();
    // The driver's default queue has callbacks for read, write and device control but none for
    // internal device control, so the framework has nothing to call and fails the request.
    const IoResult result =
        kernel::test::InternalDeviceControl(*file, kEchoBuffered, nullptr, 0, nullptr, 0);
    EXPECT_EQ(result.status, STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(IoManagerTest, ReadsAndWritesMoveAndAdvanceTheHandlesOwnPosition) {
    auto writer = Open();
    auto reader = Open();
    const char text[] = "kestrel";
    System().SetPosition(*writer, 100);
    // Seven bytes written at 100 leave the writer at 107, while the reader, a separate open of the
    // same device, stays at 0.
    ASSERT_EQ(System().Write(*writer, text, 7).information, 7u);
    EXPECT_EQ(System().Position(*writer), 107);
    EXPECT_EQ(System().Position(*reader), 0);

    // Eight zeroed bytes leave a terminator after the seven characters read, which the string
    // comparison needs.
    char back[8] = {};
    System().SetPosition(*reader, 100);
    ASSERT_EQ(System().Read(*reader, back, 4).information, 4u);
    ASSERT_EQ(System().Read(*reader, back + 4, 3).information, 3u);
    EXPECT_STREQ(back, "kestrel");
    // The second read starts where the first ended: 100 + 4 = 104.
    EXPECT_EQ(Driver().lastOffset.load(), 104);
    EXPECT_EQ(System().Position(*reader), 107);

    // A failed request leaves the position where it was.
    System().SetPosition(*reader, 4095);
    // Two bytes at 4095 would end at 4097, past the 4096 bytes of device memory, so the driver's
    // range check rejects the read.
    EXPECT_EQ(System().Read(*reader, back, 2).status, STATUS_INVALID_PARAMETER);
    EXPECT_EQ(System().Position(*reader), 4095);
}

TEST_F(IoManagerTest, ZeroLengthTransfersAreCompletedByTheFramework) {
    auto file = Open();
    System().SetPosition(*file, 1 << 30); // beyond the end: the driver would refuse it
    EXPECT_EQ(System().Read(*file, nullptr, 0).status, STATUS_SUCCESS);
    EXPECT_EQ(System().Write(*file, nullptr, 0).status, STATUS_SUCCESS);
    // The driver counts a read on entry to its callback, before it looks at the offset, so zero
    // means that the callback did not run.
    EXPECT_EQ(Driver().readsPresented.load(), 0);
    // A missing buffer for a non-empty transfer never reaches the driver.
    EXPECT_EQ(System().Read(*file, nullptr, 4).status, STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(Driver().readsPresented.load(), 0);
}

TEST_F(IoManagerTest, FileInformationGoesToThePreprocessCallbackExceptThePosition) {
    auto file = Open();
    FILE_STANDARD_INFORMATION standard = {};
    IoResult result =
        System().QueryInformation(*file, FileStandardInformation, &standard, sizeof(standard));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.information, sizeof(standard));
    // The driver's callback reports the length of its mapped memory as the end of file.
    EXPECT_EQ(standard.EndOfFile.QuadPart, 4096);

    FILE_POSITION_INFORMATION position = {};
    position.CurrentByteOffset.QuadPart = 77;
    // The driver's query callback fails every class but FileStandardInformation, so a position
    // query that succeeds was answered without it.
    EXPECT_EQ(
        System().SetInformation(*file, FilePositionInformation, &position, sizeof(position)).status,
        STATUS_SUCCESS);
    EXPECT_EQ(System().Position(*file), 77);
    // Cleared so that the 77 checked below must come from the query and not from the value set
    // earlier.
    position = {};
    EXPECT_EQ(System()
                  .QueryInformation(*file, FilePositionInformation, &position, sizeof(position))
                  .status,
              STATUS_SUCCESS);
    EXPECT_EQ(position.CurrentByteOffset.QuadPart, 77);
    position.CurrentByteOffset.QuadPart = -1;
    EXPECT_EQ(
        System().SetInformation(*file, FilePositionInformation, &position, sizeof(position)).status,
        STATUS_INVALID_PARAMETER);

    // The driver registered no set-information callback: the framework refuses the packet.
    FILE_END_OF_FILE_INFORMATION end = {};
    EXPECT_EQ(System().SetInformation(*file, FileEndOfFileInformation, &end, sizeof(end)).status,
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(IoManagerTest, OpenFindsOnlyEnabledInterfacesWhateverTheCase) {
    const auto interfaces = System().EnabledInterfaces(kTestInterfaceClass);
    ASSERT_EQ(interfaces.size(), 1u);
    // The braces hold the interface class GUID the test driver registers; its last eight bytes, 4,
    // 4 and six 5s, print as 0404-050505050505.
    EXPECT_EQ(interfaces.front(),
              u"\\\\?\\PCI#VEN_7D4B&DEV_9C3E#0#{11111111-2222-3333-0404-050505050505}");
    std::u16string lower = interfaces.front();
    for (char16_t& c : lower) {
        // Folds ASCII capitals only, so "PCI#VEN" becomes "pci#ven" while digits and punctuation
        // stay the same.
        c = c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c;
    }
    std::shared_ptr<kernel::FileObject> file;
    EXPECT_EQ(System().Open(lower, GENERIC_READ, 0, file), STATUS_SUCCESS);
    EXPECT_EQ(System().Open(u"\\\\?\\PCI#nothing", GENERIC_READ, 0, file),
              STATUS_OBJECT_NAME_NOT_FOUND);
    // The variable still held the file from the successful open, so this shows that a failed open
    // clears the caller's pointer.
    EXPECT_EQ(file, nullptr);
}

TEST_F(IoManagerTest, CompletingTwiceOrNotAtAllIsAVerifierReport) {
    auto file = Open();
    std::uint8_t byte = 0;
    {
        // The collector must exist before the read, because its handler replaces the one that
        // would abort. Each scope has its own, so both counts start from zero.
        VerifierReports reports;
        Driver().readMode = ReadMode::CompleteTwice;
        // The caller sees the result of the first completion; the second one shows up only as a
        // report.
        EXPECT_EQ(System().Read(*file, &byte, 1).status, STATUS_SUCCESS);
        ASSERT_EQ(reports.Reports().size(), 1u);
        EXPECT_NE(reports.Reports()[0].find("completed twice"), std::string::npos);
    }
    {
        VerifierReports reports;
        Driver().readMode = ReadMode::NoCompletion;
        // The caller gets an error instead of waiting for a completion that will not come.
        EXPECT_EQ(System().Read(*file, &byte, 1).status, STATUS_INTERNAL_ERROR);
        ASSERT_EQ(reports.Reports().size(), 1u);
        EXPECT_NE(reports.Reports()[0].find("without completing"), std::string::npos);
    }
}

} // namespace
} // namespace kestrel::testing
