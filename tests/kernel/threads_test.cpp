// Requests from many threads run in parallel, and a restart stops them cleanly: requests in
// progress are shown to the stop callback, and none runs while the hardware is released. A
// restart, a removal or a power-off returns whatever requests other threads send meanwhile. A
// card that leaves the host bus is removed by the machine's thread, also during a shutdown.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "../pci/injected_events.h"
#include "../pci/sysfs_tree.h"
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

// The protection of the page that holds an address, as /proc/self/maps lists it ("rw-s": a
// shared mapping of a file; "---p": an inaccessible reservation); empty when nothing is there.
std::string Protection(const volatile void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::uintptr_t begin = 0, end = 0;
    std::string protection, rest;
    char dash = 0;
    while (maps >> std::hex >> begin >> dash >> end >> protection && std::getline(maps, rest)) {
        if (at >= begin && at < end) {
            return protection;
        }
    }
    return {};
}

// A machine that passes everything to another one, and holds the removal handler's calls on
// the machine's thread until the test lets them go.
class HeldRemovals final : public machine::Machine {
public:
    explicit HeldRemovals(std::shared_ptr<machine::Machine> inner) : inner_(std::move(inner)) {}

    std::atomic<int> held{0};
    std::atomic<bool> letGo{false};

    void SetCardRemovalHandler(CardRemovalHandler handler) override {
        if (handler == nullptr) {
            inner_->SetCardRemovalHandler(nullptr);
            return;
        }
        inner_->SetCardRemovalHandler([this, handler](std::uint32_t card) {
            held.fetch_add(1);
            held.notify_all();
            letGo.wait(false);
            handler(card);
        });
    }

    const std::filesystem::path& Folder() const override { return inner_->Folder(); }
    std::span<machine::Card* const> Cards() override { return inner_->Cards(); }
    machine::MappingInfo DescribeMapping(std::uint64_t physical, std::uint64_t length) override {
        return inner_->DescribeMapping(physical, length);
    }
    std::uint32_t ReadMemory(std::uint64_t physical, unsigned width) override {
        return inner_->ReadMemory(physical, width);
    }
    void WriteMemory(std::uint64_t physical, unsigned width, std::uint32_t value) override {
        inner_->WriteMemory(physical, width, value);
    }
    std::uint32_t ReadPort(std::uint32_t port, unsigned width) override {
        return inner_->ReadPort(port, width);
    }
    void WritePort(std::uint32_t port, unsigned width, std::uint32_t value) override {
        inner_->WritePort(port, width, value);
    }
    machine::AccessRecorder& Recorder() override { return inner_->Recorder(); }
    const machine::HostBusScan* HostScan() const override { return inner_->HostScan(); }
    bool BlockCopies() const override { return inner_->BlockCopies(); }
    bool PowerOffRefused() const override { return inner_->PowerOffRefused(); }
    void PowerOff() override { inner_->PowerOff(); }
    bool PoweredOn() const override { return inner_->PoweredOn(); }
    std::uint64_t PowerCycles() const override { return inner_->PowerCycles(); }

private:
    std::shared_ptr<machine::Machine> inner_;
};

// A card on a copied host bus whose device events the test sends.
class HostRemovalTest : public ThreadsTest {
protected:
    static constexpr const char* kAddress = "0000:00:03.0";

    HostRemovalTest() { tree_.Add(kAddress, 0x7D4B, 0x9C3E, kCardBars); }
    ~HostRemovalTest() override { kernel::System::Shutdown(); }

    // A new machine on the tree, with a feed of its own: a machine that was shut down stays
    // allocated, and its thread must not take the new machine's events.
    std::shared_ptr<machine::Machine> OpenHostBus() {
        kernel::System::Shutdown();
        leftMapped_ = kernel::test::LiveMappings();
        feed_ = std::make_shared<EventFeed>();
        return OpenFedHostMachine(tree_.Root(), tree_.Root(), feed_);
    }
    void BootHostBus() { kernel::System::Boot(OpenHostBus()); }

    static NTSTATUS ReadOnce(kernel::System& system, kernel::FileObject& file) {
        std::uint8_t buffer[16];
        return system.Read(file, buffer, sizeof(buffer), 0).status;
    }

    // Reads on the handle until a read fails; returns the failure's status. A test reads once
    // before, so that a device it cannot read fails the test instead of leaving it waiting.
    static NTSTATUS ReadUntilGone(kernel::System& system, kernel::FileObject& file,
                                  std::atomic<int>& reads) {
        for (;;) {
            const NTSTATUS status = ReadOnce(system, file);
            if (status != STATUS_SUCCESS) {
                return status;
            }
            reads.fetch_add(1);
            reads.notify_all();
        }
    }

    SysfsTree tree_;
    std::shared_ptr<EventFeed> feed_;
    int leftMapped_ = 0; // mappings that earlier tests of this process left
};

TEST_F(HostRemovalTest, ARemovedCardEndsTheRequestsOfOpenHandlesAndLeavesNothingMapped) {
    BootHostBus();
    const auto file = Open();
    ASSERT_TRUE(file);
    kernel::System& system = System();
    const volatile void* range = Driver().memory;
    ASSERT_TRUE(kernel::test::IsDirectAccess(range));
    ASSERT_EQ(kernel::test::LiveMappings(), leftMapped_ + 1);
    ASSERT_EQ(Protection(range), "rw-s");

    std::atomic<int> reads{0};
    NTSTATUS ended = STATUS_SUCCESS;
    ASSERT_EQ(ReadOnce(system, *file), STATUS_SUCCESS);
    std::thread loop([&] { ended = ReadUntilGone(system, *file, reads); });
    WaitForMore(reads, 4);
    {
        Watchdog watchdog("the request loop after a removal", std::chrono::seconds(60));
        feed_->Send(PciRemoval(kAddress));
        loop.join();
    }
    EXPECT_EQ(ended, STATUS_NO_SUCH_DEVICE) << std::hex << ended;
    EXPECT_EQ(kernel::NtStatusToWin32Error(ended), 2u);
    EXPECT_EQ(kernel::test::QueryDevice(0).state, kernel::test::DeviceState::Removed);
    EXPECT_EQ(kernel::test::LiveMappings(), leftMapped_);
    EXPECT_EQ(Protection(range), "---p"); // a stale access would fault, not reach the old range
    EXPECT_EQ(Driver().requestsWhileReleased.load(), 0);
    const std::uint8_t byte = 0x5A;
    EXPECT_EQ(system.Write(*file, &byte, 1, 0).status, STATUS_NO_SUCH_DEVICE);
    EXPECT_TRUE(system.EnabledInterfaces(kTestInterfaceClass).empty());
    EXPECT_EQ(system.Machine().Cards()[0]->BusProblem(),
              std::string(kAddress) + ": removed from the bus while in use");
}

// The removal and the shutdown race in either order; each round must end with the device gone
// and nothing mapped.
TEST_F(HostRemovalTest, ShutdownRightAfterARemovalNeitherHangsNorCrashes) {
    for (int round = 0; round < 20; ++round) {
        BootHostBus();
        const auto file = Open();
        ASSERT_TRUE(file);
        kernel::System& system = System();
        std::atomic<int> reads{0};
        NTSTATUS ended = STATUS_SUCCESS;
        ASSERT_EQ(ReadOnce(system, *file), STATUS_SUCCESS);
        std::thread loop([&] { ended = ReadUntilGone(system, *file, reads); });
        WaitForMore(reads, 2);
        {
            Watchdog watchdog("round " + std::to_string(round) + ": a shutdown after a removal",
                              std::chrono::seconds(60));
            feed_->Send(PciRemoval(kAddress));
            kernel::System::Shutdown();
            loop.join();
        }
        EXPECT_EQ(ended, STATUS_NO_SUCH_DEVICE) << std::hex << ended;
        EXPECT_EQ(kernel::test::LiveMappings(), leftMapped_);
    }
}

// The machine's thread has taken the machine's lock to tell of a removal, and is held before
// it calls the kernel, when a shutdown begins. The shutdown's first step waits for that call,
// which takes the PnP mutex: a shutdown holding that mutex meanwhile would never end.
TEST_F(HostRemovalTest, ARemovalDuringShutdownNeitherHangsNorCrashes) {
    const auto hooked = std::make_shared<HeldRemovals>(OpenHostBus());
    kernel::System& system = kernel::System::Boot(hooked);
    const auto file = Open();
    ASSERT_TRUE(file);
    std::atomic<int> reads{0};
    NTSTATUS ended = STATUS_SUCCESS;
    ASSERT_EQ(ReadOnce(system, *file), STATUS_SUCCESS);
    std::thread loop([&] { ended = ReadUntilGone(system, *file, reads); });
    WaitForMore(reads, 2);
    {
        Watchdog watchdog("a removal during shutdown", std::chrono::seconds(60));
        feed_->Send(PciRemoval(kAddress));
        hooked->held.wait(0);
        std::thread shutdown([] { kernel::System::Shutdown(); });
        // The shutdown has begun once the system is no longer current.
        while (kernel::System::Current() != nullptr) {
            std::this_thread::yield();
        }
        hooked->letGo = true;
        hooked->letGo.notify_all();
        shutdown.join();
        loop.join();
    }
    EXPECT_EQ(ended, STATUS_NO_SUCH_DEVICE) << std::hex << ended;
    EXPECT_EQ(kernel::test::LiveMappings(), leftMapped_);
    const auto events = Driver().Events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "release"), 1);
}
} // namespace
} // namespace kestrel::testing
