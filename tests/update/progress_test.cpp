// The progress counter of CIfDevice read by another thread while WriteFlash and ReadFlash
// run, as the transfer dialog's timer does.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

#include <kernel/system.h>
#include <testing/test_machine.h>

#include "IfDevice.h"

namespace {

// Hands the turn to the reading thread at every 1024th request and waits there until it has
// read the counter, so that the reads fall in the middle of the operation, not where the
// scheduler happens to put them.
class CSampledIfDevice : public CIfDevice {
public:
    // The reading thread: waits for the next stop of the operation (false once it has ended,
    // and the next operation may start).
    bool WaitForStop() {
        m_stopped.acquire();
        std::lock_guard lock(m_lock);
        return !std::exchange(m_bEnded, false);
    }
    // The reading thread: lets the operation go on.
    void Resume() { m_resumed.release(); }
    // The operation's thread: the operation has returned.
    void End() {
        {
            std::lock_guard lock(m_lock);
            m_bEnded = true;
        }
        m_stopped.release();
    }

protected:
    BOOL IoControl(DWORD dwCode, LPVOID pInput, DWORD dwInput, LPVOID pOutput,
                   DWORD dwOutput) override {
        if (++m_nRequests % 1024 == 0) {
            m_stopped.release();
            m_resumed.acquire();
        }
        return CIfDevice::IoControl(dwCode, pInput, dwInput, pOutput, dwOutput);
    }

private:
    unsigned m_nRequests = 0;
    std::binary_semaphore m_stopped{0};
    std::binary_semaphore m_resumed{0};
    std::mutex m_lock;
    bool m_bEnded = false;
};

TEST(IfDeviceProgress, RisesMonotonicallyToTheLengthWhileAnotherThreadReadsIt) {
    kestrel::testing::TestMachine machine(std::string("[[card]]\nmemory_size = 4096\n") +
                                          std::string(kestrel::testing::kInstantFlash));
    kestrel::kernel::System::Boot(machine.Machine());
    {
        CSampledIfDevice device;
        constexpr DWORD kLength = 0x4000;
        std::vector<BYTE> data(kLength, 0x3C);
        std::vector<BYTE> buffer(kLength);

        for (bool write : {true, false}) {
            SCOPED_TRACE(write ? "WriteFlash" : "ReadFlash");
            device.m_dwDone = 0;
            BOOL bResult = FALSE;
            std::thread worker([&] {
                bResult = write ? device.WriteFlash(data.data(), kLength, 0x40000)
                                : device.ReadFlash(buffer.data(), kLength, 0x40000);
                device.End();
            });
            std::vector<DWORD> seen;
            while (device.WaitForStop()) {
                seen.push_back(device.m_dwDone.load());
                device.Resume();
            }
            worker.join();
            EXPECT_TRUE(bResult);
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
            EXPECT_TRUE(std::all_of(seen.begin(), seen.end(),
                                    [](DWORD dwDone) { return dwDone <= kLength; }));
            // The counter was seen on its way, not only at its ends.
            EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                                    [](DWORD dwDone) { return dwDone > 0 && dwDone < kLength; }));
            EXPECT_EQ(device.m_dwDone.load(), kLength);
        }
        EXPECT_EQ(buffer, data);
    }
    kestrel::kernel::System::Shutdown();
}

} // namespace
