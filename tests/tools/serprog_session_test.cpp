// The serial flasher protocol of one client, without sockets: answers to every command, SPI
// operations as frames, refusals, and commands that arrive in pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "SerprogSession.h"

namespace {

using namespace kestrel::tools::serprog;
using Bytes = std::vector<std::uint8_t>;

// A flash stand-in that records each frame and answers with 0xA0, 0xA1, ... unless it fails.
struct FakeSpi {
    std::vector<Bytes> frames;
    bool fails = false;

    SpiOperation Operation() {
        return [this](std::span<const std::uint8_t> send, std::span<std::uint8_t> receive) {
            frames.emplace_back(send.begin(), send.end());
            for (std::size_t i = 0; i < receive.size(); ++i)
                receive[i] = static_cast<std::uint8_t>(0xA0 + i);
            return !fails;
        };
    }
};

Bytes Feed(Session& session, const Bytes& bytes) {
    Bytes answer;
    session.Receive(bytes, answer);
    return answer;
}

struct CommandCase {
    const char* name;
    Bytes command;
    Bytes answer;
    std::vector<Bytes> frames;
};

Bytes CommandMapAnswer() {
    Bytes answer{ACK};
    Bytes map(32, 0);
    // NOP, Q_IFACE, Q_CMDMAP, Q_PGMNAME, Q_SERBUF, Q_BUSTYPE, Q_WRNMAXLEN; SYNCNOP, Q_RDNMAXLEN,
    // S_BUSTYPE, O_SPIOP, S_SPI_FREQ.
    map[0] = 0x3F;
    map[1] = 0x01;
    map[2] = 0x1F;
    answer.insert(answer.end(), map.begin(), map.end());
    return answer;
}

std::vector<CommandCase> CommandCases() {
    Bytes name{ACK, 'k', 'e', 's', 't', 'r', 'e', 'l', 'c', 't', 'l'};
    name.resize(17, 0);
    return {
        {"Nop", {0x00}, {ACK}, {}},
        {"InterfaceVersion", {0x01}, {ACK, 0x01, 0x00}, {}},
        {"CommandMap", {0x02}, CommandMapAnswer(), {}},
        {"ProgrammerName", {0x03}, name, {}},
        {"SerialBuffer", {0x04}, {ACK, 0xFF, 0xFF}, {}},
        {"BusTypes", {0x05}, {ACK, 0x08}, {}},
        {"MaxSendLength", {0x08}, {ACK, 0x00, 0x10, 0x00}, {}},
        {"SyncNop", {0x10}, {NAK, ACK}, {}},
        {"MaxReceiveLength", {0x11}, {ACK, 0x00, 0x00, 0x01}, {}},
        {"SetBusSpi", {0x12, 0x08}, {ACK}, {}},
        {"SetBusSeveralWithSpi", {0x12, 0x0F}, {ACK}, {}},
        {"SetBusParallelOnly", {0x12, 0x01}, {NAK}, {}},
        {"SpiFrequencyTaken", {0x14, 0x40, 0x42, 0x0F, 0x00}, {ACK, 0x40, 0x42, 0x0F, 0x00}, {}},
        {"SpiFrequencyZero", {0x14, 0, 0, 0, 0}, {NAK}, {}},
        {"ReadId", {0x13, 1, 0, 0, 3, 0, 0, 0x9F}, {ACK, 0xA0, 0xA1, 0xA2}, {{0x9F}}},
        {"WriteEnableNoAnswer", {0x13, 1, 0, 0, 0, 0, 0, 0x06}, {ACK}, {{0x06}}},
        {"EmptyOperation", {0x13, 0, 0, 0, 0, 0, 0}, {ACK}, {{}}},
        {"ReceiveOnly", {0x13, 0, 0, 0, 2, 0, 0}, {ACK, 0xA0, 0xA1}, {{}}},
        {"SendTooLongSkipped",
         [] {
             Bytes command{0x13, 0x01, 0x10, 0x00, 0, 0, 0};
             command.resize(command.size() + 0x1001, 0x00); // data that reads as NOPs
             return command;
         }(),
         {NAK},
         {}},
        {"ReceiveTooLong", {0x13, 0, 0, 0, 0x01, 0x00, 0x01}, {NAK}, {}},
        {"ParallelReadNotServed", {0x09}, {NAK}, {}},
        {"OperationBufferNotServed", {0x07}, {NAK}, {}},
        {"UnknownOpcode", {0xFF}, {NAK}, {}},
        {"PinStateNotServed", {0x15}, {NAK}, {}},
        {"SeveralCommands", {0x00, 0x10, 0x05}, {ACK, NAK, ACK, ACK, 0x08}, {}},
    };
}

class SessionCommands : public testing::TestWithParam<CommandCase> {};

TEST_P(SessionCommands, AnswerAndFramesWholeAndBytewise) {
    const CommandCase& c = GetParam();
    FakeSpi whole;
    Session session(whole.Operation());
    EXPECT_EQ(Feed(session, c.command), c.answer);
    EXPECT_EQ(whole.frames, c.frames);
    EXPECT_FALSE(session.InCommand());

    // The same bytes one at a time, as a slow connection delivers them.
    FakeSpi bytewise;
    Session slow(bytewise.Operation());
    Bytes answer;
    for (const std::uint8_t byte : c.command)
        slow.Receive(Bytes{byte}, answer);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(bytewise.frames, c.frames);
}

INSTANTIATE_TEST_SUITE_P(Serprog, SessionCommands, testing::ValuesIn(CommandCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SerprogSession, FailedFrameIsNakWithoutAnswerBytes) {
    FakeSpi spi;
    spi.fails = true;
    Session session(spi.Operation());
    EXPECT_EQ(Feed(session, {0x13, 1, 0, 0, 3, 0, 0, 0x9F, 0x00}), (Bytes{NAK, ACK}));
}

// A command that has not come whole runs no frame: a client that goes away in the middle
// leaves the interface as it was, disabled.
TEST(SerprogSession, PartialOperationRunsNoFrame) {
    FakeSpi spi;
    Session session(spi.Operation());
    EXPECT_TRUE(Feed(session, {0x13, 5, 0, 0, 1, 0, 0, 0x03, 0x00}).empty());
    EXPECT_TRUE(session.InCommand());
    EXPECT_TRUE(spi.frames.empty());
    EXPECT_EQ(Feed(session, {0x00, 0x10, 0x20}), (Bytes{ACK, 0xA0}));
    EXPECT_EQ(spi.frames, (std::vector<Bytes>{{0x03, 0x00, 0x00, 0x10, 0x20}}));
}

// Taken up to an operation at a time, the bytes stop after each frame so that the caller can
// answer and look for a stop request between operations; commands without a frame, and a
// refused operation, run on.
TEST(SerprogSession, TakesBytesUpToEachOperation) {
    FakeSpi spi;
    Session session(spi.Operation());
    const Bytes readId{0x13, 1, 0, 0, 3, 0, 0, 0x9F};
    const Bytes writeEnable{0x13, 1, 0, 0, 0, 0, 0, 0x06};
    const Bytes refused{0x13, 0, 0, 0, 0x01, 0x00, 0x01};
    Bytes bytes{0x00};
    for (const Bytes& part : {readId, refused, writeEnable, Bytes{0x10}})
        bytes.insert(bytes.end(), part.begin(), part.end());

    struct Step {
        std::size_t taken;
        Bytes answer;
        std::size_t frames;
    };
    const Step steps[] = {{1 + readId.size(), {ACK, ACK, 0xA0, 0xA1, 0xA2}, 1},
                          {refused.size() + writeEnable.size(), {NAK, ACK}, 2},
                          {1, {NAK, ACK}, 2}};
    std::span<const std::uint8_t> rest(bytes);
    for (const Step& step : steps) {
        Bytes answer;
        const std::size_t taken = session.ReceiveUpToOperation(rest, answer);
        EXPECT_EQ(taken, step.taken);
        EXPECT_EQ(answer, step.answer);
        EXPECT_EQ(spi.frames.size(), step.frames);
        rest = rest.subspan(taken);
    }
    EXPECT_TRUE(rest.empty());
}

} // namespace
