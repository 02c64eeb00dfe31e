// The progress counter of CIfDevice read by another thread while WriteFlash and ReadFlash
// run, as the transfer dialog's timer does.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include <kernel/system.h>
#include <testing/test_machine.h>

#include "IfDevice.h"

namespace {

TEST(IfDeviceProgress, RisesMonotonicallyToTheLengthWhileAnotherThreadReadsIt) {
    kestrel::testing::TestMachine machine(std::string("[[card]]\nmemory_size = 4096\n") +
                                          std::string(kestrel::testing::kInstantFlash));
    kestrel::kernel::System::Boot(machine.Machine());
    {
        CIfDevice device;
        constexpr DWORD kLength = 0x4000;
        std::vector<BYTE> data(kLength, 0x3C);
        std::vector<BYTE> buffer(kLength);

        for (bool write : {true, false}) {
            device.m_dwDone = 0;
            std::atomic<bool> running{true};
            BOOL bResult = FALSE;
            std::thread worker([&] {
                bResult = write ? device.WriteFlash(data.data(), kLength, 0x40000)
                                : device.ReadFlash(buffer.data(), kLength, 0x40000);
                running = false;
            });
            DWORD dwLast = 0;
            bool monotonic = true;
            while (running) {
                const DWORD dwDone = device.m_dwDone.load();
                if (dwDone < dwLast || dwDone > kLength)
                    monotonic = false;
                dwLast = dwDone;
                std::this_thread::yield();
            }
            worker.join();
            EXPECT_TRUE(bResult);
            EXPECT_TRUE(monotonic);
            EXPECT_EQ(device.m_dwDone.load(), kLength);
        }
        EXPECT_EQ(buffer, data);
    }
    kestrel::kernel::System::Shutdown();
}

} // namespace
