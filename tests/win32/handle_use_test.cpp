// Handles used by several threads: a call in progress keeps its object while another thread
// closes the handle, and a closed value never reaches another object.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <windows.h>

#include "test_driver_host.h"

namespace kestrel::testing {
namespace {

// Races reads on a test driver's device against the closing of its handle. Each test boots the
// host, opens the first enabled interface and shares that one handle with reader threads, while
// the main thread closes it. One test parks a read inside the driver across the close, and the
// other lets four threads read until the handle fails under them.
class HandleUseTest : public TestDriverHost {
protected:
    HANDLE OpenDevice() {
        const auto interfaces = System().EnabledInterfaces(kTestInterfaceClass);
        if (interfaces.empty()) {
            // ADD_FAILURE records the failure without returning, so it can be used in a function
            // that returns a value; the callers' ASSERT_NE then ends the test.
            ADD_FAILURE() << "no device interface is enabled";
            return INVALID_HANDLE_VALUE;
        }
        return CreateFileW(interfaces.front().c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
};

TEST_F(HandleUseTest, ACallInProgressFinishesOnAHandleClosedMeanwhile) {
    Boot();
    const HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    Driver().readMode = ReadMode::Block;
    std::thread reader([device] {
        BYTE byte = 0;
        DWORD done = 0;
        EXPECT_TRUE(ReadFile(device, &byte, 1, &done, nullptr));
        EXPECT_EQ(done, 1u);
    });
    // Returns once the count has left 0, so the close below is sure to meet a read that the driver
    // already holds.
    Driver().blockedReads.wait(0);

    // The reader is inside the driver: the handle closes at once, the object stays.
    EXPECT_TRUE(CloseHandle(device));
    BYTE byte = 0;
    DWORD done = 0;
    Driver().readMode = ReadMode::Normal;
    EXPECT_FALSE(ReadFile(device, &byte, 1, &done, nullptr));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // Still 1: the second read was refused for its handle and did not get as far as the driver.
    EXPECT_EQ(Driver().readsPresented.load(), 1);

    // The flag is set before the notification, since a woken waiter looks at the value again and
    // would go back to sleep on the old one.
    Driver().releaseBlocked = true;
    Driver().releaseBlocked.notify_all();
    reader.join();
}

TEST_F(HandleUseTest, ThreadsSeeAHandleValidUntilItClosesAndNeverAgain) {
    Boot();
    constexpr int kThreads = 4;
    const HANDLE device = OpenDevice();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::atomic<int> started{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < kThreads; ++i) {
        readers.emplace_back([device, &started] {
            BYTE byte = 0;
            DWORD done = 0;
            OVERLAPPED at{};
            // Lets each thread add to started just once, on its first successful read, so a total
            // of 4 means that all four have used the handle while it was open.
            bool counted = false;
            while (ReadFile(device, &byte, 1, &done, &at)) {
                if (!counted) {
                    counted = true;
                    started.fetch_add(1);
                    started.notify_all();
                }
            }
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
            EXPECT_TRUE(counted);
            // Handles opened and closed meanwhile reuse its record, never its value.
            EXPECT_FALSE(ReadFile(device, &byte, 1, &done, &at));
        });
    }
    // A wait ends on any change, for example from 1 to 2, so the count is loaded again until it
    // reaches kThreads.
    for (int now = started.load(); now < kThreads; now = started.load()) {
        started.wait(now);
    }
    EXPECT_TRUE(CloseHandle(device));
    for (int i = 0; i < 64; ++i) {
        const HANDLE other = OpenDevice();
        EXPECT_NE(other, device);
        EXPECT_TRUE(CloseHandle(other));
    }
    for (std::thread& reader : readers) {
        reader.join();
    }
}

} // namespace
} // namespace kestrel::testing
