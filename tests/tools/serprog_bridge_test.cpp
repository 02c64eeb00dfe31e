// `kestrelctl serprog` as a process on a test machine: the port line, the protocol over TCP
// reaching the card's flash, the updater's mutex while a client is connected, hostile clients
// (garbage, never reading, idle, leaving the write-enable latch set, many operations at once,
// no descriptors left), and Ctrl+C.
#include <gtest/gtest.h>

#include <cstdlib>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>

#include "serprog_fixture.h"

namespace {

using kestrel::testing::Bridge;
using kestrel::testing::Client;
using kestrel::testing::SmallCard;
using kestrel::testing::ToolMachine;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;
const std::string kAlreadyRunning = "Another instance of IF Updater is already running.\n";

// An SPI operation: the bytes to send and the number of answer bytes.
Bytes SpiOperation(const Bytes& send, std::uint32_t receive) {
    const auto length = static_cast<std::uint32_t>(send.size());
    Bytes command{0x13};
    for (const std::uint32_t field : {length, receive})
        for (int shift = 0; shift < 24; shift += 8)
            command.push_back(static_cast<std::uint8_t>(field >> shift));
    for (const std::uint8_t byte : send)
        command.push_back(byte);
    return command;
}

TEST(SerprogBridge, ServesTheCardsFlashUntilCtrlC) {
    ToolMachine machine(SmallCard());
    machine.Card().PokeFlash(0x1234, Bytes{0xC0, 0xFF, 0xEE});
    Bridge bridge(machine);
    ASSERT_TRUE(bridge.Started());
    EXPECT_NE(bridge.Port(), 0);

    Client client(bridge.Port());
    ASSERT_TRUE(client.Connected());
    EXPECT_EQ(client.Ask({0x10}, 2), (Bytes{NAK, ACK}));
    EXPECT_EQ(client.Ask({0x01}, 3), (Bytes{ACK, 0x01, 0x00}));
    EXPECT_EQ(client.Ask(SpiOperation({0x9F}, 3), 4), (Bytes{ACK, 0xEF, 0x40, 0x14}));
    EXPECT_EQ(client.Ask(SpiOperation({0x03, 0x00, 0x12, 0x34}, 3), 4),
              (Bytes{ACK, 0xC0, 0xFF, 0xEE}));
    // A page program through two operations, as a client writes.
    EXPECT_EQ(client.Ask(SpiOperation({0x06}, 0), 1), Bytes{ACK});
    EXPECT_EQ(client.Ask(SpiOperation({0x02, 0x00, 0x20, 0x00, 0x5A, 0xA5}, 0), 1), Bytes{ACK});
    EXPECT_EQ(client.Ask(SpiOperation({0x05}, 1), 2), (Bytes{ACK, 0x00}));
    EXPECT_EQ(machine.Flash(0x2000, 2), (Bytes{0x5A, 0xA5}));

    bridge.Tool().Signal(SIGINT);
    const auto result = bridge.Tool().Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, std::to_string(bridge.Port()) + "\n");
    // The connection was reset: a client waiting for answers sees an error at once.
    std::size_t received = 0;
    EXPECT_EQ(client.ReadToEnd(received), ECONNRESET);
    EXPECT_EQ(received, 0u);
}

// With --json the start-up document is the only output: one line, before the first client.
TEST(SerprogBridge, JsonStartupDocumentIsItsOnlyOutput) {
    ToolMachine machine(SmallCard());
    Bridge bridge(machine, true);
    ASSERT_TRUE(bridge.Started());
    const std::string expected =
        R"({"address":"127.0.0.1","port":)" + std::to_string(bridge.Port()) + "}\n";
    EXPECT_EQ(bridge.Tool().Output(), expected);
    Client client(bridge.Port());
    EXPECT_EQ(client.Ask(SpiOperation({0x9F}, 3), 4), (Bytes{ACK, 0xEF, 0x40, 0x14}));
    client.Close();

    bridge.Tool().Signal(SIGINT);
    const auto result = bridge.Tool().Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, expected);
}

// While a client is connected the bridge holds the updater's mutex: a flash command and a
// second bridge refuse to run; the bridge's next client is served after the first left, also
// when the first went away in the middle of a command after garbage.
TEST(SerprogBridge, HoldsTheUpdaterMutexForItsClient) {
    ToolMachine machine(SmallCard());
    Bridge bridge(machine);
    ASSERT_TRUE(bridge.Started());
    {
        Client first(bridge.Port());
        ASSERT_EQ(first.Ask({0x00}, 1), Bytes{ACK}); // connected and served: the mutex is held

        // A flash command waits for the mutex as long as its limit says, then gives up.
        ::setenv("KESTREL_LOCK_LIMIT_MS", "100", 1);
        const auto flashRead = machine.Run({"flash", "read", "0", "16", "-o", machine.File("x")});
        ::unsetenv("KESTREL_LOCK_LIMIT_MS");
        EXPECT_EQ(flashRead.exitCode, 1);
        EXPECT_EQ(flashRead.err,
                  "Another instance of IF Updater is already running. Gave up after 100 ms.\n");
        const auto second = machine.Run({"serprog", "--listen", "127.0.0.1:0"});
        EXPECT_EQ(second.exitCode, 1);
        EXPECT_EQ(second.err, kAlreadyRunning);
        EXPECT_EQ(second.out, "");

        first.Send({0xFF, 0x07, 0x42});                               // garbage
        first.Send({0x13, 0x04, 0x00, 0x00, 0x10, 0x00, 0x00, 0x03}); // an operation cut off
    }
    Client next(bridge.Port());
    ASSERT_TRUE(next.Connected());
    EXPECT_EQ(next.Ask(SpiOperation({0x9F}, 3), 4), (Bytes{ACK, 0xEF, 0x40, 0x14}));
    next.Close();

    bridge.Tool().Signal(SIGTERM);
    EXPECT_EQ(bridge.Tool().Wait().exitCode, 0);
}

// A client that sends commands and never reads their answers leaves the bridge waiting to send;
// Ctrl+C still ends it.
TEST(SerprogBridge, ClientThatNeverReadsCannotHangIt) {
    ToolMachine machine(SmallCard());
    Bridge bridge(machine);
    ASSERT_TRUE(bridge.Started());
    Client client(bridge.Port());
    ASSERT_TRUE(client.Connected());
    client.FloodWithoutReading(0x02); // each answered with 33 bytes

    bridge.Tool().Signal(SIGINT);
    EXPECT_EQ(bridge.Tool().Wait().exitCode, 0);
}

// A client that leaves with the write-enable latch set leaves it clear for the next one.
TEST(SerprogBridge, ClientThatLeavesAfterWriteEnableLeavesTheLatchClear) {
    ToolMachine machine(SmallCard());
    Bridge bridge(machine);
    ASSERT_TRUE(bridge.Started());
    const Bytes readStatus = SpiOperation({0x05}, 1);
    {
        Client first(bridge.Port());
        EXPECT_EQ(first.Ask(SpiOperation({0x06}, 0), 1), Bytes{ACK});
        EXPECT_EQ(first.Ask(readStatus, 2), (Bytes{ACK, 0x02})); // WEL set
    }
    Client next(bridge.Port());
    EXPECT_EQ(next.Ask(readStatus, 2), (Bytes{ACK, 0x00}));
    // Without a Write Enable of its own, its Page Program changes nothing.
    EXPECT_EQ(next.Ask(SpiOperation({0x02, 0x00, 0x20, 0x00, 0x5A}, 0), 1), Bytes{ACK});
    EXPECT_EQ(machine.Flash(0x2000, 1), Bytes{0xFF});
    next.Close();

    bridge.Tool().Signal(SIGINT);
    EXPECT_EQ(bridge.Tool().Wait().exitCode, 0);
}

// Ctrl+C is looked at between the operations of a client that sends many at once: a chunk of
// 578 reads between two page programs ends after the operation that ran when the stop came, so
// the second page program never runs. The test hook holds the bridge after its third operation
// until the stop request is in. (The reads are short, so that a bridge that ran the whole chunk
// fails the test in seconds rather than in the minutes 64 KiB reads would take.)
TEST(SerprogBridge, CtrlCEndsPipelinedOperationsBetweenTwo) {
    ToolMachine machine(SmallCard());
    Bridge bridge(machine, false, {}, {"KESTREL_SERPROG_PAUSE=3"});
    ASSERT_TRUE(bridge.Started());
    const Bytes writeEnable = SpiOperation({0x06}, 0);
    Bytes chunk = writeEnable;
    for (const Bytes& part :
         {SpiOperation({0x02, 0x00, 0x30, 0x00, 0xC0, 0xFF, 0xEE, 0x00}, 0),
          [] {
              Bytes reads;
              for (int i = 0; i < 578; ++i)
                  reads.insert(reads.end(), {0x13, 0, 0, 0, 0x00, 0x01, 0x00}); // 256 bytes
              return reads;
          }(),
          writeEnable, SpiOperation({0x02, 0x00, 0x31, 0x00, 0xC0, 0xFF, 0xEE, 0x00}, 0)})
        chunk.insert(chunk.end(), part.begin(), part.end());
    ASSERT_LE(chunk.size(), 4096u); // one read of the bridge's

    Client client(bridge.Port());
    client.Send(chunk);
    ASSERT_TRUE(bridge.Tool().WaitForError("kestrelctl: paused after SPI operation 3\n"));
    bridge.Tool().Signal(SIGINT);
    const auto result = bridge.Tool().Wait();
    EXPECT_EQ(result.exitCode, 0) << result.err;

    EXPECT_EQ(machine.Flash(0x3000, 4), (Bytes{0xC0, 0xFF, 0xEE, 0x00}));
    EXPECT_EQ(machine.Flash(0x3100, 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    // At most the answers of the three operations came, then the reset.
    std::size_t received = 0;
    EXPECT_EQ(client.ReadToEnd(received), ECONNRESET);
    EXPECT_LE(received, 2u + 1 + 0x100);
}

// A client that sends nothing, or reads none of its answers, for the idle limit is dropped with
// a message; the next client is served.
TEST(SerprogBridge, IdleClientIsDropped) {
    ToolMachine machine(SmallCard());
    Bridge bridge(machine, false, {"--idle-timeout", "1"});
    ASSERT_TRUE(bridge.Started());
    struct IdleCase {
        bool reads;
        std::string why;
    };
    for (const IdleCase& c : {IdleCase{true, "it sent nothing for 1 s"},
                              IdleCase{false, "it read none of its answers for 1 s"}}) {
        Client idle(bridge.Port());
        ASSERT_EQ(idle.Ask({0x00}, 1), Bytes{ACK});
        if (!c.reads)
            idle.FloodWithoutReading(0x02);
        ASSERT_TRUE(bridge.Tool().WaitForError(" dropped: " + c.why + ".\n")) << c.why;
        std::size_t received = 0;
        EXPECT_EQ(idle.ReadToEnd(received), ECONNRESET) << c.why;
    }
    Client next(bridge.Port());
    EXPECT_EQ(next.Ask(SpiOperation({0x9F}, 3), 4), (Bytes{ACK, 0xEF, 0x40, 0x14}));
    next.Close();

    bridge.Tool().Signal(SIGINT);
    EXPECT_EQ(bridge.Tool().Wait().exitCode, 0);
}

// Descriptor numbers below the lowest one the process has free.
rlim_t LowestFreeDescriptor(pid_t pid) {
    std::set<rlim_t> open;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
        open.insert(std::stoul(entry.path().filename().string()));
    rlim_t lowest = 0;
    while (open.contains(lowest))
        ++lowest;
    return lowest;
}

// With a descriptor left for a client but none for the updater's mutex, the refusal names that
// cause; with none left for a client, the bridge says why and waits longer after each failed
// accept (the messages count the attempts). Once descriptors are free, the client is served.
// (No client is served while descriptors are short: the sanitizers need some for their checks.)
TEST(SerprogBridge, OutOfDescriptorsBacksOffAndRecovers) {
    ToolMachine machine(SmallCard());
    Bridge bridge(machine);
    ASSERT_TRUE(bridge.Started());
    rlimit normal = {};
    ASSERT_EQ(::prlimit(bridge.Tool().Pid(), RLIMIT_NOFILE, nullptr, &normal), 0);
    const rlim_t lowestFree = LowestFreeDescriptor(bridge.Tool().Pid());
    auto limitTo = [&](rlim_t descriptors) {
        const rlimit limit = {descriptors, normal.rlim_max};
        ASSERT_EQ(::prlimit(bridge.Tool().Pid(), RLIMIT_NOFILE, &limit, nullptr), 0);
    };

    limitTo(lowestFree + 1);
    {
        Client refused(bridge.Port());
        ASSERT_TRUE(bridge.Tool().WaitForError(
            " refused: Can not create the mutex VlSramUpdater: too many open files. Error: 4\n"))
            << bridge.Tool().ErrorOutput();
        std::size_t received = 0;
        EXPECT_EQ(refused.ReadToEnd(received), 0);
    }

    limitTo(lowestFree);
    Client waiting(bridge.Port()); // connected in the listen queue
    ASSERT_TRUE(waiting.Connected());
    ASSERT_TRUE(bridge.Tool().WaitForError("trying again in 1000 ms\n"));
    std::string expected;
    for (const int ms : {10, 20, 40, 80, 160, 320, 640, 1000})
        expected += "Cannot take a client: Too many open files; trying again in " +
                    std::to_string(ms) + " ms\n";
    const std::string& err = bridge.Tool().ErrorOutput();
    EXPECT_EQ(err.substr(err.find('\n') + 1, expected.size()), expected);

    limitTo(normal.rlim_cur);
    EXPECT_EQ(waiting.Ask(SpiOperation({0x9F}, 3), 4), (Bytes{ACK, 0xEF, 0x40, 0x14}));
    EXPECT_TRUE(bridge.Tool().WaitForError("Taking clients again.\n"));
    waiting.Close();

    bridge.Tool().Signal(SIGINT);
    EXPECT_EQ(bridge.Tool().Wait().exitCode, 0);
}

// Listening on every address works, with a warning at run time.
TEST(SerprogBridge, WildcardAddressIsWarnedAbout) {
    ToolMachine machine(SmallCard());
    Bridge bridge(machine, false, {"--listen", "0.0.0.0:0"});
    ASSERT_TRUE(bridge.Started());
    bridge.Tool().Signal(SIGINT);
    const auto result = bridge.Tool().Wait();
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.err, "Listening on every address of this host (0.0.0.0): anyone who can "
                          "reach it over the network may read and write the flash.\n");
}

struct RefusalCase {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    int exitCode;
    std::string err;
};

class SerprogRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(SerprogRefusals, ExitStatusAndMessage) {
    const RefusalCase& c = GetParam();
    ToolMachine machine(c.config);
    const auto result = machine.Run(c.args);
    EXPECT_EQ(result.exitCode, c.exitCode);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find(c.err), std::string::npos) << result.err;

    // With --json the refusal is the document's error object, with the same exit status.
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    const auto json = machine.Run(args);
    EXPECT_EQ(json.exitCode, c.exitCode);
    const nlohmann::json error = nlohmann::json::parse(json.out).at("error");
    EXPECT_EQ(error.at("exit_status"), c.exitCode);
    EXPECT_NE(error.at("message").get<std::string>().find(c.err.substr(0, c.err.find('\n'))),
              std::string::npos)
        << json.out;
}

INSTANTIATE_TEST_SUITE_P(
    Serprog, SerprogRefusals,
    testing::Values(
        RefusalCase{"NoCard", "", {"serprog"}, 1, "No IF device present.\n"},
        RefusalCase{"NotAnAddress",
                    SmallCard(),
                    {"serprog", "--listen", "localhost:4000"},
                    2,
                    "'localhost' is not an IPv4 address"},
        RefusalCase{"PortTooLarge",
                    SmallCard(),
                    {"serprog", "--listen", "127.0.0.1:65536"},
                    2,
                    "'65536' is not a port number"},
        RefusalCase{"BroadcastAddress",
                    SmallCard(),
                    {"serprog", "--listen", "255.255.255.255:4000"},
                    2,
                    "'255.255.255.255' is a broadcast or multicast address"},
        RefusalCase{"MulticastAddress",
                    SmallCard(),
                    {"serprog", "--listen", "224.0.0.1:4000"},
                    2,
                    "'224.0.0.1' is a broadcast or multicast address"},
        RefusalCase{
            "NoIdleTimeout", SmallCard(), {"serprog", "--idle-timeout", "0"}, 2, "--idle-timeout"},
        RefusalCase{"AddressNotOfThisHost",
                    SmallCard(),
                    {"serprog", "--listen", "192.0.2.1:4000"},
                    1,
                    "Cannot listen on 192.0.2.1:4000: "}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
