// `kestrelctl flash write` and `kestrelctl flash read`: the update tool's two transfers, with the
// transfer dialog's texts and messages, and the power-off after an update.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <FirmwareImage.h>

#include "../../update/resource.h"
#include "CommandFiles.h"
#include "Commands.h"
#include "Console.h"
#include "FlashPart.h"
#include "JsonOutput.h"
#include "StopSignals.h"
#include "Transfers.h"

namespace kestrel::tools {

namespace {

constexpr auto PROGRESS_PERIOD = std::chrono::milliseconds(100);
constexpr int BAR_WIDTH = 40;

// The transfer's texts on the terminal. Every call comes from the worker.
class CConsoleTransferHost : public CTransferHost {
public:
    CConsoleTransferHost(bool quiet, bool terminal, const std::function<void()>& beforeWrite)
        : m_bQuiet(quiet), m_bTerminal(terminal), m_beforeWrite(beforeWrite) {}

    void SetPhaseText(LPCWSTR pszText) override {
        if (m_beforeWrite && std::u16string_view(pszText) == TRANSFER_PHASE_WRITE)
            m_beforeWrite();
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
    const std::function<void()>& m_beforeWrite;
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

// Says which sectors the write erases, and warns when the payload leaves the end of its last
// sector erased: whatever the flash held there before is gone.
void AnnounceErase(DWORD dwOffset, DWORD dwLength) {
    if (dwLength == 0)
        return;
    const DWORD dwSectors = (dwLength + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE;
    const DWORD dwEnd = dwOffset + dwSectors * FLASH_SECTOR_SIZE;
    char szText[160];
    std::snprintf(szText, sizeof(szText), "Erasing %u sector%s of 64 KiB: 0x%06X to 0x%06X.\n",
                  static_cast<unsigned>(dwSectors), dwSectors == 1 ? "" : "s",
                  static_cast<unsigned>(dwOffset), static_cast<unsigned>(dwEnd - 1));
    PrintError(std::string_view(szText));
    if (dwLength % FLASH_SECTOR_SIZE != 0) {
        std::snprintf(szText, sizeof(szText),
                      "Warning: the payload ends at 0x%06X; the rest of its last sector, up to "
                      "0x%06X, is left erased.\n",
                      static_cast<unsigned>(dwOffset + dwLength - 1),
                      static_cast<unsigned>(dwEnd - 1));
        PrintError(std::string_view(szText));
    }
}

// For an image that passes the checks: what is wrong when its payload runs past the bytes
// that its checksum covers (Len), which the update writes all the same.
std::optional<std::string> UncheckedTail(const std::vector<std::uint8_t>& image, WORD wDeviceId) {
    const auto dwSize = static_cast<DWORD>(image.size());
    DWORD dwChecked = 0, dwPayloadOffset = 0, dwPayloadLength = 0;
    if (CheckFirmwareImage(image.data(), dwSize, wDeviceId) != IMAGE_OK ||
        !GetCheckedLength(image.data(), dwSize, &dwChecked) ||
        !GetImagePayload(image.data(), dwSize, &dwPayloadOffset, &dwPayloadLength) ||
        dwPayloadLength <= dwChecked)
        return std::nullopt;
    return "The payload holds " + std::to_string(dwPayloadLength - dwChecked) +
           " bytes after the " + std::to_string(dwChecked) +
           " bytes that its checksum covers (Len).";
}

// What the write did, for --json, also when it failed once the first sector was erased: a full
// write erases and programs every sector it touches, in order; a write of changed sectors
// counts what it did.
void ReportWrite(const CTransfer& transfer, const FlashWriteOptions& options, bool finished) {
    if (!JsonMode())
        return;
    FLASH_SECTOR_COUNTS counts = transfer.m_sectorCounts;
    const DWORD dwLength = transfer.m_dwLength.load();
    if (!options.onlyChanged) {
        const DWORD dwSectors = (dwLength + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE;
        const DWORD dwDone = transfer.m_ifDevice.m_dwDone.load();
        // A failed one erased the sectors it programmed into, and at least the first.
        const DWORD dwBegun = (dwDone + FLASH_SECTOR_SIZE - 1) / FLASH_SECTOR_SIZE;
        counts.dwErased = finished ? dwSectors : std::max<DWORD>(1, dwBegun);
        counts.dwProgrammed = finished ? dwSectors : dwBegun;
        counts.dwSkipped = 0;
    }
    Json& document = JsonDocument();
    document["image"] = options.imageFile;
    document["flash_offset"] = transfer.m_dwOffset.load();
    document["length"] = dwLength;
    document["changed"] = counts.dwErased + counts.dwProgrammed > 0;
    document["sectors"] = {{"erased", counts.dwErased},
                           {"programmed", counts.dwProgrammed},
                           {"skipped", counts.dwSkipped}};
    document["powered_off"] = false;
}

// Why the flash refuses the image's payload, or an empty text. For a payload whose place the
// header does not give (the transfer's validation refuses it) any protection refuses.
std::string ProtectionProblem(const FlashPart& part, const std::vector<std::uint8_t>& image) {
    DWORD dwPayloadOffset = 0, dwPayloadLength = 0, dwFlashOffset = 0;
    const bool placed =
        GetImagePayload(image.data(), static_cast<DWORD>(image.size()), &dwPayloadOffset,
                        &dwPayloadLength) &&
        GetFlashOffset(image.data(), static_cast<DWORD>(image.size()), &dwFlashOffset);
    if (placed ? !part.protection.Covers(dwFlashOffset, dwPayloadLength) : !part.WriteProtected())
        return {};
    return "The flash refuses writes: its status protects " + ProtectionText(part.protection) +
           ". Nothing is written.";
}

// Announces the write phase: the sectors a full write erases, or the range in which a write of
// changed sectors compares them (it says what it erased at its end).
void AnnounceWrite(DWORD dwOffset, DWORD dwLength, bool onlyChanged) {
    if (!onlyChanged) {
        AnnounceErase(dwOffset, dwLength);
        return;
    }
    if (dwLength == 0)
        return;
    char szText[128];
    std::snprintf(szText, sizeof(szText),
                  "Comparing 0x%06X to 0x%06X with the image; only the sectors that differ are "
                  "written.\n",
                  static_cast<unsigned>(dwOffset), static_cast<unsigned>(dwOffset + dwLength - 1));
    PrintError(std::string_view(szText));
}

} // namespace

BOOL RunTransfer(CTransfer& transfer, bool quiet, const std::function<void()>& beforeWrite) {
    CConsoleTransferHost host(quiet, ::isatty(STDOUT_FILENO) != 0, beforeWrite);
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

int RunFlashWrite(const FlashWriteOptions& options) {
    // A refusal's document has its output lines too, even when there are none.
    if (JsonMode())
        JsonDocument()["output"] = Json::array();
    const std::string& imageFile = options.imageFile;
    CInputFile image;
    if (const int status = OpenImageFile(imageFile, "Can not open file.", image))
        return status;
    // The transfer reads the file again by its size.
    if (image.Size() == 0)
        return Fail("The image file " + imageFile + " is empty.");
    std::vector<std::uint8_t> bytes;
    if (const int status = image.ReadAll(bytes, "Can not red file."))
        return status;

    CIfDevice device;
    if (const UINT nRefusal = device.GetRefusalMessage())
        return Fail(PloverString(nRefusal));
    if (const std::optional<std::string> tail = UncheckedTail(bytes, device.m_wDeviceId);
        tail && !options.allowUncheckedTail)
        return Fail(*tail + " --allow-unchecked-tail writes them all the same.");

    CUpdaterLock updater;
    if (const int status = updater.Acquire())
        return status;
    std::string problem;
    const std::optional<FlashPart> part = ProbeFlash(device, problem);
    if (!part)
        return Fail(problem);
    // A payload past the part would wrap to its start: refused before the first erase.
    DWORD dwPayloadOffset = 0, dwPayloadLength = 0, dwFlashOffset = 0;
    if (GetImagePayload(bytes.data(), static_cast<DWORD>(bytes.size()), &dwPayloadOffset,
                        &dwPayloadLength) &&
        GetFlashOffset(bytes.data(), static_cast<DWORD>(bytes.size()), &dwFlashOffset)) {
        if (problem = RangeProblem(*part, dwFlashOffset, dwPayloadLength); !problem.empty())
            return Fail(problem);
    }
    // The part would ignore the erase and the program; say why before anything is sent.
    if (problem = ProtectionProblem(*part, bytes); !problem.empty())
        return Fail(problem);
    // The transfer reads the file it was given, whatever has become of its name meanwhile.
    CTransfer transfer(device, TRANSFER_FILE_TO_FLASH, ToUtf16(image.OpenedPath()).c_str(), 0, 0);
    transfer.m_bOnlyChanged = options.onlyChanged;
    bool writing = false;
    const std::function<void()> beforeWrite = [&transfer, &writing, &options] {
        // From the first erase on, a stop would leave the region half-programmed.
        HoldStopSignals("The flash transfer cannot be interrupted; it ends by itself.\n");
        writing = true;
        AnnounceWrite(transfer.m_dwOffset.load(), transfer.m_dwLength.load(), options.onlyChanged);
    };
    if (!RunTransfer(transfer, false, beforeWrite)) {
        if (writing)
            ReportWrite(transfer, options, false);
        return EXIT_FAILED;
    }
    PrintOut(u"Transfer finished\n");
    ReportWrite(transfer, options, true);
    if (options.onlyChanged) {
        const FLASH_SECTOR_COUNTS& counts = transfer.m_sectorCounts;
        std::printf("Sectors erased: %u, programmed: %u, skipped: %u\n",
                    static_cast<unsigned>(counts.dwErased),
                    static_cast<unsigned>(counts.dwProgrammed),
                    static_cast<unsigned>(counts.dwSkipped));
    }
    PrintOut(PowerCycleNotice() + u"\n");
    if (!options.powerOff)
        return EXIT_OK;
    if (StopRequested())
        return Fail(std::string_view("Stopped: the machine was not powered off."));
    if (!PowerOffMachine())
        return Fail(PloverString(IDS_CANNOT_RESTART));
    PrintOut(u"The machine is powered off.\n");
    if (JsonMode())
        JsonDocument()["powered_off"] = true;
    return EXIT_OK;
}

int RunFlashRead(std::uint32_t offset, std::uint32_t length, const std::string& outputFile) {
    COutputFile out;
    if (const int status = out.Open(outputFile, "Could not create file."))
        return status;
    // A stop leaves no temporary file behind; the target stays as it was.
    SetStopHandler([&out] {
        out.Discard();
        EndByStopSignal();
    });
    CUpdaterLock updater;
    if (const int status = updater.Acquire())
        return status;
    CIfDevice device;
    // A range past the part would wrap to its start; a flash that does not answer reads 0xFF.
    if (device.m_hDevice != INVALID_HANDLE_VALUE) {
        std::string problem;
        const std::optional<FlashPart> part = ProbeFlash(device, problem);
        if (!part)
            return Fail(problem);
        if (problem = RangeProblem(*part, offset, length); !problem.empty())
            return Fail(problem);
    }
    CTransfer transfer(device, TRANSFER_FLASH_TO_FILE, ToUtf16(out.TemporaryPath()).c_str(), length,
                       offset);
    if (!RunTransfer(transfer, false))
        return EXIT_FAILED;
    if (!out.Commit())
        return Fail(WithLastError("Could not write file."));
    SetStopHandler(nullptr);
    PrintOut(u"Transfer finished\n");
    return EXIT_OK;
}

} // namespace kestrel::tools
