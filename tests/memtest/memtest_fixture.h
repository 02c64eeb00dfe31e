// Procedure tests run the memory tests without a dialog: a test machine booted with the
// driver, a session on its device, and a host that records what the test showed.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <kernel/system.h>
#include <machine/machine.h>
#include <testing/test_machine.h>

#include "MemoryTests.h"
#include "TestHost.h"
#include "client_calls.h"

namespace memtest_testing {

// A fixed seed, so that every run draws the same patterns.
inline constexpr UINT kSeed = 12345;

inline std::string CardToml(std::string_view extra = {}) {
    return std::string("[[card]]\n") + std::string(extra) + "\n";
}

inline std::u16string Text(LPCWSTR pszText) {
    return pszText != nullptr ? std::u16string(pszText) : std::u16string();
}

// A host that records every call in order. Calls may come from a worker thread.
class RecordingHost : public CTestHost {
public:
    enum class Kind { Output, Restore, StartTimer, KillTimer, ChooseFile };
    struct Call {
        Kind kind;
        std::u16string text; // the output text, or the timer id in decimal
    };

    // Answers of the log file chooser: the path, or a cancel.
    BOOL bChooseResult = TRUE;
    std::u16string strChosenPath;
    // Runs on the worker inside the call, after it was recorded.
    std::function<void(const std::u16string&)> onOutput;
    std::function<void()> onChooseFile;

    void SetOutputText(LPCWSTR pszText) override {
        Add(Kind::Output, Text(pszText));
        if (onOutput) {
            onOutput(Text(pszText));
        }
    }
    void RestoreIdleControls() override { Add(Kind::Restore, {}); }
    UINT_PTR StartCycleTimer() override {
        Add(Kind::StartTimer, {});
        return 1;
    }
    void KillCycleTimer(UINT_PTR nTimerId) override {
        Add(Kind::KillTimer, std::u16string(1, static_cast<char16_t>(u'0' + nTimerId)));
    }
    LogFileChooser GetLogFileChooser() override {
        return [this](CString& strPath) {
            Add(Kind::ChooseFile, {});
            if (onChooseFile) {
                onChooseFile();
            }
            strPath = strChosenPath.c_str();
            return bChooseResult;
        };
    }

    std::vector<Call> Calls() const {
        std::lock_guard lock(m_lock);
        return m_calls;
    }

    std::vector<Kind> Kinds() const {
        std::vector<Kind> kinds;
        for (const Call& call : Calls()) {
            kinds.push_back(call.kind);
        }
        return kinds;
    }

    std::vector<std::u16string> Outputs() const {
        std::vector<std::u16string> outputs;
        for (const Call& call : Calls()) {
            if (call.kind == Kind::Output) {
                outputs.push_back(call.text);
            }
        }
        return outputs;
    }

    std::u16string LastOutput() const {
        const auto outputs = Outputs();
        return outputs.empty() ? std::u16string() : outputs.back();
    }

private:
    void Add(Kind kind, std::u16string text) {
        std::lock_guard lock(m_lock);
        m_calls.push_back({kind, std::move(text)});
    }

    mutable std::mutex m_lock;
    std::vector<Call> m_calls;
};

class ProcedureTest : public ::testing::Test {
protected:
    ~ProcedureTest() override {
        if (m_pSession != nullptr) {
            m_pSession->DetachHost();
            m_pSession->Release();
        }
        kestrel::kernel::System::Shutdown();
    }

    // Boots a machine of the given machine.toml text and opens a session on its device; a
    // table of cases boots one machine per case.
    void Boot(const std::string& machineToml) {
        if (m_pSession != nullptr) {
            m_pSession->DetachHost();
            m_pSession->Release();
            m_pSession = nullptr;
        }
        m_machine = std::make_unique<kestrel::testing::TestMachine>(machineToml);
        kestrel::kernel::System::Boot(m_machine->Machine());
        m_pSession = new CTestSession(kSeed);
        m_pSession->AttachHost(&m_host);
    }

    // Runs a test procedure on this thread, as its worker would.
    UINT Run(TESTPROC pfnTest) {
        m_pSession->m_bRunning.store(TRUE);
        return pfnTest(m_pSession->WorkerParam());
    }

    kestrel::machine::Card& Card() { return m_machine->Card(0); }
    kestrel::machine::AccessRecorder& Recorder() { return m_machine->Machine()->Recorder(); }

    std::vector<BYTE> Memory() {
        std::vector<BYTE> bytes(Card().MemorySize());
        Card().PeekMemory(0, bytes);
        return bytes;
    }

    std::unique_ptr<kestrel::testing::TestMachine> m_machine;
    RecordingHost m_host;
    CTestSession* m_pSession = nullptr;
};

} // namespace memtest_testing
