// Requests from many threads run in parallel, and a restart stops them cleanly: requests in
// progress are shown to the stop callback, and none runs while the hardware is released. A
// restart, a removal or a power-off returns whatever requests other threads send meanwhile.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "kernel_fixture.h"

namespace kestrel::testing {
namespace {

class ThreadsTest : public KernelTest {};

// Ends the test program with a message when a step has not returned within a generous bound,
// so that a step that would wait forever fails the test instead of hanging it.
class Watchdog {
public:
    Watchdog(std::string step, std::chrono::seconds bound)
        : step_(std::move(step)), thread_([this, bound] { Watch(bound); }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            returned_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }

private:
    void Watch(std::chrono::seconds bound) {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, bound, [this] { return returned_; })) {
            std::fprintf(stderr, "%s did not return within %lld s\n", step_.c_str(),
                         static_cast<long long>(bound.count()));
            std::abort();
        }
    }

    std::string step_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool returned_ = false;
    std::thread thread_; // last: starts once the rest is built
};

// Waits until the counter has grown by count from where it is now.
void WaitForMore(std::atomic<int>& counter, int count) {
    const int target = counter.load() + count;
    for (int seen = counter.load(); seen < target; seen = counter.load()) {
        counter.wait(seen);
    }
}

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

// One thread sends requests to card 0 and card 1 in turn from one call site, so that its
// requests to both devices lie at the same address, while card 0 restarts, is removed, or the
// machine powers off. A wait for card 0's requests to end must not mistake the thread's request
// to card 1 for one to card 0, and must not miss its end. In every other set of rounds the
// thread leaves card 0 alone once the step has begun, as a program does with a card that goes
// away, so that no later request to card 0 happens to end a wait that went wrong.
TEST_F(ThreadsTest, PlugAndPlayReturnsWhileAThreadAlternatesBetweenTwoCards) {
    enum class Step { Restart, Remove, PowerOff };
    constexpr int kRounds = 150;
    constexpr auto kBound = std::chrono::seconds(60);
    for (int round = 0; round < kRounds; ++round) {
        const auto step = static_cast<Step>(round % 3);
        const bool leavesCardZero = round / 3 % 2 == 1;
        Boot(std::string(kSmallCard) + std::string(kSmallCard));
        const std::shared_ptr<kernel::FileObject> files[] = {Open(GENERIC_READ, 0),
                                                             Open(GENERIC_READ, 1)};
        ASSERT_TRUE(files[0] && files[1]);
        kernel::System& system = System();
        std::atomic<bool> running{true};
        std::atomic<bool> stepBegun{false};
        std::atomic<int> requests{0};
        std::thread requester([&] {
            for (unsigned i = 0; running.load(); ++i) {
                const bool toCardZero = i % 2 == 0 && !(leavesCardZero && stepBegun.load());
                // A control request that does not touch the hardware: the test driver keeps one
                // mapping for all its devices.
                const std::uint8_t in = 1;
                std::uint8_t out = 0;
                const NTSTATUS status =
                    system.DeviceControl(*files[toCardZero ? 0 : 1], kEchoBuffered, &in, 1, &out, 1)
                        .status;
                EXPECT_TRUE(status == STATUS_SUCCESS || status == STATUS_DEVICE_NOT_READY ||
                            status == STATUS_NO_SUCH_DEVICE)
                    << std::hex << status;
                requests.fetch_add(1);
                requests.notify_all();
            }
        });
        // The step starts, and ends, while the requester goes back and forth.
        WaitForMore(requests, 4);
        stepBegun = true;
        {
            Watchdog watchdog("round " + std::to_string(round) + ": the Plug and Play step",
                              kBound);
            switch (step) {
            case Step::Restart:
                EXPECT_EQ(kernel::test::RestartDevice(0), STATUS_SUCCESS);
                break;
            case Step::Remove:
                kernel::test::RemoveDevice(0);
                break;
            case Step::PowerOff:
                system.PowerOff();
                break;
            }
        }
        WaitForMore(requests, 4);
        running = false;
        requester.join();
    }
}

} // namespace
} // namespace kestrel::testing
