// The serial flasher protocol ("serprog", version 1) of one client, free of sockets: bytes from
// the client go in, the answers of every command they complete come out, and each SPI
// operation is handed to the caller as one frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace kestrel::tools::serprog {

constexpr std::uint8_t ACK = 0x06;
constexpr std::uint8_t NAK = 0x15;

// Opcodes of the protocol that the bridge serves.
enum Command : std::uint8_t {
    S_CMD_NOP = 0x00,
    S_CMD_Q_IFACE = 0x01,
    S_CMD_Q_CMDMAP = 0x02,
    S_CMD_Q_PGMNAME = 0x03,
    S_CMD_Q_SERBUF = 0x04,
    S_CMD_Q_BUSTYPE = 0x05,
    S_CMD_Q_WRNMAXLEN = 0x08,
    S_CMD_SYNCNOP = 0x10,
    S_CMD_Q_RDNMAXLEN = 0x11,
    S_CMD_S_BUSTYPE = 0x12,
    S_CMD_O_SPIOP = 0x13,
    S_CMD_S_SPI_FREQ = 0x14,
};

constexpr std::uint16_t INTERFACE_VERSION = 1;
constexpr std::uint8_t BUS_SPI = 0x08;
// The programmer name, padded with zero bytes to 16.
constexpr char PROGRAMMER_NAME[] = "kestrelctl";
// TCP has flow control: the protocol asks for a big value then.
constexpr std::uint16_t SERIAL_BUFFER_SIZE = 0xFFFF;
// Longest SPI operation in each direction. A page program is 260 bytes; reads of 64 KiB keep
// the round trips few and the answer buffer small.
constexpr std::uint32_t MAX_SEND_LENGTH = 0x1000;
constexpr std::uint32_t MAX_RECEIVE_LENGTH = 0x10000;

// One SPI operation as one frame: enable the programming interface, send `send`, fill
// `receive` with the answer bytes that follow, disable. False when the frame failed.
using SpiOperation =
    std::function<bool(std::span<const std::uint8_t> send, std::span<std::uint8_t> receive)>;

class Session {
public:
    explicit Session(SpiOperation spi);

    // Takes the next bytes from the client; appends the answers of the commands they complete
    // to `answer`. A command whose bytes have not all come yet waits for the next call.
    void Receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& answer);

    // As Receive, but stops once an SPI operation has run, so that the caller can send its
    // answer and look for a stop request before the next one. Returns the bytes taken.
    std::size_t ReceiveUpToOperation(std::span<const std::uint8_t> bytes,
                                     std::vector<std::uint8_t>& answer);

    // Whether a command has begun and waits for more bytes.
    bool InCommand() const { return state_ != State::Opcode; }

private:
    enum class State { Opcode, Parameters, SendData, SkipData };

    // Takes the bytes of one state from the front of `bytes`; returns how many.
    std::size_t Step(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& answer);
    void TakeOpcode(std::uint8_t opcode, std::vector<std::uint8_t>& answer);
    void Execute(std::vector<std::uint8_t>& answer);
    void BeginSpiOperation(std::vector<std::uint8_t>& answer);
    void RunSpiOperation(std::vector<std::uint8_t>& answer);

    SpiOperation spi_;
    State state_ = State::Opcode;
    std::uint8_t opcode_ = 0;
    std::array<std::uint8_t, 6> parameters_{};
    std::size_t parameterCount_ = 0;
    std::size_t parametersHad_ = 0;
    std::uint32_t receiveLength_ = 0;
    // Bytes still to come of an SPI operation's data: kept, or skipped after a refusal.
    std::uint32_t dataLeft_ = 0;
    std::vector<std::uint8_t> send_;
    std::vector<std::uint8_t> received_;
    bool operationRan_ = false;
};

} // namespace kestrel::tools::serprog
