// The serial flasher protocol of one client: a byte-wise parser of commands and their answers.
#include "SerprogSession.h"

#include <algorithm>
#include <cstring>

namespace kestrel::tools::serprog {

namespace {

// Parameter bytes that follow each opcode the bridge serves (O_SPIOP: the two lengths; its
// data follows them).
constexpr std::size_t ParameterCount(std::uint8_t opcode) {
    switch (opcode) {
    case S_CMD_S_BUSTYPE:
        return 1;
    case S_CMD_S_SPI_FREQ:
        return 4;
    case S_CMD_O_SPIOP:
        return 6;
    default:
        return 0;
    }
}

constexpr bool Served(std::uint8_t opcode) {
    switch (opcode) {
    case S_CMD_NOP:
    case S_CMD_Q_IFACE:
    case S_CMD_Q_CMDMAP:
    case S_CMD_Q_PGMNAME:
    case S_CMD_Q_SERBUF:
    case S_CMD_Q_BUSTYPE:
    case S_CMD_Q_WRNMAXLEN:
    case S_CMD_SYNCNOP:
    case S_CMD_Q_RDNMAXLEN:
    case S_CMD_S_BUSTYPE:
    case S_CMD_O_SPIOP:
    case S_CMD_S_SPI_FREQ:
        return true;
    default:
        return false;
    }
}

// The command map: bit n of the 256 stands for opcode n.
std::array<std::uint8_t, 32> CommandMap() {
    std::array<std::uint8_t, 32> map{};
    for (unsigned opcode = 0; opcode < 256; ++opcode) {
        if (Served(static_cast<std::uint8_t>(opcode)))
            map[opcode / 8] |= static_cast<std::uint8_t>(1u << (opcode % 8));
    }
    return map;
}

// Multi-byte values are little-endian; lengths are 24 bits.
void PutLittleEndian(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

std::uint32_t GetLittleEndian(const std::uint8_t* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = count - 1; i >= 0; --i)
        value = value << 8 | bytes[i];
    return value;
}

} // namespace

Session::Session(SpiOperation spi) : spi_(std::move(spi)) {}

void Session::Receive(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& answer) {
    while (!bytes.empty())
        bytes = bytes.subspan(ReceiveUpToOperation(bytes, answer));
}

std::size_t Session::ReceiveUpToOperation(std::span<const std::uint8_t> bytes,
                                          std::vector<std::uint8_t>& answer) {
    std::size_t taken = 0;
    operationRan_ = false;
    while (taken < bytes.size() && !operationRan_)
        taken += Step(bytes.subspan(taken), answer);
    return taken;
}

std::size_t Session::Step(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& answer) {
    switch (state_) {
    case State::Opcode:
        TakeOpcode(bytes.front(), answer);
        return 1;
    case State::Parameters: {
        const std::size_t n = std::min(bytes.size(), parameterCount_ - parametersHad_);
        std::copy_n(bytes.begin(), n, parameters_.begin() + parametersHad_);
        parametersHad_ += n;
        if (parametersHad_ == parameterCount_)
            Execute(answer);
        return n;
    }
    case State::SendData: {
        const std::size_t n = std::min<std::size_t>(bytes.size(), dataLeft_);
        send_.insert(send_.end(), bytes.begin(), bytes.begin() + n);
        dataLeft_ -= static_cast<std::uint32_t>(n);
        if (dataLeft_ == 0)
            RunSpiOperation(answer);
        return n;
    }
    case State::SkipData: {
        const std::size_t n = std::min<std::size_t>(bytes.size(), dataLeft_);
        dataLeft_ -= static_cast<std::uint32_t>(n);
        if (dataLeft_ == 0) {
            answer.push_back(NAK);
            state_ = State::Opcode;
        }
        return n;
    }
    }
    return bytes.size();
}

// An opcode the bridge does not serve is refused at once: its parameters, if it has any, are
// unknown here, and the client resynchronises with SYNCNOP.
void Session::TakeOpcode(std::uint8_t opcode, std::vector<std::uint8_t>& answer) {
    if (!Served(opcode)) {
        answer.push_back(NAK);
        return;
    }
    opcode_ = opcode;
    parameterCount_ = ParameterCount(opcode);
    parametersHad_ = 0;
    if (parameterCount_ == 0)
        Execute(answer);
    else
        state_ = State::Parameters;
}

void Session::Execute(std::vector<std::uint8_t>& answer) {
    state_ = State::Opcode;
    switch (opcode_) {
    case S_CMD_NOP:
        answer.push_back(ACK);
        break;
    case S_CMD_Q_IFACE:
        answer.push_back(ACK);
        PutLittleEndian(answer, INTERFACE_VERSION, 2);
        break;
    case S_CMD_Q_CMDMAP: {
        answer.push_back(ACK);
        const std::array<std::uint8_t, 32> map = CommandMap();
        answer.insert(answer.end(), map.begin(), map.end());
        break;
    }
    case S_CMD_Q_PGMNAME: {
        answer.push_back(ACK);
        char name[16] = {};
        std::memcpy(name, PROGRAMMER_NAME, sizeof(PROGRAMMER_NAME));
        answer.insert(answer.end(), name, name + sizeof(name));
        break;
    }
    case S_CMD_Q_SERBUF:
        answer.push_back(ACK);
        PutLittleEndian(answer, SERIAL_BUFFER_SIZE, 2);
        break;
    case S_CMD_Q_BUSTYPE:
        answer.push_back(ACK);
        answer.push_back(BUS_SPI);
        break;
    case S_CMD_Q_WRNMAXLEN:
        answer.push_back(ACK);
        PutLittleEndian(answer, MAX_SEND_LENGTH, 3);
        break;
    case S_CMD_SYNCNOP:
        answer.push_back(NAK);
        answer.push_back(ACK);
        break;
    case S_CMD_Q_RDNMAXLEN:
        answer.push_back(ACK);
        PutLittleEndian(answer, MAX_RECEIVE_LENGTH, 3);
        break;
    case S_CMD_S_BUSTYPE:
        // With several bits set the programmer picks among them; SPI is all it has.
        answer.push_back((parameters_[0] & BUS_SPI) != 0 ? ACK : NAK);
        break;
    case S_CMD_S_SPI_FREQ: {
        // The card clocks the flash by itself: any frequency is taken as asked; 0 is reserved.
        const std::uint32_t frequency = GetLittleEndian(parameters_.data(), 4);
        if (frequency == 0) {
            answer.push_back(NAK);
            break;
        }
        answer.push_back(ACK);
        PutLittleEndian(answer, frequency, 4);
        break;
    }
    case S_CMD_O_SPIOP:
        BeginSpiOperation(answer);
        break;
    default:
        answer.push_back(NAK);
        break;
    }
}

// The two lengths are in; the data to send follows. Lengths above the maxima are refused once
// their data has gone by, so that the next opcode is read in step.
void Session::BeginSpiOperation(std::vector<std::uint8_t>& answer) {
    const std::uint32_t sendLength = GetLittleEndian(parameters_.data(), 3);
    receiveLength_ = GetLittleEndian(parameters_.data() + 3, 3);
    dataLeft_ = sendLength;
    const bool fits = sendLength <= MAX_SEND_LENGTH && receiveLength_ <= MAX_RECEIVE_LENGTH;
    if (!fits) {
        state_ = sendLength == 0 ? State::Opcode : State::SkipData;
        if (sendLength == 0)
            answer.push_back(NAK);
        return;
    }
    send_.clear();
    send_.reserve(sendLength);
    state_ = State::SendData;
    if (sendLength == 0)
        RunSpiOperation(answer);
}

// The whole command is in: one frame, then ACK and the answer bytes, or NAK alone.
void Session::RunSpiOperation(std::vector<std::uint8_t>& answer) {
    state_ = State::Opcode;
    operationRan_ = true;
    received_.assign(receiveLength_, 0xFF);
    if (!spi_(send_, received_)) {
        answer.push_back(NAK);
        return;
    }
    answer.push_back(ACK);
    answer.insert(answer.end(), received_.begin(), received_.end());
}

} // namespace kestrel::tools::serprog
