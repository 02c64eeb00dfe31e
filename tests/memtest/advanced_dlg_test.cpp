// The Advanced dialog with real widgets on test machines: the test list in both modes, each
// entry starting its test, Start and Stop, the cycle display, the cyclic test's file dialog,
// and closing the dialog while a test runs.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <kernel/system.h>
#include <kestrel_mfc_testing.h>
#include <kestrel_win32.h>
#include <testing/test_machine.h>

#include "AdvancedDlg.h"
#include "AdvancedDlgStrings.h"
#include "client_calls.h"

// AfxBeginThread is wrapped at link time, so that a test can make the worker's thread fail to
// start with a chosen error, and can see whether the workers it started have ended.
DWORD g_dwFailThreadsWith = ERROR_SUCCESS;
std::atomic<int> g_nWorkersRunning{0};
// The session of the newest worker; valid while that worker runs.
std::atomic<CTestSession*> g_pWorkerSession{nullptr};

namespace {

struct WorkerStart {
    AFX_THREADPROC pfnProc;
    LPVOID pParam;
};

// Runs the worker's procedure and counts its end.
UINT RunCountedWorker(LPVOID pStart) {
    const WorkerStart start = *static_cast<WorkerStart*>(pStart);
    delete static_cast<WorkerStart*>(pStart);
    const UINT nResult = start.pfnProc(start.pParam);
    g_nWorkersRunning.fetch_sub(1);
    return nResult;
}

} // namespace

extern "C" CWinThread*
__real__Z14AfxBeginThreadPFjPvES_ijjP20_SECURITY_ATTRIBUTES(AFX_THREADPROC, LPVOID, int, UINT,
                                                            DWORD, LPSECURITY_ATTRIBUTES);
extern "C" CWinThread* __wrap__Z14AfxBeginThreadPFjPvES_ijjP20_SECURITY_ATTRIBUTES(
    AFX_THREADPROC pfnThreadProc, LPVOID pParam, int nPriority, UINT nStackSize,
    DWORD dwCreateFlags, LPSECURITY_ATTRIBUTES pSecurity) {
    if (g_dwFailThreadsWith != ERROR_SUCCESS) {
        SetLastError(g_dwFailThreadsWith);
        return nullptr;
    }
    auto* pStart = new WorkerStart{pfnThreadProc, pParam};
    g_pWorkerSession.store(static_cast<CTestSession*>(pParam));
    g_nWorkersRunning.fetch_add(1);
    CWinThread* pThread = __real__Z14AfxBeginThreadPFjPvES_ijjP20_SECURITY_ATTRIBUTES(
        RunCountedWorker, pStart, nPriority, nStackSize, dwCreateFlags, pSecurity);
    if (pThread == nullptr) {
        g_nWorkersRunning.fetch_sub(1);
        delete pStart;
    }
    return pThread;
}

namespace {

using namespace kestrel::mfc::testing;
using memtest_testing::ClientCall;
using memtest_testing::ClientCallLog;

// Wren's string table, the first resource unit of the process as in the program.
const kestrel::win32::StringResource kWrenStrings[] = {ADVANCED_DLG_STRINGS,
                                                       {IDS_APP_TITLE, u"SRAM Test"}};
const kestrel::win32::ResourceRegistration kWrenResources({"Wren", kWrenStrings});

const std::vector<std::u16string> kServiceList = {
    u"Alignment", u"Complete memory (random patterns)", u"Cyclic write 1st byte (log file)",
    u"Performance"};
const std::vector<std::u16string> kUserList = {u"Complete memory (random patterns)",
                                               u"Performance"};

const std::u16string kAlignmentPassed =
    u"Write the whole SRAM in 1 byte blocks...\r\nOK\r\n"
    u"Write the whole SRAM in 2 byte blocks with offset 1...\r\nOK\r\n"
    u"Write the whole SRAM in 4 byte blocks with offset 1...\r\nOK";

std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
}

class AdvancedDlgTest : public ::testing::Test {
protected:
    AdvancedDlgTest() { StartHeadless(); }
    ~AdvancedDlgTest() override {
        StopHeadless();
        kestrel::kernel::System::Shutdown();
        if (!m_folder.empty()) {
            std::filesystem::remove_all(m_folder);
        }
    }

    void Boot(const std::string& machineToml) {
        m_machine = std::make_unique<kestrel::testing::TestMachine>(machineToml);
        kestrel::kernel::System::Boot(m_machine->Machine());
    }

    // Runs the dialog modally; the script acts as the user once it is shown and closes it.
    INT_PTR RunDialog(BOOL bServiceMode, std::function<void(HWND)> script) {
        WhenShown(IDD_ADVANCED, std::move(script));
        CAdvancedDlg dlg(bServiceMode);
        return dlg.DoModal();
    }

    static std::u16string Output(HWND dialog) { return Text(dialog, IDC_TEST_OUTPUT); }

    static bool IsIdle(HWND dialog) {
        return Text(dialog, IDC_START_STOP) == u"Start" && IsEnabled(dialog, IDC_TEST_LIST);
    }

    static bool IsRunning(HWND dialog) {
        return Text(dialog, IDC_START_STOP) == u"Stop" && !IsEnabled(dialog, IDC_TEST_LIST);
    }

    // Starts the entry at this index of the list.
    static void StartTest(HWND dialog, int index) {
        Select(dialog, IDC_TEST_LIST, index);
        Click(dialog, IDC_START_STOP);
    }

    // Idle controls and an ended worker: the worker restores the controls before it clears its
    // run flag, and a click in between is taken as Stop.
    static bool WaitForIdle(HWND dialog) {
        return PumpUntil([dialog] { return IsIdle(dialog) && g_nWorkersRunning.load() == 0; });
    }

    // The cycle count shown, or -1 when the box shows no count.
    static long ShownCycles(HWND dialog) {
        const std::u16string text = Output(dialog);
        if (!text.starts_with(u"Cycles: ")) {
            return -1;
        }
        return std::stol(Narrow(text.substr(8)));
    }

    std::filesystem::path LogPath() {
        if (m_folder.empty()) {
            m_folder = kestrel::testing::MakeTemporaryFolder("wren-advanced");
        }
        return m_folder / "SramValue.txt";
    }

    static std::u16string Wide(const std::filesystem::path& path) {
        const std::string text = path.string();
        return std::u16string(text.begin(), text.end());
    }

    std::vector<BYTE> Memory() {
        std::vector<BYTE> bytes(m_machine->Card().MemorySize());
        m_machine->Card().PeekMemory(0, bytes);
        return bytes;
    }

    std::unique_ptr<kestrel::testing::TestMachine> m_machine;
    std::filesystem::path m_folder;
};

TEST_F(AdvancedDlgTest, TestListInBothModes) {
    Boot("[[card]]\n");
    for (const BOOL bServiceMode : {FALSE, TRUE}) {
        SCOPED_TRACE(bServiceMode);
        const auto& expected = bServiceMode ? kServiceList : kUserList;
        EXPECT_EQ(RunDialog(bServiceMode,
                            [&](HWND dialog) {
                                EXPECT_EQ(Items(dialog, IDC_TEST_LIST), expected);
                                EXPECT_EQ(Text(dialog, IDC_TEST_LIST), expected.front());
                                EXPECT_TRUE(IsIdle(dialog));
                                EXPECT_EQ(Output(dialog), u"");
                                Click(dialog, IDCANCEL);
                            }),
                  IDCANCEL);
    }
}

TEST_F(AdvancedDlgTest, EachEntryStartsTheTestOfItsItemData) {
    Boot("[[card]]\nmemory_size = 1024\n");
    ScriptedUser user;
    user.CancelFileDialog();
    RunDialog(TRUE, [&](HWND dialog) {
        // Alignment
        StartTest(dialog, 0);
        EXPECT_TRUE(IsRunning(dialog));
        ASSERT_TRUE(WaitForIdle(dialog));
        EXPECT_EQ(Output(dialog), kAlignmentPassed);

        // Random patterns: runs until stopped, showing its cycles.
        StartTest(dialog, 1);
        EXPECT_TRUE(IsRunning(dialog));
        EXPECT_TRUE(PumpUntil([&] { return ShownCycles(dialog) >= 1; }));
        Click(dialog, IDC_START_STOP);
        EXPECT_TRUE(IsIdle(dialog));

        // Cyclic write: asks for its log file first.
        StartTest(dialog, 2);
        EXPECT_TRUE(IsRunning(dialog));
        ASSERT_TRUE(WaitForIdle(dialog));
        ASSERT_EQ(user.FileDialogs().size(), 1u);
        EXPECT_EQ(Output(dialog), u"");

        // Performance
        StartTest(dialog, 3);
        EXPECT_TRUE(IsRunning(dialog));
        ASSERT_TRUE(WaitForIdle(dialog));
        EXPECT_TRUE(Output(dialog).starts_with(u"Write and read 1 kB buffer in one block...\r\n"))
            << Narrow(Output(dialog));
        EXPECT_TRUE(Output(dialog).find(u"1 byte blocks...\r\nWrite: ") != std::u16string::npos);
        Click(dialog, IDCANCEL);
    });
    EXPECT_TRUE(user.Failures().empty());
    EXPECT_TRUE(user.MessageBoxes().empty());
}

TEST_F(AdvancedDlgTest, StartEmptiesTheBox) {
    Boot("[[card]]\nmemory_size = 64\n");
    ScriptedUser user;
    user.CancelFileDialog();
    RunDialog(TRUE, [&](HWND dialog) {
        StartTest(dialog, 3);
        ASSERT_TRUE(WaitForIdle(dialog));
        ASSERT_NE(Output(dialog), u"");
        // The cyclic test writes nothing when its file dialog is cancelled.
        StartTest(dialog, 2);
        EXPECT_EQ(Output(dialog), u"");
        ASSERT_TRUE(WaitForIdle(dialog));
        EXPECT_EQ(Output(dialog), u"");
        Click(dialog, IDCANCEL);
    });
    ASSERT_EQ(user.FileDialogs().size(), 1u);
    const FileDialogSeen seen = user.FileDialogs().front();
    EXPECT_FALSE(seen.open);
    EXPECT_EQ(seen.fileName, u"SramValue.txt");
    EXPECT_EQ(seen.defaultExtension, u"txt");
    EXPECT_EQ(seen.filter, u"Text Files (*.txt)|*.txt|All Files (*.*)|*.*||");
    EXPECT_NE(seen.flags & OFN_OVERWRITEPROMPT, 0u);
}

TEST_F(AdvancedDlgTest, AWorkerThatCannotStartLeavesTheDialogIdle) {
    Boot("[[card]]\nmemory_size = 64\n");
    RunDialog(TRUE, [&](HWND dialog) {
        g_dwFailThreadsWith = ERROR_NOT_ENOUGH_MEMORY;
        StartTest(dialog, 0);
        g_dwFailThreadsWith = ERROR_SUCCESS;
        EXPECT_EQ(Output(dialog), u"Can not start the test. Error: 8");
        EXPECT_TRUE(IsIdle(dialog));
        // The run flag was left clear: the next Start runs the test.
        StartTest(dialog, 0);
        ASSERT_TRUE(WaitForIdle(dialog));
        EXPECT_EQ(Output(dialog), kAlignmentPassed);
        Click(dialog, IDCANCEL);
    });
}

TEST_F(AdvancedDlgTest, RandomPatternCountAndStop) {
    Boot("[[card]]\nmemory_size = 4096\n");
    RunDialog(FALSE, [&](HWND dialog) {
        StartTest(dialog, 0);
        // The box is overwritten with the growing count.
        ASSERT_TRUE(PumpUntil([&] { return ShownCycles(dialog) >= 0; }));
        const long first = ShownCycles(dialog);
        ASSERT_TRUE(PumpUntil([&] { return ShownCycles(dialog) > first; }));

        EXPECT_EQ(RunningTimers(dialog), std::vector<UINT_PTR>{1});

        Click(dialog, IDC_START_STOP);
        EXPECT_TRUE(IsIdle(dialog));
        EXPECT_TRUE(Output(dialog).starts_with(u"Cycles: ")) << Narrow(Output(dialog));
        // The display timer no longer runs.
        EXPECT_TRUE(RunningTimers(dialog).empty());
        Click(dialog, IDCANCEL);
    });
}

// A self-test cannot start while a test writes the memory: the dialog holds the guard from
// Start until the test's worker has ended.
TEST_F(AdvancedDlgTest, ASelfTestCannotStartWhileATestRuns) {
    Boot("[[card]]\nmemory_size = 4096\n");
    m_machine->SetAsDefault();
    const auto selfTestCouldStart = [&] {
        const int fd = ::open(m_machine->Folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const BOOL locked = LockOutGuards(fd);
        ::close(fd);
        return locked != FALSE;
    };
    RunDialog(FALSE, [&](HWND dialog) {
        EXPECT_TRUE(selfTestCouldStart());
        StartTest(dialog, 0);
        ASSERT_TRUE(PumpUntil([&] { return ShownCycles(dialog) >= 0; }));
        EXPECT_FALSE(selfTestCouldStart());
        Click(dialog, IDC_START_STOP);
        EXPECT_TRUE(IsIdle(dialog));
        EXPECT_TRUE(selfTestCouldStart());
        Click(dialog, IDCANCEL);
    });
}

TEST_F(AdvancedDlgTest, RandomPatternFailureStaysInTheBox) {
    Boot("[[card]]\nmemory_size = 4096\nmemory_stuck_at_1 = [{ offset = 0x10, mask = 0xF0 }]\n");
    RunDialog(FALSE, [&](HWND dialog) {
        StartTest(dialog, 0);
        ASSERT_TRUE(WaitForIdle(dialog));
        const std::u16string report = Output(dialog);
        EXPECT_TRUE(report.starts_with(u"\r\nTest failed! Byte 16 wrong. Written: 0x"))
            << Narrow(report);
        EXPECT_NE(report.find(u"Read: 0xf"), std::u16string::npos);
        // The display timer was killed: nothing overwrites the report.
        EXPECT_TRUE(RunningTimers(dialog).empty());
        Click(dialog, IDCANCEL);
    });
}

TEST_F(AdvancedDlgTest, CyclicWriteStopDuringThePause) {
    Boot("[[card]]\nmemory_size = 64\n");
    const BYTE first = 0x29;
    m_machine->Card().PokeMemory(0, {&first, 1});
    ScriptedUser user;
    user.ChooseFile(Wide(LogPath()));
    RunDialog(TRUE, [&](HWND dialog) {
        StartTest(dialog, 2);
        ASSERT_TRUE(PumpUntil([&] { return Output(dialog).ends_with(u"to file..."); }));
        Click(dialog, IDC_START_STOP);
        EXPECT_TRUE(IsIdle(dialog));
        EXPECT_EQ(Output(dialog), u"Write 0x2a (042) to SRAM...\r\nWrite 0x2a (042) to file...");
        Click(dialog, IDCANCEL);
    });
    std::ifstream log(LogPath(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
    EXPECT_EQ(bytes, std::string("0\0x\0002\0a\0 \0(\0000\0004\0002\0)\0", 20));
    EXPECT_EQ(Memory()[0], 0x2A);
}

TEST_F(AdvancedDlgTest, CyclicWriteStopDuringTheFileDialog) {
    Boot("[[card]]\nmemory_size = 64\n");
    const BYTE first = 0x29;
    m_machine->Card().PokeMemory(0, {&first, 1});
    ScriptedUser user;
    user.ChooseFile(Wide(LogPath()));
    RunDialog(TRUE, [&](HWND dialog) {
        // Stop comes before the file dialog has been answered: the stop waits for it.
        StartTest(dialog, 2);
        Click(dialog, IDC_START_STOP);
        EXPECT_TRUE(IsIdle(dialog));
        EXPECT_EQ(user.FileDialogs().size(), 1u);
        Pump(100);
        EXPECT_EQ(Output(dialog), u"");
        Click(dialog, IDCANCEL);
    });
    ASSERT_TRUE(std::filesystem::exists(LogPath()));
    EXPECT_EQ(std::filesystem::file_size(LogPath()), 0u);
    EXPECT_EQ(Memory()[0], 0x29);
}

TEST_F(AdvancedDlgTest, ClosingWhileATestRunsStopsItFirst) {
    Boot("[[card]]\nmemory_size = 65536\n");
    // The worker's next request waits until the run flag is clear, then asks the dialog for a
    // window operation. Only a close that waits for the worker serves that call before it
    // returns, so only then has the worker ended when the close is done.
    const auto closeAndCheck = [](HWND dialog, const std::function<void()>& close) {
        ClientCallLog::Start([dialog](const ClientCall&) {
            const CTestSession* pSession = g_pWorkerSession.load();
            while (pSession->IsRunning()) {
                std::this_thread::yield();
            }
            ::GetDlgItem(dialog, IDC_TEST_LIST);
            return true;
        });
        close();
        EXPECT_EQ(g_nWorkersRunning.load(), 0);
        ClientCallLog::Stop();
    };
    for (const Key key : {Key::Escape, Key::Enter}) {
        SCOPED_TRACE(static_cast<int>(key));
        EXPECT_EQ(RunDialog(TRUE,
                            [&](HWND dialog) {
                                StartTest(dialog, 0); // alignment: 1-byte writes for a while
                                ASSERT_TRUE(PumpUntil(
                                    [&] { return Output(dialog).starts_with(u"Write the"); }));
                                closeAndCheck(dialog, [&] { PressKey(dialog, 0, key); });
                            }),
                  IDCANCEL);
    }
    EXPECT_EQ(RunDialog(FALSE,
                        [&](HWND dialog) {
                            StartTest(dialog, 0);
                            ASSERT_TRUE(PumpUntil([&] { return ShownCycles(dialog) >= 1; }));
                            closeAndCheck(dialog, [&] { Click(dialog, IDCANCEL); });
                        }),
              IDCANCEL);
}

TEST_F(AdvancedDlgTest, TestsOfOneDialogContinueTheGeneratorSequence) {
    Boot("[[card]]\nmemory_size = 64\n");
    std::vector<BYTE> firstPattern;
    RunDialog(TRUE, [&](HWND dialog) {
        StartTest(dialog, 0);
        ASSERT_TRUE(WaitForIdle(dialog));
        ASSERT_EQ(Output(dialog), kAlignmentPassed);
        firstPattern = Memory();
        StartTest(dialog, 0);
        ASSERT_TRUE(WaitForIdle(dialog));
        ASSERT_EQ(Output(dialog), kAlignmentPassed);
        EXPECT_NE(Memory(), firstPattern);
        Click(dialog, IDCANCEL);
    });
}

TEST_F(AdvancedDlgTest, WithoutDeviceEachTestReportsItsError) {
    Boot("");
    RunDialog(FALSE, [&](HWND dialog) {
        for (int index : {0, 1}) {
            StartTest(dialog, index);
            ASSERT_TRUE(WaitForIdle(dialog));
            // ERROR_INVALID_HANDLE: the dialog's session has no device handle.
            EXPECT_EQ(Output(dialog), u"Error reading SRAM size. Error: 6");
        }
        Click(dialog, IDCANCEL);
    });
}

TEST_F(AdvancedDlgTest, AClickWhileTheWorkerRestoresTheControlsStopsAndDoesNotRestart) {
    Boot("");
    RunDialog(FALSE, [&](HWND dialog) {
        StartTest(dialog, 0);
        // The worker's window calls run one at a time: first its report...
        while (Output(dialog).empty()) {
            ASSERT_TRUE(RunWorkerCall());
        }
        // ...then it waits inside the first call that restores the controls, "Stop" still shown.
        ASSERT_TRUE(WaitForWorkerCall());
        ASSERT_EQ(Text(dialog, IDC_START_STOP), u"Stop");
        Click(dialog, IDC_START_STOP);
        // The click found the test still running: it stopped it and started nothing.
        EXPECT_TRUE(IsIdle(dialog));
        EXPECT_TRUE(Output(dialog).starts_with(u"Error reading SRAM size. Error: "))
            << Narrow(Output(dialog));
        Click(dialog, IDCANCEL);
    });
}

// The cyclic test with its save dialog held open by the user: the stop's wait for the worker is
// under way with "Stop" shown until the wait's 10000 ms have passed on its clock.
class FileDialogHeldTest : public AdvancedDlgTest {
protected:
    FileDialogHeldTest() {
        Boot("[[card]]\nmemory_size = 64\n");
        m_machine->Card().PokeMemory(0, {&kFirstByte, 1});
        m_user.HoldFileDialog();
    }

    void StartCyclicTest(HWND dialog) {
        StartTest(dialog, 2);
        ASSERT_TRUE(PumpUntil([&] { return m_user.FileDialogHeld(); }));
        WhileWaiting([dialog] {
            EXPECT_EQ(Text(dialog, IDC_START_STOP), u"Stop");
            kestrel::win32::AdvanceWaitClock(10000);
        });
    }

    // Clicks a button whose handler waits for the worker. Should that wait outlast its limit,
    // the user answers the file dialog after 30 s, so that the test fails rather than hangs.
    void ClickAndWait(HWND dialog, int id) {
        std::mutex lock;
        std::condition_variable changed;
        bool bReturned = false;
        std::thread watchdog([&] {
            std::unique_lock guard(lock);
            if (!changed.wait_for(guard, std::chrono::seconds(30), [&] { return bReturned; })) {
                m_bWaitedBeyondTheLimit.store(true);
                guard.unlock();
                m_user.FinishHeldFileDialog(u"");
            }
        });
        Click(dialog, id);
        {
            std::lock_guard guard(lock);
            bReturned = true;
        }
        changed.notify_all();
        watchdog.join();
    }

    // The user chooses the log file after all; the worker then ends without a cycle.
    void ChooseTheFileLate() {
        ASSERT_TRUE(m_user.FileDialogHeld());
        m_user.FinishHeldFileDialog(Wide(LogPath()));
        ASSERT_TRUE(WaitForWorkers());
        EXPECT_EQ(std::filesystem::file_size(LogPath()), 0u);
        EXPECT_EQ(Memory()[0], kFirstByte);
    }

    static constexpr BYTE kFirstByte = 0x29;
    ScriptedUser m_user;
    std::atomic<bool> m_bWaitedBeyondTheLimit{false};
};

TEST_F(FileDialogHeldTest, StopGivesUpAfterItsLimitAndTheWorkerEndsOnceAnswered) {
    RunDialog(TRUE, [&](HWND dialog) {
        StartCyclicTest(dialog);
        ClickAndWait(dialog, IDC_START_STOP);
        EXPECT_TRUE(IsIdle(dialog));
        ChooseTheFileLate();
        EXPECT_EQ(Output(dialog), u"");
        Click(dialog, IDCANCEL);
    });
    EXPECT_FALSE(m_bWaitedBeyondTheLimit);
    EXPECT_TRUE(m_user.Failures().empty());
}

TEST_F(FileDialogHeldTest, CloseGivesUpAfterItsLimitAndTheWorkerEndsOnceAnswered) {
    EXPECT_EQ(RunDialog(TRUE,
                        [&](HWND dialog) {
                            StartCyclicTest(dialog);
                            ClickAndWait(dialog, IDCANCEL);
                        }),
              IDCANCEL);
    EXPECT_FALSE(m_bWaitedBeyondTheLimit);
    // The dialog is gone; the worker still waits for the user and then ends on its own.
    ChooseTheFileLate();
    EXPECT_TRUE(m_user.Failures().empty());
}

} // namespace
