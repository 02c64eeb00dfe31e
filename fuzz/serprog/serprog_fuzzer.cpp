// libFuzzer target for the serial flasher protocol: any bytes from a client, split into
// deliveries at points the input chooses. Every command is answered by ACK or NAK first, an SPI
// operation never exceeds the lengths the bridge announces, and the answers do not depend on
// how the bytes were split.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "SerprogSession.h"

namespace {

using namespace kestrel::tools::serprog;

// A flash stand-in that fails the frames whose first byte is 0xEE, so that refusals are reached.
bool FakeFrame(std::span<const std::uint8_t> send, std::span<std::uint8_t> receive) {
    if (send.size() > MAX_SEND_LENGTH || receive.size() > MAX_RECEIVE_LENGTH)
        std::abort();
    for (std::size_t i = 0; i < receive.size(); ++i)
        receive[i] = static_cast<std::uint8_t>(i);
    return send.empty() || send[0] != 0xEE;
}

std::vector<std::uint8_t> Answer(std::span<const std::uint8_t> stream, std::size_t piece) {
    Session session(FakeFrame);
    std::vector<std::uint8_t> answer;
    while (!stream.empty()) {
        const std::size_t n = std::min(piece, stream.size());
        session.Receive(stream.first(n), answer);
        stream = stream.subspan(n);
    }
    return answer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    // The first byte picks the size of the pieces the rest arrives in.
    const std::size_t piece = data[0] % 16 + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    const std::vector<std::uint8_t> whole = Answer(stream, stream.size() + 1);
    if (Answer(stream, piece) != whole)
        std::abort();
    if (!whole.empty() && whole[0] != ACK && whole[0] != NAK)
        std::abort();
    return 0;
}
