// The memory requests the tests' procedures make through the device client, as a log: the
// client's ReadMemory and WriteMemory are wrapped at link time (-Wl,--wrap), so the procedures
// and the real client run unchanged and each call is seen with its offset and count.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

namespace memtest_testing {

struct ClientCall {
    enum Kind : std::uint8_t { Read, Write } kind;
    std::int32_t offset;
    std::uint32_t count;

    bool operator==(const ClientCall&) const = default;
};

inline ClientCall ReadCall(std::int32_t offset, std::uint32_t count) {
    return {ClientCall::Read, offset, count};
}

inline ClientCall WriteCall(std::int32_t offset, std::uint32_t count) {
    return {ClientCall::Write, offset, count};
}

std::ostream& operator<<(std::ostream& out, const ClientCall& call);

// Records every ReadMemory and WriteMemory call while started. Thread-safe.
class ClientCallLog {
public:
    // A hook sees each call while the log is started, before the call reaches the device;
    // returning false fails the call with ERROR_IO_DEVICE instead.
    using Hook = std::function<bool(const ClientCall&)>;

    static void Start(Hook hook = {});
    static std::vector<ClientCall> Stop();
};

} // namespace memtest_testing
