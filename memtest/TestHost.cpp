// The run state a test's worker shares with its runner, and the detachable link to the host.
#include "TestHost.h"

// Pins the host for one call: DetachHost's event stays reset until the call has returned.
class CTestSession::CHostCall {
public:
    explicit CHostCall(CTestSession& session) : m_session(session) {
        std::lock_guard lock(m_session.m_hostLock);
        m_pHost = m_session.m_pHost;
        if (m_pHost != nullptr && m_session.m_nHostCalls++ == 0) {
            ResetEvent(m_session.m_hHostIdle);
        }
    }

    ~CHostCall() {
        if (m_pHost == nullptr) {
            return;
        }
        std::lock_guard lock(m_session.m_hostLock);
        if (--m_session.m_nHostCalls == 0) {
            SetEvent(m_session.m_hHostIdle);
        }
    }

    CHostCall(const CHostCall&) = delete;
    CHostCall& operator=(const CHostCall&) = delete;

    CTestHost* Host() const { return m_pHost; }

private:
    CTestSession& m_session;
    CTestHost* m_pHost;
};

CTestSession::CTestSession(UINT nSeed)
    : m_generator(nSeed), m_hHostIdle(CreateEventW(nullptr, TRUE, TRUE, nullptr)) {}

CTestSession::~CTestSession() {
    if (m_hHostIdle != nullptr) {
        CloseHandle(m_hHostIdle);
    }
}

void CTestSession::AddRef() {
    m_nRefs.fetch_add(1, std::memory_order_relaxed);
}

void CTestSession::Release() {
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete this;
    }
}

LPVOID CTestSession::WorkerParam() {
    AddRef();
    return this;
}

void CTestSession::AttachHost(CTestHost* pHost) {
    std::lock_guard lock(m_hostLock);
    m_pHost = pHost;
}

HANDLE CTestSession::DetachHost() {
    std::lock_guard lock(m_hostLock);
    m_pHost = nullptr;
    return m_hHostIdle;
}

void CTestSession::SetOutputText(LPCWSTR pszText) {
    CHostCall call(*this);
    if (call.Host() != nullptr) {
        call.Host()->SetOutputText(pszText);
    }
}

void CTestSession::RestoreIdleControls() {
    CHostCall call(*this);
    if (call.Host() != nullptr) {
        call.Host()->RestoreIdleControls();
    }
}

void CTestSession::StartCycleTimer() {
    CHostCall call(*this);
    if (call.Host() != nullptr) {
        m_nTimerId.store(call.Host()->StartCycleTimer());
    }
}

void CTestSession::StopCycleTimer() {
    const UINT_PTR nTimerId = m_nTimerId.exchange(0);
    if (nTimerId == 0) {
        return;
    }
    CHostCall call(*this);
    if (call.Host() != nullptr) {
        call.Host()->KillCycleTimer(nTimerId);
    }
}

BOOL CTestSession::ChooseLogFile(CString& strPath) {
    CTestHost::LogFileChooser choose;
    {
        CHostCall call(*this);
        if (call.Host() == nullptr) {
            return FALSE;
        }
        choose = call.Host()->GetLogFileChooser();
    }
    // The user may take longer than the host stays: the choice does not pin it.
    return choose(strPath);
}

void CTestSession::EndByItself() {
    // The controls return to idle while the flag is still set, and only then is it cleared: a
    // click on the button before that point finds the test running and stops it, so a click
    // on a "Stop" that is still shown never starts a new test.
    if (m_bRunning.load() != FALSE) {
        RestoreIdleControls();
        m_bRunning.store(FALSE);
    }
}
