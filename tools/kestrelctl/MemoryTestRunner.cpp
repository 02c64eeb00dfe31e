// Wren's memory tests on the terminal.
#include "MemoryTestRunner.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include <MemoryTests.h>
#include <PatternGenerator.h>
#include <TestHost.h>

#include "CommandFiles.h"
#include "Console.h"
#include "StopSignals.h"

namespace kestrel::tools {

namespace {

// How long a stop waits for the worker, as the Advanced dialog does.
constexpr auto STOP_WAIT = std::chrono::milliseconds(10000);
// The dialog's display timer.
constexpr auto CYCLE_DISPLAY_PERIOD = std::chrono::milliseconds(200);

bool EndsWith(std::u16string_view text, std::u16string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool Contains(std::u16string_view text, std::u16string_view part) {
    return text.find(part) != std::u16string_view::npos;
}

// The cyclic test's log file. The test writes a temporary file beside the log file it was given,
// which takes that file's place once it holds the value of a completed cycle, so a test that
// fails before leaves an existing log as it was. Every logged value is read back: the test does
// not look at its writes, and a log that cannot be written fails the command.
class CCyclicLog {
public:
    // EXIT_OK, or the exit status after the message.
    int Open(const std::string& target) {
        m_target = target;
        return m_file.Open(target, "Can not create file.");
    }

    const std::string& TemporaryPath() const { return m_file.TemporaryPath(); }

    // After the output text `previous`, the test shows `next`: a cycle's log write is done when
    // `previous` announced it. FALSE when the file does not hold that cycle's value.
    bool CheckCycle(std::u16string_view previous) {
        constexpr std::u16string_view START = u"\r\nWrite ", END = u" to file...";
        const std::size_t start = previous.rfind(START);
        if (start == std::u16string_view::npos || !EndsWith(previous, END))
            return true;
        const std::u16string_view value = previous.substr(
            start + START.size(), previous.size() - END.size() - start - START.size());
        if (!Holds(value))
            return false;
        return m_bCommitted || (m_bCommitted = m_file.Commit());
    }

    std::string Failure() const {
        return WithLastError("Can not write the log file " + m_target + ".");
    }

private:
    // Whether the log holds exactly the value text in UTF-16, as the test writes it.
    bool Holds(std::u16string_view value) const {
        const std::string& path = m_bCommitted ? m_target : m_file.TemporaryPath();
        std::ifstream in(path, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        std::string expected;
        for (const char16_t c : value) {
            expected.push_back(static_cast<char>(c & 0xFF));
            expected.push_back(static_cast<char>(c >> 8));
        }
        if (bytes == expected)
            return true;
        SetLastError(ERROR_WRITE_FAULT);
        return false;
    }

    std::string m_target;
    COutputFile m_file;
    bool m_bCommitted = false;
};

// The console in place of the Advanced dialog: output text, the cycle display, the log file
// choice, and the end of a test.
class CConsoleTestHost : public CTestHost {
public:
    CConsoleTestHost(CTestSession& session, const TestOptions& options,
                     const std::function<void(std::u16string_view)>& show, CCyclicLog* pLog)
        : m_session(session), m_options(options), m_show(show), m_pLog(pLog) {}

    ~CConsoleTestHost() { StopDisplay(); }

    void SetOutputText(LPCWSTR pszText) override {
        const std::u16string text(pszText);
        std::lock_guard guard(m_outputLock);
        CheckLog();
        ShowChange(text);
        m_text = text;
        // A cycle of the cyclic test ends with its log line.
        if (m_options.kind == TestKind::Cyclic && Contains(text, u" to file..."))
            ++m_nFileCycles;
    }

    void RestoreIdleControls() override { m_bEndedByItself = true; }

    UINT_PTR StartCycleTimer() override {
        StopDisplay();
        m_bDisplayRunning = true;
        m_display = std::thread([this] { DisplayCycles(); });
        return 1;
    }

    void KillCycleTimer(UINT_PTR) override { StopDisplay(); }

    LogFileChooser GetLogFileChooser() override {
        // The choice is the temporary file beside the log, fixed before the worker starts.
        const std::string path = m_pLog == nullptr ? std::string() : m_pLog->TemporaryPath();
        return [path](CString& strPath) {
            if (path.empty())
                return FALSE;
            strPath = ToUtf16(path).c_str();
            return TRUE;
        };
    }

    std::u16string Text() {
        std::lock_guard guard(m_outputLock);
        return m_text;
    }

    // Checks the log write of the last cycle shown; call once the test has ended.
    std::string LogFailure() {
        std::lock_guard guard(m_outputLock);
        CheckLog();
        return m_logFailure;
    }

    std::uint32_t FileCycles() const { return m_nFileCycles.load(); }

    // Stops the cycle display if it runs; it shows the last count once more.
    void StopDisplay() {
        {
            std::lock_guard guard(m_displayLock);
            if (!m_bDisplayRunning)
                return;
            m_bDisplayRunning = false;
        }
        m_displayWake.notify_all();
        if (m_display.joinable())
            m_display.join();
    }

private:
    // The last text shown announced a log write, which is done now: a log that does not hold
    // its value stops the test.
    void CheckLog() {
        if (m_pLog == nullptr || !m_logFailure.empty() || m_pLog->CheckCycle(m_text))
            return;
        m_logFailure = m_pLog->Failure();
        m_session.m_bRunning.store(FALSE);
    }

    // Shows what changed: the new end of a growing text, else the whole new text.
    void ShowChange(const std::u16string& text) {
        if (!m_text.empty() && text.size() > m_text.size() && text.starts_with(m_text)) {
            m_show(std::u16string_view(text).substr(m_text.size()));
        } else if (!text.empty()) {
            m_show(m_text.empty() ? text : u"\r\n" + text);
        }
    }

    // The dialog's timer: "Cycles: %lu" every 200 ms, and the last count once more at its end.
    void DisplayCycles() {
        ULONG nShown = static_cast<ULONG>(-1);
        std::unique_lock guard(m_displayLock);
        for (;;) {
            const bool running = m_bDisplayRunning;
            const ULONG nCycles = m_session.m_nCycles.load();
            if (nCycles != nShown) {
                guard.unlock();
                char szText[32];
                std::snprintf(szText, sizeof(szText), "Cycles: %lu",
                              static_cast<unsigned long>(nCycles));
                SetOutputText(ToUtf16(szText).c_str());
                guard.lock();
                nShown = nCycles;
            }
            if (!running)
                return;
            m_displayWake.wait_for(guard, CYCLE_DISPLAY_PERIOD,
                                   [this] { return !m_bDisplayRunning; });
        }
    }

    CTestSession& m_session;
    const TestOptions& m_options;
    const std::function<void(std::u16string_view)>& m_show;
    CCyclicLog* const m_pLog;

    std::mutex m_outputLock;
    std::u16string m_text;
    std::string m_logFailure;
    std::atomic<std::uint32_t> m_nFileCycles{0};
    std::atomic<bool> m_bEndedByItself{false};

    std::mutex m_displayLock;
    std::condition_variable m_displayWake;
    bool m_bDisplayRunning = false;
    std::thread m_display;
};

TESTPROC Procedure(TestKind kind) {
    switch (kind) {
    case TestKind::Random:
        return GetTestProcedure(TEST_RANDOM_PATTERNS);
    case TestKind::Alignment:
        return GetTestProcedure(TEST_ALIGNMENT);
    case TestKind::Performance:
        return GetTestProcedure(TEST_PERFORMANCE);
    case TestKind::Cyclic:
        return GetTestProcedure(TEST_CYCLIC_WRITE);
    }
    return nullptr;
}

// Whether the last text shows a test that did all its work without a failure.
bool Passed(TestKind kind, std::u16string_view text, bool stopped) {
    if (Contains(text, u"failed") || Contains(text, u"Error") || Contains(text, u"Can not") ||
        Contains(text, u"too small"))
        return false;
    switch (kind) {
    case TestKind::Alignment:
        return EndsWith(text, u"4 byte blocks with offset 1...\r\nOK");
    case TestKind::Performance:
        return Contains(text, u"in 1 byte blocks...\r\nWrite: ");
    case TestKind::Random:
    case TestKind::Cyclic:
        // They run until stopped or through their cycle limit; otherwise they ended by a failure.
        return stopped;
    }
    return false;
}

} // namespace

MemoryTestResult RunMemoryTest(const TestOptions& options,
                               const std::function<void(std::u16string_view)>& show) {
    MemoryTestResult result;
    CCyclicLog log;
    if (options.kind == TestKind::Cyclic) {
        result.refusal = log.Open(options.logFile);
        if (result.refusal != EXIT_OK)
            return result;
    }
    CTestSession* const pSession = new CTestSession(CPatternGenerator::SeedFromTime());
    CConsoleTestHost host(*pSession, options, show,
                          options.kind == TestKind::Cyclic ? &log : nullptr);
    pSession->AttachHost(&host);

    std::mutex lock;
    std::condition_variable changed;
    bool bEnded = false;
    bool bStopAsked = false;

    pSession->m_nCycleLimit.store(options.cycles.value_or(0));
    pSession->m_bRunning.store(TRUE);
    const TESTPROC pfnTest = Procedure(options.kind);
    std::thread worker([&lock, &changed, &bEnded, pfnTest, param = pSession->WorkerParam()] {
        pfnTest(param);
        std::lock_guard guard(lock);
        bEnded = true;
        changed.notify_all();
    });
    SetStopHandler([&] {
        std::lock_guard guard(lock);
        bStopAsked = true;
        changed.notify_all();
    });
    if (StopRequested())
        bStopAsked = true;

    bool bWorkerEnded = false;
    {
        std::unique_lock guard(lock);
        changed.wait(guard, [&] { return bEnded || bStopAsked; });
        if (!bEnded) {
            // Stop, as the dialog's Stop button: clear the flag and wait for the worker.
            result.stopped = true;
            pSession->m_bRunning.store(FALSE);
            changed.wait_for(guard, STOP_WAIT, [&] { return bEnded; });
        }
        bWorkerEnded = bEnded;
    }
    SetStopHandler(nullptr);
    pSession->StopCycleTimer();

    // A worker that did not end keeps its own reference to the session; the host must not be
    // reached any more once this function returns.
    WaitForSingleObject(pSession->DetachHost(), INFINITE);
    host.StopDisplay();
    if (bWorkerEnded)
        worker.join();
    else
        worker.detach();

    result.text = host.Text();
    result.failure = host.LogFailure();
    result.cycles =
        options.kind == TestKind::Cyclic ? host.FileCycles() : pSession->m_nCycles.load();
    result.passed = bWorkerEnded &&
                    Passed(options.kind, result.text, result.stopped || options.cycles.has_value());
    if (!result.failure.empty())
        result.passed = false;
    if (options.kind == TestKind::Random || options.kind == TestKind::Cyclic) {
        if (options.cycles && result.cycles < *options.cycles && !result.stopped)
            result.passed = false;
    } else if (result.stopped) {
        result.passed = false;
    }
    pSession->Release();
    return result;
}

int RunTest(const TestOptions& options) {
    // A closed pipe on standard output must not end the cyclic test by its signal, with the
    // log's temporary file left behind: it stops the test as Ctrl+C does, and the test fails.
    if (options.kind == TestKind::Cyclic)
        KeepRunningOnClosedOutput();
    bool bLineOpen = false;
    std::atomic<bool> bOutputLost{false};
    const MemoryTestResult result = RunMemoryTest(options, [&](std::u16string_view text) {
        PrintOut(text);
        bLineOpen = !text.empty() && !EndsWith(text, u"\n");
        if (std::ferror(stdout) && !bOutputLost.exchange(true))
            RequestStop();
    });
    if (bLineOpen)
        PrintOut(u"\n");
    if (result.refusal != EXIT_OK)
        return result.refusal;
    if (bOutputLost)
        return Fail(std::string_view(
            "The test's output could not be written to standard output; the test stopped."));
    if (!result.failure.empty())
        return Fail(result.failure);
    if (result.passed)
        return EXIT_OK;
    if (result.stopped && options.kind != TestKind::Random && options.kind != TestKind::Cyclic)
        return Fail(std::string_view("Test stopped."));
    // The line that tells what went wrong, as the last line of the test's output.
    const std::size_t lineStart = result.text.rfind(u'\n');
    const std::u16string_view lastLine =
        lineStart == std::u16string::npos ? std::u16string_view(result.text)
                                          : std::u16string_view(result.text).substr(lineStart + 1);
    return Fail(lastLine.empty() ? std::u16string_view(u"The test ended without a result.")
                                 : lastLine);
}

} // namespace kestrel::tools
