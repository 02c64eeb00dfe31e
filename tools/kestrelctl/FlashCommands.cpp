// `kestrelctl flash write` and `kestrel flash read`: the update tool's two transfers, with the
// transfer dialog's texts and messages, and the power-off after an update.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "../../update/resource.h"
#include "Commands.h"
#include "Console.h"
#include "Transfers.h"

namespace kestrel::tools {

namespace {

constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(100);
constexpr int BAR_WIDTH = 40;

// The transfer's texts on the terminal. Every call comes from the worker.
class CConsoleTransferHost : public CTransferHost {
public:
    CConsoleTransferHost(bool quiet, bool terminal) : m_bQuiet(quiet), m_bTerminal(terminal) {}

    void SetPhaseText(LPCWSTR pszText) override {
        if (!m_bQuiet)
            PrintOut(std::u16string(pszText) + u"\n");
    }

    void ShowError(LPCWSTR pszMessage) override {
        std::lock_guard lock(m_lineLock);
        if (m_bTerminal && m_bBarShown)
            PrintOut(u"\n");
        m_bBarShown = false;
        Fail(std::u16string_view(pszMessage));
    }

    // The progress line: a bar redrawn in place on a terminal, a line per change otherwise.
    void ShowProgress(DWORD dwPercent) {
        std::lock_guard lock(m_lineLock);
        if (m_bQuiet || dwPercent == m_dwShown)
            return;
        m_dwShown = dwPercent;
        if (m_bTerminal) {
            const int filled = static_cast<int>(dwPercent) * BAR_WIDTH / 100;
            std::printf("\r[%s%s] %3u%% - Transfer", std::string(filled, '#').c_str(),
                        std::string(BAR_WIDTH - filled, ' ').c_str(),
                        static_cast<unsigned>(dwPercent));
            m_bBarShown = true;
        } else {
            std::printf("%u%%\n", static_cast<unsigned>(dwPercent));
        }
        std::fflush(stdout);
    }

    void Finish() {
        std::lock_guard lock(m_lineLock);
        if (m_bTerminal && m_bBarShown)
            PrintOut(u"\n");
        m_bBarShown = false;
    }

private:
    const bool m_bQuiet;
    const bool m_bTerminal;
    std::mutex m_lineLock;
    DWORD m_dwShown = static_cast<DWORD>(-1);
    bool m_bBarShown = false;
};

// Enables the shutdown privilege and asks the system to power off, as the update tool does
// after an update. On this platform that powers the simulated machine off, never the host.
BOOL PowerOffMachine() {
    HANDLE hToken = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &hToken)) {
        TOKEN_PRIVILEGES privileges = {};
        LookupPrivilegeValueW(nullptr, SE_SHUTDOWN_NAME, &privileges.Privileges[0].Luid);
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        AdjustTokenPrivileges(hToken, FALSE, &privileges, 0, nullptr, nullptr);
        CloseHandle(hToken);
    }
    return ExitWindowsEx(EWX_POWEROFF, 0);
}

// The first part of the power-off question: the notice itself.
std::u16string PowerCycleNotice() {
    std::u16string text = PloverString(IDS_POWEROFF_QUESTION);
    const std::size_t end = text.find(u"\n\n");
    return end == std::u16string::npos ? text : text.substr(0, end);
}

} // namespace

BOOL RunTransfer(CTransfer& transfer, bool quiet) {
    CConsoleTransferHost host(quiet, ::isatty(STDOUT_FILENO) != 0);
    std::mutex lock;
    std::condition_variable ended;
    bool bEnded = false;
    BOOL bResult = FALSE;

    std::thread worker([&] {
        const BOOL bDone = transfer.Run(host);
        std::lock_guard guard(lock);
        bResult = bDone;
        bEnded = true;
        ended.notify_one();
    });
    {
        std::unique_lock guard(lock);
        while (!ended.wait_for(guard, PROGRESS_PERIOD, [&] { return bEnded; })) {
            guard.unlock();
            host.ShowProgress(transfer.GetPercentage());
            guard.lock();
        }
    }
    worker.join();
    if (bResult)
        host.ShowProgress(100);
    host.Finish();
    return bResult;
}

int RunFlashWrite(const std::string& imageFile, bool powerOff, bool onlyChanged) {
    const CUpdaterLock updater;
    if (!updater.IsHeld())
        return Fail(PloverString(IDS_ALREADY_RUNNING));
    CIfDevice device;
    CTransfer transfer(device, TRANSFER_FILE_TO_FLASH, ToUtf16(imageFile).c_str(), 0, 0);
    transfer.m_bOnlyChanged = onlyChanged;
    if (!RunTransfer(transfer, false))
        return EXIT_FAILED;
    PrintOut(u"Transfer finished\n");
    if (onlyChanged) {
        const FLASH_SECTOR_COUNTS& counts = transfer.m_sectorCounts;
        std::printf("Sectors erased: %u, programmed: %u, skipped: %u\n",
                    static_cast<unsigned>(counts.dwErased),
                    static_cast<unsigned>(counts.dwProgrammed),
                    static_cast<unsigned>(counts.dwSkipped));
    }
    PrintOut(PowerCycleNotice() + u"\n");
    if (!powerOff)
        return EXIT_OK;
    if (!PowerOffMachine())
        return Fail(PloverString(IDS_CANNOT_RESTART));
    PrintOut(u"The machine is powered off.\n");
    return EXIT_OK;
}

int RunFlashRead(std::uint32_t offset, std::uint32_t length, const std::string& outputFile) {
    const CUpdaterLock updater;
    if (!updater.IsHeld())
        return Fail(PloverString(IDS_ALREADY_RUNNING));
    CIfDevice device;
    CTransfer transfer(device, TRANSFER_FLASH_TO_FILE, ToUtf16(outputFile).c_str(), length, offset);
    if (!RunTransfer(transfer, false))
        return EXIT_FAILED;
    PrintOut(u"Transfer finished\n");
    return EXIT_OK;
}

} // namespace kestrel::tools
