// The services a memory test uses from whoever runs it (the Advanced dialog, a console runner)
// and the run state that the test's worker thread shares with that runner.
//
// A runner creates one CTestSession, attaches its CTestHost, sets m_bRunning and starts a
// worker procedure (MemoryTests.h) with CTestSession::WorkerParam() as its parameter. To stop
// the test it clears m_bRunning and waits for the worker. Before the host goes away, the runner
// calls DetachHost and waits for the event it returns: from then on no call of the worker
// reaches the host, and the session, the device handle and the generator stay valid for a
// worker that is still running, since the worker holds its own reference to the session.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include <afx.h>
#include <tchar.h>
#include <windows.h>

#include <DeviceClient.h>

#include "PatternGenerator.h"

// What a running test shows and asks. Every call comes from the worker thread and returns once
// it has taken effect; the dialog carries its calls out as synchronous window operations.
class CTestHost {
public:
    // Replaces the whole output text.
    virtual void SetOutputText(LPCWSTR pszText) = 0;
    // Back to idle: the button reads "Start", the test list is enabled.
    virtual void RestoreIdleControls() = 0;
    // Starts the display of the cycle count (the dialog: timer 1, every 200 ms, showing
    // "Cycles: %lu" with CTestSession::m_nCycles). Returns the timer id, 0 if none was started.
    virtual UINT_PTR StartCycleTimer() = 0;
    // Stops the display that StartCycleTimer started.
    virtual void KillCycleTimer(UINT_PTR nTimerId) = 0;
    // How the cyclic test's log file is chosen: the chooser gives the path, or FALSE when the
    // user cancels. The worker runs it without the host, so it keeps whatever it needs by
    // value: a save dialog that the user answers late may outlive the host.
    using LogFileChooser = std::function<BOOL(CString& strPath)>;
    virtual LogFileChooser GetLogFileChooser() = 0;

protected:
    ~CTestHost() = default;
};

// The state one runner shares with its worker: the device handle, the pattern generator, the
// run flag, the cycle counter, the display timer id and the link to the host. Reference
// counted; the creator holds the first reference.
class CTestSession {
public:
    // Opens the device and seeds the generator.
    explicit CTestSession(UINT nSeed);
    CTestSession(const CTestSession&) = delete;
    CTestSession& operator=(const CTestSession&) = delete;

    void AddRef();
    void Release();

    // Non-zero while a test runs. The runner sets it before the worker starts and clears it to
    // ask for a stop; the worker clears it when its test ends by itself.
    std::atomic<LONG> m_bRunning{FALSE};
    // Completed cycles of the random-pattern test.
    std::atomic<ULONG> m_nCycles{0};
    // Cycles after which a cycling test (random patterns, cyclic write) ends by itself; 0 for
    // none, as the dialog runs them: until stopped. Set before the worker starts.
    std::atomic<ULONG> m_nCycleLimit{0};
    // The display timer while it runs, 0 otherwise. Whoever ends the display swaps it to 0 and
    // kills the timer it took, so a timer is killed once.
    std::atomic<UINT_PTR> m_nTimerId{0};

    BOOL IsRunning() const { return m_bRunning.load() != FALSE; }

    // Whether nCompleted cycles reach the cycle limit.
    BOOL CycleLimitReached(ULONG nCompleted) const {
        const ULONG nLimit = m_nCycleLimit.load();
        return nLimit != 0 && nCompleted >= nLimit;
    }

    // The device handle (INVALID_HANDLE_VALUE if the device could not be opened). It is used
    // by the running worker only and stays open as long as the session lives.
    HANDLE GetDevice() const { return m_device.Get(); }

    // The pattern generator, continued by every test of this session. Used by the running
    // worker only.
    int NextPattern() { return m_generator.Next(); }
    BYTE NextPatternByte() { return m_generator.NextByte(); }

    // A reference for a worker, to pass as the worker procedure's parameter. The procedure
    // releases it when it ends; if the thread cannot be created, the caller releases it.
    LPVOID WorkerParam();

    void AttachHost(CTestHost* pHost);
    // No later call reaches the host. Returns an event that is set once a host call that is
    // still under way has returned; the host must stay valid until then.
    HANDLE DetachHost();

    // The host's services as the tests use them; after DetachHost they do nothing (and
    // ChooseLogFile reports a cancel). A log file choice under way does not hold DetachHost's
    // event: it runs the host's chooser without the host.
    void SetOutputText(LPCWSTR pszText);
    void RestoreIdleControls();
    // Starts the cycle display and keeps its id in m_nTimerId.
    void StartCycleTimer();
    // Stops the cycle display if it runs and sets m_nTimerId to 0.
    void StopCycleTimer();
    BOOL ChooseLogFile(CString& strPath);

    // The end of a test that ends by itself: if the run flag is still set, restores the idle
    // controls and then clears it; after a stop, changes nothing.
    void EndByItself();

private:
    class CHostCall;

    ~CTestSession();

    std::atomic<LONG> m_nRefs{1};
    const CDeviceHandle m_device;
    CPatternGenerator m_generator;

    std::mutex m_hostLock;
    CTestHost* m_pHost = nullptr;
    int m_nHostCalls = 0;
    HANDLE m_hHostIdle; // manual-reset event, set while no host call is under way
};

// Holds one reference to a session: adopts the reference a worker procedure receives and
// releases it when the procedure returns.
class CTestSessionRef {
public:
    explicit CTestSessionRef(LPVOID pParam) : m_pSession(static_cast<CTestSession*>(pParam)) {}
    ~CTestSessionRef() { m_pSession->Release(); }
    CTestSessionRef(const CTestSessionRef&) = delete;
    CTestSessionRef& operator=(const CTestSessionRef&) = delete;

    CTestSession& operator*() const { return *m_pSession; }
    CTestSession* operator->() const { return m_pSession; }

private:
    CTestSession* const m_pSession;
};
