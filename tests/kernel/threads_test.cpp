// Requests from many threads run in parallel, and a restart stops them cleanly: requests in
// progress are shown to the stop callback, and none runs while the hardware is released.
#include <atomic>
#include <thread>

#include "kernel_fixture.h"

namespace kestrel::testing {
namespace {

class ThreadsTest : public KernelTest {};

TEST_F(ThreadsTest, ParallelRequestsAndRestartsNeverOverlapAReleasedDevice) {
    Boot();
    constexpr int kWorkers = 4;
    std::atomic<bool> running{true};
    // Reads that succeeded; each restart waits for a round of them, so that every restart
    // meets workers that are reading.
    std::atomic<int> reads{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < kWorkers; ++t) {
        workers.emplace_back([&, t] {
            auto file = Open();
            std::uint8_t buffer[16];
            while (running.load()) {
                System().SetPosition(*file, t * 16);
                const NTSTATUS status = System().Read(*file, buffer, sizeof(buffer)).status;
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DEVICE_NOT_READY)
                    << std::hex << status;
                if (status == STATUS_SUCCESS) {
                    reads.fetch_add(1);
                    reads.notify_all();
                }
            }
        });
    }
    for (int i = 0; i < 20; ++i) {
        const int target = reads.load() + kWorkers;
        for (int seen = reads.load(); seen < target; seen = reads.load()) {
            reads.wait(seen);
        }
        const NTSTATUS status = kernel::test::RestartDevice(0);
        EXPECT_EQ(status, STATUS_SUCCESS);
        if (status != STATUS_SUCCESS) {
            break;
        }
    }
    running = false;
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(Driver().requestsWhileReleased.load(), 0);
    EXPECT_GE(Driver().readsPresented.load(), 20 * kWorkers);
}

TEST_F(ThreadsTest, RequestInProgressIsShownToStopAndFinishesBeforeRelease) {
    Boot();
    Driver().readMode = ReadMode::Block;
    std::thread reader([&] {
        auto file = Open();
        std::uint8_t byte = 0;
        EXPECT_EQ(System().Read(*file, &byte, 1).status, STATUS_SUCCESS);
    });
    Driver().blockedReads.wait(0);
    // The stop callback releases the blocked read; release waits until it completed.
    ASSERT_EQ(kernel::test::RestartDevice(0), STATUS_SUCCESS);
    reader.join();
    const auto events = Driver().Events();
    const auto stop = std::find(events.begin(), events.end(), "stop suspend");
    ASSERT_NE(stop, events.end());
    EXPECT_EQ(*(stop + 1), "D0 exit");
    EXPECT_EQ(Driver().requestsWhileReleased.load(), 0);
}

} // namespace
} // namespace kestrel::testing
