// Worker threads and the window thread: a worker's window operations are served while the
// window thread waits for it, a worker's message box and file dialog are answered without
// blocking the window thread, AfxBeginThread's thread object and handle.
#include <gtest/gtest.h>

#include <atomic>

#include "test_dialog.h"

namespace testing_mfc = kestrel::mfc::testing;

namespace {

// Shared by a test and its worker. The window thread sets dialog before the worker starts, and the
// worker fills in the rest. answer and path need no lock, because the tests read them only after
// DoModal returns, when the worker has either been waited for or has shown "done" as its last
// step. The object lives on the test's stack, so no worker may use it once the test ends.
struct WorkerState {
    HWND dialog = nullptr;
    std::atomic<int> step{0};
    int answer = 0;
    CString path;
};

// Each SetDlgItemTextW sends a message to the window's thread and returns only when it has been
// handled, so the loop needs that thread to serve it fifty times. The 7 lets the test tell this
// return from an exit code of 0.
UINT UpdateControls(LPVOID param) {
    auto* state = static_cast<WorkerState*>(param);
    for (int i = 1; i <= 50; ++i) {
        CString text;
        text.Format(u"Cycles: %d", i);
        ::SetDlgItemTextW(state->dialog, IDC_OUTPUT, text);
    }
    ::EnableWindow(::GetDlgItem(state->dialog, IDC_LIST), FALSE);
    state->step = 1;
    return 7;
}

// Asks twice, one after the other: a message box, then a save dialog. The text "done" comes last
// because the test polls for it and then lets the state go.
UINT AskUser(LPVOID param) {
    auto* state = static_cast<WorkerState*>(param);
    state->answer = AfxMessageBox(u"Can not write firmware file to flash. Error: 5", MB_ICONERROR);
    // FALSE makes it a save dialog; the default extension is added to a name that has none.
    CFileDialog dialog(FALSE, u".txt", u"SramValue.txt", OFN_OVERWRITEPROMPT,
                       u"Text Files (*.txt)|*.txt|All Files (*.*)|*.*||");
    if (dialog.DoModal() == IDOK) {
        state->path = dialog.GetPathName();
    }
    ::SetDlgItemTextW(state->dialog, IDC_OUTPUT, u"done");
    return 0;
}

UINT ReportFailure(LPVOID param) {
    auto* state = static_cast<WorkerState*>(param);
    state->answer = AfxMessageBox(u"Can not open file. Error: 2", MB_OK | MB_ICONERROR);
    ::SetDlgItemTextW(state->dialog, IDC_OUTPUT, u"done");
    return 0;
}

class ThreadsTest : public ::testing::Test {
protected:
    void SetUp() override { testing_mfc::StartHeadless(); }
    // Declared first and so destroyed last: the templates stay registered until dlg is gone.
    TestResources resources;
    testing_mfc::ScriptedUser user;
    CTestDlg dlg;
};

TEST_F(ThreadsTest, WorkerUpdatesControlsWhileTheWindowThreadWaitsForIt) {
    WorkerState state;
    DWORD waited = WAIT_FAILED;
    DWORD exitCode = 0;
    testing_mfc::WhenShown(IDD_TEST, [&](HWND d) {
        state.dialog = d;
        // Created suspended so that m_bAutoDelete can be cleared before the thread runs. Otherwise
        // the object could delete itself and close m_hThread before the wait below.
        CWinThread* thread =
            AfxBeginThread(UpdateControls, &state, THREAD_PRIORITY_NORMAL, 0, CREATE_SUSPENDED);
        ASSERT_NE(thread, nullptr);
        thread->m_bAutoDelete = FALSE;
        EXPECT_EQ(thread->GetThreadPriority(), THREAD_PRIORITY_NORMAL);
        thread->ResumeThread();
        // The wait serves the worker's window calls; without that the worker could never end
        // and the wait would run out.
        waited = WaitForSingleObject(thread->m_hThread, 60000);
        GetExitCodeThread(thread->m_hThread, &exitCode);
        // The object is the test's to delete now, and its destructor closes m_hThread, so the exit
        // code is read first.
        delete thread;
        ::EndDialog(d, IDOK);
        dlg.EndDialog(IDOK);
    });
    dlg.DoModal();
    EXPECT_EQ(waited, WAIT_OBJECT_0);
    EXPECT_EQ(exitCode, 7u);
    EXPECT_EQ(state.step.load(), 1);
}

TEST_F(ThreadsTest, WorkerBoxesAreAnsweredWhileTheDialogStaysUsable) {
    // Only a name the scripted user hands back; nothing is created.
    const auto path = std::u16string(u"/nonexistent/kestrel_mfc_worker_log");
    user.AnswerMessageBox(IDOK);
    user.HoldFileDialog();
    WorkerState state;
    bool applied = false;
    testing_mfc::WhenShown(IDD_TEST, [&](HWND d) {
        state.dialog = d;
        // This thread object deletes itself, so the pointer is good for the null check only.
        CWinThread* thread = AfxBeginThread(AskUser, &state);
        ASSERT_NE(thread, nullptr);
        // The dialog keeps working while the worker's file dialog is open.
        EXPECT_TRUE(testing_mfc::PumpUntil([&] { return user.FileDialogHeld(); }));
        testing_mfc::Click(d, IDC_APPLY);
        applied = dlg.m_nApplied == 1;
        // Still empty: the worker writes "done" only after its DoModal returns.
        EXPECT_EQ(testing_mfc::Text(d, IDC_OUTPUT), u"");
        user.FinishHeldFileDialog(path);
        EXPECT_TRUE(
            testing_mfc::PumpUntil([&] { return testing_mfc::Text(d, IDC_OUTPUT) == u"done"; }));
        ::EndDialog(d, IDOK);
        dlg.EndDialog(IDOK);
    });
    dlg.DoModal();
    EXPECT_TRUE(applied);
    EXPECT_EQ(state.answer, IDOK);
    EXPECT_EQ(state.path.Str(), path + u".txt");
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].fromWorker);
    EXPECT_EQ(boxes[0].caption, u"Framework Test");
    EXPECT_EQ(boxes[0].type & MB_ICONMASK, UINT(MB_ICONERROR));
    EXPECT_TRUE(user.Failures().empty());
}

TEST_F(ThreadsTest, AWorkersBoxBelongsToTheDialogThatStartedItWhichGoesOnTicking) {
    user.HoldMessageBox();
    WorkerState state;
    int ticksBehindTheBox = 0;
    testing_mfc::WhenShown(IDD_TEST, [&](HWND d) {
        state.dialog = d;
        ::SetTimer(d, 1, 10, nullptr);
        // Started from the dialog's own handler, as a transfer dialog starts its worker.
        dlg.m_applyAction = [&] { ASSERT_NE(AfxBeginThread(ReportFailure, &state), nullptr); };
        testing_mfc::Click(d, IDC_APPLY);
        ASSERT_TRUE(testing_mfc::PumpUntil([&] { return user.MessageBoxHeld(); }));
        // Only the worker waits: the dialog's timer goes on behind the box, which has the focus.
        const int ticks = dlg.m_nTicks;
        EXPECT_TRUE(testing_mfc::PumpUntil([&] { return dlg.m_nTicks >= ticks + 3; }));
        ticksBehindTheBox = dlg.m_nTicks - ticks;
        EXPECT_TRUE(testing_mfc::PumpUntil([&] { return user.HeldMessageBoxIsActive(); }));
        EXPECT_EQ(testing_mfc::Text(d, IDC_OUTPUT), u"");
        user.FinishHeldMessageBox(IDOK);
        EXPECT_TRUE(
            testing_mfc::PumpUntil([&] { return testing_mfc::Text(d, IDC_OUTPUT) == u"done"; }));
        // The text appears before the worker function returns, so the thread itself is waited for
        // separately.
        EXPECT_TRUE(testing_mfc::WaitForWorkers());
        ::KillTimer(d, 1);
        dlg.EndDialog(IDOK);
    });
    dlg.DoModal();
    EXPECT_GE(ticksBehindTheBox, 3);
    EXPECT_EQ(state.answer, IDOK);
    const auto boxes = user.MessageBoxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].fromWorker);
    EXPECT_EQ(boxes[0].owner, state.dialog) << "the box stays above the dialog";
    EXPECT_TRUE(boxes[0].modal) << "the dialog takes no input while the box is open";
    EXPECT_TRUE(boxes[0].programIcon);
    EXPECT_EQ(boxes[0].answer, IDOK);
    EXPECT_TRUE(user.Failures().empty());
}

TEST_F(ThreadsTest, AutoDeletingThreadObjectGoesWithItsThread) {
    // Static, since a lambda without captures can reach no automatic variable of the test, and
    // reset because the test may run more than once in a process.
    static std::atomic<int> ran{0};
    ran = 0;
    CWinThread* thread = AfxBeginThread(
        [](LPVOID) -> UINT {
            ++ran;
            return 0;
        },
        nullptr, THREAD_PRIORITY_ABOVE_NORMAL);
    ASSERT_NE(thread, nullptr);
    // The thread object may already be gone, so the run is seen through the counter alone.
    EXPECT_TRUE(testing_mfc::PumpUntil([] { return ran.load() == 1; }));
}

} // namespace
