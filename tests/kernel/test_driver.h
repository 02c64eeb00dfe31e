// The kernel tests' own driver module: what it saw and how it answers, shared with the tests
// through one control block that the module exports.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kestrel::testing {

// Device control codes of the test driver (device type 0x8001, METHOD in the low bits).
inline constexpr std::uint32_t kEchoBuffered = (0x8001u << 16) | (0x900u << 2) | 0;
inline constexpr std::uint32_t kNeedsRead = (0x8001u << 16) | (1u << 14) | (0x901u << 2) | 0;
inline constexpr std::uint32_t kNeedsWrite = (0x8001u << 16) | (2u << 14) | (0x902u << 2) | 0;
inline constexpr std::uint32_t kOutDirect = (0x8001u << 16) | (0x903u << 2) | 2;

enum class ReadMode : int {
    Normal,        // one 8-bit register read per byte, completed with the count
    CompleteTwice, // completes, then completes again
    NoCompletion,  // returns without completing
    Block,         // waits until released, then as Normal
};

struct TestDriverControl {
    void Log(std::string event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
    }
    std::vector<std::string> Events() {
        std::lock_guard lock(mutex);
        return events;
    }

    std::mutex mutex;
    std::vector<std::string> events; // Plug and Play, stop and cleanup callbacks in order

    // How requests are answered.
    std::atomic<ReadMode> readMode{ReadMode::Normal};
    std::atomic<bool> allowZeroLength{false};
    std::atomic<std::int32_t> controlStatus{0};
    std::atomic<std::uint64_t> controlInformation{0};
    std::atomic<bool> leaveOutputUnwritten{false}; // completes control requests without a store
    std::atomic<bool> releaseBlocked{false};

    // What requests saw.
    std::atomic<int> blockedReads{0};
    std::atomic<int> readsPresented{0};
    std::atomic<int> requestsWhileReleased{0};
    std::atomic<bool> inputVisibleInOutput{false};
    std::atomic<std::int32_t> emptyInputStatus{0};
    std::atomic<void*> outputBuffer{nullptr};
    std::atomic<std::int64_t> lastOffset{-1};

    // The trace logger that enabled the driver's classic provider (0: none).
    std::atomic<std::uint64_t> logger{0};
    std::atomic<int> traceLevel{0};
    std::atomic<std::uint32_t> traceFlags{0};

    // What hardware preparation saw and set up.
    std::vector<std::string> descriptors; // "memory <start> <length>", "port ...", "missing"
    std::atomic<bool> prepared{false};
    volatile std::uint8_t* memory = nullptr;
    std::uint32_t memoryLength = 0;
};

extern "C" using TestDriverControlFunction = TestDriverControl * ();

} // namespace kestrel::testing
