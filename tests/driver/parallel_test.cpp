// Requests from several threads at once: the driver takes no lock, and each handle's
// transfers and control requests stay intact.
#include "driver_fixture.h"

#include <thread>

namespace kestrel::testing {
namespace {

// Four threads each write, read back and compare their own 64 KiB slice of module memory and query
// the device ID, while a fifth runs flash frames. Every thread opens its own handle. One thread
// alone uses the programming interface, because a frame spans several requests and a second
// client's bytes would mix into it.
class ParallelTest : public DriverTest {};

TEST_F(ParallelTest, ThreadsReadWriteAndQueryAtTheSameTime) {
    Boot(DefaultCard());
    constexpr int kThreads = 4;
    constexpr std::uint32_t kSlice = 64 * 1024;
    constexpr int kRounds = 20;

    std::vector<std::thread> threads;
    // One slot per thread, the last for the flash client. No two threads write the same element,
    // so plain ints suffice, and the vector is read after the joins.
    std::vector<int> failures(kThreads + 1, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            auto file = Open();
            std::vector<std::uint8_t> pattern(kSlice);
            std::vector<std::uint8_t> back(kSlice);
            for (int round = 0; round < kRounds; ++round) {
                for (std::uint32_t i = 0; i < kSlice; ++i) {
                    // Round and thread number both shift the pattern, so data left from the
                    // previous round or taken from another slice does not compare equal.
                    pattern[i] = static_cast<std::uint8_t>(i * 7 + round * 13 + t);
                }
                // Odd offsets and lengths exercise all three access widths.
                const std::int64_t position = t * kSlice + 1;
                // Leaves out the first and last byte of the slice: thread 1 covers 65537 to
                // 131070, so neighbours do not overlap.
                const std::uint32_t length = kSlice - 2;
                failures[t] +=
                    WriteAt(*file, position, pattern.data(), length).information != length;
                failures[t] += ReadAt(*file, position, back.data(), length).information != length;
                failures[t] += !std::equal(back.begin(), back.begin() + length, pattern.begin());
                std::uint8_t id[2];
                failures[t] +=
                    System()
                        .DeviceControl(*file, IOCTL_SRAM_GET_DEVICE_ID, nullptr, 0, id, 2)
                        .status != kStatusSuccess;
            }
        });
    }
    // One client talks to the flash meanwhile: its frames do not meet the memory traffic.
    threads.emplace_back([&] {
        auto file = Open();
        for (int round = 0; round < kRounds * 10; ++round) {
            std::uint8_t in = 0x9F;
            std::uint8_t out = 0;
            System().DeviceControl(*file, IOCTL_SRAM_ENABLE_PROG_IF, nullptr, 0, nullptr, 0);
            System().DeviceControl(*file, IOCTL_SRAM_PROG_IF_TRANSFER, &in, 1, &out, 1);
            in = 0xFF;
            System().DeviceControl(*file, IOCTL_SRAM_PROG_IF_TRANSFER, &in, 1, &out, 1);
            System().DeviceControl(*file, IOCTL_SRAM_DISABLE_PROG_IF, nullptr, 0, nullptr, 0);
            // 0xEF is the flash's answer to the second byte of a 0x9F frame. Another value means
            // that the frame was disturbed.
            failures[kThreads] += out != 0xEF;
        }
    });
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, std::vector<int>(kThreads + 1, 0));
}

} // namespace
} // namespace kestrel::testing
